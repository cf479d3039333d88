"""Reads the parallel entries of the installed bilingual dictionaries.

Two formats: the German-English word list of the trans-de-en package (one entry a line,
"german | phrase ... :: english | phrase ...", the phrases of both sides aligned by "|" and
synonyms separated by ";"), and the dictd databases of FreeDict (an index of headwords with
base64 offsets into a gzip-compressed text). Each entry yields (english, other) pairs: its
headword with the first translation, then its example phrases. Grammar marks ({f}, <fem>),
subject labels ([techn.]) and parenthesised remarks are removed; they are not translations.
"""
import gzip
import re

TRANS_DE_EN = "/usr/share/trans/de-en"
DICTD_DIR = "/usr/share/dictd"

# Braces, brackets, angle brackets, parentheses, and Ding's slashed abbreviations ("/lat./").
_REMARKS = re.compile(r"\{[^{}]*\}|\[[^\[\]]*\]|<[^<>]*>|\([^()]*\)|(?<!\S)/[^\s/][^/]*?/(?=[\s;,]|$)")
_SPACES = re.compile(r"\s+")
_B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_EXAMPLE = re.compile(r'^"(.+?)"\s+-\s+(.+)$')
_NUMBERED = re.compile(r"^\d+\.\s+")
_NOT_TRANSLATION = ("Synonym", "Antonym", "Note:", "see:", "See:")


def plain(text):
    """The text without remarks and with single spaces; nested parentheses go from the inside out."""
    prev = None
    while prev != text:
        prev, text = text, _REMARKS.sub(" ", text)
    return _SPACES.sub(" ", text).strip(" ,;")


def fragment(text):
    """A word part such as "Breiten…" is no translation of a whole text."""
    return "…" in text or "..." in text


def first_synonym(part):
    # Remarks go first: one can hold the separator itself ("<v, trans>", "(Druck; Vakuum)").
    for syn in plain(part).split(";"):
        syn = syn.strip(" ,")
        if syn:
            return syn
    return ""


def trans_entries(path=TRANS_DE_EN):
    """Yields (key, [(english, german), ...]) for each line; key is the English headword."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#") or " :: " not in line:
                continue
            de, en = line.split(" :: ", 1)
            de_parts, en_parts = de.split(" | "), en.split(" | ")
            if len(de_parts) != len(en_parts):
                continue  # misaligned phrases would pair the wrong texts
            pairs = [(first_synonym(e), first_synonym(d)) for d, e in zip(de_parts, en_parts)]
            pairs = [(e, d) for e, d in pairs if e and d and not fragment(e) and not fragment(d)]
            if pairs:
                yield pairs[0][0].lower(), pairs


def _b64(text):
    n = 0
    for c in text:
        n = n * 64 + _B64.index(c)
    return n


def dictd_entries(name, directory=DICTD_DIR):
    """Yields (key, [(english, translation), ...]) for the entries of an English-X dictd database."""
    with gzip.open("%s/%s.dict.dz" % (directory, name), "rb") as f:
        data = f.read()
    with open("%s/%s.index" % (directory, name), encoding="utf-8", errors="replace") as f:
        index = [line.rstrip("\n").split("\t") for line in f]
    for row in index:
        if len(row) != 3 or row[0].startswith("00-database") or not row[0].strip():
            continue
        try:
            off, length = _b64(row[1]), _b64(row[2])
        except ValueError:
            continue
        if off + length > len(data):
            continue
        lines = data[off:off + length].decode("utf-8", "replace").split("\n")
        head = plain(re.sub(r"\s/[^/]*/\s*$", "", lines[0]))
        if not head:
            continue
        pairs = []
        translated = False
        for raw in lines[1:]:
            text = raw.strip()
            m = _EXAMPLE.match(text)
            if m:
                e, t = plain(m.group(1)), first_synonym(m.group(2).replace(",", ";"))
                if e and t and not fragment(e) and not fragment(t):
                    pairs.append((e, t))
                continue
            if not text or text.startswith(_NOT_TRANSLATION) or raw.startswith("   ") or translated:
                continue
            t = first_synonym(_NUMBERED.sub("", text).replace(",", ";"))
            if t and not fragment(t) and not fragment(head):
                pairs.insert(0, (head, t))
                translated = True
        if pairs:
            yield head.lower(), pairs
