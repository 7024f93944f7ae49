#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it from there as a user
# would: the programs (the launcher must find the companion beside the
# installed ozarn, not the build tree's), the man pages and the bash
# completions.   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/ozarn bin/ozarn-packgauge share/man/man1/ozarn.1 share/man/man1/ozarn-packgauge.1 \
         share/bash-completion/completions/ozarn share/bash-completion/completions/ozarn-packgauge; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -x "$prefix/bin/ozarn-packgauge" ] || fail "ozarn-packgauge not executable"

# The installed ozarn runs the installed companion, which finds that ozarn.
mkdir "$work/cwd"
cd "$work/cwd"
out=$(env -u OZARN_PACKGAUGE -u OZARN_BIN PATH=/usr/bin:/bin "$prefix/bin/ozarn" ratio tools --json)
grep -q "\"name\": \"ozarn\", \"found\": true, \"path\": \"$prefix/bin/ozarn\"" <<<"$out" ||
  fail "ozarn ratio tools did not find the installed ozarn: $out"
help=$(env -u OZARN_PACKGAUGE PATH=/usr/bin:/bin "$prefix/bin/ozarn" ratio --help)
grep -q '^Usage: ozarn-packgauge MODE' <<<"$help" || fail "ozarn ratio --help"
mkdir -p tree/sub && echo hello >tree/a && echo world >tree/sub/b
env -u OZARN_PACKGAUGE -u OZARN_BIN PATH=/usr/bin:/bin TMPDIR="$work" "$prefix/bin/ozarn" ratio bch tree \
  >bch.txt 2>/dev/null || fail "ozarn ratio bch"
grep -q '^-e 7 ' bch.txt || fail "bch table: $(cat bch.txt)"
"$prefix/bin/ozarn" -c tree t.ozarn >/dev/null
listing=$(env -u OZARN_BIN "$prefix/bin/ozarn-packgauge" list t.ozarn)
grep -q '^tree/sub/b ' <<<"$listing" || fail "list"

# Man pages: render without a single warning.
if command -v groff >/dev/null 2>&1; then
  for page in ozarn ozarn-packgauge; do
    warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/$page.1" 2>&1)
    [ -z "$warnings" ] || fail "groff warnings in $page.1: $warnings"
  done
  # Every option of the usage text appears in the page.
  page=$(groff -man -Tutf8 -P-cbou "$prefix/share/man/man1/ozarn.1" 2>/dev/null)
  usage=$("$prefix/bin/ozarn" -h)
  for opt in $(grep -oE '(^|[ (])-[a-z0-9-]+' <<<"$usage" | tr -d ' (' | sort -u); do
    case $opt in -0|-9|--) continue ;; esac
    grep -q -- "$opt" <<<"$page" || fail "ozarn.1 does not mention $opt"
  done
fi

# Completions: load them and ask as bash would.  (Answers are caught
# whole before they are searched: grep -q may stop reading early.)
complete_words() {  # words... -> the candidates for the last one
  bash -c '
    source "$1"; source "$2"; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
    "_${COMP_WORDS[0]//-/_}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/ozarn" \
    "$prefix/share/bash-completion/completions/ozarn-packgauge" "$@"
}
[ "$(complete_words ozarn -e '')" = "$(printf '%s\n' 0 1 2 3 4 5 6 7)" ] || fail "ozarn -e completion"
words=$(complete_words ozarn --gpu)
grep -qx -- --gpu-device <<<"$words" || fail "ozarn --gpu completion"
[ "$(complete_words ozarn-packgauge b)" = "$(printf '%s\n' bench bch)" ] || fail "packgauge mode completion"
words=$(complete_words ozarn-packgauge bench --tools xz,z)
grep -qx 'xz,zstd' <<<"$words" || fail "packgauge --tools completion"
words=$(complete_words ozarn ratio bench --s)
grep -qx -- --svg <<<"$words" || fail "ozarn ratio completion"
echo "install test: ok"
