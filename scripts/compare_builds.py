#!/usr/bin/env python3
"""Run two builds of ozarn side by side on damaged archives and compare them.

    scripts/compare_builds.py OLD NEW [--cases N] [--seed S] [--jobs J] [--work DIR]

OLD and NEW are ozarn binaries.  The script makes a few small trees (text from
/usr/include and /usr/share/doc, random binary, empty files, symlinks, files of
a few MiB), archives them with OLD at several option sets, with and without a
recovery record, and checks that NEW writes the same archive and record bytes.
Then each seeded case damages a copy of one archive (bit flips in headers,
payload or parity, zeroed 512 B / 4 KiB sectors, deleted or inserted runs, a
cut tail, garbage appended, damage to the record) and runs both builds on it:
-t, -d, -r (with and without --level), -l, -i, -tr and --heal.  Standard
output, standard error (program name and timings normalised), the status and
every file written are compared.  For archives without a record, NEW also
reads the damaged archive from a pipe (-t -, -d -, -l -, -i -, -tr -) and
must say the same as on the file.

Independently of OLD, every file that a build writes and reports good (OK,
RECOVERED, a successful heal) is compared with the original: a mismatch is
reported as WRONG-GOOD, the worst fault there is, whatever OLD did.

Findings go to WORK/findings.txt (one line each) and the full diffs to
WORK/cases/<seed>/; the exit status is 1 when anything differed.
"""

import argparse
import concurrent.futures as cf
import difflib
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys

OPTSETS = {
    "l0": ["-0"],
    "l6": ["-6"],
    "l9e5": ["-9", "-e", "5"],
    "l1e0": ["-1", "-e", "0"],
    "l3e7": ["-3", "-e", "7"],
}
RECORDS = [None, 5, 10, 30]
DAMAGES = ["flip_header", "flip_payload", "flip_parity", "burst_payload", "zero512", "zero4k",
           "delete_run", "insert_run", "cut_tail", "garbage_tail", "record_damage", "two"]
TIMEOUT = 120
# Seconds per entry for -r (0: the program's default); a repair that spends it
# may say something else on another run.
REPAIR_BUDGET = 20


# ---------------------------------------------------------------- the trees

def text_sources():
    out = []
    for root in ("/usr/include", "/usr/share/doc"):
        for d, _, files in os.walk(root):
            for f in files:
                p = os.path.join(d, f)
                if os.path.isfile(p) and not os.path.islink(p) and 200 < os.path.getsize(p) < 200000:
                    out.append(p)
    out.sort()
    return out


def make_tree(root, rng, texts, big):
    """A tree under root/t: returns nothing; the files are read back from disk."""
    t = os.path.join(root, "t")
    os.makedirs(os.path.join(t, "sub", "deeper"))
    os.makedirs(os.path.join(t, "emptydir"))
    names = []
    for i in range(rng.randint(3, 8)):
        src = rng.choice(texts)
        d = rng.choice(["", "sub", "sub/deeper"])
        p = os.path.join(t, d, "text%d_%s" % (i, os.path.basename(src)))
        shutil.copyfile(src, p)
        names.append(p)
    for i in range(rng.randint(1, 3)):
        p = os.path.join(t, rng.choice(["", "sub"]), "rand%d.bin" % i)
        with open(p, "wb") as f:
            f.write(rng.randbytes(rng.choice([1, 100, 4096, 20000, 150000])))
        names.append(p)
    for i in range(rng.randint(1, 2)):
        open(os.path.join(t, rng.choice(["", "sub/deeper"]), "empty%d" % i), "wb").close()
    if big:
        # A few MiB of mixed text and noise: compressible, several codewords.
        p = os.path.join(t, "big.dat")
        with open(p, "wb") as f:
            size = rng.randint(1, 3) << 20
            while size > 0:
                chunk = open(rng.choice(texts), "rb").read()[:65536]
                if rng.random() < 0.3:
                    chunk = rng.randbytes(len(chunk))
                f.write(chunk[:size])
                size -= len(chunk)
        names.append(p)
    os.symlink(os.path.basename(names[0]), os.path.join(t, "link_to_" + os.path.basename(names[0]))
               if os.path.dirname(names[0]) == t else os.path.join(t, "link0"))
    for p in [os.path.join(d, f) for d, _, fs in os.walk(t) for f in fs] + [t]:
        os.utime(p, (1700000000, 1700000000), follow_symlinks=False)


