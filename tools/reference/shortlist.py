"""Reads a binary lexical shortlist and selects a batch's output words the way the engine does
(the first firstNum ids, every source word itself (shared vocabularies) and its listed
translations, then ids from firstNum up to a length that is a multiple of 8)."""
import struct

import numpy as np

MAGIC = 0xf11a48d5013417f5


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, _, first, best, n_off, n_ids = struct.unpack_from("<6Q", data, 0)
    assert magic == MAGIC, "not a binary shortlist"
    assert len(data) == 48 + 8 * n_off + 4 * n_ids, "size disagrees with the header"
    offsets = np.frombuffer(data, dtype="<u8", count=n_off, offset=48)
    ids = np.frombuffer(data, dtype="<u4", count=n_ids, offset=48 + 8 * n_off)
    return first, offsets, ids


def select(table, source_ids, vocab_size, shared=True):
    first, offsets, ids = table
    selected = np.zeros(vocab_size, dtype=bool)
    selected[:min(first, vocab_size)] = True
    for w in set(int(w) for w in source_ids):
        if shared:
            selected[w] = True
        selected[ids[offsets[w]:offsets[w + 1]]] = True
    count = int(selected.sum())
    i = first
    while i < vocab_size and count % 8:
        if not selected[i]:
            selected[i] = True
            count += 1
        i += 1
    return np.nonzero(selected)[0]
