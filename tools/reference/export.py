#!/usr/bin/python3
"""Writes a model directory in the engine's formats, with reference outputs.

    export.py --checkpoint work/train/en-de/checkpoint.pt --vocab work/vocab/ende.spm \
              --name en-de --src en --trg de --sentences work/corpus/de/test.en --out models/en-de
    export.py --checkpoint work/train/en-de-ssru/checkpoint.pt --vocab models/en-de/vocab.spm \
              --name en-de-ssru --short-name en-de-ssru --src en --trg de --sentences work/corpus/de/test.en \
              --out models/en-de-ssru
    export.py --checkpoint work/train/en-de-gru/checkpoint.pt --vocab models/en-de/vocab.spm \
              --name en-de-gru --short-name en-de-gru --src en --trg de --sentences work/corpus/de/test.en \
              --out models/en-de-gru
    export.py --random tiny --vocab work/vocab/tiny.spm --name tiny --src en --trg de --out models/tiny

The directory gets model.npz (with "special:model.yml"), vocab.spm,
config.kwantmul8bitalpha.yml, model_info.json and reference.json. With
--package DIR the installable <shortName>.tar.gz is written there as well.
"""
import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thread_limit  # noqa: E402

THREADS = thread_limit.apply(default=2)

import sentencepiece as spm  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import engine_io  # noqa: E402
import reference  # noqa: E402
from model import ModelConfig, Transformer  # noqa: E402
import twin  # noqa: E402
from package import write_package  # noqa: E402

LANGS = {"en": "English", "de": "German", "fr": "French"}

# Short UI-like messages that every model is checked on, beside sentences of its held-out catalogs.
FIXED = {
    "en": ["Open file", "The file could not be saved.", "Cancel", "Show all messages",
           "Unable to connect to the server"],
    "de": ["Datei öffnen", "Die Datei konnte nicht gespeichert werden.", "Abbrechen",
           "Alle Nachrichten anzeigen", "Verbindung zum Server nicht möglich"],
}
HELD_OUT = 5
TINY_SENTENCES = ["Open file", "The file could not be saved.", "", "a"]


def config_file(model_file, vocab_file):
    return engine_io.emit_sorted_yaml({
        "models": [model_file],
        "vocabs": [vocab_file, vocab_file],
        "beam-size": 4,
        "normalize": 1.0,
        "word-penalty": 0.0,
        "max-length-factor": 3.0,
        "max-length-break": 128,
        "mini-batch-words": 1000,
        "workspace": 128,
        "gemm-precision": "float32",
        "skerrow-mode": "paragraph",
    })


def model_info(short, src, trg, kind, name):
    return {"shortName": short, "modelName": name, "src": LANGS[src], "trg": LANGS[trg],
            "srcTags": {src: LANGS[src]}, "trgTag": trg, "type": kind, "repository": "Quillmere",
            "version": 1, "API": 1}


def held_out(path, count):
    """Every k-th line of a test split, so the picks spread over its catalogs."""
    if not path:
        return []
    with open(path, encoding="utf-8") as f:
        lines = [x for x in f.read().splitlines()
                 if 3 <= len(x.split()) <= 12 and not any(c in x for c in "%{}<>$")]
    step = max(1, len(lines) // count)
    return lines[::step][:count]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint")
    ap.add_argument("--random", metavar="KIND", help="random weights instead of a checkpoint: 'tiny'")
    ap.add_argument("--vocab", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--sentences", help="held-out source lines to take reference sentences from")
    ap.add_argument("--out", required=True)
    ap.add_argument("--package", help="directory to write the .tar.gz package to")
    ap.add_argument("--short-name", help="short name of a trained model (default <src>-<trg>-tiny)")
    ap.add_argument("--kind", default="tiny", help="model type of a trained model, as the model list shows it")
    ap.add_argument("--title", help="model name of a trained model (default: '<source> to <target> (small reference model)')")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--autoreg", default="self-attention",
                    help="decoder layer of a random model: self-attention or rnn (an SSRU)")
    args = ap.parse_args()
    thread_limit.check(args.threads, THREADS, ap)
    torch.set_num_threads(args.threads)

    sp = spm.SentencePieceProcessor(model_file=args.vocab)
    if args.random:
        cfg = ModelConfig(32, 4, 64, 2, 2, sp.get_piece_size(), activation="swish", autoreg=args.autoreg,
                          dec_cell="ssru" if args.autoreg == "rnn" else "gru")
        model = Transformer(cfg, seed=7, random_biases=True)
        sentences = TINY_SENTENCES
        short, kind = "%s-%s-random" % (args.src, args.trg), "test"
        title = "Random weights for engine tests (%s to %s)" % (LANGS[args.src], LANGS[args.trg])
    else:
        ck = torch.load(args.checkpoint)
        cfg = twin.config_from_dict(ck["config"])
        model = twin.model_for(cfg)
        model.load_state_dict(ck["state"])
        sentences = FIXED[args.src] + held_out(args.sentences, HELD_OUT)
        short, kind = args.short_name or "%s-%s-tiny" % (args.src, args.trg), args.kind
        if getattr(cfg, "type", None) == "s2s":
            kind_note = ", recurrent encoder-decoder"
        else:
            kind_note = ", recurrent decoder" if cfg.autoreg == "rnn" else ""
        title = args.title or "%s to %s (small reference model%s)" % (LANGS[args.src], LANGS[args.trg], kind_note)
    model.eval()

    os.makedirs(args.out, exist_ok=True)
    engine_io.save_model(os.path.join(args.out, "model.npz"), model.items(), cfg.model_options())
    shutil.copyfile(args.vocab, os.path.join(args.out, "vocab.spm"))
    with open(os.path.join(args.out, "config.kwantmul8bitalpha.yml"), "w", encoding="utf-8") as f:
        f.write(config_file("model.npz", "vocab.spm"))
    with open(os.path.join(args.out, "model_info.json"), "w", encoding="utf-8") as f:
        json.dump(model_info(short, args.src, args.trg, kind, title), f, indent=4, sort_keys=True,
                  ensure_ascii=False)
        f.write("\n")

    # The reference is computed from the written file, so it describes exactly what ships.
    items, opts = engine_io.load_model(os.path.join(args.out, "model.npz"))
    loaded = twin.model_for(twin.config_from_options(opts))
    loaded.load_items(items)
    doc = reference.build(loaded, sp, sentences, with_context=bool(args.random))
    reference.dump(doc, os.path.join(args.out, "reference.json"))
    for s in doc["sentences"]:
        print("%-45s -> %s | %s" % (s["source"][:45], s["greedy"]["text"], s["beam4"]["text"]))
    if args.package:
        print("package", write_package(args.out, short, args.package))


if __name__ == "__main__":
    sys.exit(main())
