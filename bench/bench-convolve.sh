#!/bin/sh
# Partitioned convolution with a half-second room response, in multiples of real time per rate.
set -eu
"$1/bench/convolve/bench_convolve"
