#!/usr/bin/python3
"""Every tool that takes --threads sizes the OpenBLAS pool from it, not from the core count."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)

# Runs a tool's main with the given arguments (--help stops it right after parsing), then reports
# the size of the pool that the loaded OpenBLAS really has.
PROBE = r"""
import ctypes, runpy, sys
sys.argv = sys.argv[1:]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
except SystemExit as e:
    if e.code not in (0, None):
        raise
lib = next(l.split()[-1] for l in open("/proc/self/maps") if "libopenblas" in l)
print(ctypes.CDLL(lib).openblas_get_num_threads())
"""


def probe(tool, *args, env_threads="7"):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        env.pop(name, None)
    if env_threads:
        env["OMP_NUM_THREADS"] = env_threads  # a stale setting that --threads must override
    return subprocess.run([sys.executable, "-c", PROBE, os.path.join(TOOLS, tool), *args, "--help"],
                          env=env, capture_output=True, text=True, timeout=120)


class ThreadLimit(unittest.TestCase):
    def test_pool_follows_threads(self):
        # (tool, arguments, expected pool size); without --threads the tool's own default holds.
        cases = [("train.py", ["--threads", "3"], 3),
                 ("train.py", ["--threads=2"], 2),
                 ("train.py", [], 1),
                 ("evaluate.py", ["--threads", "3"], 3),
                 ("evaluate.py", [], 2),
                 ("export.py", ["--threads", "1"], 1),
                 ("export.py", [], 2)]
        for tool, args, want in cases:
            with self.subTest(tool=tool, args=args):
                r = probe(tool, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(int(r.stdout.split()[-1]), want)

    def test_refuses_what_the_pools_cannot_follow(self):
        # An abbreviated name would reach argparse but not the pools; zero threads is no pool.
        for args in (["--thread", "3"], ["--threads", "0"]):
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, os.path.join(TOOLS, "train.py"), "--corpus", "x",
                                    "--src", "en", "--trg", "de", "--vocab", "x", "--out", "x", *args],
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("--threads", r.stderr)

    def test_too_late_once_numpy_is_loaded(self):
        r = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r); import numpy, thread_limit; "
                            "thread_limit.apply(1)" % TOOLS], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("before numpy", r.stderr)


if __name__ == "__main__":
    unittest.main()
