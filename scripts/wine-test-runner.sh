#!/bin/bash
# Runs a Windows test program under wine: the emulator ctest and the test discovery use.
#
# Now and then wine gives up on a program before the program has run: it ends at once with an
# error code and nothing on standard output. A test program prints its first line, flushed,
# before any test starts, so an error without that line means the program never ran, and it
# is started once more (said on standard error). A program that fails once it has run is never
# started again: its result stands.
set -u -o pipefail
seen=$(mktemp "${TMPDIR:-/tmp}/wine-test-runner.XXXXXX") || exit 1
trap 'rm -f "$seen"' EXIT
for attempt in 1 2; do
  wine "$@" | tee "$seen"
  code=${PIPESTATUS[0]}
  if [ "$code" = 0 ] || [ -s "$seen" ] || [ "$attempt" = 2 ]; then
    exit "$code"
  fi
  echo "wine-test-runner: wine ended $1 with $code before it printed anything; starting it once more" >&2
done
