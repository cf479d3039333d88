"""Times the PyTorch twin on one thread for the same encoder and decoder steps the engine's
benchmark measures, and prints one line per measurement:

    encoder <size> <batch> <seconds>
    step <size> <batch> <beam> <position> <seconds>

Seconds are CPU seconds of this one-thread process.
A step at position p attends to p earlier positions whose layer inputs are random, so no
earlier step has to run. Usage: transformer_twin_bench.py <model.npz> <source length>
"""
import os
import sys
import time

# One thread everywhere, the BLAS beneath torch included.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "reference"))
from model import ModelConfig, Transformer  # noqa: E402
import engine_io  # noqa: E402


def timed(fn, min_seconds=0.3, min_runs=3):
    """CPU seconds per call: on a shared machine wall time would count the other processes."""
    fn()
    runs, start = 0, time.process_time()
    while runs < min_runs or time.process_time() - start < min_seconds:
        fn()
        runs += 1
    return (time.process_time() - start) / runs


def measure(name, model, src_len, batches, beam, positions):
    d = model.cfg.dim_emb
    g = torch.Generator().manual_seed(7)
    with torch.no_grad():
        for batch in batches:
            src = torch.randint(2, model.cfg.vocab_size, (batch, src_len), generator=g)
            src[:, -1] = 0
            mask = torch.ones(batch, src_len)
            print("encoder %s %d %.9f" % (name, batch, timed(lambda: model.encode(src, mask))), flush=True)
            context = model.encode(src, mask)
            rows = batch * beam
            start = model.start_state(context.repeat(beam, 1, 1), mask.repeat(beam, 1))
            words = torch.randint(2, model.cfg.vocab_size, (rows,), generator=g)
            for p in positions:
                state = dict(start)
                state["history"] = [torch.randn(rows, p, d, generator=g) for _ in range(model.cfg.dec_depth)]
                state["pos"] = p
                seconds = timed(lambda: model.step(state, words))
                print("step %s %d %d %d %.9f" % (name, batch, beam, p, seconds), flush=True)


def main():
    torch.set_num_threads(1)
    npz, src_len = sys.argv[1], int(sys.argv[2])
    items, config = engine_io.load_model(npz)
    committed = Transformer(ModelConfig.from_options(config))
    committed.load_items(items)
    committed.eval()
    base = Transformer(ModelConfig(512, 8, 2048, 6, 6, 32000))
    base.eval()
    for name, model in (("committed", committed), ("base", base)):
        measure(name, model, src_len, (1, 32), 4, (1, 16, 64, 128))


if __name__ == "__main__":
    main()
