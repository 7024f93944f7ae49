#!/usr/bin/env bash
# Cross-builds ozarn for Windows x86-64 with mingw-w64 into build-windows/
# (build-windows/ozarn.exe and build-windows/ozarn-packgauge.exe, linked
# statically) and runs the test suite under wine.
#
# On a fresh Debian machine it first installs the cross compiler and wine
# (as root it runs apt-get itself; otherwise it prints the exact command and
# stops), then fetches lzlib's Debian source package and cross-builds it
# into build-windows/deps/ (nothing of it enters the repository).
#
#   scripts/windows.sh            build and run the whole suite
#   scripts/windows.sh --build    build only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-all}

packages=(cmake make g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev xz-utils
          googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" ||
      { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "missing packages; run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

out=${OZARN_WINDOWS_BUILD_DIR:-$root/build-windows}
deps=$out/deps
prefix=$deps/prefix
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))  # the machine may be shared

# lzlib from the Debian source package, through an apt configuration of our
# own: its source entries are those of the machine's own sources with the
# type changed to deb-src, so nothing in /etc is touched.
if [ ! -f "$prefix/lib/liblz.a" ]; then
  apt=$deps/apt
  rm -rf "$apt" "$deps/src"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$deps/src"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && !/(^|\n)Enabled: *no/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" > "$apt/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" > "$apt/parts/$(basename "$f")"
  done
  aptopts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/parts"
           -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=true
           -o APT::Sandbox::User="$(id -un)")
  apt-get "${aptopts[@]}" -qq update
  (cd "$deps/src" && apt-get "${aptopts[@]}" -qq source lzlib >/dev/null)
  src=$(find "$deps/src" -maxdepth 1 -mindepth 1 -type d -name 'lzlib-*' | head -n1)
  (cd "$src" && ./configure CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar CFLAGS=-O2 \
      --prefix="$prefix" >/dev/null && make -j"$jobs" >/dev/null && make install-lib >/dev/null)
fi

# wine runs headless in a prefix of its own below the build directory (the
# build runs the test programs too, to list their tests); a UTF-8 locale is
# needed for names beyond ASCII.
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT

cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DOZARN_WINDOWS_PREFIX="$prefix" -DOZARN_BENCH=OFF >/dev/null
cmake --build "$out" -j"$jobs"
[ "$mode" = --build ] && exit 0

# The whole suite: the tests that need what Windows lacks (Unix modes,
# FIFOs, links made by the test, the host's lzip, gzip or find) skip
# themselves there, each saying why.
ctest --test-dir "$out" --output-on-failure -j"$jobs"

# Archives pass between the two systems: the same tree archived by the Linux
# build (when it is built) and by the Windows build gives the same bytes, and
# each build lists and tests the other's archive the same way.
linux=$root/build/ozarn
if [ -x "$linux" ]; then
  work=$(mktemp -d)
  mkdir -p "$work/tree/sub"
  cp -r "$root/src/common" "$work/tree/sub/"
  printf 'caf\xc3\xa9\n' > "$work/tree/café.txt"
  head -c 300000 /dev/zero > "$work/tree/zeros.bin"
  chmod -R u=rwX,go=rX "$work/tree"  # the modes the Windows build gives
  (cd "$work" && "$linux" -c -6 tree linux.ozarn >/dev/null &&
   wine "$out/ozarn.exe" -c -6 tree windows.ozarn >/dev/null)
  cmp "$work/linux.ozarn" "$work/windows.ozarn"
  for mode in -i -t; do
    (cd "$work" && "$linux" $mode windows.ozarn) > "$work/l$mode.txt"
    (cd "$work" && wine "$out/ozarn.exe" $mode linux.ozarn | tr -d '\r') > "$work/w$mode.txt"
    sed -i 's/windows\.ozarn/ARCHIVE/' "$work/l$mode.txt"
    sed -i 's/linux\.ozarn/ARCHIVE/' "$work/w$mode.txt"
    cmp "$work/l$mode.txt" "$work/w$mode.txt"
  done
  rm -rf "$work"
  echo "archives of one tree by the Linux and the Windows build: identical; each reads the other's"
fi
