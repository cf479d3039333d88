#!/usr/bin/python3
"""The names-and-numbers count: which source tokens must come through, and when they did."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import engine_eval  # noqa: E402


class NamesAndNumbers(unittest.TestCase):
    def test_cases(self):
        # (source, reference, hypothesis, counts, intact)
        cases = [
            # Kept by the reference, so it must be kept: whole, or joined by a hyphen.
            ("Export to SVG", "Als SVG exportieren", "Als SVG exportieren", True, True),
            ("Convert it to SVG", "In SVG umwandeln", "Ein SVG-Dokument", True, True),
            ("Import from Outlook", "Aus Outlook importieren", "Aus Outlookok importieren", True, False),
            ("Use LaTeX", "LaTeX verwenden", "LaXTeX verwenden", True, False),
            ("Version 2.5 is out", "Version 2.5 ist da", "Version 2.5.", True, True),
            ("Version 2.5 is out", "Version 2.5 ist da", "Version 2.50 ist da", True, False),
            ("Port 8080 and Apache", "Port 8080 und Apache", "Port 8080 und Apach", True, False),
            # Lower-case words spelt alike, and names the reference changes, do not count.
            ("the hotel", "das hotel", "das Gasthaus", False, False),
            ("Germany", "Deutschland", "Deutschland", False, False),
        ]
        for source, ref, hyp, counts, intact in cases:
            with self.subTest(source=source, hyp=hyp):
                self.assertEqual(engine_eval.names_and_numbers([source], [ref], [hyp]),
                                 (int(counts), int(intact)))


class CopyProbe(unittest.TestCase):
    def test_marked_tokens(self):
        sources, tokens = engine_eval.probe_lines(["Meet [[Maria]] at [[11:40]] in [[Berlin]].", "No marks here."])
        self.assertEqual(sources, ["Meet Maria at 11:40 in Berlin.", "No marks here."])
        self.assertEqual(tokens, [["Maria", "11:40", "Berlin"], []])

    def test_verbatim(self):
        # (token, translation, copied)
        cases = [
            ("499", "Er kostet 499 Dollar.", True),
            ("499", "Er kostet 49 Dollar.", False),
            ("11:40", "um 11:0 Uhr", False),
            ("4.5", "Das Paket wiegt 4,5 kg.", True),       # decimal separator may change
            ("4,5", "The parcel weighs 4.5 kg.", True),
            ("2.4.0", "Version 2,4,0", False),             # only a number's one separator
            ("https://www.example.com/help", "Siehe https://www.example.com/help.", True),
            ("https://www.example.com/help", "Siehe https://example.com/help.", False),
            ("support@example.com", "prendre en charge@exle.com", False),
            ("config.yml", "Dateikonfiguration.yml", False),
            ("config.yml", "die config.yml-Datei", True),
        ]
        for token, hyp, want in cases:
            with self.subTest(token=token, hyp=hyp):
                self.assertEqual(engine_eval.copied(token, hyp), want)
        self.assertEqual(engine_eval.copy_score([["499", "11:40"], ["4.5"]], ["499 um 11:0", "4,5 kg"]), (2, 3))

    def test_negation(self):
        cases = [
            ("de", "Öffnen Sie diese Tür nicht, solange die Maschine läuft.", True),
            ("de", "Installieren Sie keine fremden Programme.", True),
            ("de", "Öffnen Sie diese Tür, solange die Maschine läuft.", False),
            ("de", "Nichtraucher willkommen.", False),
            ("fr", "N’ouvrez pas cette porte.", True),
            ("fr", "Ne touchez jamais les câbles.", True),
            ("fr", "Ouvrez cette porte.", False),
            ("en", "Don't open this door.", True),
            ("en", "Never pour water on it.", True),
            ("en", "Open this door while the machine is running.", False),
            ("en", "Note the knot.", False),
        ]
        for lang, text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(engine_eval.negated(text, lang), want)


if __name__ == "__main__":
    unittest.main()
