#!/usr/bin/python3
"""Turns the trained float models into the 8-bit form users get and compares them.

    quantise.py ENGINE_TOOL models/en-de work/corpus/de [--lines 2000] [--limit N]

Runs the engine's "dump-quantmult" pass over the first lines of the model's
training text, writes model.kwantmul8alpha.bin (8-bit weights with their
multipliers and the precomputed activation multipliers), points
config.kwantmul8bitalpha.yml at it with "gemm-precision" "int8shiftAlphaAll"
and, when the directory has its lexical shortlist lex.bin, names it under
"shortlist" (file, then 1: check the file when it is mapped), and prints the
held-out chrF (greedy) of the float form, of the 8-bit form and of the 8-bit
form with the shortlist, all translated by the engine.
"""
import argparse
import json
import os
import subprocess
import sys

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from evaluate import chrf  # noqa: E402

BIN = "model.kwantmul8alpha.bin"
CONFIG = "config.kwantmul8bitalpha.yml"
SHORTLIST = "lex.bin"


def split_file(corpus, split, lang):
    return os.path.join(corpus, "%s.%s" % (split, lang))


def engine_translate(tool, model, vocab, precision, lines, shortlist=None):
    run = subprocess.run([tool, "translate", model, vocab, precision, "1"] + ([shortlist] if shortlist else []),
                         input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True,
                         env=dict(os.environ, OMP_NUM_THREADS="1"))
    out = run.stdout.split("\n")[:len(lines)]
    if len(out) != len(lines):
        sys.exit("engine returned %d lines for %d" % (len(out), len(lines)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("model_dir")
    ap.add_argument("corpus")
    ap.add_argument("--lines", type=int, default=2000)
    ap.add_argument("--limit", type=int, default=0)
    args = ap.parse_args()

    d = args.model_dir
    with open(os.path.join(d, "config.kwantmul8bitalpha.yml"), encoding="utf-8") as f:
        conf = yaml.safe_load(f)
    with open(os.path.join(d, "model_info.json"), encoding="utf-8") as f:
        info = json.load(f)
    src = next(iter(info["srcTags"]))
    trg = info["trgTag"]
    vocab = os.path.join(d, "vocab.spm")
    npz = os.path.join(d, "model.npz")

    subprocess.run([args.tool, "quantise", npz, vocab, split_file(args.corpus, "train", src),
                    os.path.join(d, BIN), str(args.lines)], check=True)
    conf["models"] = [BIN]
    conf["gemm-precision"] = "int8shiftAlphaAll"
    shortlist = os.path.join(d, SHORTLIST)
    if os.path.isfile(shortlist):
        conf["shortlist"] = [SHORTLIST, 1]
    else:
        shortlist = None
        conf.pop("shortlist", None)
    with open(os.path.join(d, CONFIG), "w", encoding="utf-8") as f:
        yaml.safe_dump(conf, f, default_flow_style=False, allow_unicode=True)

    with open(split_file(args.corpus, "test", src), encoding="utf-8") as f:
        sources = f.read().split("\n")[:-1]
    with open(split_file(args.corpus, "test", trg), encoding="utf-8") as f:
        refs = f.read().split("\n")[:-1]
    if args.limit:
        sources, refs = sources[:args.limit], refs[:args.limit]
    floats = engine_translate(args.tool, npz, vocab, "float32", sources)
    eights = engine_translate(args.tool, os.path.join(d, BIN), vocab, "int8shiftAlphaAll", sources)
    same = sum(a == b for a, b in zip(floats, eights))
    print("%s: chrF float32 %.1f, 8-bit %.1f; %d of %d translations the same"
          % (info["shortName"], chrf(floats, refs), chrf(eights, refs), same, len(sources)))
    if shortlist:
        listed = engine_translate(args.tool, os.path.join(d, BIN), vocab, "int8shiftAlphaAll", sources, shortlist)
        same = sum(a == b for a, b in zip(eights, listed))
        print("%s: chrF 8-bit with shortlist %.1f; %d of %d translations the same as without"
              % (info["shortName"], chrf(listed, refs), same, len(sources)))


if __name__ == "__main__":
    main()
