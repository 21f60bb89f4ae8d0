#!/usr/bin/env bash
# Leaves in DEST what real browsers write for one extension each, for the browser-extension
# inventory tests to copy into fixture homes:
#   DEST/chromium  a Chromium user data folder with a sideloaded extension (1.10.0, Chrome's
#                  update address) and Chromium's own PDF component
#   DEST/firefox   a Firefox data folder (profiles.ini and one profile) with a sideloaded add-on,
#                  next to Firefox's built-ins, a theme and the system-wide uBlock Origin
# A browser that is not installed is left out. Runs the browsers headless with a temporary HOME.
set -euo pipefail

dest=${1:?usage: make-real-profiles.sh DEST}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

if command -v chromium >/dev/null; then
  source="$work/fixture-extension"
  mkdir -p "$source"
  cat >"$source/manifest.json" <<'JSON'
{"manifest_version": 3, "name": "Inventory fixture", "version": "1.10.0",
 "update_url": "https://clients2.google.com/service/update2/crx"}
JSON
  chromium --headless --no-sandbox --pack-extension="$source" >/dev/null 2>&1
  # The id is the first 128 bits of the key's digest, written with the letters a to p.
  id=$(openssl pkey -in "$source.pem" -pubout -outform DER 2>/dev/null | sha256sum |
    head -c 32 | tr 0-9a-f a-p)
  data="$dest/chromium"
  mkdir -p "$data/External Extensions"
  printf '{"external_crx": "%s", "external_version": "1.10.0"}\n' "$source.crx" \
    >"$data/External Extensions/$id.json"
  # Chromium installs an external extension a while after it starts and may quit first (a loaded
  # machine starts it slowly): it starts again until the extension is there, a bounded number of
  # times.
  for ((try = 0; try < 10; try++)); do
    chromium --headless --no-sandbox --disable-gpu --user-data-dir="$data" \
      --dump-dom about:blank >/dev/null 2>&1 || true
    [ -d "$data/Default/Extensions/$id" ] && break
  done
  [ -d "$data/Default/Extensions/$id" ] ||
    { echo "Chromium did not install the fixture extension in $try starts" >&2; exit 1; }
  rm -rf "$data/External Extensions"
fi

if command -v firefox-esr >/dev/null; then
  firefox-esr --headless -CreateProfile inventory >/dev/null 2>&1
  # Older releases keep their data in ~/.mozilla/firefox, newer ones in ~/.config.
  for firefoxData in "$HOME/.mozilla/firefox" "$HOME/.config/mozilla/firefox"; do
    [ -f "$firefoxData/profiles.ini" ] && break
  done
  profile=$(find "$firefoxData" -maxdepth 1 -name '*.inventory' | head -n 1)
  addon="$work/addon"
  mkdir -p "$addon" "$profile/extensions"
  cat >"$addon/manifest.json" <<'JSON'
{"manifest_version": 2, "name": "Inventory fixture", "version": "1.0",
 "browser_specific_settings": {"gecko": {"id": "inventory-fixture@example.com"}}}
JSON
  (cd "$addon" && bsdtar --format zip -cf "$profile/extensions/inventory-fixture@example.com.xpi" \
    manifest.json)
  cat >"$profile/user.js" <<'JS'
user_pref("xpinstall.signatures.required", false);
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.startupScanScopes", 15);
JS
  # As with Chromium: it starts again until the add-on is in its list, a bounded number of times.
  for ((try = 0; try < 10; try++)); do
    firefox-esr --headless --profile "$profile" --screenshot "$work/shot.png" about:blank \
      >/dev/null 2>&1 || true
    grep -qs 'inventory-fixture@example.com' "$profile/extensions.json" && break
  done
  grep -qs 'inventory-fixture@example.com' "$profile/extensions.json" ||
    { echo "Firefox did not list the fixture add-on in $try starts" >&2; exit 1; }
  rm -rf "$dest/firefox"
  mv "$firefoxData" "$dest/firefox"
fi
