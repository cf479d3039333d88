#!/usr/bin/python3
"""The corpus reads catalogs and dictionaries as written, and never lets training see a test entry."""
import gzip
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import dictionaries  # noqa: E402


def write_mo(path, pairs):
    """A little-endian .mo file with the header entry, written from the format's description."""
    pairs = sorted([(b"", b"Content-Type: text/plain; charset=UTF-8\n")] +
                   [(s.encode(), t.encode()) for s, t in pairs])
    n = len(pairs)
    orig_off, trans_off = 28, 28 + 8 * n
    data_off = 28 + 16 * n
    blob, orig, trans = b"", [], []
    for table, idx in ((orig, 0), (trans, 1)):
        for p in pairs:
            table.append((len(p[idx]), data_off + len(blob)))
            blob += p[idx] + b"\0"
    head = struct.pack("<7I", 0x950412DE, 0, n, orig_off, trans_off, 0, 0)
    with open(path, "wb") as f:
        f.write(head + b"".join(struct.pack("<2I", *e) for e in orig + trans) + blob)


def b64(n):
    digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    out = digits[n % 64]
    while n >= 64:
        n //= 64
        out = digits[n % 64] + out
    return out


def write_dictd(directory, name, entries):
    """entries: (headword, body text). Offsets in the index point into the uncompressed text."""
    text, index = b"", []
    for head, body in entries:
        chunk = (body if body.startswith(head) else head + "\n" + body).encode()
        index.append("%s\t%s\t%s" % (head, b64(len(text)), b64(len(chunk))))
        text += chunk
    with gzip.open(os.path.join(directory, name + ".dict.dz"), "wb") as f:
        f.write(text)
    with open(os.path.join(directory, name + ".index"), "w", encoding="utf-8") as f:
        f.write("00-database-short\tA\tB\n" + "\n".join(index) + "\n")


