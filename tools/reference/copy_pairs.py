#!/usr/bin/python3
"""Copy training: pairs in which a token that a translator must leave alone stands on both sides.

    copy_pairs.py --corpus work/corpus-all/de --lang de --pairs 70000 --out work/corpus-copy/de

Reads a corpus made by corpus.py and writes a corpus of the same layout whose training split is
the real pairs followed by synthetic ones (catalog name "copy-slot" or "copy-code"); dev and test
are the real ones, unchanged. A synthetic slot pair is a real pair with a slot on both sides (a
printf, brace or shell placeholder, a number, or a capitalised name that both sides spell alike)
filled with the same generated token on both sides: a number, time, date, version, URL, e-mail
address, file name, or a name of a person, place or program. A code pair is an untranslated
command, path or identifier, the same on both sides. Deterministic for a given seed.

The tokens come from data of Debian packages: people from the translator credits in the headers
of the gettext catalogs, places from the time-zone table, country codes (for host names) from the
ISO 3166 table, currency codes from ISO 4217, programs from the catalogs' names, and ordinary
words (for host, file and identifier names) from the corpus's own English side.
"""
import argparse
import glob
import json
import os
import random
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from corpus import read_mo_header  # noqa: E402

LOCALE_DIR = "/usr/share/locale"
ZONES = "/usr/share/zoneinfo/zone1970.tab"
COUNTRIES = "/usr/share/zoneinfo/iso3166.tab"
CURRENCIES = "/usr/share/iso-codes/json/iso_4217.json"

# Time-zone cities that English, German or French name differently: not tokens to copy.
EXONYMS = {"Vienna", "Rome", "Moscow", "Prague", "Warsaw", "Lisbon", "Copenhagen", "Brussels", "Athens",
           "Belgrade", "Bucharest", "Kyiv", "Kiev", "Zurich", "Luxembourg", "Cairo", "Algiers", "Tripoli",
           "Tunis", "Jerusalem", "Damascus", "Baghdad", "Tehran", "Kabul", "Tokyo", "Mexico City", "Havana",
           "Sofia", "Vilnius", "Riga", "Tallinn", "Helsinki", "Stockholm", "Oslo", "Dublin", "London",
           "Madrid", "Paris", "Berlin_", "Istanbul", "Nicosia", "Minsk", "Chisinau", "Canary", "Azores",
           "Madeira", "Faroe", "Singapore", "Hong Kong", "Macau", "Taipei", "Seoul", "Pyongyang", "Shanghai",
           "Cape Verde", "South Georgia", "Easter", "Galapagos", "Marquesas", "Samoa", "Bermuda", "Jamaica",
           "Panama", "Guatemala", "Costa Rica", "El Salvador", "Puerto Rico", "Martinique", "Guadeloupe"}

EXTENSIONS = ("txt", "yml", "yaml", "json", "pdf", "png", "conf", "log", "csv", "xml", "tar.gz", "odt",
              "docx", "sh", "py", "cpp", "h", "html", "ini", "mp3", "jpg", "zip", "svg", "md", "deb", "iso")
SCHEMES = ("https://", "https://", "http://")

# Slots in a real pair: placeholders, numbers, capitalised words; each must stand on both sides.
PLACEHOLDER = re.compile(r"%(?:\d+\$)?[-+ #0']*\d*(?:\.\d+)?(?:hh|h|ll|l|L|q|j|z|t)?[diouxXeEfFgGs]"
                         r"|%\([A-Za-z_]\w*\)[-+ #0]*\d*(?:\.\d+)?[sdif]|\{[A-Za-z_0-9]*\}|\$\{?[A-Za-z_]\w*\}?")
