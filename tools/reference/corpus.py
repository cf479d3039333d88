#!/usr/bin/python3
"""Builds a parallel corpus from translations that installed Debian packages bring.

Sources: "mo", the gettext catalogs under /usr/share/locale (one .mo file of one
package pairs English messages with their translation); "trans", the German-English
dictionary of trans-de-en with its example phrases; "freedict", the FreeDict
English-German or English-French dictionary; "all" is every source there is for the
language. Pairs are cleaned, deduplicated and split into train, dev and test by
catalog or by dictionary entry, so that no test catalog or entry is seen in training.
The output depends only on the files found, never on file-system order or the clock.

    corpus.py --lang de --out work/corpus/de                    # catalogs only
    corpus.py --lang de --out work/corpus/de --catalogs catalogs/de.txt   # a fixed set of them
    corpus.py --lang de --out work/corpus-all/de --sources all
"""
import argparse
import hashlib
import json
import os
import re
import struct
import sys

import dictionaries

LOCALE_DIR = "/usr/share/locale"

MAX_CHARS = 160
MIN_LETTERS = 2
MAX_RATIO = 3.0

# Format placeholders of C, Python, Qt, shell and brace styles.
PLACEHOLDER = re.compile(
    r"%(?:\d+\$)?[-+ #0']*\d*(?:\.\d+)?(?:hh|h|ll|l|L|q|j|z|t|I64|I32)?[diouxXeEfFgGaAcspn%]"
    r"|%\([A-Za-z_]\w*\)[-+ #0]*\d*(?:\.\d+)?[a-zA-Z]"
    r"|%\d+|\$\{?[A-Za-z_]\w*\}?|\{[^{}\s]*\}|<[^<>]+>|&[A-Za-z]+;")
LETTER = re.compile(r"[^\W\d_]")


def read_mo(path):
    """Returns the (msgid, msgstr) pairs of a .mo file, or [] when it cannot be read."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 28:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    if magic == 0x950412DE:
        end = "<"
    elif magic == 0xDE120495:
        end = ">"
    else:
        return []
    _, count, orig_off, trans_off = struct.unpack(end + "4I", data[4:20])

    def entry(table, i):
        length, off = struct.unpack(end + "2I", data[table + 8 * i: table + 8 * i + 8])
        return data[off:off + length]

    raw = []
    for i in range(count):
        raw.append((entry(orig_off, i), entry(trans_off, i)))
    charset = "utf-8"
    for msgid, msgstr in raw:
        if msgid == b"":
            m = re.search(rb"charset=([A-Za-z0-9_.:-]+)", msgstr)
            if m:
                charset = m.group(1).decode("ascii", "replace")
    pairs = []
    for msgid, msgstr in raw:
        if not msgid or b"\x04" in msgid:
            # Header, or a message with context: the context text is not part of the message.
            if b"\x04" in msgid:
                msgid = msgid.split(b"\x04", 1)[1]
            else:
                continue
        # Plural forms: msgid "one\0many", msgstr "form0\0form1...". Keep singular and first plural.
        ids = msgid.split(b"\0")
        strs = msgstr.split(b"\0")
        try:
            ids = [s.decode(charset) for s in ids]
            strs = [s.decode(charset) for s in strs]
        except (UnicodeDecodeError, LookupError):
            return []
        pairs.append((ids[0], strs[0]))
        if len(ids) > 1 and len(strs) > 1:
            pairs.append((ids[1], strs[1]))
    return pairs


def read_mo_header(path):
    """The header entry (translation of the empty message) of a .mo file as text; "" when absent."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 28:
        return ""
    magic = struct.unpack("<I", data[:4])[0]
    end = "<" if magic == 0x950412DE else ">" if magic == 0xDE120495 else None
    if end is None:
        return ""
    _, count, orig_off, trans_off = struct.unpack(end + "4I", data[4:20])
    for i in range(count):
        length, off = struct.unpack(end + "2I", data[orig_off + 8 * i: orig_off + 8 * i + 8])
        if length == 0:
            length, off = struct.unpack(end + "2I", data[trans_off + 8 * i: trans_off + 8 * i + 8])
            return data[off:off + length].decode("utf-8", "replace")
    return ""