# ------------------------------------------------------------ archive layout

def parse_entries(data):
    """[(header_offset, header_end, blob_start, payload_end, blob_end)] as far as readable."""
    out = []
    p = 16
    while p + 2 <= len(data):
        plen = struct.unpack_from("<H", data, p)[0]
        if plen == 0 or p + 80 > len(data):
            break
        stored, payload = struct.unpack_from("<QQ", data, p + 14)
        blob = p + 80 + plen
        out.append((p, p + 80, blob, blob + payload, blob + stored))
        p = blob + stored
    return out


def flip_bits(b, rng, lo, hi, n):
    hi = min(hi, len(b))
    if hi <= lo:
        lo, hi = 0, len(b)
    for _ in range(n):
        pos = rng.randrange(lo, hi)
        b[pos] ^= 1 << rng.randrange(8)


def damage(kind, arc, rec, rng):
    """Damaged copies of (archive bytes, record bytes or None) and a description."""
    a = bytearray(arc)
    r = bytearray(rec) if rec is not None else None
    ents = parse_entries(arc) or [(0, 16, 16, len(a), len(a))]
    e = rng.choice(ents)
    if kind == "flip_header":
        n = rng.randint(1, 3)
        if rng.random() < 0.15:
            flip_bits(a, rng, 0, 16, n)
            what = "archive header %d flips" % n
        else:
            flip_bits(a, rng, e[0], e[2], n)
            what = "entry header @%d %d flips" % (e[0], n)
    elif kind == "flip_payload":
        n = rng.choice([1, 2, 5, 9, 20, 40])
        flip_bits(a, rng, e[2], e[3], n)
        what = "payload @%d %d flips" % (e[2], n)
    elif kind == "flip_parity":
        n = rng.choice([1, 3, 10, 33])
        flip_bits(a, rng, e[3], e[4], n)
        what = "parity @%d %d flips" % (e[3], n)
    elif kind == "burst_payload":
        start = rng.randrange(e[2], max(e[2] + 1, e[3]))
        n = rng.choice([4, 16, 64])
        flip_bits(a, rng, start, start + n, n)
        what = "burst @%d len %d" % (start, n)
    elif kind in ("zero512", "zero4k"):
        sz = 512 if kind == "zero512" else 4096
        blocks = max(1, len(a) // sz)
        s = rng.randrange(blocks) * sz
        a[s:s + sz] = bytes(len(a[s:s + sz]))
        what = "zeroed %d at %d" % (sz, s)
    elif kind == "delete_run":
        s = rng.randrange(len(a))
        n = rng.choice([1, 7, 100, 300])
        del a[s:s + n]
        what = "deleted %d at %d" % (n, s)
    elif kind == "insert_run":
        s = rng.randrange(len(a))
        n = rng.choice([1, 7, 100, 300])
        a[s:s] = rng.randbytes(n)
        what = "inserted %d at %d" % (n, s)
    elif kind == "cut_tail":
        s = rng.randrange(len(a) // 2, len(a))
        del a[s:]
        what = "cut at %d of %d" % (s, len(arc))
    elif kind == "garbage_tail":
        n = rng.choice([1, 2, 100, 5000])
        a += rng.randbytes(n)
        what = "garbage tail %d" % n
    elif kind == "record_damage":
        if r is None:
            return damage("zero512", arc, rec, rng)
        a2, _, w2 = damage(rng.choice(["zero512", "zero4k", "cut_tail", "burst_payload"]), arc, None, rng)
        a = bytearray(a2)
        sub = rng.choice(["flip", "zero", "cut"])
        if sub == "flip":
            flip_bits(r, rng, 0, len(r), rng.choice([1, 5, 50]))
        elif sub == "zero":
            s = rng.randrange(len(r))
            r[s:s + 512] = bytes(len(r[s:s + 512]))
        else:
            del r[rng.randrange(len(r)):]
        what = w2 + " + record " + sub
    else:  # two kinds at once
        k1, k2 = rng.sample(DAMAGES[:10], 2)
        a1, r1, w1 = damage(k1, arc, rec, rng)
        a2, r2, w2 = damage(k2, a1, r1, rng)
        return a2, r2, w1 + "; " + w2
    return bytes(a), (bytes(r) if r is not None else None), what


# ------------------------------------------------------------- running them

TIME_RE = re.compile(r"\d+\.\d+s\b")
RATE_RE = re.compile(r"\d+(\.\d+)? ?[KMG]i?B/s")


def norm(text, prog):
    text = text.replace(prog + ":", "ozarn:").replace(prog + " ", "ozarn ")
    text = TIME_RE.sub("#s", text)
    return RATE_RE.sub("#/s", text)


def run(binary, args, cwd, stdin=None):
    prog = os.path.basename(binary)
    try:
        p = subprocess.run([binary] + args, cwd=cwd, stdin=stdin, capture_output=True, timeout=TIMEOUT)
        out, err, rc = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"), p.returncode
    except subprocess.TimeoutExpired:
        out, err, rc = "", "TIMEOUT\n", "timeout"
    return norm(out, prog), norm(err, prog), rc


def keep(d, out, err, rc):
    with open(os.path.join(d, "result.txt"), "w") as f:
        f.write("status %s\n--- stdout\n%s--- stderr\n%s" % (rc, out, err))


def tree_files(root):
    out = {}
    if not os.path.isdir(root):
        return out
    for d, dirs, files in os.walk(root):
        for f in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            p = os.path.join(d, f)
            rel = os.path.relpath(p, root)
            out[rel] = ("link:" + os.readlink(p)) if os.path.islink(p) else hashlib.sha256(
                open(p, "rb").read()).hexdigest()
    return out


def reported_good(mode, out, err):
    """Paths that the run says it handed back exactly."""
    good = set()
    for line in (out + "\n" + err).splitlines():
        m = re.match(r"^\s*(\S.*?) OK$", line) or re.match(r"^\s*(\S.*?) (OK|RECOVERED)\b.*$", line)
        if mode == "r":
            m = re.match(r"^(\S.*?): RECOVERED at", line)
        if m:
            good.add(m.group(1))
    return good


class Case:
    def __init__(self, seed, work, trees, archives, old, new):
        self.seed = seed
        self.dir = os.path.join(work, "cases", str(seed))
        rng = random.Random(seed)
        self.tree = rng.choice(sorted(trees))
        self.opt = rng.choice(sorted(OPTSETS))
        self.rec = rng.choice(RECORDS)
        self.kind = rng.choice(DAMAGES)
        self.level = rng.randint(0, 3)
        self.rng = rng
        self.trees = trees
        self.key = (self.tree, self.opt, self.rec)
        self.archive = archives[self.key]
        self.old, self.new = old, new
        self.findings = []
        self.counts = {}

    def label(self):
        return "seed %d tree %s opt %s rec %s %s" % (self.seed, self.tree, self.opt, self.rec, self.what)

    def find(self, cls, what):
        self.findings.append("%s: %s [%s]" % (cls, what, self.label()))

    def setup(self, name):
        d = os.path.join(self.dir, name)
        os.makedirs(d)
        with open(os.path.join(d, "a.ozarn"), "wb") as f:
            f.write(self.bad_arc)
        os.utime(os.path.join(d, "a.ozarn"), (1700000100, 1700000100))
        if self.bad_rec is not None:
            with open(os.path.join(d, "a.ozarn.ozrec"), "wb") as f:
                f.write(self.bad_rec)
            os.utime(os.path.join(d, "a.ozarn.ozrec"), (1700000100, 1700000100))
        return d

    def check_good(self, build, mode, d, outdir, out, err, rc):
        """Every file reported good (or written by a run of status 0) equals the original."""
        files = tree_files(os.path.join(d, outdir))
        good = reported_good(mode, out, err)
        orig_root = self.trees[self.tree]
        for rel, digest in files.items():
            claimed = rel in good or rc == 0
            if not claimed:
                continue
            o = os.path.join(orig_root, rel)
            want = hashlib.sha256(open(o, "rb").read()).hexdigest() if os.path.isfile(o) else None
            if want != digest:
                self.find("WRONG-GOOD", "%s %s wrote %s differing from the original (status %s)" %
                          (build, mode, rel, rc))

    def compare(self, mode, args, outdir=None, stdin_file=None):
        self.counts[mode] = self.counts.get(mode, 0) + 1
        res = {}
        for build, binary in (("old", self.old), ("new", self.new)):
            d = self.setup(mode + "_" + build)
            stdin = open(os.path.join(d, stdin_file), "rb") if stdin_file else None
            out, err, rc = run(binary, args, d, stdin)
            if stdin:
                stdin.close()
            keep(d, out, err, rc)
            files = tree_files(os.path.join(d, outdir)) if outdir else {}
            if outdir:
                self.check_good(build, mode, d, outdir, out, err, rc)
            if rc == "timeout":
                self.find("TIMEOUT", "%s %s" % (build, " ".join(args)))
            res[build] = (out, err, rc, files)
        self.diff(mode, args, res["old"], res["new"], "old", "new")
        return res

    def diff(self, mode, args, a, b, na, nb, cls="DIFF"):
        parts = []
        for i, what in enumerate(("stdout", "stderr", "status", "files")):
            if a[i] != b[i]:
                if what in ("stdout", "stderr"):
                    parts.append("".join(difflib.unified_diff(a[i].splitlines(True), b[i].splitlines(True),
                                                              na + " " + what, nb + " " + what)))
                else:
                    parts.append("%s: %s=%r %s=%r" % (what, na, a[i] if what == "status" else sorted(a[i].items()),
                                                      nb, b[i] if what == "status" else sorted(b[i].items())))
        if parts:
            name = "%s_%s_vs_%s.diff" % (mode, na, nb)
            with open(os.path.join(self.dir, name), "w") as f:
                f.write("args: %s\n%s\n" % (" ".join(args), "\n".join(parts)))
            fields = [w for i, w in enumerate(("stdout", "stderr", "status", "files")) if a[i] != b[i]]
            self.find(cls, "%s %s (%s) %s" % (mode, " ".join(args), ",".join(fields),
                                               os.path.join(self.dir, name)))

    def heal(self):
        self.counts["heal"] = self.counts.get("heal", 0) + 1
        res = {}
        for build, binary in (("old", self.old), ("new", self.new)):
            d = self.setup("heal_" + build)
            out, err, rc = run(binary, ["--heal", "a.ozarn"], d)
            keep(d, out, err, rc)
            arc = open(os.path.join(d, "a.ozarn"), "rb").read()
            recp = os.path.join(d, "a.ozarn.ozrec")
            rec = open(recp, "rb").read() if os.path.exists(recp) else b""
            digest = {"a.ozarn": hashlib.sha256(arc).hexdigest(), "rec": hashlib.sha256(rec).hexdigest()}
            if rc == 0 and arc != self.archive[0]:
                if arc == self.bad_arc:
                    self.find("HEAL-SAYS-INTACT", "%s --heal status 0 left the damaged archive as it was" % build)
                else:
                    self.find("WRONG-GOOD", "%s --heal status 0 but the archive differs from the one made" % build)
            if rc != 0 and arc != self.bad_arc:
                self.find("HEAL-TOUCHED", "%s --heal status %s changed the archive" % (build, rc))
            res[build] = (out, err, rc, digest)
        self.diff("heal", ["--heal", "a.ozarn"], res["old"], res["new"], "old", "new")

    def pipe_vs_file(self):
        """NEW on the archive from a pipe says what NEW says on the file."""
        for mode, args_file, args_pipe, outdir in (
                ("t", ["-t", "a.ozarn"], ["-t", "-"], None),
                ("d", ["-d", "-y", "a.ozarn", "out"], ["-d", "-y", "-", "out"], "out"),
                ("l", ["-l", "a.ozarn"], ["-l", "-"], None),
                ("i", ["-i", "a.ozarn"], ["-i", "-"], None),
                ("tr", ["-tr", "a.ozarn"], ["-tr", "-"], None)):
            self.counts["pipe_" + mode] = self.counts.get("pipe_" + mode, 0) + 1
            res = []
            for how, args in (("file", args_file), ("pipe", args_pipe)):
                d = self.setup("pipe_%s_%s" % (mode, how))
                stdin = open(os.path.join(d, "a.ozarn"), "rb") if how == "pipe" else None
                if how == "pipe":
                    # A real pipe, not a seekable file: cat writes into it.
                    cat = subprocess.Popen(["cat", "a.ozarn"], cwd=d, stdout=subprocess.PIPE)
                    out, err, rc = run(self.new, args, d, cat.stdout)
                    cat.stdout.close()
                    cat.wait()
                    stdin.close()
                else:
                    out, err, rc = run(self.new, args, d)
                keep(d, out, err, rc)
                files = tree_files(os.path.join(d, outdir)) if outdir else {}
                if outdir:
                    self.check_good("new-" + how, mode, d, outdir, out, err, rc)
                # The pipe is named "-" where the file is named a.ozarn.
                res.append((out.replace("a.ozarn", "ARC"), err.replace("a.ozarn", "ARC"), rc, files))
                if how == "pipe":
                    res[-1] = (re.sub(r"^-$", "ARC", out, count=1, flags=re.M),
                               err.replace(": -:", ": ARC:").replace(": - ", ": ARC "), rc, files)
            self.diff(mode, args_pipe, res[0], res[1], "file", "pipe", cls="PIPE")

    def run_all(self, modes):
        self.bad_arc, self.bad_rec, self.what = damage(self.kind, self.archive[0], self.archive[1], self.rng)
        if os.path.exists(self.dir):
            shutil.rmtree(self.dir)
        os.makedirs(self.dir)
        if "t" in modes:
            self.compare("t", ["-t", "a.ozarn"])
        if "d" in modes:
            self.compare("d", ["-d", "-y", "a.ozarn", "out"], outdir="out")
        if "r" in modes:
            budget = ["--time-budget", str(REPAIR_BUDGET)] if REPAIR_BUDGET else []
            self.compare("r", ["-r"] + budget + ["-o", "rep", "a.ozarn"], outdir="rep")
            self.compare("rlevel", ["-r", "--level", str(self.level)] + budget + ["-o", "rep", "a.ozarn"],
                         outdir="rep")
        if "l" in modes:
            self.compare("l", ["-l", "a.ozarn"])
        if "i" in modes:
            self.compare("i", ["-i", "a.ozarn"])
        if "tr" in modes:
            self.compare("tr", ["-tr", "a.ozarn"])
        if "heal" in modes:
            self.heal()
        if "pipe" in modes and self.bad_rec is None:
            self.pipe_vs_file()
        if not self.findings:
            shutil.rmtree(self.dir)
        return self.seed, self.findings, self.counts


def make_archives(args):
    work, (tree, root, opt, rec), old, new = args
    made = {}
    for build, binary in (("old", old), ("new", new)):
        d = os.path.join(work, "make", "%s_%s_%s_%s" % (tree, opt, rec, build))
        os.makedirs(d)
        extra = ["--recovery", str(rec)] if rec else []
        p = subprocess.run([binary, "-c"] + OPTSETS[opt] + extra + [os.path.join(root, "t"), "a.ozarn"],
                           cwd=d, capture_output=True)
        if p.returncode != 0:
            return "%s -c failed in %s: %s" % (build, d, p.stderr.decode())
        arc = open(os.path.join(d, "a.ozarn"), "rb").read()
        made[build] = (arc, open(os.path.join(d, "a.ozarn.ozrec"), "rb").read() if rec else None)
    return made


def run_case(args):
    seed, work, trees, archives, old, new, modes = args
    try:
        return Case(seed, work, trees, archives, old, new).run_all(modes)
    except Exception as e:  # a failure of the script itself, not of a build
        return seed, ["SCRIPT-ERROR: %r [seed %d]" % (e, seed)], {}


def main():
    global REPAIR_BUDGET
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--cases", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1, help="first case seed (cases use seed..seed+N-1)")
    ap.add_argument("--trees", type=int, default=4)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--work", default="/tmp/ozarn_compare")
    ap.add_argument("--modes", default="t,d,r,l,i,tr,heal,pipe")
    ap.add_argument("--repair-budget", type=int, default=REPAIR_BUDGET,
                    help="--time-budget for -r, seconds per entry (0: the default)")
    ap.add_argument("--only", type=int, nargs="*", help="run just these seeds")
    a = ap.parse_args()
    REPAIR_BUDGET = a.repair_budget
    old, new = os.path.abspath(a.old), os.path.abspath(a.new)
    modes = set(a.modes.split(","))
    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    os.makedirs(os.path.join(a.work, "cases"))
    texts = text_sources()
    trees = {}
    for i in range(a.trees):
        root = os.path.join(a.work, "trees", "tree%d" % i)
        make_tree(root, random.Random(1000 + i), texts, big=(i % 2 == 1))
        trees["tree%d" % i] = root
    findings = []

    # The archives (and records) OLD makes; NEW must make the same bytes.
    combos = [(tree, root, opt, rec) for tree, root in sorted(trees.items()) for opt in sorted(OPTSETS)
              for rec in RECORDS]
    archives = {}
    with cf.ProcessPoolExecutor(max_workers=a.jobs) as ex:
        for (tree, _, opt, rec), made in zip(combos, ex.map(make_archives, [
                (a.work, c, old, new) for c in combos])):
            if isinstance(made, str):
                sys.exit(made)
            if made["old"][0] != made["new"][0]:
                findings.append("ARCHIVE-DIFF: %s %s rec %s" % (tree, opt, rec))
            ro, rn = made["old"][1], made["new"][1]
            if ro != rn:
                changed = sum(x != y for x, y in zip(ro, rn)) if len(ro) == len(rn) else None
                # The record's three header copies bind the archive file's
                # time: a few bytes each, no more, when the rest is the same.
                findings.append("%s: %s %s rec %s (%s bytes differ)" % (
                    "RECORD-HEADER-DIFF" if changed is not None and changed <= 3 * 40 else "RECORD-DIFF",
                    tree, opt, rec, changed if changed is not None else "size"))
            archives[(tree, opt, rec)] = made["old"]
    for f in findings:
        print(f, flush=True)

    seeds = a.only if a.only else list(range(a.seed, a.seed + a.cases))
    counts = {}
    with cf.ProcessPoolExecutor(max_workers=a.jobs) as ex:
        for seed, fs, cs in ex.map(run_case, [(s, a.work, trees, archives, old, new, modes) for s in seeds]):
            for k, v in cs.items():
                counts[k] = counts.get(k, 0) + v
            for f in fs:
                print(f, flush=True)
            findings += fs
    with open(os.path.join(a.work, "findings.txt"), "w") as f:
        f.write("".join(x + "\n" for x in findings))
    classes = {}
    for f in findings:
        classes[f.split(":")[0]] = classes.get(f.split(":")[0], 0) + 1
    print("cases %d; runs per mode: %s" % (len(seeds), ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    print("findings: %s" % (", ".join("%s %d" % kv for kv in sorted(classes.items())) or "none"))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
