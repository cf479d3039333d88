#!/usr/bin/env bash
# Starts the real program under a virtual X server with settings of its own, drives it with
# xdotool and saves screenshots of the first-run prompt, a translation with a highlighted
# alignment, the settings dialog and the download pane into <build>/screenshots.
# The program translates through its stand-in engine (QUILLMERE_FAKE_TRANSLATOR=1), except for
# the last picture, a translation by the real engine on the English-German demo model (8-bit form).
#   scripts/window-screenshots.sh [build directory, default build/test]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/test}" && pwd)
program="$build/src/Quillmere"
writer="$build/src/ui/tests/quillmere_window_settings"
out="$build/screenshots"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
[ -x "$writer" ] || { echo "no settings writer at $writer" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ] || [ -z "${SCREENSHOTS_UNDER_XVFB:-}" ]; then
  export SCREENSHOTS_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build"
fi

mkdir -p "$out"
sandbox=$(mktemp -d)
server_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT
export HOME="$sandbox/home" XDG_CONFIG_HOME="$sandbox/home/config" QUILLMERE_FAKE_TRANSLATOR=1
export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0
mkdir -p "$XDG_CONFIG_HOME"

# Waits for a window whose name matches, prints its id.
find_window() {
  local name=$1
  for _ in $(seq 1 100); do
    local id
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | tail -1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  echo "no window named $name" >&2
  return 1
}
shot() { sleep 0.5; import -window root "$out/$1.png"; echo "saved $out/$1.png"; }
start() { "$program" >"$sandbox/program.log" 2>&1 & app_pid=$!; }
stop() { kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; app_pid=""; }

# 1. Empty settings and no model: the welcome prompt.
start
find_window "First run" >/dev/null
shot first-run
xdotool key Escape || true
stop

# 2. A model installed, highlighting on: type, then put the cursor in a word.
mkdir -p "$XDG_CONFIG_HOME/Quillmere"
cp -r "$top/tools/reference/models/tiny" "$XDG_CONFIG_HOME/Quillmere/tiny"
chmod -R u+w "$XDG_CONFIG_HOME/Quillmere/tiny"
mkdir -p "$sandbox/www"
python3 - "$sandbox/www" <<'PY'
import json, sys
root = sys.argv[1]
models = [{"shortName": "en-fr-stalled", "modelName": "English to French (stalled download)", "src": "English",
           "trg": "French", "type": "base", "version": 1, "API": 1, "url": "STALL",
           "checksum": "00" * 32}]
json.dump({"models": models}, open(root + "/models.json", "w"))
PY
coproc SERVER { exec python3 "$top/src/model_management/tests/data/serve.py" --root "$sandbox/www" --lifetime 120; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
sed -i "s#STALL#http://127.0.0.1:$port/stall#" "$sandbox/www/models.json"
"$writer" "http://127.0.0.1:$port/models.json"

start
win=$(find_window "^Quillmere$")
xdotool windowactivate --sync "$win" 2>/dev/null || true
eval "$(xdotool getwindowgeometry --shell "$win")"
# The input pane fills the upper half below the drop-down.
xdotool mousemove --window "$win" $((WIDTH / 2)) $((HEIGHT / 3)) click 1
xdotool type --delay 40 "the quick brown fox jumps over the lazy dog"
sleep 1
xdotool key Home ctrl+Right
xdotool key ctrl+shift+Right
shot translation

# 3. The settings dialog, through the Edit menu's first entry.
xdotool mousemove --window "$win" 20 10 click 1
sleep 0.3
xdotool key Down Return
find_window "^Settings$" >/dev/null
shot settings
xdotool key Escape || true
sleep 0.5
if xdotool search --onlyvisible --name "^Settings$" >/dev/null 2>&1; then
  xdotool windowunmap "$(xdotool search --onlyvisible --name '^Settings$' | tail -1)" || true
fi

# 4. Fetch the loopback list from the drop-down, pick the offered model: its download stalls.
xdotool mousemove --window "$win" $((WIDTH / 3)) 43 click 1
sleep 0.8
xdotool key End Return   # "Download models…" is the last entry
sleep 2                 # the list arrives and the drop-down opens again
xdotool key Home Down Return
sleep 1
shot download
stop

# 5. The real engine on the English-German demo model as users get it; the stored tiny model is
# gone, so the window takes the only one installed.
rm -rf "$XDG_CONFIG_HOME/Quillmere/tiny"
mkdir -p "$XDG_CONFIG_HOME/Quillmere/en-de"
for file in config.kwantmul8bitalpha.yml model.kwantmul8alpha.bin lex.bin vocab.spm model_info.json; do
  cp "$top/tools/reference/demo/en-de/$file" "$XDG_CONFIG_HOME/Quillmere/en-de/"
done
chmod -R u+w "$XDG_CONFIG_HOME/Quillmere/en-de"
QUILLMERE_FAKE_TRANSLATOR=0 start
win=$(find_window "^Quillmere$")
xdotool windowactivate --sync "$win" 2>/dev/null || true
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove --window "$win" $((WIDTH / 2)) $((HEIGHT / 3)) click 1
xdotool type --delay 40 "The file could not be saved."
sleep 3
xdotool key Home
shot translation-real
stop
echo "screenshots in $out"
