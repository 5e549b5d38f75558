#!/bin/sh
# DSD-to-PCM decoding speed of open_decoder against FFmpeg's DSD decoder, both in the same process
# on one thread, on the same DSF file (a 1 kHz tone from a sigma-delta modulator, 10 s, stereo) and
# at the same output rate, an eighth of the DSD rate (FFmpeg's only one); the tone's level in both
# outputs must agree, ours 6.02 dB above FFmpeg's: our decoder takes half modulation as full scale,
# FFmpeg's all of it.
set -eu
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for rate in 2822400 5644800 11289600; do
    "$build/bench/dsd/make_dsf" "$work/tone.dsf" "$rate" 10
    printf 'DSD%s to %s kHz: ' "$((rate / 44100))" "$(awk -v r="$rate" 'BEGIN { print r / 8000 }')"
    "$build/bench/decode/bench_decode" "$work/tone.dsf" 7 --pcm-rate "$((rate / 8))" --tone 1000 --level-offset 6.02
done
