#!/usr/bin/python3
"""The word-translation table lists every source piece as a translation of itself."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
import lexical_table  # noqa: E402


class Copies(unittest.TestCase):
    def test_every_source_piece_translates_to_itself(self):
        pairs = [(["▁Haus", "▁Berlin"], ["▁house", "▁Berlin"]),
                 (["▁Haus"], ["▁house"]),
                 (["▁Mai", "er"], ["▁May", "er"])]
        prob = lexical_table.with_copies(lexical_table.train(pairs, 5), pairs)
        for piece in ("▁Haus", "▁Berlin", "▁Mai", "er"):
            self.assertEqual(prob[(piece, piece)], 1.0)
        # The learnt translations stay: "▁house" is all of what "▁Haus" generates but for NULL.
        self.assertGreater(prob[("▁house", "▁Haus")], 0.5)
        # Target pieces are not made sources.
        self.assertNotIn(("▁house", "▁house"), prob)


if __name__ == "__main__":
    unittest.main()
