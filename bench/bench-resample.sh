#!/bin/sh
# The resampler against libsoxr in the same process, at soxr's very high quality and at a quality
# matched to ours: speed, passband, stop band, images and THD+N, and each output against ours.
set -eu
"$1/bench/resample/bench_resample"
