#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing:
# the toolchain and libraries, and the peer tools that ozarn-packgauge
# compares against and its tests run (zip, unzip, arj, xz, zstd, bzip2, lzip,
# gzip, tar; groff and man for the man-page checks).
# As root it runs apt-get itself; otherwise it prints the exact command and stops.
set -euo pipefail

packages=(cmake g++ make liblz-dev libgtest-dev libbenchmark-dev lzip
          zip unzip arj xz-utils zstd bzip2 gzip tar groff-base man-db)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" ||
    { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" ||
    { sudo apt-get update &&
      sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; }
else
  echo "missing packages; run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
