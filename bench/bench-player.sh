#!/bin/sh
# From Player::open to the first sample the output takes, for a local FLAC 44.1/16 played at its
# own rate and resampled to 48 kHz (goal < 20 ms each), median of 5 opens, each in a new process
# (the first open of a process is the one that pays for set-up).
set -eu
build="$1"
tool="$build/bench/render_tool/veltaro-render"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -b 16 -c 2 "$work/track.flac" synth 2 pinknoise vol 0.5

first_sample() {
    for i in 1 2 3 4 5; do
        "$tool" --stats "$@" "$work/track.flac" "$work/out.wav" 2>/dev/null | awk '/^first_frame_ms/ { print $2 }'
    done | sort -n | sed -n 3p
}

plain=$(first_sample)
resampled=$(first_sample --device-rates 48000)
awk -v plain="$plain" -v resampled="$resampled" 'BEGIN {
    printf "open to first sample, 44.1 kHz on a 44.1 kHz output: %.2f ms (goal < 20 ms: %s)\n", plain, plain < 20 ? "met" : "not met"
    printf "open to first sample, 44.1 kHz resampled to 48 kHz:  %.2f ms (goal < 20 ms: %s)\n", resampled, resampled < 20 ? "met" : "not met"
}'
