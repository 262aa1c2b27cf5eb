#!/usr/bin/env bash
# Installs everything the build, the tests and the viewer need on Debian 12.
# Safe to run again: apt-get skips what is already there, npm reuses node_modules.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev ca-certificates
  nlohmann-json3-dev libcli11-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth webkit2gtk-driver chromium imagemagick x11-utils xdotool
  # The eye (U+1F441) of the settings dialog's show/hide-key button: no other font here has it.
  fonts-noto-color-emoji
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian splits npm from nodejs; other builds of nodejs bring it along.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps.sh: these packages are missing: ${missing[*]}" >&2
      echo "Installing them needs root, and sudo is not installed here." >&2
      echo "Run scripts/install-deps.sh as root once, or install sudo as root (apt-get install sudo)" >&2
      echo "and add yourself to the sudo group (adduser $(id -un) sudo, then log in again)." >&2
      exit 1
    fi
    sudo="sudo"
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Browser tests of the page: playwright-core drives Debian's chromium (no browser download).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/package.json" ]; then
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null 2>&1 \
     || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund)
fi
