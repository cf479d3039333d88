#!/usr/bin/env bash
# Installs what building and running the program need (no test, benchmark or tool package),
# builds it, installs every committed demo model (tools/reference/demo/*, in the 8-bit form users
# get) into the user's data folder, each under its own short name and only when `Quillmere -l`
# does not list it yet, and translates a few sentences with each through the command line.
# QUILLMERE_PRESET picks another build (default: release), QUILLMERE_JOBS the build's parallel
# jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${QUILLMERE_PRESET:-release}"
# Another build than the program's, the test build say, needs every group.
if [ "$preset" = release ]; then bash scripts/install-deps.sh run; else bash scripts/install-deps.sh; fi
cmake --preset "$preset"
cmake --build --preset "$preset" -j "${QUILLMERE_JOBS:-$(nproc)}"
program="build/$preset/src/Quillmere"

# The data folder sits beside the settings file: $XDG_CONFIG_HOME/Quillmere.
data="${XDG_CONFIG_HOME:-$HOME/.config}/Quillmere"
listed=$("$program" -l 2>/dev/null || true)

short_name() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8"))["shortName"])' "$1/model_info.json"
}

models=()
installed=()
for dir in tools/reference/demo/*/; do
  dir=${dir%/}
  model=$(short_name "$dir")
  models+=("$model")
  # -l names a model by its short name, or by its id (the short name and a number) when
  # another installed model shares that name: either way it is there already.
  if grep -Eq "; To invoke do -m ${model}[0-9]*\$" <<<"$listed"; then continue; fi
  # The folder's name is free: the model's name comes from its model_info.json.
  mkdir -p "$data/$model"
  cp "$dir"/* "$data/$model/"
  installed+=("$model ($dir)")
done
if [ ${#installed[@]} -gt 0 ]; then
  echo "Installed into $data:"
  printf '  %s\n' "${installed[@]}"
else
  echo "Every committed demo model was installed already."
fi
echo "Installed models (Quillmere -l):"
"$program" -l | sed 's/^/  /'

english=("Open the file." "The file could not be saved." "Show all messages" "The meeting starts at 10:30 on Monday.")
german=("Datei öffnen" "Die Datei konnte nicht gespeichert werden." "Alle Nachrichten anzeigen" "Das Treffen beginnt am Montag um 10:30 Uhr.")
for model in "${models[@]}"; do
  case "$model" in
    de-*) sentences=("${german[@]}") ;;
    *) sentences=("${english[@]}") ;;
  esac
  echo "Translating with $model:"
  # One call for all the lines: the model is loaded once, and each line comes back as one line.
  output=$(printf '%s\n' "${sentences[@]}" | "$program" -m "$model")
  mapfile -t translations <<<"$output"
  for i in "${!sentences[@]}"; do
    printf '  %s\n    -> %s\n' "${sentences[$i]}" "${translations[$i]:-}"
  done
done
