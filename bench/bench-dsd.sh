#!/bin/sh
# DSD-to-PCM and DoP throughput of open_decoder on generated DSF files, as multiples of real time
# and against ffmpeg's own DSD decoder on the same file.
set -eu
"$1/bench/dsd/bench_dsd" "${TMPDIR:-/tmp}"
