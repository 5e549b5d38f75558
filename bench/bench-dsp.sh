#!/bin/sh
# The whole sound-processing chain in multiples of real time.
set -eu
"$1/bench/dsp/bench_dsp"
