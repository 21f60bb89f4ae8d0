#!/usr/bin/env bash
# The agent as installed. Lays out Debian 12 on an ext4 image attached to a loop device (kept in
# the build folder and reused while what it is made of is unchanged), installs the packages of
# scripts/package.sh in it with apt, boots it with systemd as its first process in
# systemd-nspawn, and lets a one-shot unit of the guest run the scenario of
# testing/system/scenario.sh, which writes its results into the image and powers the guest off.
# Nothing of the host is bind-mounted into the guest: what it needs is copied into the image,
# and the scenario unmounts what systemd-nspawn mounts from the host before the enforcement
# service starts, so the guest's fanotify marks only ever reach the image.
#
# Prints one line per check and a summary. Skips, with one line saying why, where this machine
# cannot do it (not root, no loop devices, no Debian registry, a guest that does not boot).
# ZV_BUILD names the build folder (default build); ZV_PACKAGES a folder that already holds the
# packages of that build (the test command passes the packaging test's); ZV_SYSTEM_TEST_KEEP=1
# keeps the run's image. With --lay-out-only it only lays out the guest of
# testing/system/guest-packages and testing/system/desktop-packages, which needs no build: the
# test command does that while it builds.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=${ZV_BUILD:-build}
# Relative to the source folder, where it is not absolute.
[[ $build == /* ]] || build="$source/$build"
work="$build/system-test"
layOutOnly=0
case "${1:-}" in
  '') ;;
  --lay-out-only) layOutOnly=1 ;;
  *)
    echo "usage: scripts/system-test.sh [--lay-out-only]" >&2
    exit 2
    ;;
esac
checks=(installed registered enforced mounts daemons-call-the-server administrators daemon-control
  quick-restarts qeld-killed unusable-settings user-applications library-upgrade upgrade agent-alone
  no-failed-unit security)
agentName=velmora-agent desktopName=velmora
started=$(date +%s)

skip() {
  echo "system-test: skipped: $1"
  echo "System test: 0 passed, 0 failed, ${#checks[@]} skipped"
  exit 0
}

[ "$(id -u)" = 0 ] || skip "it needs root (a loop device, mounts and systemd-nspawn)"
# Each run mounts in a mount namespace of its own, so that another run's mounts and unmounts
# (mmdebstrap's binds, a cleanup's recursive unmount) never reach this run's image.
if [ -z "${ZV_SYSTEM_TEST_NAMESPACE:-}" ]; then
  ZV_SYSTEM_TEST_NAMESPACE=1 exec unshare --mount --propagation private \
    "$source/scripts/system-test.sh" "$@"
fi
scripts/install-deps.sh
for tool in systemd-nspawn mmdebstrap losetup mkfs.ext4; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
[ -e /dev/loop-control ] && losetup --find >/dev/null 2>&1 ||
  skip "this machine has no free loop device"

# The two packages, the development server the guest runs as a test-only program, and the
# fixture executable of the resource discovery step.
if [ "$layOutOnly" = 0 ]; then
  packages=${ZV_PACKAGES:-}
  if [ -z "$packages" ]; then
    ZV_BUILD=$build scripts/package.sh >/dev/null
    packages=$build/packages
  fi
  cmake --build "$build" --target zvdevserver zv_machofiles >/dev/null
  agentPackage=$(ls "$packages/${agentName}"_*_amd64.deb)
  desktopPackage=$(ls "$packages/${desktopName}"_*_amd64.deb)
fi
packaged=$(date +%s)

mkdir -p "$work"
run="$work/run"
mnt="$run/root"
loop=""
# Undoes only what this run did: a guest laid out ahead may end while the run's guest is up.
cleanup() {
  if [ -n "$loop" ]; then
    if mountpoint -q "$mnt" 2>/dev/null; then umount -R "$mnt" || umount -l "$mnt"; fi
    losetup -d "$loop" 2>/dev/null || true
  fi
  if [ "$layOutOnly" = 0 ] && [ "${ZV_SYSTEM_TEST_KEEP:-0}" != 1 ]; then rm -f "$run/guest.img"; fi
}
trap cleanup EXIT

# --- The laid-out guest, reused while its inputs are unchanged ---------------------------------
# Debian 12 with systemd, what the scenario runs and the agent package's dependencies
# (testing/system/guest-packages, and any dependency the package has beyond it), installed; the
# desktop package's dependencies (testing/system/desktop-packages, and any it has beyond them)
# only downloaded into apt's cache, with what they recommend, as apt installs them, and with apt's
# package lists kept: the guest installs the agent package alone without them, and the desktop
# package then takes them from the cache, as a machine would from the registry. Laying out takes one guest at a time: the test command may
# have started it while it built.
dependsOf() {
  dpkg-deb --field "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' |
    { grep -vx -e "$agentName" -e "$desktopName" || true; }
}
listed() { grep -v -e '^#' -e '^$' "$1"; }
agentDependencies= desktopDependencies=
if [ "$layOutOnly" = 0 ]; then
  agentDependencies=$(dependsOf "$agentPackage")
  desktopDependencies=$(dependsOf "$desktopPackage")
fi
include=$({ listed testing/system/guest-packages; echo "$agentDependencies"; } |
  grep -v '^$' | sort -u | paste -sd, -)
download=$({ listed testing/system/desktop-packages; echo "$desktopDependencies"; } |
  grep -v '^$' | sort -u | { grep -vxF -f <(tr ',' '\n' <<<"$include") || true; } | paste -sd' ' -)
downloadHook="chroot \"\$1\" apt-get install --download-only -o APT::Install-Recommends=true -y $download"
layout="bookworm|minbase|$include|$downloadHook|apt cache kept|$(mmdebstrap --version)|size 3G"
key=$(printf '%s' "$layout" | sha256sum | cut -c1-16)
base="$work/debian12-$key.img"
coldImage=0
exec {layoutLock}>"$work/layout.lock"
flock "$layoutLock"
if [ ! -f "$base" ]; then
  coldImage=1
  rm -f "$work"/debian12-*.img
  echo "system-test: laying out Debian 12 (once while its packages are unchanged)"
  truncate -s 3G "$base.new"
  mkfs.ext4 -q -F -L velmora-guest "$base.new"
  loop=$(losetup --find --show "$base.new")
  mkdir -p "$mnt"
  mount "$loop" "$mnt"
  if ! mmdebstrap --quiet --variant=minbase --include="$include" --skip=cleanup/apt \
    --customize-hook="$downloadHook" \
    bookworm "$mnt" >"$work/mmdebstrap.log" 2>&1; then
    umount "$mnt"
    losetup -d "$loop"
    loop=""
    rm -f "$base.new"
    tail -3 "$work/mmdebstrap.log"
    skip "Debian 12 could not be laid out (is the Debian registry reachable?)"
  fi
  umount "$mnt"
  losetup -d "$loop"
  loop=""
  mv "$base.new" "$base"
fi
flock -u "$layoutLock"
exec {layoutLock}>&-
if [ "$layOutOnly" = 1 ]; then
  echo "system-test: the guest is laid out ($([ "$coldImage" = 1 ] && echo made || echo reused)," \
    "$(($(date +%s) - started)) s)"
  exit 0
fi
laidOut=$(date +%s)

# --- This run's guest: a copy of the laid-out image with the package and the scenario ----------
mkdir -p "$run"
rm -rf "$run/results"
cp --sparse=always "$base" "$run/guest.img"
loop=$(losetup --find --show "$run/guest.img")
mkdir -p "$mnt"
mount "$loop" "$mnt"
test="$mnt/opt/system-test"
mkdir -p "$test/lib" "$test/clientitems" "$test/packages" "$test/upgrade" "$test/upgrade-again" "$test/single" \
  "$test/repository" "$mnt/var/lib/system-test"
# The release, as an administrator gets it: the folder the README's steps install from.
cp "$agentPackage" "$desktopPackage" "$test/packages/"
# The upgrades' packages: the same programs under a higher version, as a new release would be,
# and under one higher still, for a second upgrade.
for package in "$agentPackage" "$desktopPackage"; do
  testing/system/higher-version.sh "$package" "$test/upgrade"
  testing/system/higher-version.sh "$package" "$test/upgrade-again" 2
done
# The single package of earlier releases, which held both, for the upgrade from it: a
# repository with the release, from which apt upgrades it as from the registry.
testing/system/single-package.sh "$agentPackage" "$desktopPackage" "$test/single"
cp "$agentPackage" "$desktopPackage" "$test/repository/"
(cd "$test/repository" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
install -m 0755 testing/system/scenario.sh "$test/scenario.sh"
install -m 0755 "$build/testing/devserver/zvdevserver" "$test/zvdevserver"
# The development server's own libraries of the build folder (the agent's come with the package).
ldd "$build/testing/devserver/zvdevserver" | awk -v build="$build" \
  '$3 ~ "^" build {print $3}' | xargs -r cp -t "$test/lib"
cp -r testing/clientitems/valid testing/clientitems/commands "$test/clientitems/"
cp -r testing/demo/clientitems "$test/clientitems/demo"
cp -r testing/system/clientitems "$test/clientitems/system"
# The README's table of the units' exposures, which the security check compares.
cp README.md "$test/"
cp "$build/testing/machofiles/signed-universal" "$test/"
install -m 0644 testing/system/velmora-system-test.service "$mnt/etc/systemd/system/"
ln -sf /etc/systemd/system/velmora-system-test.service \
  "$mnt/etc/systemd/system/multi-user.target.wants/velmora-system-test.service"
# Which devices hold the host's file systems: the scenario unmounts every mount of these.
awk '{print $3}' /proc/self/mountinfo | sort -u >"$test/host-devices"
prepared=$(date +%s)

# --- Boot -------------------------------------------------------------------------------------
# No system call filter of systemd-nspawn's own (SYSTEMD_SECCOMP=0, which reaches nspawn alone,
# not the guest's systemd): its list of allowed calls can name none newer than its libseccomp,
# and the enforcement service follows mounts with some (listmount, statmount); the guest's
# units keep their own filters, the enforcement service's as shipped. CAP_NET_ADMIN: the
# process connector; CAP_CHECKPOINT_RESTORE: the caller checks read the files a caller mapped,
# as on a machine.
# The guest's own bound is the scenario unit's limit (45 min); this one, a little longer, only
# ends a guest that hung past it.
echo "system-test: booting the guest"
SYSTEMD_SECCOMP=0 timeout -k 30 3000 systemd-nspawn -D "$mnt" -b --register=no --keep-unit \
  --console=pipe --capability=CAP_NET_ADMIN,CAP_CHECKPOINT_RESTORE \
  </dev/null >"$run/console.log" 2>&1 || true
booted=$(date +%s)
cp -r "$mnt/var/lib/system-test" "$run/results"

if [ ! -f "$run/results/started" ]; then
  tail -5 "$run/console.log"
  skip "the guest did not boot into its scenario (see $run/console.log)"
fi

# --- Summary ---------------------------------------------------------------------------------
# A scenario that a time limit ended (its unit's, or this script's) leaves the step it ran named:
# that check is reported as cut, and those after it as not run.
cutCheck="" cutNote=""
if [ -f "$run/results/running" ]; then
  read -r cutCheck cutSince <"$run/results/running"
  cutNote="the scenario was ended $(($(stat -c %Y "$run/results/transcript.log") - cutSince)) s into this check's step (the scenario unit's result: $(cat "$run/results/scenario-result" 2>/dev/null || echo "none: the guest was stopped"))"
fi
passed=0 failed=0 afterCut=0
for check in "${checks[@]}"; do
  result="$run/results/$check"
  if [ -f "$result" ] && [ "$(head -1 "$result")" = passed ]; then
    passed=$((passed + 1))
    echo "  passed  $check"
  else
    failed=$((failed + 1))
    echo "  FAILED  $check"
  fi
  if [ -f "$result" ]; then tail -n +2 "$result" | sed 's/^/            /'; fi
  if [ "$check" = "$cutCheck" ]; then
    echo "            CUT: $cutNote"
    afterCut=1
  elif [ "$afterCut" = 1 ] && [ ! -f "$result" ]; then
    echo "            not run: the scenario was ended during $cutCheck"
  fi
done
echo "system-test: times: packaging $((packaged - started)) s, laying out $((laidOut - packaged)) s ($([ "$coldImage" = 1 ] &&
  echo made || echo reused)), preparing $((prepared - laidOut)) s, guest $((booted - prepared)) s"
echo "system-test: the guest's transcript: $run/results/transcript.log"
# What made a check fail, once more at the end, where a shortened log still shows it: its lines
# marked UNEXPECTED, or all of its evidence when none is marked.
for check in "${checks[@]}"; do
  result="$run/results/$check"
  [ -f "$result" ] && [ "$(head -1 "$result")" != passed ] || continue
  if grep -qF UNEXPECTED "$result"; then
    grep -F UNEXPECTED "$result"
  else
    tail -n +2 "$result"
  fi | sed "s/^/system-test: $check: /"
done
[ -z "$cutCheck" ] || echo "system-test: the scenario was cut during $cutCheck: $cutNote"
echo "System test: $passed passed, $failed failed, 0 skipped"
[ "$failed" = 0 ]
