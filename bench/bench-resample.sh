#!/bin/sh
# The resampler against libsoxr in the same process, at soxr's very high quality and at a quality
# matched to ours, in every direction the player can ask for (whole-number upsampling within the
# 44.1 and 48 kHz families up to 384 kHz, across the families, and down): speed as soxr's
# processor time over ours (above 1.00x ours is faster), each output against ours after the
# timing; then passband, stop band, images and THD+N.
set -eu
"$1/bench/resample/bench_resample"
