"""Reference outputs of a model for fixed sentences, and their comparison.

The JSON beside each model records, per sentence: the source ids (end-of-sentence
included), the log-probabilities of the first decoder steps while the greedy
translation is fed (best ten ids, the end-of-sentence score, the first head's
attention of the last layer over the source), and the greedy and beam-4
translations with their scores. Small models also keep whole log-probability rows
and the encoder output of the first sentence.
"""
import numpy as np
import torch

from search import beam_search, encode_source, forced_steps

SEARCH = {"normalize": 1.0, "word-penalty": 0.0, "max-length-factor": 3.0, "allow-unk": False}
STEPS = 3
TOP = 10
FULL_ROWS_UP_TO = 512


def _f(x):
    return float("%.8g" % float(x))


def _fl(a):
    return [_f(x) for x in np.asarray(a).reshape(-1)]


def sentence_reference(model, sp, text, with_context=False):
    ids = sp.encode(text) + [sp.eos_id()]
    out = {"source": text, "source_ids": ids}
    result = {}
    for name, beam in (("greedy", 1), ("beam4", 4)):
        words, norm, path = beam_search(model, ids, beam, SEARCH["normalize"], SEARCH["word-penalty"],
                                           SEARCH["max-length-factor"], SEARCH["allow-unk"])
        body = [w for w in words if w != sp.eos_id()]
        result[name] = {"ids": words, "text": sp.decode(body), "score": _f(norm), "path_score": _f(path)}
    out.update(result)
    steps = []
    vocab = sp.get_piece_size()
    for logp, align in forced_steps(model, ids, result["greedy"]["ids"], STEPS):
        top = np.argsort(-logp, kind="stable")[:TOP]
        step = {"top": [[int(i), _f(logp[i])] for i in top], "eos": _f(logp[sp.eos_id()]), "alignment": _fl(align)}
        if vocab <= FULL_ROWS_UP_TO:
            step["logprobs"] = _fl(logp)
        steps.append(step)
    out["steps"] = steps
    if with_context:
        with torch.no_grad():
            ctx, _ = encode_source(model, ids)
        out["encoder_context"] = {"shape": list(ctx.shape[1:]), "values": _fl(ctx[0].numpy())}
    return out


def build(model, sp, sentences, with_context=False):
    model.eval()
    return {"search": dict(SEARCH), "steps_fed": "greedy translation", "sentences":
            [sentence_reference(model, sp, s, with_context and i == 0) for i, s in enumerate(sentences)]}


def dump(doc, path):
    """One sentence per line: small files whose diffs stay readable."""
    import json
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"search": %s,\n "steps_fed": %s,\n "sentences": [\n' %
                (json.dumps(doc["search"], sort_keys=True), json.dumps(doc["steps_fed"])))
        f.write(",\n".join("  " + json.dumps(s, ensure_ascii=False) for s in doc["sentences"]))
        f.write("\n]}\n")


def compare(expected, actual, tol=1e-4):
    """Returns a list of differences between two reference documents (empty when they agree)."""
    errs = []
    if expected["search"] != actual["search"]:
        errs.append("search options differ")
    for e, a in zip(expected["sentences"], actual["sentences"]):
        tag = repr(e["source"][:40])
        if e["source_ids"] != a["source_ids"]:
            errs.append("%s: source ids differ" % tag)
            continue
        for name in ("greedy", "beam4"):
            if e[name]["ids"] != a[name]["ids"]:
                errs.append("%s: %s translation differs: %r vs %r" % (tag, name, e[name]["text"], a[name]["text"]))
            for k in ("score", "path_score"):
                if abs(e[name][k] - a[name][k]) > tol * max(1.0, abs(e[name][k])):
                    errs.append("%s: %s %s %g vs %g" % (tag, name, k, e[name][k], a[name][k]))
        for t, (es, as_) in enumerate(zip(e["steps"], a["steps"])):
            got = dict((i, v) for i, v in as_["top"])
            for i, v in es["top"]:
                # An id may drop out of the top list only through a near tie at its edge.
                if i not in got:
                    if abs(v - as_["top"][-1][1]) > tol:
                        errs.append("%s: step %d id %d left the best ten" % (tag, t, i))
                elif abs(got[i] - v) > tol:
                    errs.append("%s: step %d log-probability of id %d: %g vs %g" % (tag, t, i, v, got[i]))
            if abs(es["eos"] - as_["eos"]) > tol:
                errs.append("%s: step %d end-of-sentence log-probability differs" % (tag, t))
            if np.max(np.abs(np.array(es["alignment"]) - np.array(as_["alignment"]))) > tol:
                errs.append("%s: step %d attention differs" % (tag, t))
            if "logprobs" in es and np.max(np.abs(np.array(es["logprobs"]) - np.array(as_["logprobs"]))) > tol:
                errs.append("%s: step %d log-probability row differs" % (tag, t))
        if len(e["steps"]) != len(a["steps"]):
            errs.append("%s: number of recorded steps differs" % tag)
        if "encoder_context" in e:
            d = np.abs(np.array(e["encoder_context"]["values"]) - np.array(a["encoder_context"]["values"]))
            if e["encoder_context"]["shape"] != a["encoder_context"]["shape"] or np.max(d) > tol:
                errs.append("%s: encoder output differs" % tag)
    if len(expected["sentences"]) != len(actual["sentences"]):
        errs.append("number of sentences differs")
    return errs
