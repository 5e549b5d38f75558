#!/bin/sh
# The device output's render loop: allocations in the steady state and speed in multiples of real
# time.
set -eu
"$1/bench/render/bench_render"
