#!/usr/bin/env bash
# Builds the optimised benchmark build and runs the benchmarks given (all when none are).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run bench
cmake --preset bench
cmake --build --preset bench
cd build/bench/bench
if [ $# -eq 0 ]; then set -- ./*_bench; fi
for b in "$@"; do "./$(basename "$b")"; done
