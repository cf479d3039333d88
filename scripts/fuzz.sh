#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# every registered target side by side from its committed seed corpus, each for FUZZ_SECONDS
# (default 25). Fails when any target reports a finding; the input that caused it is kept under
# build/fuzz/findings/<name>/. Names given as arguments limit the run to those targets.
#   FUZZ_SECONDS=60 FUZZ_JOBS=4 bash scripts/fuzz.sh [name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-25}"
jobs="${FUZZ_JOBS:-8}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

dir=build/fuzz/fuzzers
targets=()
if [ $# -gt 0 ]; then
  targets=("$@")
else
  for c in "$dir"/*.corpus; do
    [ -e "$c" ] || continue
    name="$(basename "$c" .corpus)"
    [ -x "$dir/$name" ] && targets+=("$name")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets registered"
  exit 0
fi

run_one() {
  local name="$1"
  local seeds
  seeds="$(head -n1 "$dir/$name.corpus")"
  local work="build/fuzz/work/$name" findings="build/fuzz/findings/$name"
  rm -rf "$work" && mkdir -p "$work" "$findings"
  # New inputs go to the work folder; the committed seeds are only read.
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024
              -artifact_prefix="$findings/" -print_final_stats=1 "$work")
  [ -d "$seeds" ] && args+=("$seeds")
  if ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     "$dir/$name" "${args[@]}" >"build/fuzz/work/$name.log" 2>&1; then
    echo "fuzz: $name passed ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "build/fuzz/work/$name.log" | cut -d' ' -f2) runs)"
  else
    echo "fuzz: $name FAILED, see build/fuzz/work/$name.log and $findings/"
    grep -m3 -E 'ERROR|SUMMARY|runtime error' "build/fuzz/work/$name.log" || tail -n 20 "build/fuzz/work/$name.log"
    return 1
  fi
}

mkdir -p build/fuzz/work
pids=() names=() failed=0
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.5; done
  run_one "$name" & pids+=($!) names+=("$name")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
done
exit $failed
