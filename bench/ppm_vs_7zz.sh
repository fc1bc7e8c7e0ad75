#!/bin/sh
# Our PPM levels against 7-Zip's PPMd (the `7zz` program of Debian's 7zip package), run as a
# separate program on the same 1 MiB blocks, one archive per block, as a measuring stick.
#   bench/ppm_vs_7zz.sh [BUILD_DIR] [REPETITIONS]      (defaults: build, 3)
# Both sides are timed in CPU seconds of the process doing the work (best of the repetitions,
# since on a shared machine the slower runs measure the neighbours). For 7zz the CPU time of
# the same command on a 1-byte input (process start-up, archive handling) is subtracted.
# MB means 2^20 bytes. Peak memory is the peak resident set of one process packing and unpacking
# one block (ours: ppm_bench --one-block), the largest over the corpus.
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
REPS="${2:-3}"
[ -x "$BUILD/bench/ppm_bench" ] || { echo "build $BUILD/bench/ppm_bench first" >&2; exit 1; }
# The measuring stick comes from Debian like every other package of ours.
command -v 7zz >/dev/null || scripts/setup.sh 7zip python3
command -v 7zz >/dev/null || { echo "7zz not found (Debian package 7zip)" >&2; exit 1; }

exec python3 - "$BUILD" "$REPS" <<'EOF'
import json, os, shutil, subprocess, sys, tempfile

build, reps = sys.argv[1], int(sys.argv[2])
bench = os.path.join(build, "bench", "ppm_bench")
LEVELS = [("ppmFastest", "o=2:mem=10m"), ("ppmNormal", "o=5:mem=25m"), ("ppmMax", "o=13:mem=100m")]
MB = float(1 << 20)


def run(cmd, stdin=None, stdout=subprocess.DEVNULL):
    """Runs cmd; returns (CPU seconds, peak RSS in MB) of that one child."""
    p = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0


tmp = tempfile.mkdtemp(prefix="ppm-vs-7zz-")
blocks = subprocess.run([bench, "--dump-blocks", os.path.join(tmp, "blocks")], check=True,
                        capture_output=True, text=True).stdout.split()
corpora = sorted({os.path.basename(b).rsplit("-", 1)[0] for b in blocks})
tiny = os.path.join(tmp, "one-byte.bin")
with open(tiny, "wb") as f:
    f.write(b"x")


def sevenzip(method, path, name):
    """CPU seconds to pack and unpack `path` as its own archive, the archive size and the peak
    memory."""
    archive = os.path.join(tmp, name + ".7z")
    if os.path.exists(archive):
        os.remove(archive)
    with open(path, "rb") as src:
        c, m1 = run(["7zz", "a", "-si", "-t7z", "-m0=PPMd:" + method, "-mmt=1", archive], stdin=src)
    d, m2 = run(["7zz", "e", "-so", archive])
    return c, d, os.path.getsize(archive), max(m1, m2)


rows = []
for level, method in LEVELS:
    # The two sides take turns, one repetition each, so that a busy spell on the shared machine
    # hits both; the best repetition of each side counts.
    ours = {}
    start_c = start_d = float("inf")
    best = {}
    for rep in range(reps):
        out = os.path.join(tmp, f"{level}-{rep}.json")
        run([bench, f"--benchmark_filter=^{level}/", "--benchmark_format=json",
             f"--benchmark_out={out}"])
        with open(out) as f:
            for r in json.load(f)["benchmarks"]:
                name = r["run_name"]
                ours[name] = max(ours.get(name, 0.0), r["bytes_per_second"] / MB)
                if "packed" in r:
                    ours[name + ":packed"] = r["packed"]
        c, d, _, _ = sevenzip(method, tiny, "start-up")
        start_c, start_d = min(start_c, c), min(start_d, d)
        for path in blocks:
            c, d, size, peak = sevenzip(method, path, os.path.basename(path))
            old = best.get(path, (float("inf"), float("inf"), 0, 0.0))
            best[path] = (min(old[0], c), min(old[1], d), size, max(old[3], peak))
    for corpus in corpora:
        files = sorted(b for b in blocks if os.path.basename(b).startswith(corpus + "-"))
        cpu_c = sum(max(best[p][0] - start_c, 1e-6) for p in files)
        cpu_d = sum(max(best[p][1] - start_d, 1e-6) for p in files)
        size = sum(best[p][2] for p in files)
        peak = max(best[p][3] for p in files)
        our_peak = max(run([bench, "--one-block", level, p])[1] for p in files)
        plain = len(files) * MB
        rows.append((level, corpus, ours[f"{level}/{corpus}/compress"], plain / cpu_c / MB,
                     ours[f"{level}/{corpus}/decompress"], plain / cpu_d / MB,
                     int(ours[f"{level}/{corpus}/compress:packed"]), size, our_peak, peak,
                     len(files)))

print(f"{'level':11} {'corpus':8} | {'compress MB/s':^22} | {'decompress MB/s':^22} |"
      f" {'packed bytes':^19} | {'peak MB':^11}")
print(f"{'':11} {'':8} | {'ours':>6} {'7zz':>6} {'ratio':>6}   | {'ours':>6} {'7zz':>6} {'ratio':>6}   |"
      f" {'ours':>9} {'7zz':>9} | {'ours':>5} {'7zz':>5}")
for (level, corpus, oc, zc, od, zd, op, zp, om, zm, n) in rows:
    print(f"{level:11} {corpus:8} | {oc:6.1f} {zc:6.1f} {oc / zc:6.2f}   | {od:6.1f} {zd:6.1f}"
          f" {od / zd:6.2f}   | {op:9d} {zp:9d} | {om:5.0f} {zm:5.0f}")
print(f"({rows[0][10]} blocks of 1 MiB per corpus; 7zz sizes are whole archives, headers included)")
shutil.rmtree(tmp)
EOF
