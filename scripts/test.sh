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
# The system test's guest is laid out while the programs build: it needs the network and the
# disk more than the processors.
layout=
if [ "${ZV_SANITIZE:-0}" != 1 ]; then
  mkdir -p "$build/system-test"
  ZV_BUILD="$build" scripts/system-test.sh --lay-out-only >"$build/system-test/lay-out.log" 2>&1 &
  layout=$!
  # A failing step ends the command once the guest is laid out, leaving nothing mounted.
  trap 'if [ -n "$layout" ]; then wait "$layout" 2>/dev/null || true; fi' EXIT
fi
cmake --build "$build" --parallel "$(nproc)"
# Two tests more than the cores: many of them wait on the programs they start, and the suite
# holds under twice the cores' load.
ctest --test-dir "$build" --output-on-failure --parallel "$(($(nproc) + 2))" --timeout 600
# The agent as installed, in a Debian 12 guest booted with systemd, from the package that the
# packaging test has just built (a sanitizer build's programs are not what gets installed).
if [ -n "$layout" ]; then
  wait "$layout" || true
  layout=
  cat "$build/system-test/lay-out.log"
  ZV_BUILD="$build" ZV_PACKAGES="$build/packaging/test-package" scripts/system-test.sh
fi
# The parsers' fuzz targets, a minute each and as many at once as there are cores, seeded from
# the fixtures just built.
ZV_BUILD="$build" scripts/fuzz.sh
