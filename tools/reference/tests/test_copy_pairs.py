#!/usr/bin/python3
"""Slots of the copy training: only tokens that stand alike on both sides of a real pair."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import copy_pairs  # noqa: E402


class Slots(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("Cannot open file %s", "Datei %s kann nicht geöffnet werden", [("%s", "any")]),
            ("%d files copied", "%d Dateien kopiert", [("%d", "number")]),
            ("%.1f MB free", "%.1f MB frei", [("%.1f", "decimal")]),
            ("Started at 11:40", "Um 11:40 gestartet", [("11:40", "time")]),
            ("Requires version 2.4 or later", "Benötigt Version 2.4 oder neuer", [("2.4", "version")]),
            ("Welcome to Evolution", "Willkommen bei Evolution", [("Evolution", "name")]),
            # Not on both sides, or changed by the translation: no slot.
            ("%s of %d", "%d von %s und %s", [("%d", "number")]),
            ("Size 2.5 MB", "Größe 2,5 MB", []),
            ("Open the Window", "Öffne das Fenster", []),
            ("Files", "Dateien", []),
        ]
        for src, trg, want in cases:
            with self.subTest(src=src):
                self.assertEqual(copy_pairs.slots(src, trg), sorted(want))

    def test_decimal_takes_the_comma_in_german_and_french(self):
        self.assertEqual(copy_pairs.local_form("decimal", "4.5", "de"), "4,5")
        self.assertEqual(copy_pairs.local_form("decimal", "4.5", "fr"), "4,5")
        self.assertEqual(copy_pairs.local_form("version", "4.5", "de"), "4.5")


if __name__ == "__main__":
    unittest.main()
