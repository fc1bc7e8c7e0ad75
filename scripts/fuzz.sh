#!/bin/sh
# Builds the fuzz targets with clang in build-fuzz/, makes their seed corpora and runs every
# target for SECONDS (default 30):
#   scripts/fuzz.sh [SECONDS]      (scripts/test.sh runs 20; a long run: scripts/fuzz.sh 300)
# Each target first runs the inputs in fuzz/regressions/<target>/ once (crashes found before,
# kept so that they stay fixed), then fuzzes with its corpus in build-fuzz/corpus/<target>/
# (kept between runs, so a later run goes on from there), the seeds and the regressions, with
# fuzz/<target>.dict as its dictionary where there is one.
# A crash, leak, sanitizer report, failed check, time-out or memory blow-up of any target fails
# the script; the input is then in build-fuzz/artifacts/<target>/ and the log in
# build-fuzz/logs/. The summary gives each target's executions.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build=build-fuzz
targets="decompress ppm_round_trip container manifest_check manifest_cache resume_note settings signature
delta_apply delta_projection"

scripts/setup.sh
scripts/build.sh "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DAUTOUPDATER_FUZZ=ON
fuzz/make_corpus.sh "$build" "$build/seeds"

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1"
# One input may take this long and this much memory; past either it counts as a finding.
limits="-timeout=30 -rss_limit_mb=3072"

mkdir -p "$build/logs"
summary=""
failed=""
for target in $targets; do
  exe="$build/fuzz/fuzz_$target"
  regressions="fuzz/regressions/$target"
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$regressions"
  result="ok"

  if [ -n "$(ls -A "$regressions")" ]; then
    # shellcheck disable=SC2086
    if ! "$exe" $limits "$regressions"/* >"$build/logs/$target.regressions.log" 2>&1; then
      result="REGRESSION (see $build/logs/$target.regressions.log)"
    fi
  fi

  dict=""
  [ ! -f "fuzz/$target.dict" ] || dict="-dict=fuzz/$target.dict"
  # libFuzzer keeps inputs to its default (4 KiB, or the largest seed). A patch's control
  # stream needs about 200 KB of zstd frame to hold the 2^31 entries an attacker would send.
  max_len=""
  [ "$target" != delta_apply ] || max_len="-max_len=262144"
  status=0
  # shellcheck disable=SC2086
  "$exe" $limits $dict $max_len -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$build/seeds/$target" "$regressions" \
    >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || result="FOUND A CRASH (exit $status; input in $artifacts, log $log)"

  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  entries=$(ls "$corpus" | wc -l)
  line=$(printf '%-15s %10s executions %7s/s  corpus %5s  %s' "$target" "${executions:-?}" \
    "${rate:-?}" "$entries" "$result")
  echo "fuzz: $line"
  summary="$summary$line
"
  [ "$result" = ok ] || failed="$failed $target"
done

echo
echo "fuzz: $seconds s per target"
printf '%s' "$summary"
total=$(echo $targets | wc -w)
bad=$(echo $failed | wc -w)
echo "fuzz: $((total - bad)) passed, $bad failed"
[ -z "$failed" ] || exit 1
