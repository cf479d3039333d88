#!/bin/sh
# Turns a trained demo model into the form users get and scores it through the program.
#   make_demo.sh NAME SRC TRG CORPUS_DIR VOCAB "TITLE" [export options...]
# Reads $DEMO_TRAIN/NAME/checkpoint.pt (default work/train-demo/NAME/checkpoint.pt) and the word-translation table
# $DEMO_LEX/SRC-TRG.txt (default work/lex-demo/SRC-TRG.txt);
# writes the float export to work/demo-export/NAME, the shipped files to demo/NAME, the package to
# work/packages and the scores to work/demo-export/NAME/scores.txt. Run from tools/reference after
# a release build of the program, engine_tool and import_shortlist. DEMO_TEST_LIMIT scores every k-th
# test pair, this many at most (default all); DEMO_BEAMS the beam sizes to score (default "1 4");
# DEMO_QUANT_LIMIT the test sentences of the 8-bit comparison (default 500); DEMO_SHIP the folder of the
# shipped directory (default demo).
set -eu
name=$1; src=$2; trg=$3; corpus=$4; vocab=$5; title=$6
shift 6
build=../../build/release
export_dir=work/demo-export/$name
ship=${DEMO_SHIP:-demo}/$name
py=/usr/bin/python3

$py export.py --checkpoint "${DEMO_TRAIN:-work/train-demo}/$name/checkpoint.pt" --vocab "$vocab" --name "$name" \
  --short-name "$name-base" --kind base --title "$title" --src "$src" --trg "$trg" \
  --sentences "$corpus/test.$src" --out "$export_dir" --threads 2 "$@"
# Every shortlist holds the 100 commonest pieces; byte pieces (with byte fallback) come first in the
# vocabulary, so the first ids are that many more.
first=$($py -c "import sentencepiece as s, sys; p = s.SentencePieceProcessor(model_file=sys.argv[1]); \
print(100 + sum(p.is_byte(i) for i in range(p.get_piece_size())))" "$vocab")
"$build/tools/reference/import_shortlist" "${DEMO_LEX:-work/lex-demo}/$src-$trg.txt" "$export_dir/vocab.spm" "$first" 100 0.001 \
  "$export_dir/lex.bin"
# The 8-bit model and its configuration (naming the shortlist); greedy chrF of the float, the 8-bit
# and the 8-bit form with the shortlist on the first 500 test sentences, all through the engine.
$py quantise.py "$build/tools/reference/engine_tool" "$export_dir" "$corpus" --limit "${DEMO_QUANT_LIMIT:-500}" | tee "$export_dir/quantise.txt"

rm -rf "$ship"
mkdir -p "$ship"
for f in config.kwantmul8bitalpha.yml model.kwantmul8alpha.bin lex.bin vocab.spm model_info.json; do
  cp "$export_dir/$f" "$ship/$f"
done
$py package.py "$ship" work/packages

# Scores as users get them: installed, translated by the program's command line.
program=$build/src/Quillmere
: > "$export_dir/scores.txt"
for beam in ${DEMO_BEAMS:-1 4}; do
  $py engine_eval.py "$program" "$ship" "$corpus/test.$src" "$corpus/test.$trg" --beam $beam --limit "${DEMO_TEST_LIMIT:-0}" \
    --output "$export_dir/test.beam$beam.$trg" | sed "s/^/test beam $beam: /" | tee -a "$export_dir/scores.txt"
  $py engine_eval.py "$program" "$ship" "heldout/ordinary.$src" "heldout/ordinary.$trg" --beam $beam \
    --output "$export_dir/ordinary.beam$beam.$trg" | sed "s/^/ordinary beam $beam: /" | tee -a "$export_dir/scores.txt"
done
# Tokens that must come through verbatim, and negated instructions, at the shipped beam size.
$py engine_eval.py "$program" "$ship" --copy-probe "heldout/copy_probe.$src" \
  --output "$export_dir/copy_probe.$trg" | sed "s/^/copy probe: /" | tee -a "$export_dir/scores.txt"
$py engine_eval.py "$program" "$ship" --negation "heldout/negation.$src" \
  --output "$export_dir/negation.$trg" | sed "s/^/negation: /" | tee -a "$export_dir/scores.txt"
