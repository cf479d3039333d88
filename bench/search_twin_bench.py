"""Times the PyTorch twin's beam search (tools/reference/search.py) on one thread over the
reference sentences of a model directory, one sentence at a time, and prints per beam size:

    search <beam> <CPU seconds per sentence> <target words per sentence>

Usage: search_twin_bench.py <model directory>
"""
import json
import os
import sys
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "reference"))
import engine_io  # noqa: E402
from model import ModelConfig, Transformer  # noqa: E402
from search import beam_search  # noqa: E402


def main():
    torch.set_num_threads(1)
    d = sys.argv[1]
    items, opts = engine_io.load_model(os.path.join(d, "model.npz"))
    model = Transformer(ModelConfig.from_options(opts))
    model.load_items(items)
    model.eval()
    with open(os.path.join(d, "reference.json"), encoding="utf-8") as f:
        ref = json.load(f)
    rules = ref["search"]
    sources = [s["source_ids"] for s in ref["sentences"]]
    for beam in (1, 4):
        def run():
            words = 0
            for src in sources:
                out, _, _ = beam_search(model, src, beam, normalize=rules["normalize"],
                                        word_penalty=rules["word-penalty"],
                                        max_length_factor=rules["max-length-factor"],
                                        allow_unk=rules["allow-unk"])
                words += len(out)
            return words
        run()
        runs, words, start = 0, 0, time.process_time()
        while runs < 3 or time.process_time() - start < 1.0:
            words += run()
            runs += 1
        seconds = time.process_time() - start
        print("search %d %.9f %.4f" % (beam, seconds / (runs * len(sources)), words / (runs * len(sources))),
              flush=True)


if __name__ == "__main__":
    main()
