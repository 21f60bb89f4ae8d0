#!/usr/bin/env bash
# Makes the single package of earlier releases for the system test's upgrade from it: one
# package under the desktop package's name that holds the files of both the agent and the
# desktop package, with the agent package's maintainer scripts and the dependencies of both,
# at the release just before the agent package took its files over (its "Breaks"), into the
# given folder.
set -euo pipefail
agent=$1 desktop=$2 folder=$3
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb --raw-extract "$agent" "$tree/single"
dpkg-deb -x "$desktop" "$tree/single"
dpkg-deb --control "$desktop" "$tree/desktop"
cat "$tree/desktop/conffiles" >>"$tree/single/DEBIAN/conffiles"
cat "$tree/desktop/md5sums" >>"$tree/single/DEBIAN/md5sums"
name=$(dpkg-deb --field "$desktop" Package)
agentName=$(dpkg-deb --field "$agent" Package)
# "velmora (<< 1.0.0-2~)": the single package was 1.0.0-1.
split=$(dpkg-deb --field "$agent" Breaks | sed -n "s/^$name (<< \(.*\)~)\$/\1/p")
[ -n "$split" ] || { echo "$agent breaks no earlier $name" >&2; exit 1; }
version="${split%-*}-$((${split##*-} - 1))"
depends=$({ dpkg-deb --field "$agent" Depends; dpkg-deb --field "$desktop" Depends; } |
  tr ',' '\n' | sed 's/^ *//' | grep -v "^$agentName " | sort -u | paste -sd, - | sed 's/,/, /g')
sed -i -e "s/^Package: .*/Package: $name/" -e "s/^Version: .*/Version: $version/" \
  -e "s/^Depends: .*/Depends: $depends/" -e '/^Breaks:/d' -e '/^Replaces:/d' \
  "$tree/single/DEBIAN/control"
dpkg-deb -Zgzip -z1 --root-owner-group --build "$tree/single" \
  "$folder/${name}_${version}_amd64.deb" >/dev/null
