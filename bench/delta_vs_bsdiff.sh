#!/bin/sh
# Our patches (delta/) against bsdiff/bspatch and `zstd --patch-from`, run on the same pairs of
# files, next to the new file packed whole:
#   bench/delta_vs_bsdiff.sh [BUILD_DIR] [WORK_DIR] [REPETITIONS]
#                                           (defaults: build-delta, build-delta-bench, 3)
# DELTA_BENCH_BASE=<commit> counts the executables' commits back from that commit instead of
# HEAD, so that figures taken earlier can be taken again on the same pairs.
# The pairs are made here, the same on every run:
# - exe: this project's `autoupdater` program built from the commit 24 commits before HEAD and
#   from HEAD, each in a worktree of its own under /tmp (as the tree stood at that commit),
#   Release, -DBUILD_TESTING=OFF -DAUTOUPDATER_BUILD_BENCH=OFF, target autoupdater only, then
#   stripped (what a publisher ships). The binaries are kept in WORK_DIR/pairs by commit.
# - data: 64 MiB of seeded pseudo-random records and the same with a few hundred small edits
#   (delta_bench --make-data-pair).
# - exe-4: the same from the commit 4 commits before HEAD, for a release that changed less.
# Make and apply times are wall-clock seconds of the whole process (start-up included) writing
# its output into /tmp (the page cache); for applying, the best of the repetitions, since on a
# shared machine the slower runs measure the neighbours. MB/s is new-file bytes (2^20) per second
# of applying. Memory is the applying process's peak resident set as GNU time reports it (%M).
# The packed full file is the new file at `zstd -19` and at `gzip -9`; "full/patch" divides the
# smaller of the two by the patch size.
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build-delta}"
WORK="${2:-build-delta-bench}"
REPS="${3:-3}"
bench="$BUILD/bench/delta_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $BUILD --target delta_bench)" >&2; exit 1; }
# The measuring sticks come from Debian like every other package of ours.
command -v bsdiff >/dev/null && command -v zstd >/dev/null && command -v python3 >/dev/null &&
  [ -x /usr/bin/time ] || scripts/setup.sh bsdiff zstd python3 time

pairs="$WORK/pairs"
mkdir -p "$pairs"

# The autoupdater executable of `commit`, stripped, into $pairs/autoupdater-<commit>.
build_exe() {
  commit="$1"
  out="$pairs/autoupdater-$commit"
  [ -f "$out" ] && return 0
  tree=$(mktemp -d /tmp/delta-bench-src-XXXXXX)
  git worktree add --detach "$tree" "$commit" >/dev/null
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DAUTOUPDATER_BUILD_BENCH=OFF >/dev/null
  cmake --build "$tree/build" --target autoupdater -j2 >/dev/null
  strip -o "$out" "$tree/build/app/autoupdater"
  git worktree remove --force "$tree"
}

base="${DELTA_BENCH_BASE:-HEAD}"
far_commit=$(git log --format=%h "$base" | sed -n 25p)
near_commit=$(git log --format=%h "$base" | sed -n 5p)
new_commit=$(git log --format=%h "$base" | sed -n 1p)
for c in "$far_commit" "$near_commit" "$new_commit"; do build_exe "$c"; done
[ -f "$pairs/data-new.bin" ] || "$bench" --make-data-pair "$pairs/data-old.bin" "$pairs/data-new.bin"

exec python3 - "$bench" "$REPS" \
  "exe-24" "$pairs/autoupdater-$far_commit" "$pairs/autoupdater-$new_commit" \
  "exe-4" "$pairs/autoupdater-$near_commit" "$pairs/autoupdater-$new_commit" \
  "data-64M" "$pairs/data-old.bin" "$pairs/data-new.bin" <<'EOF'
import os, subprocess, sys, tempfile

bench, reps = sys.argv[1], int(sys.argv[2])
args = sys.argv[3:]
pairs = [args[i:i + 3] for i in range(0, len(args), 3)]
MB = float(1 << 20)
tmp = tempfile.mkdtemp(prefix="delta-vs-bsdiff-")


sys.path.insert(0, "bench")
from delta_table import measure  # noqa: E402


rows = []
for pair, old, new in pairs:
    size = os.path.getsize(new)
    big = max(os.path.getsize(old), size)
    # zstd's window must reach over the old file and the new one; past 2^27 it must be asked for
    # on both sides.
    long = max(27, (2 * big - 1).bit_length())
    packed = {}
    for tool, cmd in (("zstd -19", ["zstd", "-q", "-19", "-c", new]), ("gzip -9", ["gzip", "-9", "-c", new])):
        packed[tool] = len(subprocess.run(cmd, capture_output=True, check=True).stdout)
    full = min(packed.values())
    p, o = os.path.join(tmp, pair), os.path.join(tmp, pair + ".out")
    methods = [
        ("ours (level 19)", [bench, "make", old, new, p + ".ours"],
         [bench, "apply", old, p + ".ours", o], p + ".ours"),
        ("bsdiff", ["bsdiff", old, new, p + ".bsdiff"], ["bspatch", old, o, p + ".bsdiff"],
         p + ".bsdiff"),
        (f"zstd -19 --long={long} --patch-from",
         ["zstd", "-q", "-f", "-19", f"--long={long}", f"--patch-from={old}", new, "-o", p + ".zst"],
         ["zstd", "-q", "-f", "-d", f"--long={long}", f"--patch-from={old}", p + ".zst", "-o", o],
         p + ".zst"),
    ]
    if big < 16 << 20:  # --ultra -22 takes minutes on the large pair
        methods.append((f"zstd --ultra -22 --long={long} --patch-from",
                        ["zstd", "-q", "-f", "--ultra", "-22", f"--long={long}",
                         f"--patch-from={old}", new, "-o", p + ".zst22"],
                        ["zstd", "-q", "-f", "-d", f"--long={long}", f"--patch-from={old}",
                         p + ".zst22", "-o", o], p + ".zst22"))
    for method, make, apply, patch in methods:
        bytes_, make_s, apply_s, peak = measure(f"{pair} {method}", make, apply, patch, o, new, reps)
        rows.append((pair, method, bytes_, size / bytes_, full / bytes_, make_s, apply_s,
                     size / MB / apply_s, peak))
    rows.append((pair, "full file: zstd -19 / gzip -9", packed["zstd -19"], size / packed["zstd -19"],
                 None, None, None, None, None))
    print(f"{pair}: old {os.path.getsize(old)} B, new {size} B, zstd -19 {packed['zstd -19']} B, "
          f"gzip -9 {packed['gzip -9']} B", file=sys.stderr)

print("| pair | method | patch bytes | new/patch | full/patch | make s | apply s | apply MB/s "
      "| apply peak RSS MB |")
print("|---|---|---|---|---|---|---|---|---|")
for pair, method, b, r, fr, mk, ap, mbs, rss in rows:
    if fr is None:
        print(f"| {pair} | {method} | {b} | {r:.1f} | | | | | |")
    else:
        print(f"| {pair} | {method} | {b} | {r:.1f} | {fr:.1f} | {mk:.2f} | {ap:.3f} | {mbs:.0f} "
              f"| {rss:.1f} |")
EOF
