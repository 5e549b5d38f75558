#!/bin/sh
# Decoding throughput of open_decoder on 5-minute FLAC files (44.1/16 and 96/24) against
# `ffmpeg -f s32le -y /dev/null` of the same file, printed as a ratio (1.0 = as fast as ffmpeg).
set -eu
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
fixtures="$build/bench/decode/fixtures"
"$here/../scripts/make-fixtures" "$fixtures" --long
for name in long_s16.flac long_s24.flac; do
    printf '%s: ' "$name"
    "$build/bench/decode/bench_decode" "$fixtures/$name" 5
done
