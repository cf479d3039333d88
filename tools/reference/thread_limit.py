"""Thread limits for the BLAS and OpenMP pools, applied before numpy or torch is loaded.

OpenBLAS sizes its pool once, when the library loads, from OPENBLAS_NUM_THREADS (else
OMP_NUM_THREADS, else one thread per core), and torch.set_num_threads never reaches it; on a
busy machine a pool of one thread per core makes decoding many times slower. A tool that takes
--threads therefore imports this module first and calls apply() with its default.
"""
import os
import sys

VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")


def requested(argv, default):
    """The value of --threads N or --threads=N in argv (the last one wins), else default."""
    value = default
    for i, arg in enumerate(argv):
        if arg == "--threads" and i + 1 < len(argv):
            text = argv[i + 1]
        elif arg.startswith("--threads="):
            text = arg.split("=", 1)[1]
        else:
            continue
        try:
            value = int(text)
        except ValueError:
            pass  # argparse reports it
    return value


def apply(default, argv=None):
    """Sets the pool sizes from the command line and returns the thread count."""
    loaded = [m for m in ("numpy", "torch") if m in sys.modules]
    if loaded:
        raise RuntimeError("thread limits must be set before %s is imported" % " and ".join(loaded))
    n = requested(sys.argv[1:] if argv is None else argv, default)
    if n >= 1:
        for name in VARIABLES:
            os.environ[name] = str(n)
    return n


def check(parsed, applied, parser):
    """Refuses a thread count that argparse read differently (an abbreviated option name)."""
    if parsed != applied:
        parser.error("spell out --threads in full (the thread pools are sized before parsing)")
    if parsed < 1:
        parser.error("--threads must be at least 1")
