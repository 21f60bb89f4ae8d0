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
  build='build-asan'
  flags+=(-DZV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi

cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
# The system test's guest is laid out while the programs build: it needs the network and the
# disk more than the processors. A failing build ends the command once the guest is laid out
# (leaving nothing mounted), and ends the fuzz step's work at once: it runs in a process group
# of its own.
layout=
fuzzing=
# shellcheck disable=SC2317  # run by the trap
endBackground() {
  if [ -n "$fuzzing" ]; then kill -- "-$fuzzing" 2>/dev/null || true; fi
  if [ -n "$layout" ]; then wait "$layout" 2>/dev/null || true; fi
}
trap endBackground EXIT
if [ "${ZV_SANITIZE:-0}" != 1 ]; then
  mkdir -p "$build/system-test"
  ZV_BUILD="$build" scripts/system-test.sh --lay-out-only >"$build/system-test/lay-out.log" 2>&1 &
  layout=$!
fi
cmake --build "$build" --parallel "$(nproc)"
# The fuzz targets build at the lowest priority while the tests run: the tests leave cores idle
# while they wait on the programs they start.
mkdir -p build-fuzz
ZV_BUILD="$build" setsid nice -n 19 scripts/fuzz.sh --build-only >build-fuzz/build.log 2>&1 &
fuzzing=$!
# Every part runs whatever an earlier one ended with, so that one failure hides no other result;
# each part's outcome is printed at the end, and the command fails if any part did.
results=()
failed=0
record() {
  local part=$1 status=$2
  if [ "$status" = 0 ]; then
    results+=("$part: passed")
  else
    results+=("$part: FAILED (exit $status)")
    if [ "$failed" = 0 ]; then failed=$status; fi
  fi
}
# Two tests more than the cores: many of them wait on the programs they start, and the suite
# holds under twice the cores' load.
tested=0
ctest --test-dir "$build" --output-on-failure --parallel "$(($(nproc) + 2))" --timeout 600 ||
  tested=$?
record tests "$tested"
built=0
wait "$fuzzing" || built=$?
fuzzing=
cat build-fuzz/build.log
record 'fuzz targets build' "$built"
# The parsers' fuzz targets, a minute each and as many at once as there are cores, seeded from
# the fixtures just built. With a system test they run beside it, below its priority: its guest
# mostly waits on its services' timers.
report() {
  echo
  echo "test.sh results:"
  printf '  %s\n' "${results[@]}"
  exit "$failed"
}
if [ -z "$layout" ]; then
  if [ "$built" = 0 ]; then
    fuzzed=0
    ZV_BUILD="$build" scripts/fuzz.sh || fuzzed=$?
    record fuzzing "$fuzzed"
  fi
  report
fi
laidOut=0
wait "$layout" || laidOut=$?
layout=
cat "$build/system-test/lay-out.log"
record 'system test guest layout' "$laidOut"
if [ "$built" = 0 ]; then
  ZV_BUILD="$build" setsid nice -n 10 scripts/fuzz.sh >build-fuzz/run.log 2>&1 &
  fuzzing=$!
fi
# The agent as installed, in a Debian 12 guest booted with systemd, from the package that the
# packaging test has just built (a sanitizer build's programs are not what gets installed).
# Its report comes last, after the fuzzing's, where a shortened log still shows it.
systemTest=
if [ "$laidOut" = 0 ]; then
  echo "system-test: running beside the fuzzing (a few minutes); its report follows the fuzzing's"
  systemTest=0
  ZV_BUILD="$build" ZV_PACKAGES="$build/packaging/test-package" scripts/system-test.sh \
    >"$build/system-test/report.log" 2>&1 || systemTest=$?
fi
if [ -n "$fuzzing" ]; then
  fuzzed=0
  wait "$fuzzing" || fuzzed=$?
  fuzzing=
  cat build-fuzz/run.log
  record fuzzing "$fuzzed"
fi
if [ -n "$systemTest" ]; then
  cat "$build/system-test/report.log"
  record 'system test' "$systemTest"
fi
report
