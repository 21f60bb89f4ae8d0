#!/usr/bin/env bash
# Makes the upgrade's package for the system test: the given package with its release number
# raised by one, into the given folder. dpkg replaces every file of a package on an upgrade, so
# the daemons that ran the old files must be restarted, as they are for a real new release.
set -euo pipefail
package=$1 folder=$2
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --raw-extract "$package" "$unpacked/package"
version=$(dpkg-deb --field "$package" Version)
higher="${version%-*}-$((${version##*-} + 1))"
sed -i "s/^Version: .*/Version: $higher/" "$unpacked/package/DEBIAN/control"
dpkg-deb -Zgzip -z1 --root-owner-group --build "$unpacked/package" \
  "$folder/velmora_${higher}_amd64.deb" >/dev/null
