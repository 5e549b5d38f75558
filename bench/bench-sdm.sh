#!/bin/sh
# PCM-to-DSD speed as multiples of real time, DSD64 and DSD128 stereo.
set -eu
"$1/bench/sdm/bench_sdm"