NUMBER = re.compile(r"(?<![\w.:%$-])\d+(?:[.:]\d+)*(?![\w:%-]|\.\d)")
CAPITAL = re.compile(r"(?<![\w.@/-])[A-Z][a-z]+[A-Z]?[a-z]*(?![\w@-]|\.\w)")


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def people():
    """Translators' names from the catalogs' headers: two or three capitalised words of letters."""
    names = set()
    for path in sorted(glob.glob(os.path.join(LOCALE_DIR, "*", "LC_MESSAGES", "*.mo"))):
        header = read_mo_header(path)
        for field in re.findall(r"(?:Last-Translator|Translator[s]?):\s*([^<\n]+)", header):
            parts = field.strip().split()
            if 2 <= len(parts) <= 3 and all(re.fullmatch(r"[^\W\d_][^\W\d_'-]+", p) and p[0].isupper()
                                            and not p.isupper() for p in parts):
                names.add(" ".join(parts))
    return sorted(names)


def places():
    out = set()
    with open(ZONES, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 3:
                city = fields[2].split("/")[-1].replace("_", " ")
                if city not in EXONYMS and re.fullmatch(r"[A-Z][a-z]+(?: [A-Z][a-z]+)?", city):
                    out.add(city)
    return sorted(out)


def country_codes():
    with open(COUNTRIES, encoding="utf-8") as f:
        return sorted(line.split("\t")[0].lower() for line in f if line[:1].isalpha())


def currencies():
    with open(CURRENCIES, encoding="utf-8") as f:
        return sorted(c["alpha_3"] for c in json.load(f)["4217"])


def programs():
    names = set()
    for path in glob.glob(os.path.join(LOCALE_DIR, "*", "LC_MESSAGES", "*.mo")):
        base = os.path.basename(path)[:-3]
        if re.fullmatch(r"[a-z][a-z]+(?:-[a-z]+)?", base):
            names.add(base)
    return sorted(names)


def words(english, count=3000):
    freq = {}
    for line in english:
        for w in re.findall(r"(?<![\w'])[a-z]{3,10}(?![\w'])", line):
            freq[w] = freq.get(w, 0) + 1
    return sorted(sorted(freq, key=lambda w: (-freq[w], w))[:count])


class Tokens:
    """Generates the tokens to copy, each class from its own inventory."""

    def __init__(self, rng, english):
        self.rng = rng
        self.people = people()
        self.places = places()
        self.tlds = ["com", "org", "net", "de", "fr", "io", "eu"] + country_codes()
        self.currencies = currencies()
        self.programs = programs()
        self.words = words(english)
        firsts, lasts = set(), set()
        for name in self.people:
            parts = name.split()
            firsts.add(parts[0])
            lasts.add(parts[-1])
        self.firsts, self.lasts = sorted(firsts), sorted(lasts)

    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def ascii_word(self):
        return self.pick(self.words)

    def integer(self):
        digits = self.rng.choice((1, 1, 2, 2, 3, 3, 4, 4, 5, 6))
        return str(self.rng.randrange(10 ** (digits - 1) if digits > 1 else 0, 10 ** digits))

    def decimal(self):
        return "%d.%s" % (self.rng.randrange(0, 1000), self.integer()[:self.rng.choice((1, 2))].rjust(1, "0"))

    def time(self):
        return "%d:%02d" % (self.rng.randrange(0, 24), self.rng.randrange(0, 60)) if self.rng.random() < 0.5 \
            else "%02d:%02d" % (self.rng.randrange(0, 24), self.rng.randrange(0, 60))

    def date(self):
        y, m, d = self.rng.randrange(1990, 2040), self.rng.randrange(1, 13), self.rng.randrange(1, 29)
        return "%04d-%02d-%02d" % (y, m, d) if self.rng.random() < 0.6 else "%02d.%02d.%04d" % (d, m, y)

    def version(self):
        parts = [str(self.rng.randrange(0, 20))] + [str(self.rng.randrange(0, 40))
                                                    for _ in range(self.rng.choice((1, 1, 2, 2, 3)))]
        v = ".".join(parts)
        r = self.rng.random()
        if r < 0.15:
            v = "v" + v
        elif r < 0.25:
            v += self.rng.choice(("-rc1", "-beta", "rc2", "-1", "+dfsg", "-alpha2"))
        return v

    def host(self):
        name = self.ascii_word()
        if self.rng.random() < 0.3:
            name += "-" + self.ascii_word()
        sub = self.rng.choice(("www.", "", "", "docs.", "mail.", "support."))
        return sub + name + "." + self.pick(self.tlds)

    def url(self):
        u = self.rng.choice(SCHEMES) + self.host()
        for _ in range(self.rng.choice((0, 1, 1, 2))):
            u += "/" + self.ascii_word()
        r = self.rng.random()
        if r < 0.2:
            u += "." + self.rng.choice(("html", "php", "pdf"))
        elif r < 0.3:
            u += "?id=" + self.integer()
        return u

    def email(self):
        if self.rng.random() < 0.5:
            local = self.ascii_word()
        else:
            local = "%s.%s" % (self.pick(self.firsts), self.pick(self.lasts))
            local = local.lower()
            if not local.isascii():
                local = self.ascii_word()
        return local + "@" + self.host().replace("www.", "")

    def file(self):
        name = self.ascii_word()
        r = self.rng.random()
        if r < 0.25:
            name += self.rng.choice(("_", "-")) + self.ascii_word()
        elif r < 0.35:
            name += self.integer()
        name += "." + self.rng.choice(EXTENSIONS)
        r = self.rng.random()
        if r < 0.15:
            name = "/etc/%s/%s" % (self.pick(self.programs), name)
        elif r < 0.25:
            name = "~/%s/%s" % (self.ascii_word(), name)
        return name

    def person(self):
        r = self.rng.random()
        if r < 0.6:
            return self.pick(self.people)
        return self.pick(self.firsts) if r < 0.8 else self.pick(self.lasts)

    def place(self):
        return self.pick(self.places)

    def program(self):
        p = self.pick(self.programs)
        return p.capitalize() if self.rng.random() < 0.4 and "-" not in p else p

    def identifier(self):
        a, b = self.ascii_word(), self.ascii_word()
        return self.rng.choice((a + "_" + b, a + b.capitalize(), (a + "_" + b).upper(), "--" + a + "-" + b,
                                a + "_" + b + "()"))

    def amount(self):
        return self.integer() + " " + self.pick(self.currencies) if self.rng.random() < 0.5 \
            else self.pick(self.currencies) + " " + self.integer()

    def any(self):
        kind = self.rng.choice(("integer", "integer", "decimal", "time", "date", "version", "url", "email",
                                "file", "file", "person", "person", "place", "program", "identifier", "amount"))
        return kind, getattr(self, kind)()

    def name(self):
        kind = self.rng.choice(("person", "person", "place", "program"))
        return kind, getattr(self, kind)()


def local_form(kind, token, lang):
    """The token as the target language writes it: a decimal takes the comma in German and French."""
    if kind == "decimal" and lang in ("de", "fr"):
        return token.replace(".", ",")
    return token


def slots(src, trg):
    """(text, class) of every slot found alike on both sides; one occurrence on each side."""
    out = []
    for m in set(PLACEHOLDER.findall(src)):
        if src.count(m) == 1 and trg.count(m) == 1:
            if m[-1] in "diouxX":
                out.append((m, "number"))
            elif m[-1] in "eEfFgG":
                out.append((m, "decimal"))
            else:
                out.append((m, "any"))
    for m in set(NUMBER.findall(src)):
        if len(NUMBER.findall(trg)) and m in NUMBER.findall(trg) and src.count(m) == 1 and trg.count(m) == 1:
            out.append((m, "time" if ":" in m else "version" if m.count(".") >= 1 else "number"))
    first = src.split()[0] if src.split() else ""
    for m in set(CAPITAL.findall(src)):
        if m != first and src.count(m) == 1 and trg.count(m) == 1 and re.search(r"(?<!\w)%s(?!\w)" % m, trg):
            out.append((m, "name"))
    return sorted(out)


def fill(tokens, kind):
    if kind == "number":
        return ("integer", tokens.integer()) if tokens.rng.random() < 0.85 else ("amount", tokens.amount())
    if kind == "decimal":
        return "decimal", tokens.decimal()
    if kind == "time":
        return "time", tokens.time()
    if kind == "version":
        return "version", tokens.version()
    if kind == "name":
        return tokens.name()
    return tokens.any()


def code_line(tokens):
    t = tokens
    forms = (
        lambda: "sudo apt install %s" % t.program(),
        lambda: "%s = %s(\"%s\")" % (t.identifier().rstrip("()"), t.ascii_word(), t.file()),
        lambda: "git clone %s" % t.url(),
        lambda: "cd ~/%s && make" % t.ascii_word(),
        lambda: "export %s=%s" % ((t.ascii_word() + "_" + t.ascii_word()).upper(), t.file()),
        lambda: "%s --%s=%s" % (t.program(), t.ascii_word(), t.integer()),
        lambda: "%s(%s, %s)" % (t.identifier().rstrip("()"), t.integer(), t.ascii_word()),
        lambda: t.url(),
        lambda: t.email(),
        lambda: t.file(),
        lambda: t.identifier(),
        lambda: "ssh %s@%s" % (t.ascii_word(), t.host()),
        lambda: "if (%s > %s) return %s;" % (t.ascii_word(), t.integer(), t.ascii_word()),
        lambda: "%s: %s" % (t.ascii_word(), t.version()),
    )
    return tokens.rng.choice(forms)()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--lang", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--pairs", type=int, required=True, help="synthetic pairs to add")
    ap.add_argument("--code-share", type=float, default=0.12, help="share of the synthetic pairs that are code")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    src = read_lines(os.path.join(args.corpus, "train.en"))
    trg = read_lines(os.path.join(args.corpus, "train.%s" % args.lang))
    cat = read_lines(os.path.join(args.corpus, "train.catalog"))
    tokens = Tokens(rng, src)
    with_slots = [(i, s) for i, s in ((i, slots(src[i], trg[i])) for i in range(len(src))) if s]
    n_code = int(args.pairs * args.code_share)
    new_src, new_trg, kinds = [], [], {}
    order = list(range(len(with_slots)))
    rng.shuffle(order)
    k = 0
    while len(new_src) < args.pairs - n_code:
        i, found = with_slots[order[k % len(order)]]
        k += 1
        s, t = src[i], trg[i]
        for text, slot_kind in found:
            kind, token = fill(tokens, slot_kind)
            s = s.replace(text, token)
            t = t.replace(text, local_form(kind, token, args.lang))
            kinds[kind] = kinds.get(kind, 0) + 1
        new_src.append(s)
        new_trg.append(t)
    for _ in range(n_code):
        line = code_line(tokens)
        new_src.append(line)
        new_trg.append(line)
    os.makedirs(args.out, exist_ok=True)
    for split in ("dev", "test"):
        for suffix in ("en", args.lang, "catalog"):
            shutil.copyfile(os.path.join(args.corpus, "%s.%s" % (split, suffix)),
                            os.path.join(args.out, "%s.%s" % (split, suffix)))
    slot_count = args.pairs - n_code
    for suffix, real, extra in (("en", src, new_src), (args.lang, trg, new_trg),
                                ("catalog", cat, ["copy-slot"] * slot_count + ["copy-code"] * n_code)):
        with open(os.path.join(args.out, "train.%s" % suffix), "w", encoding="utf-8") as f:
            f.write("\n".join(real + extra) + "\n")
    stats = {"real": len(src), "pairs with slots": len(with_slots), "slot pairs": slot_count, "code pairs": n_code,
             "tokens by class": kinds, "people": len(tokens.people), "places": len(tokens.places),
             "programs": len(tokens.programs)}
    with open(os.path.join(args.out, "copy_stats.json"), "w", encoding="utf-8") as f:
        json.dump(stats, f, indent=1, sort_keys=True)
    print(json.dumps(stats, sort_keys=True))


if __name__ == "__main__":
    main()
