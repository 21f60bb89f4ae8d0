#!/usr/bin/env bash
# Installs dependencies, configures, builds and runs every test.
# ZV_SANITIZE=1 builds with address and undefined-behaviour sanitizers in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build
flags=(-DZV_BUILD_TESTS=ON -DZV_BUILD_BENCH=ON)
# CI sets ZV_DEBUG_INFO=lines: line tables only, a third less compile time than full.
if [ -n "${ZV_DEBUG_INFO:-}" ]; then flags+=(-DZV_DEBUG_INFO="$ZV_DEBUG_INFO"); fi
if [ "${ZV_SANITIZE:-0}" = 1 ]; then
  build=build-asan
  flags+=(-DZV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi

cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
# The agent as installed, in a Debian 12 guest booted with systemd, from the package that the
# packaging test has just built (a sanitizer build's programs are not what gets installed).
if [ "${ZV_SANITIZE:-0}" != 1 ]; then
  ZV_BUILD="$build" ZV_PACKAGES="$build/packaging/test-package" scripts/system-test.sh
fi
# The parsers' fuzz targets, about a minute each, seeded from the fixtures just built.
ZV_BUILD="$build" scripts/fuzz.sh
