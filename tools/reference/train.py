#!/usr/bin/python3
"""Trains a reference model on a corpus split made by corpus.py: the transformer, or with
--type s2s the recurrent encoder-decoder (GRU with attention, see s2s_model.py).

    train.py --corpus work/corpus/de --src en --trg de --vocab work/vocab/ende.spm \
             --out work/train/en-de --dim-emb 256 --steps 6000

Adam with warm-up and inverse-square-root decay, label-smoothed cross-entropy,
token-sized batches of similar lengths. Runs on the CPU; deterministic for a
given seed and thread count.
"""
import argparse
import hashlib
import json
import math
import os
import random
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thread_limit  # noqa: E402

THREADS = thread_limit.apply(default=1)

import numpy as np  # noqa: E402
import sentencepiece as spm  # noqa: E402
import torch  # noqa: E402
import torch.distributed as dist  # noqa: E402
import torch.multiprocessing as mp  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import ModelConfig  # noqa: E402
from s2s_model import S2SConfig  # noqa: E402
from twin import model_for  # noqa: E402

EOS = 0
MAX_TOKENS = 80


DICTIONARIES = ("trans-de-en", "freedict-")


def keep_share(text, share):
    """Stable choice of about `share` of all texts, the same on every run and machine."""
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big") < share * 2 ** 64


def load_pairs(corpus, split, src, trg, sp, short_share=1.0):
    with open(os.path.join(corpus, "%s.%s" % (split, src)), encoding="utf-8") as f:
        s_lines = f.read().splitlines()
    with open(os.path.join(corpus, "%s.%s" % (split, trg)), encoding="utf-8") as f:
        t_lines = f.read().splitlines()
    if short_share < 1.0:
        # Dictionary headwords outnumber sentences four to one in the German corpus; a model fed
        # mostly one-word pairs learns to ignore the source.
        with open(os.path.join(corpus, "%s.catalog" % split), encoding="utf-8") as f:
            sources = f.read().splitlines()
        kept = [i for i, (a, b, c) in enumerate(zip(s_lines, t_lines, sources))
                if not c.startswith(DICTIONARIES) or len(a.split()) > 3 or keep_share(a, short_share)]
        s_lines = [s_lines[i] for i in kept]
        t_lines = [t_lines[i] for i in kept]
    s_ids = sp.encode(s_lines)
    t_ids = sp.encode(t_lines)
    pairs = []
    for a, b in zip(s_ids, t_ids):
        if 0 < len(a) < MAX_TOKENS and 0 < len(b) < MAX_TOKENS:
            pairs.append((a + [EOS], b + [EOS]))
    return pairs


# With --bf16 batches are padded to a few lengths so that few distinct tensor shapes occur: the
# bfloat16 products compile a kernel for every new shape and keep it, which costs time and memory
# that grows with the number of shapes. Source and target then share the padded length. Without
# it, batches are as before, so that the recorded float runs repeat exactly.
LENGTHS = (2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 80)


def padded(n):
    for length in LENGTHS:
        if n <= length:
            return length
    return n


def make_batches(pairs, max_tokens, rng, pad=False):
    if pad:
        key = [padded(max(len(a), len(b))) for a, b in pairs]
        order = sorted(range(len(pairs)), key=lambda i: (key[i], i))
        batches = []
        cur = []
        for i in order:
            if cur and (key[i] != key[cur[0]] or key[i] * (len(cur) + 1) > max_tokens):
                batches.append(cur)
                cur = []
            cur.append(i)
        if cur:
            batches.append(cur)
        rng.shuffle(batches)
        return batches
    order = sorted(range(len(pairs)), key=lambda i: (len(pairs[i][0]), len(pairs[i][1]), i))
    batches = []
    cur = []
    longest = 0
    for i in order:
        n = max(len(pairs[i][0]), len(pairs[i][1]))
        if cur and max(longest, n) * (len(cur) + 1) > max_tokens:
            batches.append(cur)
            cur, longest = [], 0
        cur.append(i)
        longest = max(longest, n)
    if cur:
        batches.append(cur)
    rng.shuffle(batches)
    return batches


def tensors(pairs, idx, pad=False):
    S = max(len(pairs[i][0]) for i in idx)
    T = max(len(pairs[i][1]) for i in idx)
    if pad:
        S = T = padded(max(S, T))
    src = torch.zeros(len(idx), S, dtype=torch.long)
    src_mask = torch.zeros(len(idx), S)
    trg = torch.zeros(len(idx), T, dtype=torch.long)
    labels = torch.full((len(idx), T), -100, dtype=torch.long)
    for r, i in enumerate(idx):
        a, b = pairs[i]
        src[r, :len(a)] = torch.tensor(a)
        src_mask[r, :len(a)] = 1
        trg[r, :len(b)] = torch.tensor(b)
        labels[r, :len(b)] = torch.tensor(b)
    return src, src_mask, trg, labels


