#!/usr/bin/python3
"""Assembles the held-out set of ordinary short sentences from the installed user guides.

The translated help pages under /usr/share/help (Mallard .page files of the desktop's user
guides, for example gnome-user-docs) keep the English original's structure, so their
paragraphs, titles and descriptions align one to one with the original (C) page. Kept: plain
text paragraphs of one sentence, 4 to 20 words, translated into both German and French, and
seen in no training corpus given (neither side), so that the set measures text the models never
saw. No training corpus reads these pages; the catalogs of the same programs hold their
interface texts, which the exclusion removes.

    ordinary.py --exclude work/corpus-all/de --exclude work/corpus-all/fr --out heldout
"""
import argparse
import hashlib
import os
import re
import sys
import xml.etree.ElementTree as ET

HELP_DIR = "/usr/share/help"
LANGS = ("de", "fr")
BLOCKS = ("p", "title", "desc")
MIN_WORDS, MAX_WORDS = 4, 20
SENTENCE = re.compile(r"^[^.!?;:]*[^.!?;:\s][.!?]$")


def blocks(path):
    """Text blocks of a page in document order; None for a block with markup inside."""
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError):
        return None
    out = []
    for el in root.iter():
        tag = el.tag.rsplit("}", 1)[-1]
        if tag not in BLOCKS:
            continue
        if len(el):
            out.append(None)
        else:
            out.append(re.sub(r"\s+", " ", el.text or "").strip())
    return out


def ordinary(text):
    return text and SENTENCE.match(text) and MIN_WORDS <= len(text.split()) <= MAX_WORDS


def seen_texts(dirs):
    seen = set()
    for d in dirs:
        for name in os.listdir(d):
            if name.startswith("train."):
                with open(os.path.join(d, name), encoding="utf-8") as f:
                    seen.update(line.rstrip("\n").lower() for line in f)
    return seen


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--help-dir", default=HELP_DIR)
    ap.add_argument("--exclude", action="append", default=[], help="corpus directory whose train.* to keep out")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    seen = seen_texts(args.exclude)
    rows = {}
    for doc in sorted(os.listdir(os.path.join(args.help_dir, "C"))):
        src_dir = os.path.join(args.help_dir, "C", doc)
        if not os.path.isdir(src_dir):
            continue
        for page in sorted(os.listdir(src_dir)):
            if not page.endswith(".page"):
                continue
            en = blocks(os.path.join(src_dir, page))
            trans = [blocks(os.path.join(args.help_dir, lang, doc, page)) for lang in LANGS]
            if en is None or any(t is None or len(t) != len(en) for t in trans):
                continue  # missing or restructured translation: blocks would not align
            for i, e in enumerate(en):
                texts = [e] + [t[i] for t in trans]
                if not all(ordinary(x) for x in texts) or len(set(texts)) < 3:
                    continue  # untranslated fallbacks repeat the English
                if any(x.lower() in seen for x in texts) or e in rows:
                    continue
                rows[e] = (doc + "/" + page, texts)
    # A stable sample, independent of the order pages were found in.
    chosen = sorted(rows, key=lambda e: hashlib.sha256(e.encode("utf-8")).hexdigest())[:args.count]
    chosen.sort(key=lambda e: (rows[e][0], e))
    os.makedirs(args.out, exist_ok=True)
    files = {k: open(os.path.join(args.out, "ordinary." + k), "w", encoding="utf-8")
             for k in ("en",) + LANGS + ("page",)}
    for e in chosen:
        page, texts = rows[e]
        for k, x in zip(("en",) + LANGS, texts):
            files[k].write(x + "\n")
        files["page"].write(page + "\n")
    for f in files.values():
        f.close()
    print("%d candidate sentences, %d written" % (len(rows), len(chosen)))


if __name__ == "__main__":
    sys.exit(main())
