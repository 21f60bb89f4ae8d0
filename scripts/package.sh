#!/usr/bin/env bash
# Builds the agent's Debian package (and its debug symbols) into build/packages and checks both
# with lintian. The packaging test (packaging/tests) does the same in a scratch folder on every
# test run, and unpacks it to check the units' programs and paths.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${ZV_BUILD:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --parallel "$(nproc)" \
  --target zvcored zveventuploaderd zveventprocessord qeld zvxmlsectool qelpolicy zv_package_documents
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B packages >/dev/null)
lintian --fail-on error "$build"/packages/*.deb "$build"/packages/*.ddeb
ls "$build"/packages/*.deb "$build"/packages/*.ddeb 2>/dev/null
