#!/bin/sh
# Turns a trained demo model into the form users get and scores it through the program.
#   make_demo.sh NAME SRC TRG CORPUS_DIR VOCAB "TITLE" [export options...]
# Reads work/train-demo/NAME/checkpoint.pt and work/lex-demo/NAME.txt; writes the float export to
# work/demo-export/NAME, the shipped files to demo/NAME, the package to work/packages and the
# scores to work/demo-export/NAME/scores.txt. Run from tools/reference after a release build.
set -eu
name=$1; src=$2; trg=$3; corpus=$4; vocab=$5; title=$6
shift 6
build=../../build/release
export_dir=work/demo-export/$name
ship=demo/$name
py=/usr/bin/python3

$py export.py --checkpoint "work/train-demo/$name/checkpoint.pt" --vocab "$vocab" --name "$name" \
  --short-name "$name-base" --kind base --title "$title" --src "$src" --trg "$trg" \
  --sentences "$corpus/test.$src" --out "$export_dir" --threads 2 "$@"
# Greedy chrF of the float and the 8-bit form on every 40th test sentence, both through the engine.
$py quantise.py "$build/tools/reference/engine_tool" "$export_dir" "$corpus" --limit 500 | tee "$export_dir/quantise.txt"
"$build/tools/reference/import_shortlist" "work/lex-demo/$name.txt" "$export_dir/vocab.spm" 100 100 0.001 \
  "$export_dir/lex.bin"
$py - "$export_dir/config.kwantmul8bitalpha.yml" <<'EOF'
import sys, yaml
path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    conf = yaml.safe_load(f)
conf["shortlist"] = ["lex.bin"]
with open(path, "w", encoding="utf-8") as f:
    yaml.safe_dump(conf, f, default_flow_style=False, allow_unicode=True)
EOF

rm -rf "$ship"
mkdir -p "$ship"
for f in config.kwantmul8bitalpha.yml model.kwantmul8alpha.bin lex.bin vocab.spm model_info.json; do
  cp "$export_dir/$f" "$ship/$f"
done
$py package.py "$ship" work/packages

program=$build/src/Quillmere
: > "$export_dir/scores.txt"
for beam in 1 4; do
  $py engine_eval.py "$program" "$ship" "$corpus/test.$src" "$corpus/test.$trg" --beam $beam \
    --output "$export_dir/test.beam$beam.$trg" | sed "s/^/test beam $beam: /" | tee -a "$export_dir/scores.txt"
  $py engine_eval.py "$program" "$ship" heldout/ordinary.$src heldout/ordinary.$trg --beam $beam \
    --output "$export_dir/ordinary.beam$beam.$trg" | sed "s/^/ordinary beam $beam: /" | tee -a "$export_dir/scores.txt"
done
