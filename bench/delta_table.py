#!/usr/bin/env python3
"""Patch bytes, make and apply times and peak memory of our patches against bsdiff/bspatch,
`zstd --patch-from` and our patches without the projection, over pairs of files:
   bench/delta_table.py DELTA_BENCH REPETITIONS NAME OLD NEW [NAME OLD NEW ...]
Prints a Markdown table; every applied file is compared with the new one. Times are wall-clock
seconds of the whole process (start-up included), for applying the best of the repetitions;
peak RSS as GNU time reports it (%M). Used by bench/delta_debian_libs.sh and
bench/delta_own_builds.sh; bench/delta_vs_bsdiff.sh takes `measure` from here."""
import os, subprocess, sys, tempfile, time


def run(cmd):
    """Runs cmd under GNU time; returns (wall seconds, peak RSS in MB)."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{p.stderr}")
    return wall, int(p.stderr.strip().splitlines()[-1]) / 1024.0


def same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


def measure(name, make, apply, patch, out, new, reps):
    """Makes the patch once and applies it `reps` times; the applied file must be the new one.
    Returns (patch bytes, make seconds, best apply seconds, peak apply RSS in MB)."""
    make_s, _ = run(make)
    best, peak = float("inf"), 0.0
    for _ in range(reps):
        s, m = run(apply)
        best, peak = min(best, s), max(peak, m)
    if not same(out, new):
        sys.exit(f"{name}: the applied file differs from the new file")
    return os.path.getsize(patch), make_s, best, peak


def main():
    bench, reps = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    pairs = [args[i:i + 3] for i in range(0, len(args), 3)]
    tmp = tempfile.mkdtemp(prefix="delta-table-")
    print("| pair | method | patch bytes | vs bsdiff | make s | apply s | apply peak RSS MB |")
    print("|---|---|---|---|---|---|---|")
    for pair, old, new in pairs:
        p, o = os.path.join(tmp, "patch"), os.path.join(tmp, "out")
        methods = [
            ("ours", [bench, "make", old, new, p + ".ours"],
             [bench, "apply", old, p + ".ours", o], p + ".ours"),
            ("ours without projection", [bench, "make-plain", old, new, p + ".plain"],
             [bench, "apply", old, p + ".plain", o], p + ".plain"),
            ("bsdiff", ["bsdiff", old, new, p + ".bsdiff"], ["bspatch", old, o, p + ".bsdiff"],
             p + ".bsdiff"),
            ("zstd -19, the whole new file", ["zstd", "-q", "-f", "-19", new, "-o", p + ".whole"],
             ["zstd", "-q", "-f", "-d", p + ".whole", "-o", o], p + ".whole"),
            ("zstd -19 --patch-from",
             ["zstd", "-q", "-f", "-19", "--long=27", f"--patch-from={old}", new, "-o", p + ".zst"],
             ["zstd", "-q", "-f", "-d", "--long=27", f"--patch-from={old}", p + ".zst", "-o", o],
             p + ".zst"),
        ]
        rows = [(method, *measure(f"{pair} {method}", make, apply, patch, o, new, reps))
                for method, make, apply, patch in methods]
        bsdiff = next(r[1] for r in rows if r[0] == "bsdiff")
        for method, size, make_s, apply_s, peak in rows:
            print(f"| {pair} | {method} | {size:,} | {size / bsdiff:.2f} | {make_s:.2f} | "
                  f"{apply_s:.3f} | {peak:.1f} |")


if __name__ == "__main__":
    main()
