#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run script need.
# Idempotent and quiet: apt runs only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang-format
  clang-14 lld-14 llvm-14
  # links the test programs (cmake/Testing.cmake)
  lld
  # fuzzing (scripts/fuzz.sh): clang 16 compiles libstdc++ 12's std::expected
  clang-16 libclang-rt-16-dev
  # libraries
  libxml2-dev libxmlsec1-dev libxmlsec1-openssl libssl-dev libcurl4-openssl-dev
  libsqlite3-dev nlohmann-json3-dev libplist-dev libarchive-dev zlib1g-dev
  libcli11-dev libicu-dev libhowardhinnant-date-dev libpam0g-dev libblkid-dev libmount-dev libcrypt-dev
  libsystemd-dev qt6-base-dev libasio-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  # tools the tests and scripts call
  openssl curl sqlite3 xmlsec1 libarchive-tools libplist-utils libxml2-utils tzdata
  passwd login procps util-linux
  # a private session bus for the desktop notification tests
  dbus-daemon
  # the desktop's opener, which takes the user's browser to a sign-in (tests name curl in BROWSER)
  xdg-utils
  # an X server of the tests' own for a set-group-id application's tray
  xvfb
  # a font for the windows drawn offscreen in tests and in the run script's snapshot
  fonts-dejavu-core
  # a PAM module that checks passwords against a fixture file (credential tests)
  libpam-wrapper
  # real browsers whose profiles the browser-extension inventory tests read
  chromium firefox-esr webext-ublock-origin-firefox
  # the Debian package (scripts/package.sh): its dependencies, its checks, and the units' security
  # ratings; the systemd package only adds its tools here, it does not become process 1
  dpkg-dev lintian systemd
  # the system test (scripts/system-test.sh): a Debian 12 guest laid out and booted with systemd
  mmdebstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
