#!/bin/sh
# Resident memory after 10 and after 100 short tracks played one after another through the player,
# set up as the program is and with the allocator's defaults (goal: at most 2 MB of growth).
set -eu
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -b 16 -c 2 "$work/track.flac" synth 1 pinknoise vol 0.5
"$1/bench/memory/bench_memory" "$work/track.flac"
