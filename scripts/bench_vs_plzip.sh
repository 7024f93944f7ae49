#!/usr/bin/env bash
# ozarn against plzip, side by side in one run, all threads, same level:
#   -c -6 of one large text file (100 MiB, 200 MB, 1 GiB)   vs  plzip -6
#   -c -6 of a text tree                                     vs  tar | plzip -6
#   -t / -d of the tree's archive                            vs  plzip -t / plzip -dc | tar x
#   -t / -d of the 200 MB and 1 GiB files' archives
#                                        vs  the larger of plzip -t (-dc) and openssl dgst -sha256
# Each figure is the median of RUNS runs (default 3); the table gives the
# times, their ratio to the reference, and the archives' sizes against
# plzip's (ozarn's with its parity), and the processor time (user and
# system) of each, which a loaded machine changes less.  Needs plzip, tar,
# openssl and GNU time.
#
# usage: scripts/bench_vs_plzip.sh [SCRATCH_DIR]
#   OZARN=path     the build measured (default build/ozarn)
#   BEFORE=path    another build measured in the same run, beside it
#   SIZES="100MiB 200MB 1GiB"  the large files (names of the sizes below;
#                  empty: the tree alone)
#   RUNS=3
# The text is generated from the machine's own files (/usr/include and the
# text files under /usr/share), a tree of them and large files of them
# repeated; each copy lies further back than any dictionary reaches.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-/tmp/ozarn-bench-vs-plzip}
ozarn=${OZARN:-$root/build/ozarn}
before=${BEFORE:-}
runs=${RUNS:-3}
sizes=${SIZES-100MiB 200MB 1GiB}
n=$(nproc)

for tool in plzip tar openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$ozarn" ] || { echo "no build at $ozarn" >&2; exit 1; }

bytes_of() {
  case $1 in
    100MiB) echo $((100 << 20)) ;;
    200MB) echo 200000000 ;;
    1GiB) echo $((1 << 30)) ;;
    *) echo "unknown size $1" >&2; exit 1 ;;
  esac
}

mkdir -p "$scratch"
cd "$scratch"

# The tree: /usr/include and the text files under /usr/share, about 180 MiB.
if [ ! -d tree ]; then
  mkdir -p tree.part
  cp -rL /usr/include tree.part/include 2>/dev/null || true
  find /usr/share/doc /usr/share/perl /usr/share/perl5 /usr/share/vim -type f -size -256k \( -name '*.txt' -o -name '*.html' -o -name '*.py' -o -name '*.pl' \
       -o -name '*.pm' -o -name '*.xml' -o -name '*.css' -o -name '*.js' -o -name '*.h' -o -name '*.c' \
       -o -name '*.md' -o -name '*.rst' -o -name '*.tcl' -o -name '*.el' -o -name '*.sh' -o -name '*.json' \
       -o -name 'copyright' -o -name 'README*' -o -name '*.conf' -o -name '*.svg' \) -print0 2>/dev/null |
    sort -z | head -z -n 11500 | xargs -0 cp --parents -t tree.part 2>/dev/null || true
  mv tree.part tree
fi
# One text of all of the tree, the seed of the large files.
[ -f seed.txt ] || { find tree -type f -print0 | sort -z | xargs -0 cat > seed.part && mv seed.part seed.txt; }
for s in $sizes; do
  b=$(bytes_of "$s")
  [ -f "large-$s.txt" ] && continue
  : > large.part
  while [ "$(stat -c %s large.part)" -lt "$b" ]; do cat seed.txt >> large.part; done
  truncate -s "$b" large.part
  mv large.part "large-$s.txt"
done
echo "machine: $n threads, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tree: $(du -sh --apparent-size tree | cut -f1), $(find tree -type f | wc -l) files; large files: $sizes"

