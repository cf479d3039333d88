#!/bin/sh
# Trains a joint SentencePiece vocabulary on the training split of a corpus.
# End-of-sentence is id 0 and unknown id 1, as the engine expects; there is no begin-of-sentence piece.
#   make_vocab.sh CORPUS_DIR LANG SIZE OUT.spm [spm_train options...]
# The demo models add --split_digits=true --byte_fallback=true, so that any number and any character
# can be spelt piece by piece (and so copied).
set -eu
corpus=$1; lang=$2; size=$3; out=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat "$corpus/train.en" "$corpus/train.$lang" > "$tmp/text"
spm_train --input="$tmp/text" --model_prefix="$tmp/m" --vocab_size="$size" \
  --bos_id=-1 --eos_id=0 --unk_id=1 --model_type=unigram --character_coverage=0.9995 \
  --max_sentence_length=2048 --input_sentence_size=0 --shuffle_input_sentence=false \
  --num_threads=1 --minloglevel=1 "$@"
mkdir -p "$(dirname "$out")"
cp "$tmp/m.model" "$out"
