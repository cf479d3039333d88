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


if __name__ == "__main__":
    unittest.main()
