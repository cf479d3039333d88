#!/usr/bin/env bash
# Installs the dependencies, builds the program, installs the best committed English-German demo
# model (the SSRU student, in the 8-bit form users get) into the user's data folder when it is not
# there yet, and translates a few sentences through the command line. QUILLMERE_PRESET picks
# another build (default: release).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${QUILLMERE_PRESET:-release}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "${QUILLMERE_JOBS:-$(nproc)}"
program="build/$preset/src/Quillmere"

# The data folder sits beside the settings file: $XDG_CONFIG_HOME/Quillmere.
data="${XDG_CONFIG_HOME:-$HOME/.config}/Quillmere"
model=en-de-ssru-base
if ! "$program" -l 2>/dev/null | grep -qx ".*To invoke do -m $model"; then
  mkdir -p "$data/$model"
  cp tools/reference/demo/en-de-ssru/* "$data/$model/"
  echo "Installed the committed model $model into $data/$model."
fi

echo "Translating with $model:"
for sentence in "Open file" "The file could not be saved." "Show all messages" "Unable to connect to the server"; do
  translation=$(printf '%s\n' "$sentence" | "$program" -m "$model")
  printf '  %s\n    -> %s\n' "$sentence" "$translation"
done
