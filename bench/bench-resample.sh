#!/bin/sh
# Resampler speed against libsoxr (very high quality), with quality figures.
set -eu
"$1/bench/resample/bench_resample"
