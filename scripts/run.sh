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

# The core daemon: started in the temporary root with the installer's openssl configuration in
# its certificates folder, shown serving both of its services, then stopped. The demo driver is
# one of the programs the services let in.
cmake --build build --parallel "$(nproc)" --target zvcored >/dev/null
certificates="$root/Library/Application Support/Velmora/Agent/Certificates"
mkdir -p "$certificates" "$root/etc/velmora"
cp packaging/openssl_self.conf "$certificates/"
echo "$PWD/build/testing/demo/zvdemo" >>"$root/etc/velmora/trusted-programs"
build/testing/demo/zvdemo core-daemon build/zvcored/zvcored
