#!/bin/sh
# From a `play` command to the first audible sample at the device, through the real program and
# the test Core on loopback (goal < 150 ms): a cached track, and a track downloading at 1.5 times
# its bit rate in each framing of the download, and with cover art (a small and a large picture).
# The program's log goes to a file beside the build, so that the figures stand alone; its end is
# shown when the benchmark fails.
set -eu
log="$1/bench-e2e.log"
if "$1/bench/e2e/bench_play_latency" 2>"$log"; then
    echo "(log: $log)"
else
    status=$?
    tail -n 30 "$log" >&2
    exit "$status"
fi
