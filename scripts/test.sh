#!/usr/bin/env bash
# Continuous integration: installs every group of dependencies, checks that no #include reaches a
# library the including one does not link (scripts/check-layers.py, a few seconds), then
#   1. the sanitizer test build (AddressSanitizer with leak detection, UndefinedBehaviorSanitizer)
#      and every test;
#   2. the optimised build with warnings as errors, the benchmarks compiled (not run), and every
#      test against it;
#   3. the ThreadSanitizer build and the tests that start threads (CTest label "threads");
#   4. the fuzz targets, each for FUZZ_SECONDS (default 25) from its seed corpus;
#   5. the window under a virtual X server, with screenshots written to build/test/screenshots.
# QUILLMERE_CI_STEPS limits the run to some of them, e.g. QUILLMERE_CI_STEPS="test optimised".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
steps="${QUILLMERE_CI_STEPS:-test optimised tsan fuzz screenshots}"
jobs="${QUILLMERE_JOBS:-$(nproc)}"

step() {
  local started=$SECONDS
  echo "=== $1"
  "${@:2}"
  echo "=== $1: $((SECONDS - started)) s"
}

run_preset() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

step layers /usr/bin/python3 scripts/check-layers.py

for s in $steps; do
  case "$s" in
    test | optimised | tsan) step "$s" run_preset "$s" ;;
    fuzz) step fuzz bash scripts/fuzz.sh ;;
    screenshots) step screenshots bash scripts/window-screenshots.sh build/test ;;
    *) echo "unknown step $s" >&2; exit 2 ;;
  esac
done
