#!/usr/bin/env bash
# Installs the Debian packages of the groups given, all of them when none is:
#   run    building and running the program (scripts/run.sh)
#   test   the tests of real parts: GoogleTest, the browser host against chromium, the window
#          under a virtual X server, the full-disk tests' tmpfs, strace
#   bench  the benchmarks (the optimised test build compiles them too)
#   fuzz   the fuzz targets: clang-14 with its libFuzzer and sanitizer runtimes
#   tools  the reference toolkit (tools/reference), whose checks run among the tests
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

group_run=(
  cmake ninja-build g++ ccache pkg-config
  # engine libraries
  libspdlog-dev libfmt-dev zlib1g-dev libyaml-cpp-dev libcli11-dev libopenblas-dev libfaiss-dev
  libsentencepiece-dev
  # sentence splitting
  libpcre2-dev
  # application: Qt 5 (core, network with its OpenSSL backend, widgets, the logo), model packages
  qtbase5-dev libqt5svg5-dev libarchive-dev libssl-dev openssl
  # scripts/run.sh reads each demo model's short name from its model_info.json
  python3
)
group_test=(
  libgtest-dev libgmock-dev gzip python3 python3-numpy
  # the browser host against a real browser; mount gives the full-disk tests their small tmpfs
  chromium mount
  # the window's screenshots: a virtual X server driven by xdotool; forms in Qt Designer
  xvfb xauth xdotool imagemagick qttools5-dev-tools
  # counting the system calls that read the command line's input
  strace
)
group_bench=(libbenchmark-dev libdnnl-dev python3 python3-numpy)
group_fuzz=(clang-14 libclang-rt-14-dev)
group_tools=(python3 python3-torch python3-numpy python3-sentencepiece sentencepiece python3-yaml)

[ $# -gt 0 ] || set -- run test bench fuzz tools
packages=()
for group in "$@"; do
  case "$group" in
    run) packages+=("${group_run[@]}") ;;
    test) packages+=("${group_test[@]}") ;;
    bench) packages+=("${group_bench[@]}") ;;
    fuzz) packages+=("${group_fuzz[@]}") ;;
    tools) packages+=("${group_tools[@]}") ;;
    *) echo "install-deps.sh: no group '$group' (groups: run test bench fuzz tools)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A package two groups name is asked for once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
