#!/usr/bin/python3
"""A word-translation table for a new vocabulary from a shipped model's binary shortlist.

    remap_shortlist.py demo/en-de work/vocab/ende-8k-copy.spm work/lex-copy/en-de.txt

The shortlist's lists (source piece -> its kept target pieces) move to the new vocabulary by piece
string; pairs with a piece that the new vocabulary lacks fall away. Every piece of the new
vocabulary is also listed as its own translation, so that the shortlist lets any token be copied.
The output is the text table that import_shortlist reads ("target source probability"); the
shortlist kept no probabilities, so the moved entries carry 0.5 and the copies 1. Much quicker than
lexical_table.py on a large corpus, for a vocabulary that differs from the old one in a few pieces.
"""
import argparse
import os
import sys

import sentencepiece as spm

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import shortlist  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model_dir", help="a shipped model directory: lex.bin and vocab.spm")
    ap.add_argument("vocab", help="the new vocabulary")
    ap.add_argument("out")
    args = ap.parse_args()
    old = spm.SentencePieceProcessor(model_file=os.path.join(args.model_dir, "vocab.spm"))
    new = spm.SentencePieceProcessor(model_file=args.vocab)
    _, offsets, ids = shortlist.read(os.path.join(args.model_dir, "lex.bin"))
    if len(offsets) != old.get_piece_size() + 1:
        sys.exit("%s does not fit its vocabulary" % args.model_dir)
    known = {new.id_to_piece(i) for i in range(new.get_piece_size())}
    moved = copies = 0
    with open(args.out, "w", encoding="utf-8") as f:
        for s in range(old.get_piece_size()):
            src = old.id_to_piece(s)
            if src not in known or s in (old.unk_id(), old.eos_id()):
                continue
            for t in ids[offsets[s]:offsets[s + 1]]:
                trg = old.id_to_piece(int(t))
                if trg in known and trg != src:
                    f.write("%s %s 0.5\n" % (trg, src))
                    moved += 1
        for i in range(new.get_piece_size()):
            if i not in (new.unk_id(), new.eos_id()):
                piece = new.id_to_piece(i)
                f.write("%s %s 1\n" % (piece, piece))
                copies += 1
    print("%s: %d entries moved, %d copies" % (args.out, moved, copies))


if __name__ == "__main__":
    main()
