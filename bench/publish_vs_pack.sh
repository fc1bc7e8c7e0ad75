#!/bin/sh
# `autoupdater-publish publish --pack zlibMax` of a real release folder against the same files
# packed one after another by `autoupdater-pack --threads 1` (both encrypted with the updater's
# password).
#   bench/publish_vs_pack.sh [BUILD_DIR] [REPETITIONS] [MIN_MB]     (defaults: build, 3, 60)
# The release folder is a copy of this machine's Qt 6 libraries, topped up with the next
# largest shared libraries of 16 MB or less until it holds MIN_MB (MB = 2^20 bytes). Times are
# wall-clock seconds, best of the repetitions (on a shared machine the slower runs measure the
# neighbours); the load average before and after is printed with them. publish also takes each
# file's fingerprint and writes the manifest, which the sequential side does not.
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
REPS="${2:-3}"
MIN_MB="${3:-60}"
for exe in tools/publish/autoupdater-publish tools/pack/autoupdater-pack; do
  [ -x "$BUILD/$exe" ] || { echo "build $BUILD/$exe first" >&2; exit 1; }
done

exec python3 - "$BUILD" "$REPS" "$MIN_MB" <<'PY'
import glob, os, shutil, subprocess, sys, tempfile, time

build, reps, min_mb = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
publish = os.path.join(build, "tools", "publish", "autoupdater-publish")
pack = os.path.join(build, "tools", "pack", "autoupdater-pack")
MB = float(1 << 20)

libdir = "/usr/lib/x86_64-linux-gnu"
files = sorted(p for p in glob.glob(os.path.join(libdir, "libQt6*.so.6.*"))
               if os.path.isfile(p) and not os.path.islink(p))
others = sorted((p for p in glob.glob(os.path.join(libdir, "*.so*"))
                 if os.path.isfile(p) and not os.path.islink(p) and p not in files
                 and os.path.getsize(p) <= 16 * MB), key=os.path.getsize, reverse=True)
total = sum(os.path.getsize(p) for p in files)
for p in others:
    if total >= min_mb * MB:
        break
    files.append(p)
    total += os.path.getsize(p)

tmp = tempfile.mkdtemp(prefix="publish-bench-")
release = os.path.join(tmp, "release")
os.makedirs(release)
for p in files:
    shutil.copy(p, release)
names = sorted(os.listdir(release))
print(f"release: {len(names)} files, {total / MB:.1f} MB (Qt 6 libraries and other shared libraries)")
print(f"cores: {os.cpu_count()}, load average before: {os.getloadavg()[0]:.2f}")


def timed(cmd_list):
    start = time.monotonic()
    for cmd in cmd_list:
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


seq_best = par_best = float("inf")
for rep in range(reps):
    out = os.path.join(tmp, "packed")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    seq = timed([[pack, "pack", "--level", "zlibMax", "--threads", "1", "--updater-password",
                  os.path.join(release, n), os.path.join(out, n)] for n in names])
    mirror = os.path.join(tmp, "mirror")
    shutil.rmtree(mirror, ignore_errors=True)
    par = timed([[publish, "publish", "--project", "Bench", "--from", release, "--mirror", mirror,
                  "--pack", "zlibMax", "--encrypt", "--updater-password"]])
    packed = sum(os.path.getsize(os.path.join(out, n)) for n in names)
    print(f"  run {rep + 1}: autoupdater-pack one after another {seq:.2f} s, "
          f"publish {par:.2f} s, {seq / par:.2f}x")
    seq_best, par_best = min(seq_best, seq), min(par_best, par)
print(f"packed size {packed / MB:.1f} MB ({100.0 * packed / total:.1f} %)")
print(f"best: autoupdater-pack one after another {seq_best:.2f} s ({total / MB / seq_best:.1f} MB/s), "
      f"publish {par_best:.2f} s ({total / MB / par_best:.1f} MB/s): {seq_best / par_best:.2f}x")
print(f"load average after: {os.getloadavg()[0]:.2f}")
shutil.rmtree(tmp)
PY
