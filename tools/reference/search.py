"""Beam search over one sentence, with the engine's rules:

* every sentence starts with beam-size copies of one start hypothesis; the first
  step has a single decoder row and a path score of 0;
* at each step the N best (slot, word) pairs of the flattened [slots, V] score
  matrix are taken, N being the current beam width; path scores add in float32;
* the unknown word is forbidden unless allow-unk;
* a hypothesis ending in end-of-sentence is recorded and leaves the beam, so the
  beam narrows; its normalised score is (score - word-penalty * len) / len^normalize
  with len the number of words including end-of-sentence;
* at step t (0-based) the search stops when t + 1 >= max-length-factor * source
  width (source tokens including end-of-sentence), recording every open hypothesis;
* a source that is only end-of-sentence gives end-of-sentence with score 0.

Candidates of equal score are ordered by their flat index; the engine's heap
selection can order exact ties differently, which real scores practically never produce.
"""
import numpy as np
import torch

LOWEST = np.float32(np.finfo(np.float32).min)


class Hyp:
    __slots__ = ("prev", "prev_index", "word", "score")

    def __init__(self, prev, prev_index, word, score):
        self.prev, self.prev_index, self.word, self.score = prev, prev_index, word, score

    def words(self):
        out = []
        h = self
        while h.prev is not None:
            out.append(h.word)
            h = h.prev
        return out[::-1]


def encode_source(model, src_ids):
    src = torch.tensor([src_ids], dtype=torch.long)
    mask = torch.ones(1, len(src_ids))
    return model.encode(src, mask), mask


@torch.no_grad()
def beam_search(model, src_ids, beam_size, normalize=0.0, word_penalty=0.0, max_length_factor=3.0,
                allow_unk=False, eos=0, unk=1):
    """Translates one sentence (ids ending with end-of-sentence).

    Returns (words including a final end-of-sentence, normalised score, path score).
    """
    context, mask = encode_source(model, src_ids)
    state = model.start_state(context, mask)
    width = len(src_ids)
    source_only_eos = src_ids[0] == eos
    start = Hyp(None, 0, 0, np.float32(0))
    beam = [start] * beam_size
    history_len = 1
    finished = []
    t = 0
    while beam:
        if t == 0:
            logp, state, _ = model.step(state, None)
            prev_scores = np.zeros((1, 1), dtype=np.float32)
        else:
            rows = [h.prev_index for h in beam]
            state = model.select(state, rows)
            words = torch.tensor([h.word for h in beam], dtype=torch.long)
            logp, state, _ = model.step(state, words)
            prev_scores = np.array([[h.score] for h in beam], dtype=np.float32)
        lp = logp.numpy().astype(np.float32)
        scores = (prev_scores + lp).astype(np.float32)
        if not allow_unk and unk is not None:
            scores[:, unk] = LOWEST
        n = len(beam)
        flat = scores.reshape(-1)
        order = np.argsort(-flat, kind="stable")[:n]
        V = scores.shape[1]
        old = beam
        new = []
        for key in order:
            slot, col = divmod(int(key), V)
            s = flat[key]
            if source_only_eos:
                col, s = eos, np.float32(0)
            if len(new) >= len(old) or s == LOWEST:
                continue
            new.append(Hyp(old[slot], slot, col, np.float32(s)))
        remaining = [h for h in new if h.word != eos]
        reached = float(history_len) >= max_length_factor * float(width)
        last = (not remaining) or reached
        length = np.float32(history_len)
        for h in new:
            if h.word == eos or last:
                norm = (h.score - np.float32(word_penalty) * length) / np.power(length, np.float32(normalize))
                finished.append((np.float32(norm), h))
        history_len += 1
        if reached:
            break
        beam = remaining
        t += 1
    best_norm, best = max(finished, key=lambda x: x[0])
    return best.words(), float(best_norm), float(best.score)


@torch.no_grad()
def forced_steps(model, src_ids, trg_ids, count):
    """Log-probability rows of the first count decoder steps when the target prefix trg_ids is fed."""
    context, mask = encode_source(model, src_ids)
    state = model.start_state(context, mask)
    rows = []
    words = None
    for t in range(count):
        logp, state, align = model.step(state, words)
        rows.append((logp[0].numpy().astype(np.float32).copy(), align[0].numpy().astype(np.float32).copy()))
        if t >= len(trg_ids):
            break
        words = torch.tensor([trg_ids[t]], dtype=torch.long)
    return rows
