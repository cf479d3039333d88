#!/usr/bin/python3
"""The peer benchmark's model folder holds the vocabulary map the shortlist cases ask for, and its
server refuses a folder without one, since the peer would then quietly time its full vocabulary.
Runs without the peer engine: a stand-in converter makes the folder."""

import importlib.util
import os
import shutil
import struct
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "search_peer_bench.py")
spec = importlib.util.spec_from_file_location("search_peer_bench", SCRIPT)
bench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench)


def write_lex(path, first, lists):
    """A shortlist file: six counts (magic and checksum unread here), the offsets, the targets."""
    offsets = [0]
    for targets in lists:
        offsets.append(offsets[-1] + len(targets))
    flat = [t for targets in lists for t in targets]
    with open(path, "wb") as f:
        f.write(struct.pack("<6Q", 0, 0, first, 0, len(offsets), len(flat)))
        f.write(struct.pack("<%dQ" % len(offsets), *offsets))
        f.write(struct.pack("<%dI" % len(flat), *flat))


def fresh_folder_converter(npz, vocab, out_dir):
    # As a converter may: the folder made anew, so a map written before it would be lost.
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    with open(os.path.join(out_dir, "model.bin"), "wb") as f:
        f.write(b"weights")


class PeerModelFolder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_the_folder_holds_the_map_of_the_shortlist(self):
        lex = os.path.join(self.dir, "lex.bin")
        write_lex(lex, 2, [[3], [], [4, 5], [1]])
        out = os.path.join(self.dir, "peer")
        served = bench.model_folder("model.npz", "6", lex, out, convert=fresh_folder_converter)
        self.assertEqual(sorted(os.listdir(served)), ["model.bin", "vmap.txt"])
        with open(os.path.join(served, "vmap.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "\tw0 w1\n"
                                       "w0\tw0 w3\n"
                                       "w1\tw1\n"
                                       "w2\tw2 w4 w5\n"
                                       "w3\tw3 w1\n")

    def test_the_server_refuses_a_folder_without_the_map(self):
        bare = os.path.join(self.dir, "bare")
        mapped = os.path.join(self.dir, "mapped")
        for folder in (bare, mapped):
            os.makedirs(folder)
        open(os.path.join(mapped, "vmap.txt"), "w").close()
        cases = [
            ("the map asked for, none there", bare, True, True),
            ("the map asked for and there", mapped, True, False),
            ("the full vocabulary", bare, False, False),
        ]
        for name, folder, use_vmap, refused in cases:
            with self.subTest(name):
                if refused:
                    with self.assertRaises(SystemExit) as stop:
                        bench.check_served(folder, use_vmap)
                    self.assertIn(folder, str(stop.exception.code))
                    self.assertIn("vmap.txt", str(stop.exception.code))
                else:
                    bench.check_served(folder, use_vmap)


if __name__ == "__main__":
    unittest.main()
