#!/usr/bin/python3
"""Translates a held-out split with a model directory and scores it with chrF.

    evaluate.py models/en-de work/corpus/de/test.en work/corpus/de/test.de [--beam 4] [--limit N]

chrF: character n-grams of orders 1 to 6 with spaces removed, precision and
recall from counts over the whole split, averaged over the orders, beta 2.
"""
import argparse
import collections
import os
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
import shortlist  # noqa: E402
import twin  # noqa: E402
from search import beam_search  # noqa: E402


def chrf(hyps, refs, order=6, beta=2.0):
    match = [0] * order
    hyp_total = [0] * order
    ref_total = [0] * order
    for h, r in zip(hyps, refs):
        h = h.replace(" ", "")
        r = r.replace(" ", "")
        for n in range(1, order + 1):
            hc = collections.Counter(h[i:i + n] for i in range(len(h) - n + 1))
            rc = collections.Counter(r[i:i + n] for i in range(len(r) - n + 1))
            match[n - 1] += sum((hc & rc).values())
            hyp_total[n - 1] += sum(hc.values())
            ref_total[n - 1] += sum(rc.values())
    prec = [m / t for m, t in zip(match, hyp_total) if t > 0]
    rec = [m / t for m, t in zip(match, ref_total) if t > 0]
    p = sum(prec) / order
    r = sum(rec) / order
    if p + r == 0:
        return 0.0
    return 100.0 * (1 + beta ** 2) * p * r / (beta ** 2 * p + r)


@torch.no_grad()
def greedy_batch(model, batch, max_factor, table=None):
    """Greedy decoding of many sentences at once (the unknown word forbidden, as in the search).

    As in the engine, the length limit of every sentence follows the batch's source width (the
    longest source, end-of-sentence included), not the sentence's own length."""
    S = max(len(x) for x in batch)
    src = torch.zeros(len(batch), S, dtype=torch.long)
    mask = torch.zeros(len(batch), S)
    for i, x in enumerate(batch):
        src[i, :len(x)] = torch.tensor(x)
        mask[i, :len(x)] = 1
    state = model.start_state(model.encode(src, mask), mask)
    allowed = None
    if table is not None:
        # The engine scores only the batch's shortlist; for the greedy choice masking the rest is the same.
        allowed = torch.full((model.cfg.vocab_size,), -1e30)
        allowed[torch.from_numpy(shortlist.select(table, [w for x in batch for w in x], model.cfg.vocab_size))] = 0
    out = [[] for _ in batch]
    done = [False] * len(batch)
    words = None
    for t in range(int(max_factor * S) + 1):
        logp, state, _ = model.step(state, words)
        if allowed is not None:
            logp = logp + allowed
        logp[:, 1] = -1e30
        best = logp.argmax(-1)
        for i in range(len(batch)):
            if not done[i]:
                w = int(best[i])
                if w != 0:
                    out[i].append(w)
                done[i] = w == 0 or t + 1 >= max_factor * S
        if all(done):
            break
        words = best
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model_dir")
    ap.add_argument("source")
    ap.add_argument("target")
    ap.add_argument("--beam", type=int, default=1)
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--examples", type=int, default=10)
    ap.add_argument("--output", help="write the translations here")
    ap.add_argument("--shortlist", help="restrict greedy output to this binary lexical shortlist")
    args = ap.parse_args()
    thread_limit.check(args.threads, THREADS, ap)
    torch.set_num_threads(args.threads)
    items, opts = engine_io.load_model(os.path.join(args.model_dir, "model.npz"))
    model = twin.model_for(twin.config_from_options(opts))
    model.load_items(items)
    model.eval()
    sp = spm.SentencePieceProcessor(model_file=os.path.join(args.model_dir, "vocab.spm"))
    with open(args.source, encoding="utf-8") as f:
        src = f.read().splitlines()
    with open(args.target, encoding="utf-8") as f:
        ref = f.read().splitlines()
    if args.limit:
        step = max(1, len(src) // args.limit)
        src, ref = src[::step][:args.limit], ref[::step][:args.limit]
    ids = [sp.encode(s) + [0] for s in src]
    factor = reference.SEARCH["max-length-factor"]
    table = shortlist.read(args.shortlist) if args.shortlist else None
    assert table is None or args.beam == 1, "--shortlist is for greedy decoding"
    hyps = [None] * len(ids)
    if args.beam == 1:
        order = sorted(range(len(ids)), key=lambda i: len(ids[i]))
        for b in range(0, len(order), 64):
            chunk = order[b:b + 64]
            for i, words in zip(chunk, greedy_batch(model, [ids[i] for i in chunk], factor, table)):
                hyps[i] = sp.decode(words)
    else:
        for i, x in enumerate(ids):
            words, _, _ = beam_search(model, x, args.beam, reference.SEARCH["normalize"], 0.0, factor)
            hyps[i] = sp.decode([w for w in words if w != 0])
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write("\n".join(hyps) + "\n")
    print("%s: %d sentences, beam %d, chrF %.1f" % (os.path.basename(args.model_dir.rstrip("/")), len(src),
                                                    args.beam, chrf(hyps, ref)))
    step = max(1, len(src) // max(1, args.examples))
    for i in range(0, len(src), step)[:args.examples]:
        print("  src: %s\n  out: %s\n  ref: %s" % (src[i], hyps[i], ref[i]))


if __name__ == "__main__":
    sys.exit(main())
