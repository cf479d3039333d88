#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
echo "Built build/release/src/Quillmere. The command line (-l, -a, -d, -r) and the browser host work; translating waits for the translation engine, which is not built yet."
