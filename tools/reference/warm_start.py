#!/usr/bin/python3
"""A training start from a shipped 8-bit model, for a new vocabulary.

    warm_start.py demo/en-de work/vocab/ende-8k-copy.spm work/warm/en-de.pt

Reads the engine's binary model file (model.kwantmul8alpha.bin): every 8-bit product weight is
turned back into float32 (its integers divided by its multiplier), embeddings, biases and layer
norms are float32 already, the activation multipliers are dropped. Rows of the embedding matrix
and of the output bias move to the new vocabulary by piece: a piece in both vocabularies keeps
its row, a new piece (a byte, a single digit) gets the fresh initialisation of the architecture
and the mean output bias of the old pieces. Writes a checkpoint for train.py --init-shared.
"""
import argparse
import os
import struct
import sys

import numpy as np
import sentencepiece as spm
import torch
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from engine_io import config_text  # noqa: E402
from twin import config_from_options, model_for  # noqa: E402

CONFIG_ITEM = "special:model.yml"
TYPES = {0x0101: np.int8, 0x0404: np.float32, 0x0104: np.int32}
KWANTMUL8 = 0x4101


def read_binary(path):
    """{name: array} of the engine's binary model file, 8-bit product weights dequantised."""
    with open(path, "rb") as f:
        data = f.read()
    version, count = struct.unpack_from("<QQ", data, 0)
    if version != 1:
        raise ValueError("%s: binary version %d" % (path, version))
    pos = 16
    headers = [struct.unpack_from("<QQQQ", data, pos + 32 * i) for i in range(count)]
    pos += 32 * count
    names = []
    for name_len, _, _, _ in headers:
        names.append(data[pos:pos + name_len].split(b"\0", 1)[0].decode("utf-8"))
        pos += name_len
    shapes = []
    for _, _, dims, _ in headers:
        shapes.append(struct.unpack_from("<%di" % dims, data, pos))
        pos += 4 * dims
    (padding,) = struct.unpack_from("<Q", data, pos)
    pos += 8 + padding
    out = {}
    for name, shape, (_, kind, _, length) in zip(names, shapes, headers):
        block = data[pos:pos + length]
        pos += length
        if kind == KWANTMUL8:
            rows, cols = shape
            (multiplier,) = struct.unpack_from("<f", block, rows * cols)
            q = np.frombuffer(block[:rows * cols], dtype=np.int8).reshape(cols, rows).T
            out[name] = (q.astype(np.float32) / multiplier).copy()
        elif kind in TYPES:
            out[name] = np.frombuffer(block, dtype=TYPES[kind]).reshape(shape).copy()
        else:
            raise ValueError("%s: item %s has type %#x" % (path, name, kind))
    if pos != len(data):
        raise ValueError("%s: %d bytes after the last item" % (path, len(data) - pos))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model_dir", help="a shipped model directory: model.kwantmul8alpha.bin and vocab.spm")
    ap.add_argument("vocab", help="the new vocabulary")
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    items = read_binary(os.path.join(args.model_dir, "model.kwantmul8alpha.bin"))
    opts = yaml.safe_load(config_text(items.pop(CONFIG_ITEM)))
    old = spm.SentencePieceProcessor(model_file=os.path.join(args.model_dir, "vocab.spm"))
    new = spm.SentencePieceProcessor(model_file=args.vocab)
    opts["dim-vocabs"] = [new.get_piece_size(), new.get_piece_size()]
    cfg = config_from_options(opts)
    model = model_for(cfg, seed=args.seed)
    state = model.state_dict()
    # The twin's state keeps the engine's names under the prefix "p.".
    weights = {"p." + k: v for k, v in items.items() if not k.endswith("_QuantMultA")}
    missing = sorted(set(state) - set(weights))
    if missing:
        sys.exit("%s lacks %s" % (args.model_dir, ", ".join(missing)))
    old_ids = {old.id_to_piece(i): i for i in range(old.get_piece_size())}
    kept = [(i, old_ids[new.id_to_piece(i)]) for i in range(new.get_piece_size())
            if new.id_to_piece(i) in old_ids and not new.is_byte(i)]
    rows = torch.tensor([i for i, _ in kept])
    src_rows = torch.tensor([j for _, j in kept])
    for name, value in weights.items():
        if name not in state:
            continue
        value = torch.from_numpy(value)
        if name == "p.Wemb":
            fresh = state[name].clone()
            fresh[rows] = value[src_rows]
            state[name] = fresh
        elif name == "p.decoder_ff_logit_out_b":
            fresh = torch.full_like(state[name], float(value.mean()))
            fresh[:, rows] = value[:, src_rows]
            state[name] = fresh
        else:
            if tuple(value.shape) != tuple(state[name].shape):
                sys.exit("%s: shape %s, the architecture needs %s" % (name, tuple(value.shape),
                                                                       tuple(state[name].shape)))
            state[name] = value
    torch.save({"config": cfg.__dict__, "state": state, "step": 0}, args.out)
    print("%s: %d of %d pieces kept their rows, %d weights" % (args.out, len(kept), new.get_piece_size(),
                                                               len(state)))


if __name__ == "__main__":
    main()
