#!/usr/bin/python3
"""The peer benchmark's model folder holds the vocabulary map the shortlist cases ask for, and its
server refuses a folder without one, since the peer would then quietly time its full vocabulary.
Its server reports the instruction level the peer's own log names, and refuses a forced level
the peer passed over. Runs without the peer engine: a stand-in converter makes the folder, and a
stand-in peer writes the log."""

import importlib.util
import logging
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


class StandInPeer:
    """Logs as the peer does when a translator is made: at the info level only, to file
    descriptor 2 and not through Python's sys.stderr, the processor's levels before its choice."""

    def __init__(self, chosen):
        self.chosen = chosen
        self.level = logging.WARNING

    def get_log_level(self):
        return self.level

    def set_log_level(self, level):
        self.level = level

    def translator(self):
        if self.level <= logging.INFO:
            os.write(2, b"[2027-01-01 16:42:12.200] [ctranslate2] [thread 4009] [info] CPU: AuthenticAMD "
                        b"(SSE4.1=true, AVX=true, AVX2=true, AVX512=true)\n"
                        b"[2027-01-01 16:42:12.200] [ctranslate2] [thread 4009] [info]  - Selected ISA: "
                        + self.chosen.encode() + b"\n")
        return "translator"


class PeerLevel(unittest.TestCase):
    def test_the_level_comes_from_the_peer_s_log(self):
        cases = [
            ("its own choice", "AVX2", "", "AVX2"),
            ("forced and taken", "AVX512", "AVX512", "AVX512"),
            ("forced and passed over", "AVX2", "AVX512", None),
        ]
        for name, chosen, forced, expected in cases:
            with self.subTest(name):
                peer = StandInPeer(chosen)
                stderr_before = os.fstat(2)
                if expected is None:
                    with self.assertRaises(SystemExit) as stop:
                        bench.at_level(peer, peer.translator, forced)
                    self.assertIn("AVX512", str(stop.exception.code))
                    self.assertIn("AVX2", str(stop.exception.code))
                else:
                    self.assertEqual(bench.at_level(peer, peer.translator, forced), ("translator", expected))
                # The passes that follow log as little as before, to where they did.
                self.assertEqual(peer.level, logging.WARNING)
                self.assertEqual((os.fstat(2).st_dev, os.fstat(2).st_ino),
                                 (stderr_before.st_dev, stderr_before.st_ino))


if __name__ == "__main__":
    unittest.main()
