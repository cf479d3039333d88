"""Times the PyTorch twin's beam search (tools/reference/search.py) on one thread, one sentence
at a time.

    search_twin_bench.py <model directory>

over the reference sentences of a committed model directory prints per beam size:

    search <beam> <CPU seconds per sentence> <target words per sentence>

    search_twin_bench.py --base <folder>

over the model.npz and sources.json (beam size, search rules, source id lists) that the search
benchmark writes for its base-size model prints per sentence:

    sentence <CPU seconds> <target word ids of the best translation>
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


def load(path):
    items, opts = engine_io.load_model(path)
    model = Transformer(ModelConfig.from_options(opts))
    model.load_items(items)
    model.eval()
    return model


def search(model, src, beam, rules):
    out, _, _ = beam_search(model, src, beam, normalize=rules["normalize"], word_penalty=rules["word-penalty"],
                            max_length_factor=rules["max-length-factor"], allow_unk=rules["allow-unk"])
    return out


def reference_models(d):
    model = load(os.path.join(d, "model.npz"))
    with open(os.path.join(d, "reference.json"), encoding="utf-8") as f:
        ref = json.load(f)
    rules = ref["search"]
    sources = [s["source_ids"] for s in ref["sentences"]]
    for beam in (1, 4):
        def run():
            return sum(len(search(model, src, beam, rules)) for src in sources)
        run()
        runs, words, start = 0, 0, time.process_time()
        while runs < 3 or time.process_time() - start < 1.0:
            words += run()
            runs += 1
        seconds = time.process_time() - start
        print("search %d %.9f %.4f" % (beam, seconds / (runs * len(sources)), words / (runs * len(sources))),
              flush=True)


def base_model(d):
    model = load(os.path.join(d, "model.npz"))
    with open(os.path.join(d, "sources.json"), encoding="utf-8") as f:
        job = json.load(f)
    # A two-word source: warms up the library's first calls for a fraction of a sentence's time.
    search(model, job["sources"][0][:1] + [0], job["beam"], job)
    for src in job["sources"]:
        start = time.process_time()
        out = search(model, src, job["beam"], job)
        seconds = time.process_time() - start
        print("sentence %.9f %s" % (seconds, " ".join(str(w) for w in out)), flush=True)


def main():
    torch.set_num_threads(1)
    if len(sys.argv) == 3 and sys.argv[1] == "--base":
        base_model(sys.argv[2])
    elif len(sys.argv) == 2:
        reference_models(sys.argv[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