def strip_mnemonic(src, trg):
    """Removes keyboard-accelerator marks ('_' or '&' before a letter) when the English side has one."""
    for mark in ("_", "&"):
        pat = re.compile(re.escape(mark) + r"(?=[^\W\d_])(?![A-Za-z]+;)")
        if pat.search(src):
            src = pat.sub("", src, count=1)
            trg = pat.sub("", trg, count=1)
    return src, trg


def clean(src, trg, message=True):
    """Returns the cleaned pair, or None when the pair is dropped.

    A dictionary entry (message False) has no accelerator marks, and one equal to its
    translation is a name or a loan word rather than an untranslated leftover.
    """
    if not src or not trg:
        return None
    if src.endswith("\n") and trg.endswith("\n"):
        src, trg = src[:-1], trg[:-1]
    src, trg = src.strip(), trg.strip()
    if "\n" in src or "\n" in trg or "\t" in src or "\t" in trg:
        return None
    if message:
        src, trg = strip_mnemonic(src, trg)
    src = re.sub(r"\s+", " ", src)
    trg = re.sub(r"\s+", " ", trg)
    if not src or not trg or (message and src == trg):
        return None
    if len(src) > MAX_CHARS or len(trg) > MAX_CHARS:
        return None
    for side in (src, trg):
        if len(LETTER.findall(PLACEHOLDER.sub("", side))) < MIN_LETTERS:
            return None
    ratio = (len(trg) + 5.0) / (len(src) + 5.0)
    if ratio > MAX_RATIO or ratio < 1.0 / MAX_RATIO:
        return None
    # A translation that is really still English, or a fuzzy leftover.
    if message and trg.lower() == src.lower():
        return None
    return src, trg


def split_of(catalog, dev_share, test_share):
    h = int(hashlib.sha256(catalog.encode("utf-8")).hexdigest()[:8], 16) / float(1 << 32)
    if h < test_share:
        return "test"
    if h < test_share + dev_share:
        return "dev"
    return "train"


SOURCES = ("mo", "trans", "freedict")
FREEDICT = {"de": "freedict-eng-deu", "fr": "freedict-eng-fra"}


