#!/usr/bin/env bash
# Builds the agent and runs it on its embedded default inside a temporary system root, so the
# machine's real agent paths are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$(nproc)" --target zvdemo >/dev/null

root=$(mktemp -d /tmp/zvroot.XXXXXX)
trap 'rm -rf "$root"' EXIT
export ZV_ROOT="$root"

build/testing/demo/zvdemo
