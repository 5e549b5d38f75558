#!/bin/sh
# From a `play` command to the first audible sample at the device, through the real program and
# the test Core on loopback (goal < 150 ms): a cached track, and a track downloading at 1.5 times
# its bit rate in each framing of the download, and with cover art (a small and a large picture).
set -eu
"$1/bench/e2e/bench_play_latency"
