#!/usr/bin/env bash
# Makes an upgrade's package for the system test: the given package with its release number
# raised by one (or by the number given third), into the given folder; a dependency on a package
# of its own build (the desktop package's on the agent package) follows. dpkg replaces every file of a package on an upgrade,
# so the daemons that ran the old files must be restarted, as they are for a real new release.
set -euo pipefail
package=$1 folder=$2 raise=${3:-1}
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --raw-extract "$package" "$unpacked/package"
name=$(dpkg-deb --field "$package" Package)
version=$(dpkg-deb --field "$package" Version)
higher="${version%-*}-$((${version##*-} + raise))"
sed -i -e "s/^Version: .*/Version: $higher/" -e "s/(= $version)/(= $higher)/" \
  "$unpacked/package/DEBIAN/control"
dpkg-deb -Zgzip -z1 --root-owner-group --build "$unpacked/package" \
  "$folder/${name}_${higher}_amd64.deb" >/dev/null