def evaluate(model, pairs, max_tokens, pad=False):
    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for idx in make_batches(pairs, max_tokens, random.Random(0), pad):
            src, src_mask, trg, labels = tensors(pairs, idx, pad)
            logits = model(src, src_mask, trg)
            total += F.cross_entropy(logits.reshape(-1, logits.shape[-1]), labels.reshape(-1),
                                     ignore_index=-100, reduction="sum").item()
            count += int((labels != -100).sum())
    model.train()
    return total / max(count, 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--vocab", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--dim-emb", type=int, default=256)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--dim-ffn", type=int, default=1024)
    ap.add_argument("--enc-depth", type=int, default=3)
    ap.add_argument("--dec-depth", type=int, default=2)
    ap.add_argument("--activation", default="relu")
    ap.add_argument("--decoder-autoreg", default="self-attention", choices=("self-attention", "rnn"),
                    help="decoder layer over earlier positions: self-attention or an SSRU")
    ap.add_argument("--type", default="transformer", choices=("transformer", "s2s"),
                    help="model type: the transformer or the recurrent encoder-decoder (GRU with attention)")
    ap.add_argument("--dim-rnn", type=int, default=64, help="state width of the recurrent model")
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--max-minutes", type=float, default=0, help="stop early after this much wall time")
    ap.add_argument("--batch-tokens", type=int, default=4000)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=800)
    ap.add_argument("--label-smoothing", type=float, default=0.1)
    ap.add_argument("--dropout", type=float, default=0.1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--valid-every", type=int, default=500)
    ap.add_argument("--bf16", action="store_true",
                    help="run the forward pass in bfloat16 (weights, gradients and optimiser stay float32); "
                         "several times faster on processors with bfloat16 instructions")
    ap.add_argument("--init", metavar="CHECKPOINT",
                    help="continue from this checkpoint of the same configuration: its weights, its step "
                         "count for the learning rate, its optimiser state when it has one (else the rate "
                         "ramps up again over 100 steps); the batches come in another order")
    ap.add_argument("--init-shared", metavar="CHECKPOINT",
                    help="start from the weights of this checkpoint (say, a teacher with another decoder) "
                         "that have the same name and shape here; the others keep their initialisation, "
                         "and the step count and optimiser start afresh")
    ap.add_argument("--dev-limit", type=int, default=0,
                    help="validate on every k-th dev pair, this many at most (0: all); large dev splits are slow")
    ap.add_argument("--procs", type=int, default=1,
                    help="processes training one model side by side, each with --threads threads and "
                         "batches of its own; their gradients are summed every step")
    ap.add_argument("--short-dict-share", type=float, default=1.0,
                    help="share of the dictionary pairs of at most three source words to train on")
    args = ap.parse_args()
    thread_limit.check(args.threads, THREADS, ap)
    if args.procs < 1:
        ap.error("--procs must be at least 1")
    if args.procs == 1:
        return run(0, args, None)
    # A small model's operations keep only about two cores busy, so more throughput comes from
    # more processes rather than more threads. They meet on the loopback address only.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    mp.spawn(run, args=(args, port), nprocs=args.procs)
    return 0


def run(rank, args, port):
    procs = args.procs
    if procs > 1:
        dist.init_process_group("gloo", init_method="tcp://127.0.0.1:%d" % port, rank=rank, world_size=procs)
    torch.set_num_threads(args.threads)
    torch.set_num_interop_threads(1)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    sp = spm.SentencePieceProcessor(model_file=args.vocab)
    train = load_pairs(args.corpus, "train", args.src, args.trg, sp, args.short_dict_share)
    dev = load_pairs(args.corpus, "dev", args.src, args.trg, sp)
    if args.dev_limit and len(dev) > args.dev_limit:
        dev = dev[::len(dev) // args.dev_limit][:args.dev_limit]
    if args.type == "s2s":
        cfg = S2SConfig(args.dim_emb, args.dim_rnn, sp.get_piece_size())
    else:
        cfg = ModelConfig(args.dim_emb, args.heads, args.dim_ffn, args.enc_depth, args.dec_depth,
                          sp.get_piece_size(), args.activation, autoreg=args.decoder_autoreg,
                          dec_cell="ssru" if args.decoder_autoreg == "rnn" else "gru")
    model = model_for(cfg, seed=args.seed)
    start, ramp, init = 0, 0, None
    if args.init:
        init = torch.load(args.init)
        if init["config"] != cfg.__dict__:
            sys.exit("%s was trained with another configuration: %s" % (args.init, init["config"]))
        model.load_state_dict(init["state"])
        start = init["step"]
        ramp = 0 if "optimizer" in init else 100
        rng = random.Random(args.seed * 1000003 + start)
    shared = []
    if args.init_shared:
        if args.init:
            sys.exit("--init and --init-shared exclude each other")
        teacher = torch.load(args.init_shared)["state"]
        own = model.state_dict()
        shared = [k for k, v in teacher.items() if k in own and own[k].shape == v.shape]
        model.load_state_dict({k: teacher[k] for k in shared}, strict=False)
    model.dropout = args.dropout
    model.train()
    if procs > 1:
        torch.manual_seed(args.seed * 1000 + rank)  # same weights everywhere, dropout of its own
    nparams = sum(p.numel() for p in model.parameters())
    log = open(os.path.join(args.out, "train.log"), "a", encoding="utf-8") if rank == 0 else None

    def say(msg):
        if rank:
            return
        line = "[%s] %s" % (time.strftime("%H:%M:%S"), msg)
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    say("args %s" % json.dumps(vars(args), sort_keys=True))
    say("train pairs %d, dev pairs %d, parameters %d" % (len(train), len(dev), nparams))
    if args.init_shared:
        say("%d of %d weights from %s" % (len(shared), len(model.state_dict()), args.init_shared))
    opt = torch.optim.Adam(model.parameters(), lr=args.lr, betas=(0.9, 0.98), eps=1e-9)
    if init is not None and "optimizer" in init:
        opt.load_state_dict(init["optimizer"])

    def lr_at(step):
        rate = args.lr * min(step / args.warmup, math.sqrt(args.warmup / step))
        return rate * min(1.0, (step - start) / ramp) if ramp else rate

    started = time.time()
    step = start
    epoch = 0
    tokens = 0
    loss_sum, loss_n = 0.0, 0
    done = False
    params = [p for p in model.parameters()]
    while not done:
        epoch += 1
        batches = make_batches(train, args.batch_tokens, rng, args.bf16)
        if procs > 1:
            # Every process draws the same order and takes every procs-th batch of it.
            per = len(batches) // procs
            batches = batches[rank::procs][:per]
        for idx in batches:
            step += 1
            for g in opt.param_groups:
                g["lr"] = lr_at(step)
            src, src_mask, trg, labels = tensors(train, idx, args.bf16)
            with torch.autocast("cpu", dtype=torch.bfloat16, enabled=args.bf16):
                logits = model(src, src_mask, trg)
            logits = logits.float()
            n = int((labels != -100).sum())
            loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), labels.reshape(-1), ignore_index=-100,
                                   label_smoothing=args.label_smoothing, reduction="sum")
            opt.zero_grad()
            over = bool(args.max_minutes and time.time() - started > args.max_minutes * 60)
            if procs > 1:
                loss.backward()
                # Gradients of the token sums, summed over processes in one message, then divided by
                # all processes' tokens: the same step as one process with the whole batch. The
                # clock's verdict travels with them so that every process stops at the same step.
                flat = torch.cat([p.grad.reshape(-1) for p in params] +
                                 [torch.tensor([float(n), float(over), loss.item()])])
                dist.all_reduce(flat)
                total, over, loss_total = int(flat[-3].item()), flat[-2].item() > 0, flat[-1].item()
                offset = 0
                for p in params:
                    k = p.numel()
                    p.grad.copy_(flat[offset:offset + k].view_as(p.grad)).div_(total)
                    offset += k
            else:
                (loss / n).backward()
                total, loss_total = n, loss.item()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            tokens += total
            loss_sum += loss_total
            loss_n += total
            if step % 100 == 0:
                el = time.time() - started
                say("epoch %d step %d loss %.4f lr %.2e tok/s %.0f elapsed %.1f min" %
                    (epoch, step, loss_sum / loss_n, lr_at(step), tokens / el, el / 60))
                loss_sum, loss_n = 0.0, 0
            if step % args.valid_every == 0:
                if procs > 1:
                    for p in params:  # guards against drift from rounding in the sums
                        dist.broadcast(p.data, 0)
                if rank == 0:
                    say("step %d dev cross-entropy %.4f" % (step, evaluate(model, dev, args.batch_tokens)))
                    torch.save({"config": cfg.__dict__, "state": model.state_dict(), "step": step,
                                "optimizer": opt.state_dict()}, os.path.join(args.out, "checkpoint.pt"))
            if step >= args.steps or over:
                done = True
                break
    if rank:
        return 0
    say("finished at step %d, epoch %d, %.1f minutes" % (step, epoch, (time.time() - started) / 60))
    say("step %d dev cross-entropy %.4f" % (step, evaluate(model, dev, args.batch_tokens)))
    torch.save({"config": cfg.__dict__, "state": model.state_dict(), "step": step, "optimizer": opt.state_dict(),
                "minutes": (time.time() - started) / 60}, os.path.join(args.out, "checkpoint.pt"))


if __name__ == "__main__":
    sys.exit(main())