def dictionary_rows(source, lang, args):
    """(group, pairs) of each entry of a dictionary source, or None when the language has none."""
    if source == "trans":
        return dictionaries.trans_entries(args.trans_file) if lang == "de" else None
    name = FREEDICT.get(lang)
    return dictionaries.dictd_entries(name, args.dictd_dir) if name else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lang", required=True, help="target language code of the catalogs, e.g. de")
    ap.add_argument("--out", required=True, help="output directory")
    ap.add_argument("--sources", default="mo", help="comma-separated: mo, trans, freedict, or all")
    ap.add_argument("--catalogs", help="file naming the catalogs to read, one a line (default: all found)")
    ap.add_argument("--locale-dir", default=LOCALE_DIR)
    ap.add_argument("--trans-file", default=dictionaries.TRANS_DE_EN)
    ap.add_argument("--dictd-dir", default=dictionaries.DICTD_DIR)
    ap.add_argument("--dev-share", type=float, default=0.05)
    ap.add_argument("--test-share", type=float, default=0.08)
    args = ap.parse_args()
    sources = SOURCES if args.sources == "all" else tuple(args.sources.split(","))
    for src in sources:
        if src not in SOURCES:
            ap.error("unknown source %r (known: %s, all)" % (src, ", ".join(SOURCES)))

    splits = {"train": [], "dev": [], "test": []}
    stats = {"catalogs": 0, "unreadable": [], "raw_pairs": 0, "kept_pairs": 0, "sources": {}}
    per_catalog = {}
    if "mo" in sources:
        mo_dir = os.path.join(args.locale_dir, args.lang, "LC_MESSAGES")
        catalogs = sorted(f for f in os.listdir(mo_dir) if f.endswith(".mo"))
        if args.catalogs:
            with open(args.catalogs, encoding="utf-8") as f:
                wanted = {line.strip() for line in f if line.strip() and not line.startswith("#")}
            missing = sorted(wanted - {c[:-3] for c in catalogs})
            if missing:
                ap.error("catalogs not installed: %s" % ", ".join(missing))
            catalogs = [c for c in catalogs if c[:-3] in wanted]
        read = kept_n = 0
        for name in catalogs:
            pairs = read_mo(os.path.join(mo_dir, name))
            if not pairs:
                stats["unreadable"].append(name)
                continue
            stats["catalogs"] += 1
            read += len(pairs)
            cat = name[:-3]
            which = split_of(cat, args.dev_share, args.test_share)
            kept = [p for p in (clean(s, t) for s, t in pairs) if p]
            kept_n += len(kept)
            per_catalog[cat] = which
            splits[which].extend(("mo", cat, s, t) for s, t in kept)
        stats["sources"]["mo"] = {"read": read, "kept": kept_n}
    for source in sources:
        if source == "mo":
            continue
        entries = dictionary_rows(source, args.lang, args)
        if entries is None:
            continue
        read = kept_n = 0
        name = "trans-de-en" if source == "trans" else FREEDICT[args.lang]
        for key, pairs in entries:
            # Entries of both dictionaries with the same English headword share a split.
            which = split_of("dict:" + key, args.dev_share, args.test_share)
            read += len(pairs)
            kept = [p for p in (clean(s, t, message=False) for s, t in pairs) if p]
            kept_n += len(kept)
            splits[which].extend((name, name, s, t) for s, t in kept)
        stats["sources"][name] = {"read": read, "kept": kept_n}
    stats["raw_pairs"] = sum(v["read"] for v in stats["sources"].values())
    stats["kept_pairs"] = sum(v["kept"] for v in stats["sources"].values())

    # Deduplicate within each split; then keep out of dev and test every source already in training,
    # so that the held-out scores measure unseen messages. With dictionaries, where one German or
    # French word translates many English headwords, every translation seen in training too, so
    # that the reverse direction is held out as well (a catalog-only corpus stays as it was).
    out = {}
    train_src = set()
    train_trg = set()
    both_sides = sources != ("mo",)
    for which in ("train", "dev", "test"):
        seen = set()
        rows = []
        for source, cat, s, t in splits[which]:
            if (s, t) in seen or s in seen:
                continue
            if which != "train" and (s in train_src or (both_sides and t in train_trg)):
                continue
            seen.add((s, t))
            seen.add(s)
            rows.append((source, cat, s, t))
        if which == "train":
            train_src = {s for _, _, s, _ in rows}
            train_trg = {t for _, _, _, t in rows}
        out[which] = rows

    os.makedirs(args.out, exist_ok=True)
    for which, rows in out.items():
        with open(os.path.join(args.out, which + ".en"), "w", encoding="utf-8") as fs, \
             open(os.path.join(args.out, which + "." + args.lang), "w", encoding="utf-8") as ft, \
             open(os.path.join(args.out, which + ".catalog"), "w", encoding="utf-8") as fc:
            for _, cat, s, t in rows:
                fs.write(s + "\n")
                ft.write(t + "\n")
                fc.write(cat + "\n")
    stats["splits"] = {w: len(r) for w, r in out.items()}
    for name, counts in stats["sources"].items():
        for which, rows in out.items():
            counts[which] = sum(1 for r in rows if r[0] == name)
    stats["split_catalogs"] = {w: sorted(c for c, x in per_catalog.items() if x == w) for w in ("dev", "test")}
    with open(os.path.join(args.out, "stats.json"), "w", encoding="utf-8") as f:
        json.dump(stats, f, indent=1, sort_keys=True)
    print(json.dumps({k: stats[k] for k in ("catalogs", "raw_pairs", "kept_pairs", "splits", "sources")}))


if __name__ == "__main__":
    sys.exit(main())
