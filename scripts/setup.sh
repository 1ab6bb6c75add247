#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (run as root).
# Safe to run again: it does nothing, and touches no network, when everything is present.
# miniaudio is not packaged in Debian 12; its header is taken from the next Debian release's
# libminiaudio-dev through a private apt configuration under .deps/ (the system's sources stay as they are).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$here/.deps"

packages=(cmake ninja-build pkg-config g++ libglfw3-dev libgl-dev libgl1-mesa-dri libstb-dev
          python3-glad libgtest-dev libbenchmark-dev xvfb xauth xdotool ffmpeg qemu-user)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  apt-get update -q
  updated=1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

header_ok() { [ -f "$1" ] && grep -q 'ma_decoder_init_file' "$1"; }

if header_ok /usr/include/miniaudio.h || header_ok "$deps/root/usr/include/miniaudio.h"; then
  exit 0
fi

# The Debian main archive address, read from the machine's own apt sources.
archive=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  uri=$(awk '
    /^[[:space:]]*$/ { if (main && uri != "") { print uri; exit } uri=""; main=0; next }
    /^URIs:/ { uri=$2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /-/) main=1 }
    END { if (main && uri != "") print uri }' "$f" | grep -v security | head -n1 || true)
  [ -n "$uri" ] && { archive=$uri; break; }
done
if [ -z "$archive" ] && [ -f /etc/apt/sources.list ]; then
  archive=$(awk '$1 == "deb" && $3 !~ /-/ && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list || true)
fi
if [ -z "$archive" ]; then
  echo "[setup] cannot find the Debian archive in the apt sources; install libminiaudio-dev (miniaudio.h) by hand" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || { echo "[setup] missing $keyring (package debian-archive-keyring)" >&2; exit 1; }

echo "[setup] fetching libminiaudio-dev from the trixie suite of $archive"
mkdir -p "$deps/apt/lists/partial" "$deps/apt/cache/archives/partial" "$deps/apt/etc" "$deps/root" "$deps/dl"
echo "deb [signed-by=$keyring] $archive trixie main" > "$deps/apt/etc/sources.list"
touch "$deps/apt/status"
opts=(-o "Dir::Etc::SourceList=$deps/apt/etc/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
      -o "Dir::State=$deps/apt" -o "Dir::State::Lists=$deps/apt/lists" -o "Dir::State::status=$deps/apt/status"
      -o "Dir::Cache=$deps/apt/cache" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" -o "APT::Architecture=$(dpkg --print-architecture)")
apt-get "${opts[@]}" update -q
(cd "$deps/dl" && rm -f ./*.deb && apt-get "${opts[@]}" download libminiaudio-dev)
deb=$(ls "$deps"/dl/libminiaudio-dev_*.deb | head -n1)
dpkg-deb -x "$deb" "$deps/root"
if ! header_ok "$deps/root/usr/include/miniaudio.h"; then
  echo "[setup] libminiaudio-dev did not provide a usable miniaudio.h" >&2
  exit 1
fi
echo "[setup] miniaudio.h ready in $deps/root/usr/include"
