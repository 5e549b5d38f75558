#!/bin/sh
# Cutting FLAC frames: the engine's splitter against FFmpeg's parser in the same process, on
# crafted bytes (a valid-looking header every 16 bytes: goal at most twice the parser's time) and
# on the 5-minute FLAC files of bench-decode (their frame counts compared).
set -eu
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
fixtures="$build/bench/decode/fixtures"
"$here/../scripts/make-fixtures" "$fixtures" --long
"$build/bench/flac_split/bench_flac_split" "$fixtures/long_s16.flac" "$fixtures/long_s24.flac"
