#!/usr/bin/env python3
"""Recovery records against par2 at the same overhead, side by side in one run.

Makes three real archives (a text tree, binaries, one large file), gives each
a par2 set at -r5 and -r10 and an ozarn recovery record of at most the same
size (the percentage of the par2 set's real total size), applies the damage
models below with several random trials each, and counts what each tool
gets back: ozarn with `-d` on the damaged archive with its record beside it,
every extracted file compared with what the intact archive gives (status 0
with a file that differs is wrong output, with files missing silent loss;
both are counted), then `ozarn --heal` on the same damaged archive (healed:
status 0 and the archive byte-identical to the intact one; status 0 with
other bytes is wrong output), par2 with `par2 repair` followed by a byte
comparison with the intact archive.  Damage is done in place, as on a
medium: the damaged archive keeps the modification time of the archive
the record was made of.  A fourth input, 10,000 small files, checks that
the record's strength does not depend on the number of entries.

    scripts/record_vs_par2.py [--work DIR] [--trials N] [--ozarn build/ozarn]
    scripts/record_vs_par2.py --speed [--work DIR] [--speed-mib N]   # the speed figures, 1 GiB

Damage models: zeroed 512 B and 4 KiB sectors at random aligned places (1 up
to as many as the larger of the two records holds, and 95% of ozarn's parity
blocks), one zeroed range of half
and of all of the record's size, random garbage bursts, a cut tail, scattered
bit flips at BER 1e-6 and 1e-5, sectors mixed with flips, and sectors in the
archive with sectors of the record (or of every par2 file) zeroed as well.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time

PAR2_TIMEOUT = 300
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def need_par2():
    if shutil.which("par2"):
        return
    if os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "par2"], check=True)
    else:
        sys.exit("par2 is missing; run: sudo apt-get install -y par2")


def copy_tree_limited(src_dirs, dst, limit, pick):
    total = 0
    for d in src_dirs:
        for base, _, files in sorted(os.walk(d)):
            for f in sorted(files):
                p = os.path.join(base, f)
                if not os.path.isfile(p) or os.path.islink(p) or not pick(p):
                    continue
                size = os.path.getsize(p)
                if total + size > limit:
                    return
                rel = os.path.relpath(p, "/")
                os.makedirs(os.path.join(dst, os.path.dirname(rel)), exist_ok=True)
                shutil.copyfile(p, os.path.join(dst, rel))
                total += size


def make_inputs(work, ozarn, scale, only=None):
    """The three archives: (name, path)."""
    out = []
    kinds = [
        ("text", lambda d: copy_tree_limited(["/usr/include", "/usr/share/doc"], d, int((24 << 20) * scale),
                                             lambda p: p.endswith((".h", ".hpp", ".txt", ".md", "copyright")))),
        ("binaries", lambda d: copy_tree_limited(["/usr/bin", "/usr/lib/x86_64-linux-gnu"], d, int((32 << 20) * scale),
                                                 lambda p: os.access(p, os.X_OK) or ".so" in p)),
        ("large", lambda d: make_large(d, int((48 << 20) * scale))),
        ("small-files", lambda d: make_small_files(d, 10000)),
    ]
    for name, fill in kinds:
        if only and name not in only:
            continue
        src = os.path.join(work, "in-" + name)
        arc = os.path.join(work, name + ".ozarn")
        if not os.path.exists(arc):
            shutil.rmtree(src, ignore_errors=True)
            os.makedirs(src)
            fill(src)
            r = run([ozarn, "-c", src, arc])
            if r.returncode != 0:
                sys.exit(r.stderr.decode())
        out.append((name, arc))
    return out


def make_small_files(d, count):
    # Many small entries: the record's strength must not depend on their number.
    rng = random.Random(10)
    words = ["sector", "archive", "parity", "block", "record", "tail", "burst", "media", "rot", "copy"]
    for i in range(count):
        sub = os.path.join(d, "d%02d" % (i % 100))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%05d.txt" % i), "w") as f:
            f.write(" ".join(rng.choice(words) for _ in range(rng.randrange(2, 30))) + "\n")


def make_large(d, limit):
    # One large real file: the biggest shared library around, cut to the limit.
    best = max((os.path.join(b, f) for b, _, fs in os.walk("/usr/lib") for f in fs
                if os.path.isfile(os.path.join(b, f)) and not os.path.islink(os.path.join(b, f))),
               key=os.path.getsize)
    with open(best, "rb") as f, open(os.path.join(d, os.path.basename(best)), "wb") as o:
        o.write(f.read(limit))


# ---- damage -------------------------------------------------------------

def zero_sectors(data, rng, size, count):
    n = len(data) // size
    for s in rng.sample(range(n), min(count, n)):
        data[s * size:(s + 1) * size] = bytes(size)


def flip_bits(data, rng, ber):
    bits = len(data) * 8
    for _ in range(max(1, int(bits * ber))):
        b = rng.randrange(bits)
        data[b // 8] ^= 0x80 >> (b % 8)


def zero_range(data, rng, length):
    length = min(length, len(data))
    at = rng.randrange(len(data) - length + 1)
    data[at:at + length] = bytes(length)


def garbage_bursts(data, rng, total):
    for _ in range(4):
        length = rng.randrange(1, max(2, total // 4))
        at = rng.randrange(len(data) - length)
        data[at:at + length] = rng.randbytes(length)


def models(record_size, sector_counts):
    m = []
    for size in (512, 4096):
        for c in sector_counts(size):
            m.append(("zeroed %d B sectors x%d" % (size, c), lambda d, r, s=size, c=c: zero_sectors(d, r, s, c), None))
    m += [
        ("zeroed range, half the record", lambda d, r: zero_range(d, r, record_size // 2), None),
        ("zeroed range, all of the record", lambda d, r: zero_range(d, r, record_size), None),
        ("garbage bursts (a quarter of the record)", lambda d, r: garbage_bursts(d, r, record_size // 4), None),
        ("cut tail (a quarter of the record)", lambda d, r: d.__delitem__(slice(len(d) - record_size // 4, None)), None),
        ("bit flips, BER 1e-6", lambda d, r: flip_bits(d, r, 1e-6), None),
        ("bit flips, BER 1e-5", lambda d, r: flip_bits(d, r, 1e-5), None),
        ("4 KiB sectors x8 + BER 1e-6", lambda d, r: (zero_sectors(d, r, 4096, 8), flip_bits(d, r, 1e-6)), None),
        ("4 KiB sectors x8 + BER 1e-5", lambda d, r: (zero_sectors(d, r, 4096, 8), flip_bits(d, r, 1e-5)), None),
        ("4 KiB sectors x8, record: 4 KiB sectors x4", lambda d, r: zero_sectors(d, r, 4096, 8),
         lambda d, r: zero_sectors(d, r, 4096, 4)),
    ]
    return m


# ---- the two tools -------------------------------------------------------
# One thread each: par2's OpenMP threads spin badly on a busy machine (a
# repair of a 6 MB file then takes a minute instead of a second).

def ozarn_set(ozarn, arc, pct, work):
    rec_dir = os.path.join(work, "oz-%s-%d" % (os.path.basename(arc), pct))
    os.makedirs(rec_dir, exist_ok=True)
    target = os.path.join(rec_dir, "a.ozarn")
    shutil.copyfile(arc, target)
    r = run([ozarn, "--protect", target, "--recovery", str(pct)])
    if r.returncode != 0:
        sys.exit(r.stderr.decode())
    rec = open(target + ".ozrec", "rb").read()
    parity = int(r.stdout.decode().split(", ")[-1].split()[0])
    return rec, parity, os.stat(target).st_mtime_ns


def par2_set(arc, pct, work):
    d = os.path.join(work, "p2-%s-%d" % (os.path.basename(arc), pct))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copyfile(arc, os.path.join(d, "a.ozarn"))
    # One recovery file: the smallest par2 set for the percentage (more
    # files repeat the file description in each).
    r = run(["par2", "create", "-q", "-t1", "-n1", "-r%d" % pct, "a.par2", "a.ozarn"], cwd=d)
    if r.returncode != 0:
        sys.exit(r.stderr.decode())
    files = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d) if f.endswith(".par2")}
    vol = [f for f in files if ".vol" in f][0]
    blocks = int(vol.split("+")[1].split(".")[0])
    out = run(["par2", "verify", "a.par2"], cwd=d).stdout.decode()
    block_size = int(out.split("The block size used was ")[1].split()[0]) if "block size used was" in out else 0
    return files, blocks, block_size


def tree_files(root):
    out = {}
    for base, _, files in os.walk(root):
        for f in files:
            p = os.path.join(base, f)
            out[os.path.relpath(p, root)] = open(p, "rb").read()
    return out


def try_ozarn(ozarn, damaged, rec, rec_mtime, rec_damage, rng, work, source, original):
    """The outcome of -d: 'ok' (status 0, every file as it was), 'failed' (a
    non-zero status), 'wrong' (status 0 and a file differs) or 'silent'
    (status 0, files missing); and of --heal after it: 'ok' (status 0, the
    archive as made), 'failed' (a non-zero status, the archive left as it
    was), 'wrong' (status 0 and other bytes, or a failed heal that changed
    the archive)."""
    d = os.path.join(work, "trial-oz")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    arc = os.path.join(d, "a.ozarn")
    open(arc, "wb").write(damaged)
    os.utime(arc, ns=(rec_mtime, rec_mtime))
    r = bytearray(rec)
    if rec_damage:
        rec_damage(r, rng)
    open(os.path.join(d, "a.ozarn.ozrec"), "wb").write(r)
    env = dict(os.environ, TMPDIR=d, OZARN_THREADS="1")
    res = run([ozarn, "-d", "-y", "a.ozarn", "out"], cwd=d, env=env)
    got = tree_files(os.path.join(d, "out"))
    want = source
    if res.returncode != 0:
        extracted = "wrong" if any(k in want and v != want[k] for k, v in got.items()) else "failed"
    elif any(k not in want or v != want[k] for k, v in got.items()):
        extracted = "wrong"
    else:
        extracted = "ok" if len(got) == len(want) else "silent"
    h = run([ozarn, "--heal", "a.ozarn"], cwd=d, env=env)
    now = open(arc, "rb").read()
    if h.returncode == 0:
        healed = "ok" if now == original else "wrong"
    else:
        healed = "failed" if now == damaged else "wrong"
    return extracted, healed


def try_par2(damaged, files, rec_damage, rng, original, work):
    d = os.path.join(work, "trial-p2")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    open(os.path.join(d, "a.ozarn"), "wb").write(damaged)
    for name, data in files.items():
        b = bytearray(data)
        if rec_damage:
            rec_damage(b, rng)
        open(os.path.join(d, name), "wb").write(b)
    try:
        run(["par2", "repair", "-q", "-t1", "a.par2"], cwd=d, timeout=PAR2_TIMEOUT)
    except subprocess.TimeoutExpired:
        return False  # counted as not recovered (par2 is very slow on tiny blocks)
    p = os.path.join(d, "a.ozarn")
    return os.path.exists(p) and open(p, "rb").read() == original


def campaign(args):
    need_par2()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    # A copy of the program, so that a rebuild during the run changes nothing.
    ozarn = os.path.join(work, "ozarn")
    shutil.copy2(os.path.abspath(args.ozarn), ozarn)
    rows = []
    bad = 0
    print("| input | par2 -r | damage | trials | ozarn -d ok | ozarn --heal ok | par2 repair ok | ozarn record | "
          "par2 set |\n|---|---|---|---|---|---|---|---|---|", flush=True)
    for name, arc in make_inputs(work, ozarn, args.scale, args.inputs.split(",") if args.inputs else None):
        original = open(arc, "rb").read()
        # What -d gives of an intact archive: the reference for every trial.
        ref_dir = os.path.join(work, "ref-" + name)
        shutil.rmtree(ref_dir, ignore_errors=True)
        run([ozarn, "-d", "-y", arc, ref_dir])
        source = tree_files(ref_dir)
        for pct in (5, 10):
            # par2 -r5 / -r10, and an ozarn record no larger than that par2
            # set really is (its file description and checksums come on top
            # of the recovery blocks, a lot for small archives).
            files, p2_blocks, p2_block = par2_set(arc, pct, work)
            p2_size = sum(len(v) for v in files.values())
            oz_pct = max(1, min(100, int(100.0 * p2_size / len(original))))
            rec, oz_parity, rec_mtime = ozarn_set(ozarn, arc, oz_pct, work)
            while len(rec) > p2_size and oz_pct > 1:
                oz_pct -= 1
                rec, oz_parity, rec_mtime = ozarn_set(ozarn, arc, oz_pct, work)
            oz_block = int.from_bytes(rec[88:92], "little")

            def sector_counts(size):
                # 1, then half and all of what each record holds of such sectors.
                p2_hold = p2_blocks if size <= p2_block else p2_blocks * p2_block // size
                oz_hold = oz_parity if size <= oz_block else oz_parity * oz_block // size
                counts = {1, max(1, p2_hold // 2), p2_hold, max(1, oz_hold // 2), max(1, oz_hold * 95 // 100), oz_hold}
                return sorted(c for c in counts if c * size <= len(original) // 2)

            print("# %s: archive %d bytes; par2 -r%d: %d bytes (%.2f%%, %d recovery blocks of %d); "
                  "ozarn --recovery %d: %d bytes (%.2f%%, %d parity blocks of %d)" %
                  (name, len(original), pct, p2_size, 100.0 * p2_size / len(original), p2_blocks, p2_block,
                   oz_pct, len(rec), 100.0 * len(rec) / len(original), oz_parity, oz_block), flush=True)
            for label, damage, rec_damage in models(len(rec), sector_counts):
                oz_ok = heal_ok = p2_ok = 0
                for t in range(args.trials):
                    seed = hash((name, pct, label, t)) & 0xffffffff
                    d = bytearray(original)
                    damage(d, random.Random(seed))
                    extracted, healed = try_ozarn(ozarn, bytes(d), rec, rec_mtime, rec_damage, random.Random(seed + 1),
                                                  work, source, original)
                    oz_ok += extracted == "ok"
                    heal_ok += healed == "ok"
                    for mode, outcome in (("-d", extracted), ("--heal", healed)):
                        if outcome in ("wrong", "silent"):
                            bad += 1
                            print("  WRONG OUTPUT / SILENT LOSS: %s %s %d%% %s trial %d: %s" %
                                  (mode, name, pct, label, t, outcome))
                    p2_ok += try_par2(bytes(d), files, rec_damage, random.Random(seed + 1), original, work)
                row = (name, pct, label, args.trials, oz_ok, heal_ok, p2_ok, 100.0 * len(rec) / len(original),
                       100.0 * p2_size / len(original))
                rows.append(row)
                print("| %s | %d%% | %s | %d | %d | %d | %d | %.2f%% | %.2f%% |" % row, flush=True)
    print("\nwrong output or silent loss (status 0): %d" % bad)
    worse = [r for r in rows if r[4] < r[6]]
    print("\ncases where par2 recovered more than ozarn: %d of %d" % (len(worse), len(rows)))
    for r in worse:
        print("  ", r)


# ---- speed ---------------------------------------------------------------

def timed(cmd, **kw):
    t = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    elapsed = time.monotonic() - t
    rss = int(r.stderr.decode().strip().splitlines()[-1]) if r.stderr else 0
    return elapsed, r.returncode, rss


def speed(args):
    """The figures of record speed, side by side in one run: -t with and
    without a record, --protect against par2 create (all threads each), the
    record work alone (making, checking an intact archive, restoring) on one
    thread and on eight, and restoring against par2 repair."""
    need_par2()
    ozarn = os.path.abspath(args.ozarn)
    work = os.path.abspath(os.path.join(args.work, "speed"))
    os.makedirs(work, exist_ok=True)
    big = os.path.join(work, "big.bin")
    arc = os.path.join(work, "big.ozarn")
    if not os.path.exists(arc):
        with open(big, "wb") as f:
            rng = random.Random(1)
            for _ in range(args.speed_mib):
                f.write(rng.randbytes(1 << 20))
        r = run([ozarn, "-c", "-0", big, arc])
        if r.returncode != 0:
            sys.exit(r.stderr.decode())
        os.unlink(big)
    for f in os.listdir(work):
        if f.endswith((".par2", ".ozrec", ".1")) or f.startswith("dmg"):
            os.unlink(os.path.join(work, f))
    env = dict(os.environ, TMPDIR=work)
    env.pop("OZARN_THREADS", None)
    size = os.path.getsize(arc)
    print("# archive %d bytes (%.2f GiB), %d cores, load %.1f %.1f %.1f" %
          ((size, size / 2 ** 30, os.cpu_count()) + os.getloadavg()))
    lines = []

    def show(label, t, rss, extra=""):
        lines.append("%-46s %8.2f s  max RSS %7d KiB  %s" % (label, t, rss, extra))
        print(lines[-1], flush=True)

    t_test, _, rss = timed([ozarn, "-t", arc], env=env)
    show("ozarn -t, no record", t_test, rss)
    t_protect, rc, rss = timed([ozarn, "--protect", arc, "--recovery", "10"], env=env)
    assert rc == 0
    show("ozarn --protect --recovery 10", t_protect, rss)
    t_par2c, rc, rss = timed(["par2", "create", "-q", "-r10", "big.par2", "big.ozarn"], cwd=work)
    show("par2 create -r10", t_par2c, rss)
    t_test_rec, _, rss = timed([ozarn, "-t", arc], env=env)
    show("ozarn -t, intact, with its record", t_test_rec, rss)
    # Damage: a zeroed range of half the record.
    rec_size = os.path.getsize(arc + ".ozrec")
    orig = os.path.join(work, "big.orig")
    shutil.copyfile(arc, orig)
    with open(arc, "r+b") as f:
        f.seek(size // 3)
        f.write(bytes(rec_size // 2))
    os.utime(arc, ns=(os.stat(orig).st_mtime_ns, os.stat(orig).st_mtime_ns))
    t_test_damaged, rc_oz, rss = timed([ozarn, "-t", arc], env=env)
    show("ozarn -t, damaged (restores, then reads)", t_test_damaged, rss, "status %d" % rc_oz)
    t_par2r, rc_p2, rss = timed(["par2", "repair", "-q", "big.par2"], cwd=work)
    same = open(arc, "rb").read() == open(orig, "rb").read()
    show("par2 repair", t_par2r, rss, "status %d, repaired file %s" % (rc_p2, "identical" if same else "DIFFERENT"))
    # The record work alone, on one thread and on eight.
    bench = os.path.join(os.path.dirname(ozarn), "bench", "recovery_bench")
    damaged = os.path.join(work, "dmg.ozarn")
    os.replace(arc + ".1", damaged)  # par2 keeps the damaged file under this name
    shutil.copyfile(arc + ".ozrec", damaged + ".ozrec")
    os.utime(damaged, ns=(os.stat(orig).st_mtime_ns, os.stat(orig).st_mtime_ns))
    alone = {}
    if os.path.exists(bench):
        for name, target in (("BM_WriteRecord", orig), ("BM_CheckIntact", arc), ("BM_RestoreImage", damaged)):
            if target != arc:
                shutil.copyfile(arc + ".ozrec", target + ".ozrec")
            for threads in (1, 8):
                t, rc, rss = timed([bench, "--benchmark_filter=" + name],
                                   env=dict(env, RECOVERY_BENCH_ARCHIVE=target, OZARN_THREADS=str(threads)))
                alone[(name, threads)] = t
                show("%s, %d thread%s" % (name, threads, "s" if threads > 1 else ""), t, rss, "status %d" % rc)
    print("\n# load at the end %.1f %.1f %.1f" % os.getloadavg())
    print("-t with a record / without: %.2fx (target at most 1.15x)" % (t_test_rec / t_test))
    print("-t damaged / -t intact: %.2fx (target at most 1.2x); / -t intact with its record: %.2fx" %
          (t_test_damaged / t_test, t_test_damaged / t_test_rec))
    print("par2 create -r10 / ozarn --protect --recovery 10, all threads: %.1fx (target at least 25x)" %
          (t_par2c / t_protect))
    print("par2 repair / ozarn -t damaged, all threads: %.1fx" % (t_par2r / t_test_damaged))
    for name in ("BM_WriteRecord", "BM_CheckIntact", "BM_RestoreImage"):
        if (name, 1) in alone:
            print("%s: 8 threads %.1fx one thread (target at least 4x)" %
                  (name, alone[(name, 1)] / max(1e-9, alone[(name, 8)])))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "ozarn-record-vs-par2"))
    ap.add_argument("--trials", type=int, default=5)
    ap.add_argument("--ozarn", default=os.path.join(ROOT, "build", "ozarn"))
    ap.add_argument("--scale", type=float, default=1.0, help="input sizes (24, 32, 48 MiB) times this")
    ap.add_argument("--inputs", help="the inputs to use, comma-separated (text, binaries, large, small-files)")
    ap.add_argument("--speed", action="store_true")
    ap.add_argument("--speed-mib", type=int, default=1024, help="the archive of --speed, in MiB")
    args = ap.parse_args()
    speed(args) if args.speed else campaign(args)


if __name__ == "__main__":
    main()
