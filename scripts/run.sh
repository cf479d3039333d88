#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
echo "Built the engine libraries. The translator front ends are not built yet, so there is nothing to run."
