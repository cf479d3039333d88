#!/usr/bin/python3
"""Scores a model directory as users run it: installed, then translated by the program's command line.

    engine_eval.py ../../build/release/src/Quillmere demo/en-de work/corpus-all/de/test.en \
        work/corpus-all/de/test.de [--limit N] [--output FILE]

The model directory is copied into a fresh data folder (its own XDG_CONFIG_HOME and HOME,
so the user's settings are never read), `Quillmere -m <shortName> -i SOURCE -o OUT` translates
the lines with the configuration the directory ships (the 8-bit model, its shortlist, beam 4;
`--beam 1` for greedy),
and chrF is computed over the whole file. Also printed: how many of the sentences that carry
names or numbers get all of them through intact.

    engine_eval.py PROGRAM demo/en-de --copy-probe heldout/copy_probe.en
    engine_eval.py PROGRAM demo/en-de --negation heldout/negation.en

--copy-probe reads sentences whose tokens to copy are marked [[so]], translates them unmarked and
counts the tokens that come out verbatim (a number may swap its decimal point and comma, since
English and German or French write them differently). --negation counts the translations of
negated instructions that still hold a negation of the target language.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import thread_limit  # noqa: E402

thread_limit.apply(default=1)

from evaluate import chrf  # noqa: E402

TOKEN = re.compile(r"[\w][\w.\-+/:@]*[\w]|[\w]", re.UNICODE)


def protected(source, reference):
    """Tokens to be copied through: those with a digit, and capitalised or mixed-case tokens that
    the reference keeps verbatim (names, products, identifiers). Ordinary words that happen to be
    spelt alike in both languages are mostly lower case and so do not count."""
    ref = set(TOKEN.findall(reference))
    out = []
    for tok in TOKEN.findall(source):
        if tok not in ref:
            continue
        if any(c.isdigit() for c in tok) or any(c.isupper() for c in tok):
            out.append(tok)
    return out


def names_and_numbers(sources, refs, hyps):
    """(sentences with protected tokens, of which all came through intact)."""
    having = intact = 0
    for s, r, h in zip(sources, refs, hyps):
        toks = protected(s, r)
        if not toks:
            continue
        having += 1
        intact += all(appears(t, h) for t in toks)
    return having, intact


def appears(token, text):
    """The token stands whole in the text. A hyphen may join it to a word, since German writes
    compounds that way ("SVG-Dokument" keeps "SVG" intact); letters or digits may not
    ("Outlookok" does not keep "Outlook")."""
    return re.search(r"(?<!\w)" + re.escape(token) + r"(?!\w)", text) is not None


MARK = re.compile(r"\[\[(.+?)\]\]")
DECIMAL = re.compile(r"-?\d+[.,]\d+")


def probe_lines(lines):
    """(unmarked sentences, their tokens to copy) of marked probe lines."""
    return [MARK.sub(r"\1", line) for line in lines], [MARK.findall(line) for line in lines]


def copied(token, text):
    """The token came through verbatim; a decimal number may swap its separator."""
    if appears(token, text):
        return True
    if DECIMAL.fullmatch(token):
        return appears(token.translate(str.maketrans(".,", ",.")), text)
    return False


def copy_score(tokens, hyps):
    """(tokens copied verbatim, tokens)."""
    kept = sum(copied(t, h) for toks, h in zip(tokens, hyps) for t in toks)
    return kept, sum(len(toks) for toks in tokens)


# Words that make a sentence negative, by target language (lower case; French also "n'" before a vowel).
NEGATIONS = {
    "de": r"nicht|nichts|kein|keine|keinen|keinem|keiner|keines|nie|niemals|niemand|niemandem|niemanden",
    "en": r"not|never|no|nobody|nothing|none|don't|doesn't|mustn't|can't|cannot|won't|shouldn't",
    "fr": r"ne|n|pas|jamais|aucun|aucune|rien|personne",
}


def negated(text, lang):
    return re.search(r"(?<!\w)(?:%s)(?!\w)" % NEGATIONS[lang], text.lower().replace("\u2019", "'")) is not None


def translate(program, model_dir, lines, workers, beam):
    with open(os.path.join(model_dir, "model_info.json"), encoding="utf-8") as f:
        short = json.load(f)["shortName"]
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "config", "Quillmere")
        shutil.copytree(model_dir, os.path.join(data, short))
        if beam:
            # The configuration is the one the package ships; only the beam changes.
            import yaml
            path = os.path.join(data, short, "config.kwantmul8bitalpha.yml")
            with open(path, encoding="utf-8") as f:
                conf = yaml.safe_load(f)
            conf["beam-size"] = beam
            with open(path, "w", encoding="utf-8") as f:
                yaml.safe_dump(conf, f, default_flow_style=False, allow_unicode=True)
        if workers:
            with open(os.path.join(data, "Quillmere.conf"), "w", encoding="utf-8") as f:
                f.write("[General]\ncpu_cores=%d\n" % workers)
        src = os.path.join(tmp, "source.txt")
        out = os.path.join(tmp, "out.txt")
        with open(src, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"))
        started = time.time()
        subprocess.run([program, "-m", short, "-i", src, "-o", out], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        seconds = time.time() - started
        with open(out, encoding="utf-8") as f:
            hyps = f.read().split("\n")
    if hyps and hyps[-1] == "":
        hyps.pop()
    if len(hyps) != len(lines):
        sys.exit("the program returned %d lines for %d" % (len(hyps), len(lines)))
    return hyps, seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("model_dir")
    ap.add_argument("source", nargs="?")
    ap.add_argument("target", nargs="?")
    ap.add_argument("--copy-probe", metavar="FILE", help="marked sentences: count the tokens copied verbatim")
    ap.add_argument("--negation", metavar="FILE", help="negated instructions: count the negations kept")
    ap.add_argument("--limit", type=int, default=0, help="every k-th line, this many at most (0: all)")
    ap.add_argument("--output", help="write the translations here")
    ap.add_argument("--threads", type=int, default=1, help="threads of this script")
    ap.add_argument("--beam", type=int, default=0, help="beam size in place of the configuration's")
    ap.add_argument("--workers", type=int, default=0, help="the program's translation workers (0: its default)")
    args = ap.parse_args()
    name = os.path.basename(os.path.normpath(args.model_dir))
    if args.copy_probe or args.negation:
        with open(args.copy_probe or args.negation, encoding="utf-8") as f:
            lines = [line for line in f.read().split("\n") if line.strip()]
        sources, tokens = probe_lines(lines)
        hyps, seconds = translate(args.program, args.model_dir, sources, args.workers, args.beam)
        if args.output:
            with open(args.output, "w", encoding="utf-8") as f:
                f.write("\n".join(hyps) + "\n")
        if args.copy_probe:
            kept, total = copy_score(tokens, hyps)
            print("%s: %d sentences, %d of %d tokens copied verbatim (%.1f %%), %.0f s"
                  % (name, len(sources), kept, total, 100.0 * kept / max(total, 1), seconds))
        else:
            with open(os.path.join(args.model_dir, "model_info.json"), encoding="utf-8") as f:
                lang = json.load(f)["trgTag"]
            kept = sum(negated(h, lang) for h in hyps)
            print("%s: negation kept in %d of %d instructions (%.1f %%), %.0f s"
                  % (name, kept, len(hyps), 100.0 * kept / max(len(hyps), 1), seconds))
        return
    if not args.source or not args.target:
        ap.error("give SOURCE and TARGET, or --copy-probe or --negation")

    with open(args.source, encoding="utf-8") as f:
        sources = f.read().split("\n")[:-1]
    with open(args.target, encoding="utf-8") as f:
        refs = f.read().split("\n")[:-1]
    if len(sources) != len(refs):
        sys.exit("%s has %d lines, %s %d" % (args.source, len(sources), args.target, len(refs)))
    if args.limit and len(sources) > args.limit:
        step = len(sources) // args.limit
        sources, refs = sources[::step][:args.limit], refs[::step][:args.limit]
    # An empty line would be one paragraph fewer in the output.
    keep = [i for i, s in enumerate(sources) if s.strip()]
    sources, refs = [sources[i] for i in keep], [refs[i] for i in keep]
    hyps, seconds = translate(args.program, args.model_dir, sources, args.workers, args.beam)
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write("\n".join(hyps) + "\n")
    having, intact = names_and_numbers(sources, refs, hyps)
    print("%s: %d sentences, chrF %.1f, names and numbers intact in %d of %d sentences (%.1f %%), %.0f s"
          % (os.path.basename(os.path.normpath(args.model_dir)), len(sources), chrf(hyps, refs), intact, having,
             100.0 * intact / max(having, 1), seconds))


if __name__ == "__main__":
    main()
