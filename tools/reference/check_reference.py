#!/usr/bin/python3
"""Loads every committed model in PyTorch and reproduces its reference outputs.

    check_reference.py [MODELS_DIR]

For each model directory: the .npz must be the engine's layout (stored members,
the embedded "special:model.yml", exactly the parameter names and shapes the
architecture needs) and read back identically by numpy's own archive reader; the
configuration file must name files that exist; the step-wise decoder must agree
with the whole-sequence decoder; and the recomputed reference outputs must match
reference.json to 1e-4.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import thread_limit  # noqa: E402

# Two threads for every pool, as for torch below; the check takes no --threads.
THREADS = thread_limit.apply(default=2, argv=[])

import numpy as np  # noqa: E402
import sentencepiece as spm  # noqa: E402
import torch  # noqa: E402
import yaml  # noqa: E402

import engine_io  # noqa: E402
import reference  # noqa: E402
import twin  # noqa: E402


def check_files(d):
    errs = []
    with open(os.path.join(d, "config.kwantmul8bitalpha.yml"), encoding="utf-8") as f:
        conf = yaml.safe_load(f)
    for key in ("models", "vocabs"):
        for name in conf.get(key, []):
            if not os.path.isfile(os.path.join(d, name)):
                errs.append("config names missing file %s" % name)
    shortlist = conf.get("shortlist", [])
    if shortlist and not os.path.isfile(os.path.join(d, str(shortlist[0]))):
        errs.append("config names missing shortlist %s" % shortlist[0])
    if os.path.isfile(os.path.join(d, "lex.bin")) and conf.get("gemm-precision") != "float32" and not shortlist:
        errs.append("the 8-bit config does not name the model's shortlist lex.bin")
    if len(conf.get("vocabs", [])) != 2 or len(conf.get("models", [])) != 1:
        errs.append("config needs one model and two vocabularies")
    with open(os.path.join(d, "model_info.json"), encoding="utf-8") as f:
        info = json.load(f)
    if not info.get("shortName") or len(info["shortName"].split("-")) < 3:
        errs.append("model_info.json needs a short name of the form src-trg-kind")
    return conf, errs


def check_archive(path, items, opts):
    errs = []
    with np.load(path) as z:
        if sorted(z.files) != sorted(list(items) + [engine_io.CONFIG_ITEM]):
            errs.append("numpy sees other members than the engine layout reader")
        for n in items:
            if not np.array_equal(z[n], items[n]):
                errs.append("numpy reads member %s differently" % n)
        if yaml.safe_load(engine_io.config_text(z[engine_io.CONFIG_ITEM])) != opts:
            errs.append("numpy reads the embedded configuration differently")
    want = twin.parameter_shapes(twin.config_from_options(opts))
    for n, shape in want.items():
        if n not in items:
            errs.append("missing parameter %s" % n)
        elif items[n].shape != shape or items[n].dtype != np.float32:
            errs.append("parameter %s has shape %s %s, want %s float32" % (n, items[n].shape, items[n].dtype, shape))
    for n in items:
        if n not in want:
            errs.append("unexpected parameter %s" % n)
    return errs


@torch.no_grad()
def check_stepwise(model, ids):
    """The decoder fed one word at a time must give the rows of the whole-sequence pass."""
    src = torch.tensor([ids])
    mask = torch.ones(1, len(ids))
    trg = torch.tensor([ids[::-1]])
    full = torch.log_softmax(model(src, mask, trg), dim=-1)[0]
    state = model.start_state(model.encode(src, mask), mask)
    words = None
    for t in range(trg.shape[1]):
        logp, state, _ = model.step(state, words)
        if float((logp[0] - full[t]).abs().max()) > 1e-4:
            return ["step %d of the step-wise decoder differs from the whole-sequence pass" % t]
        words = trg[:, t]
    return []


def check_model(d):
    conf, errs = check_files(d)
    # The twin checks the float model; the configuration may name its 8-bit form.
    npz = os.path.join(d, "model.npz")
    items, opts = engine_io.load_model(npz)
    errs += check_archive(npz, items, opts)
    if errs:
        return errs
    model = twin.model_for(twin.config_from_options(opts))
    model.load_items(items)
    model.eval()
    sp = spm.SentencePieceProcessor(model_file=os.path.join(d, conf["vocabs"][0]))
    if sp.get_piece_size() != opts["dim-vocabs"][0] or sp.eos_id() != 0 or sp.unk_id() != 1:
        return ["vocabulary does not fit the model (size, end-of-sentence 0, unknown 1)"]
    with open(os.path.join(d, "reference.json"), encoding="utf-8") as f:
        expected = json.load(f)
    sentences = [s["source"] for s in expected["sentences"]]
    errs += check_stepwise(model, expected["sentences"][0]["source_ids"])
    actual = reference.build(model, sp, sentences, with_context="encoder_context" in expected["sentences"][0])
    return errs + reference.compare(expected, actual)


def main():
    torch.set_num_threads(THREADS)
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "models")
    dirs = sorted(os.path.join(root, x) for x in os.listdir(root)
                  if os.path.isfile(os.path.join(root, x, "reference.json")))
    if not dirs:
        print("no models with reference outputs under %s" % root)
        return 1
    failed = 0
    for d in dirs:
        errs = check_model(d)
        name = os.path.basename(d)
        if errs:
            failed += 1
            print("FAIL %s" % name)
            for e in errs[:20]:
                print("  " + e)
        else:
            print("ok   %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