class Dictionaries(unittest.TestCase):
    def test_trans_lines(self):
        cases = [
            ("Haus {n} | Häuser {pl} | ein Haus bauen :: house | houses | to build a house",
             ("house", [("house", "Haus"), ("houses", "Häuser"), ("to build a house", "ein Haus bauen")])),
            ("Breite {f} /Br./ [geogr.]; Weite {f} :: latitude /lat./; width (of a road)",
             ("latitude", [("latitude", "Breite")])),
            ("(sich) (etw. (leicht)) ändern {vt} :: to change (sth.)", ("to change", [("to change", "ändern")])),
            # A remark holding the separator goes whole, not cut at it.
            ("Abbau {m} (Druck; Vakuum) :: decay (pressure; vacuum)", ("decay", [("decay", "Abbau")])),
            ("Aal {m} | Aale {pl} :: eel", None),          # misaligned phrases
            ("# Aal {m} :: eel", None),                    # comment
            ("Breiten… {f} :: latitudinal", None),         # word part
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for line, want in cases:
                with self.subTest(line=line):
                    path = os.path.join(tmp, "de-en")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(line + "\n")
                    got = list(dictionaries.trans_entries(path))
                    self.assertEqual(got, [want] if want else [])

    def test_dictd_entries(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_dictd(tmp, "eng-deu", [
                ("exhaust steam preheater", "exhaust steam preheater /ɛɡzˈɔːst/\n"
                 "Abdampfvorwärmer <masc> [techn.], Vorwärmer <masc>\n"
                 '      "exhaust steam preheaters"  - Abdampfvorwärmer\n'
                 "   Synonym: {bleeder heater}\n\n see: {bleeder heaters}\n\n"),
                ("Andalusian", "Andalusian /ændələziən/\n1. andalou\n2. Andalou\n"),
                ("welt", "welt /wˈɛlt/\n         Note: of a sewing machine\nAbdeckband <masc>\n"),
                ("suffix", "suffix\nBreiten…\n"),
                ("accost sb.", "accost sb. /ɐkˈɒst/\n"
                 " [formal] jdn. (in der Öffentlichkeit) angehen <v, trans> [soc.], anpöbeln\n")])
            got = list(dictionaries.dictd_entries("eng-deu", tmp))
        self.assertEqual(got, [
            ("exhaust steam preheater", [("exhaust steam preheater", "Abdampfvorwärmer"),
                                         ("exhaust steam preheaters", "Abdampfvorwärmer")]),
            ("andalusian", [("Andalusian", "andalou")]),
            ("welt", [("welt", "Abdeckband")]),
            ("accost sb.", [("accost sb.", "jdn. angehen")])])

    def test_dictd_refuses_offsets_past_the_text(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_dictd(tmp, "eng-deu", [("cat", "cat\nKatze\n")])
            with open(os.path.join(tmp, "eng-deu.index"), "a", encoding="utf-8") as f:
                f.write("dog\tBAAA\tZ\n" + "bad\t*\t!\n")
            self.assertEqual(list(dictionaries.dictd_entries("eng-deu", tmp)), [("cat", [("cat", "Katze")])])


class Corpus(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.locale = os.path.join(root, "locale")
        os.makedirs(os.path.join(self.locale, "de", "LC_MESSAGES"))
        for c in range(12):
            write_mo(os.path.join(self.locale, "de", "LC_MESSAGES", "app%d.mo" % c),
                     [("Open file number %d" % c, "Datei Nummer %d öffnen" % c),
                      ("_Save the document", "Dokument _speichern"),   # shared by every catalog
                      ("Close window %d now" % c, "Fenster %d jetzt schließen" % c),
                      ("Status OK", "Status OK")])                    # untranslated
        self.trans = os.path.join(root, "de-en")
        with open(self.trans, "w", encoding="utf-8") as f:
            for w in range(30):
                f.write("Wort%d {n} | ein Wort%d sagen :: word%d | to say a word%d\n" % (w, w, w, w))
            f.write("Berlin {n} :: Berlin\n")
        self.dictd = os.path.join(root, "dictd")
        os.makedirs(self.dictd)
        write_dictd(self.dictd, "freedict-eng-deu",
                    [("word%d" % w, "word%d\nWortform%d <neut>\n" % (w, w)) for w in range(30)] +
                    [("extra%d" % w, "extra%d\nZusatz%d\n" % (w, w)) for w in range(10)])

    def tearDown(self):
        self.tmp.cleanup()

    def run_corpus(self, *args):
        out = os.path.join(self.tmp.name, "out")
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "corpus.py"), "--lang", "de", "--out", out,
                            "--locale-dir", self.locale, "--trans-file", self.trans, "--dictd-dir", self.dictd,
                            "--test-share", "0.4", "--dev-share", "0.1", *args],
                           capture_output=True, text=True, timeout=60)
        splits = {}
        if r.returncode == 0:
            for which in ("train", "dev", "test"):
                cols = []
                for ext in ("en", "de", "catalog"):
                    with open(os.path.join(out, "%s.%s" % (which, ext)), encoding="utf-8") as f:
                        cols.append(f.read().splitlines())
                splits[which] = list(zip(*cols))
        return r, splits

    def test_held_out_splits_share_nothing_with_training(self):
        r, splits = self.run_corpus("--sources", "all")
        self.assertEqual(r.returncode, 0, r.stderr)
        train = splits["train"]
        for which in ("dev", "test"):
            held = splits[which]
            self.assertTrue(held, which)
            self.assertFalse({e for e, _, _ in held} & {e for e, _, _ in train}, which)
            self.assertFalse({d for _, d, _ in held} & {d for _, d, _ in train}, which)
            cats = {c for _, _, c in held if c.startswith("app")}
            self.assertFalse(cats & {c for _, _, c in train}, which)
        rows = [row for rows in splits.values() for row in rows]
        # every source arrives; a dictionary's name equal to its translation stays, an untranslated
        # message does not; accelerator marks go
        self.assertEqual({c for _, _, c in rows} - {"app%d" % i for i in range(12)},
                         {"trans-de-en", "freedict-eng-deu"})
        self.assertIn(("Berlin", "Berlin", "trans-de-en"), rows)
        self.assertNotIn("Status OK", {e for e, _, _ in rows})
        self.assertIn(("Save the document", "Dokument speichern"), {(e, d) for e, d, _ in rows})
        # An English headword of both dictionaries falls into one split, where the entry read first
        # wins; in different splits the second one would survive in its own.
        self.assertFalse([e for e, d, _ in rows if d.startswith("Wortform")])

    def test_catalog_selection(self):
        r, splits = self.run_corpus("--catalogs", self.write_list("app1\napp3\n"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({c for rows in splits.values() for _, _, c in rows}, {"app1", "app3"})
        r, _ = self.run_corpus("--catalogs", self.write_list("app1\ngone\n"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("gone", r.stderr)
        r, _ = self.run_corpus("--sources", "mo,wikipedia")
        self.assertEqual(r.returncode, 2)
        self.assertIn("wikipedia", r.stderr)

    def write_list(self, text):
        path = os.path.join(self.tmp.name, "list.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path


if __name__ == "__main__":
    unittest.main()
