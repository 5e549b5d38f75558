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

# The median time of 5 opens; each open must have brought the whole track out (WANT frames).
first_sample() {
    want=$1
    shift
    : >"$work/ms"
    for i in 1 2 3 4 5; do
        stats=$("$tool" --stats "$@" "$work/track.flac" "$work/out.wav" 2>/dev/null)
        frames=$(echo "$stats" | awk '/^frames/ { print $2 }')
        if [ "$frames" != "$want" ]; then
            echo "the output took ${frames:-no} frames, not the track's $want" >&2
            exit 1
        fi
        echo "$stats" | awk '/^first_frame_ms/ { print $2 }' >>"$work/ms"
    done
    sort -n "$work/ms" | sed -n 3p
}

plain=$(first_sample 88200)
resampled=$(first_sample 96000 --device-rates 48000)
awk -v plain="$plain" -v resampled="$resampled" 'BEGIN {
    printf "open to first sample, 44.1 kHz on a 44.1 kHz output: %.2f ms (goal < 20 ms: %s)\n", plain, plain < 20 ? "met" : "not met"
    printf "open to first sample, 44.1 kHz resampled to 48 kHz:  %.2f ms (goal < 20 ms: %s)\n", resampled, resampled < 20 ? "met" : "not met"
}'
