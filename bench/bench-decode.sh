#!/bin/sh
# Decoding speed of open_decoder on 5-minute FLAC files (44.1/16 and 96/24) against FFmpeg's own
# decoder, both in the same process on one thread with the same 32-bit output, as FFmpeg's time
# over ours (above 1.0 ours is faster), and, checked after the timing, whether the two outputs
# agree bit for bit. Then the conversion of float samples to
# ours, as a block against one sample at a time, with the same check.
set -eu
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
fixtures="$build/bench/decode/fixtures"
"$here/../scripts/make-fixtures" "$fixtures" --long
for name in long_s16.flac long_s24.flac; do
    printf '%s: ' "$name"
    "$build/bench/decode/bench_decode" "$fixtures/$name" 5
done
"$build/bench/decode/bench_convert" 5
