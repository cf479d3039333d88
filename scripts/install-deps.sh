#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the tools need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ ccache pkg-config
  # engine libraries
  libspdlog-dev libfmt-dev zlib1g-dev libyaml-cpp-dev libcli11-dev libopenblas-dev libfaiss-dev
  libsentencepiece-dev sentencepiece
  # sentence splitting
  libpcre2-dev
  # application: Qt 5 (core, network with its OpenSSL backend), model packages
  qtbase5-dev libarchive-dev libssl-dev openssl
  # desktop window: widgets, the logo, forms; xvfb and xdotool drive the screenshot script
  libqt5svg5-dev qttools5-dev-tools xvfb xauth xdotool imagemagick
  # tests and benchmarks; chromium drives the browser host for real, mount gives the full-disk
  # tests their small tmpfs
  libgtest-dev libgmock-dev libbenchmark-dev gzip python3 python3-numpy libdnnl-dev chromium mount
  # fuzz targets: clang-14 with its libFuzzer and sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # reference toolkit (tools/reference)
  python3-torch python3-sentencepiece sentencepiece python3-yaml
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
