#!/bin/sh
# From a `play` command to the first audible sample at the device, through the real program and
# the test Core on loopback: a cached track (goal < 150 ms), and each format downloading at 1.05
# and 1.5 times its byte rate (goal: the time the file's bytes up to the output's 0.5 s start buffer
# take to arrive, those before the audio included, plus 150 ms), other framings of the download, and cover art; medians of alternating rounds.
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