# Each measurement runs its commands in turn, RUNS rounds, each round
# starting with another command, so that a load that comes and goes on a
# shared machine falls on all of them alike; the times go to a file per
# measurement, one line "name wall user system" (seconds) per run.
results=$scratch/results
rm -rf "$results"
mkdir -p "$results"
measure() {  # measure <label> <name> <command> [<name> <command> ...]
  local label=$1
  shift
  local names=() cmds=()
  while [ $# -gt 0 ]; do names+=("$1"); cmds+=("$2"); shift 2; done
  local count=${#names[@]} r k i t0 t1
  for ((r = 0; r < runs; r++)); do
    for ((k = 0; k < count; k++)); do
      i=$(((k + r) % count))
      rm -rf out out.txt  # what a command before left, untimed
      /usr/bin/time -f "%e %U %S" -o "$results/one" bash -c "${cmds[$i]}" ||
        { echo "failed: ${cmds[$i]}" >&2; exit 1; }
      echo "${names[$i]} $(tail -n 1 "$results/one")" >> "$results/$label.times"
    done
  done
}

sides=(now)
[ -n "$before" ] && sides+=(before)
bin_of() { if [ "$1" = now ]; then echo "$ozarn"; else echo "$before"; fi; }

# -c -6 of the large files, and -t / -d of the 200 MB one.
for s in $sizes; do
  f=large-$s.txt
  args=(plzip "plzip -6 -n $n -k -f -c $f > $f.lz")
  for side in "${sides[@]}"; do
    args+=("ozarn-$side" "OZARN_THREADS=$n $(bin_of "$side") -c -6 -y $f $f.$side.ozarn >/dev/null 2>&1")
  done
  measure "c-$s" "${args[@]}"
  stat -c '%s %n' "$f.lz" > "$results/c-$s.sizes"
  for side in "${sides[@]}"; do stat -c '%s %n' "$f.$side.ozarn" >> "$results/c-$s.sizes"; done
done
# One thread, against lzip's single-threaded compression (plzip -n 1).
if [[ " $sizes " == *" 100MiB "* ]]; then
  f=large-100MiB.txt
  args=(plzip "plzip -6 -n 1 -k -f -c $f > $f.lz")
  for side in "${sides[@]}"; do
    args+=("ozarn-$side" "OZARN_THREADS=1 $(bin_of "$side") -c -6 -y $f $f.$side.ozarn >/dev/null 2>&1")
  done
  measure c1-100MiB "${args[@]}"
fi
for s in 200MB 1GiB; do
  [[ " $sizes " == *" $s "* ]] || continue
  f=large-$s.txt
  args=(plzip "plzip -t -n $n $f.lz" sha256 "openssl dgst -sha256 $f >/dev/null")
  for side in "${sides[@]}"; do args+=("ozarn-$side" "OZARN_THREADS=$n $(bin_of "$side") -t $f.$side.ozarn >/dev/null 2>&1"); done
  measure "t-$s" "${args[@]}"
  args=(plzip "plzip -dc -n $n $f.lz > out.txt" sha256 "openssl dgst -sha256 $f >/dev/null")
  for side in "${sides[@]}"; do
    args+=("ozarn-$side" "OZARN_THREADS=$n $(bin_of "$side") -d $f.$side.ozarn out >/dev/null 2>&1")
  done
  measure "d-$s" "${args[@]}"
done

# The tree.
args=(plzip "tar cf - tree | plzip -6 -n $n > tree.tar.lz")
for side in "${sides[@]}"; do
  args+=("ozarn-$side" "OZARN_THREADS=$n $(bin_of "$side") -c -6 -y tree tree.$side.ozarn >/dev/null 2>&1")
done
measure c-tree "${args[@]}"
stat -c '%s %n' tree.tar.lz > "$results/c-tree.sizes"
for side in "${sides[@]}"; do stat -c '%s %n' "tree.$side.ozarn" >> "$results/c-tree.sizes"; done
args=(plzip "plzip -t -n $n tree.tar.lz")
for side in "${sides[@]}"; do args+=("ozarn-$side" "OZARN_THREADS=$n $(bin_of "$side") -t tree.$side.ozarn >/dev/null 2>&1"); done
measure t-tree "${args[@]}"
args=(plzip "mkdir out && plzip -dc -n $n tree.tar.lz | tar xf - -C out")
for side in "${sides[@]}"; do
  args+=("ozarn-$side" "OZARN_THREADS=$n $(bin_of "$side") -d tree.$side.ozarn out >/dev/null 2>&1")
done
measure d-tree "${args[@]}"
# One thread, for -t and -d of the tree too.
args=(plzip "plzip -t -n 1 tree.tar.lz")
for side in "${sides[@]}"; do args+=("ozarn-$side" "OZARN_THREADS=1 $(bin_of "$side") -t tree.$side.ozarn >/dev/null 2>&1"); done
measure t1-tree "${args[@]}"
args=(plzip "mkdir out && plzip -dc -n 1 tree.tar.lz | tar xf - -C out")
for side in "${sides[@]}"; do
  args+=("ozarn-$side" "OZARN_THREADS=1 $(bin_of "$side") -d tree.$side.ozarn out >/dev/null 2>&1")
done
measure d1-tree "${args[@]}"
rm -rf out out.txt

python3 - "$results" "${sides[@]}" <<'PY'
import os, sys, statistics
res, sides = sys.argv[1], sys.argv[2:]
def med(label, cpu=False):
    times = {}
    for line in open(os.path.join(res, label + ".times")):
        name, wall, user, system = line.split()
        times.setdefault(name, []).append(float(user) + float(system) if cpu else float(wall))
    return {name: statistics.median(ts) for name, ts in times.items()}
def sizes(label):
    p = os.path.join(res, label + ".sizes")
    if not os.path.exists(p): return {}
    return {l.split()[1]: int(l.split()[0]) for l in open(p)}
rows = [("c-100MiB", "-c -6 one 100 MiB text file", "plzip -6", 1.05),
        ("c-200MB", "-c -6 one 200 MB text file", "plzip -6", 1.05),
        ("c-1GiB", "-c -6 one 1 GiB text file", "plzip -6", 1.05),
        ("c1-100MiB", "-c -6 one 100 MiB text file, one thread", "plzip -6 -n 1", 0),
        ("c-tree", "-c -6 of the tree", "tar \\| plzip -6", 0.5),
        ("t-tree", "-t of the tree", "plzip -t of its tar.lz", 1.0),
        ("d-tree", "-d of the tree", "plzip -dc \\| tar x", 1.0),
        ("t1-tree", "-t of the tree, one thread", "plzip -t -n 1", 0),
        ("d1-tree", "-d of the tree, one thread", "plzip -dc -n 1 \\| tar x", 0),
        ("t-200MB", "-t of the 200 MB file", "max(plzip -t, sha256)", 1.2),
        ("d-200MB", "-d of the 200 MB file", "max(plzip -dc, sha256)", 1.2),
        ("t-1GiB", "-t of the 1 GiB file", "max(plzip -t, sha256)", 1.2),
        ("d-1GiB", "-d of the 1 GiB file", "max(plzip -dc, sha256)", 1.2)]
head = ("| work | reference (s) | " + " | ".join(f"ozarn {s} (s) | ratio {s}" for s in sides) +
        " | target | processor time: reference, " + ", ".join(f"ozarn {s}" for s in sides) + " (s) |")
print(head)
print("|" + "---|" * (head.count("|") - 1))
for label, what, ref, target in rows:
    if not os.path.exists(os.path.join(res, label + ".times")): continue
    m = med(label)
    c = med(label, cpu=True)
    base = max(m["plzip"], m.get("sha256", 0))
    cpu_cell = f"{c['plzip']:.2f}, " + ", ".join(f"{c['ozarn-' + s]:.2f}" for s in sides)
    cells = [f"{m['ozarn-' + s]:.2f} | {m['ozarn-' + s] / base:.3f}x" for s in sides]
    sz = sizes(label)
    if sz:
        lz = [v for k, v in sz.items() if k.endswith(".lz")][0]
        for i, s in enumerate(sides):
            o = [v for k, v in sz.items() if k.endswith("." + s + ".ozarn")][0]
            cells[i] += f" (size {o / lz:.3f}x)"
    print(f"| {what} | {ref}: {base:.2f} | " + " | ".join(cells) + f" | {f'at most {target}x' if target else 'no slower than before'} | {cpu_cell} |")
PY
