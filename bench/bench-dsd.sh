#!/bin/sh
# DSD-to-PCM conversion at the rates the player asks for (DSD64 and DSD128 to 88.2 and 176.4 kHz,
# DSD256 to 352.8 and 705.6 kHz), as whole processes on the same DSF file (a 1 kHz tone from a
# sigma-delta modulator, stereo): ours (dsd_pcm decode, the player's decoder) against `ffmpeg`
# with its resampler to the same rate, both writing 32-bit little-endian samples to a file.
# Processor time (user + system) of each process, least of a few rounds, as ffmpeg's over ours
# (above 1.00x ours is faster). After the timing, both outputs must hold as much audio (within 1 %,
# the filters' delays) and the tone's level in them must agree, ours 6.02 dB above ffmpeg's: our
# decoder takes half modulation as full scale, ffmpeg all of it.
#
# Beside it, the same-rate figure: both decoders in one process at an eighth of the DSD rate (the
# only rate ffmpeg's DSD decoder gives), overall and per filter tap (ours 552, 1,104 and 2,208
# taps, ffmpeg's 96), so the cost of the longer filter shows apart from the rest.
set -eu
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
seconds=20
rounds=3
tool="$build/bench/dsd/dsd_pcm"

# Least user + system seconds of $rounds runs of the command.
least_cpu() {
    best=""
    i=0
    while [ "$i" -lt "$rounds" ]; do
        /usr/bin/time -f "%U %S" -o "$work/time" "$@"
        t="$(awk '{ printf "%.3f", $1 + $2 }' "$work/time")"
        best="$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')"
        i=$((i + 1))
    done
    echo "$best"
}

echo "whole processes, ${seconds} s stereo, least processor time of $rounds rounds, outputs checked after the timing:"
for pair in 2822400:88200 2822400:176400 5644800:88200 5644800:176400 11289600:352800 11289600:705600; do
    dsd="${pair%%:*}"
    pcm="${pair##*:}"
    [ -e "$work/tone$dsd.dsf" ] || "$build/bench/dsd/make_dsf" "$work/tone$dsd.dsf" "$dsd" "$seconds"
    in="$work/tone$dsd.dsf"
    ours="$(least_cpu "$tool" decode "$in" "$pcm" "$work/ours.raw")"
    theirs="$(least_cpu ffmpeg -nostdin -v error -threads 1 -i "$in" -af "aresample=$pcm" -c:a pcm_s32le -f s32le \
        -y "$work/theirs.raw")"
    ours_db="$("$tool" level "$work/ours.raw" "$pcm" 2 1000)"
    theirs_db="$("$tool" level "$work/theirs.raw" "$pcm" 2 1000)"
    ours_bytes="$(wc -c < "$work/ours.raw")"
    theirs_bytes="$(wc -c < "$work/theirs.raw")"
    awk -v d="$dsd" -v p="$pcm" -v o="$ours" -v t="$theirs" -v od="$ours_db" -v td="$theirs_db" \
        -v ob="$ours_bytes" -v tb="$theirs_bytes" 'BEGIN {
        diff = od - td - 6.02
        apart = (tb > 0) ? (ob - tb) / tb : 1
        agree = (diff <= 0.1 && diff >= -0.1 && apart <= 0.01 && apart >= -0.01) ? "agree" : "DIFFER"
        printf "  DSD%d to %g kHz: ours %.3f s, ffmpeg %.3f s, ffmpeg / ours %.2fx; %.2f s and %.2f s of audio, 1 kHz tone %.2f dB in ours, %.2f dB in ffmpeg'"'"'s: %s (ours meant +6.02 dB, tolerance 0.1 dB)\n",
            d / 44100, p / 1000, o, t, (o > 0 ? t / o : 0), ob / (8 * p), tb / (8 * p), od, td, agree
    }'
done

echo "same rate, both decoders in this process on one thread (an eighth of the DSD rate):"
for pair in 2822400:552 5644800:1104 11289600:2208; do
    rate="${pair%%:*}"
    taps="${pair##*:}"
    "$build/bench/dsd/make_dsf" "$work/same.dsf" "$rate" 10
    printf '  DSD%s to %s kHz: ' "$((rate / 44100))" "$(awk -v r="$rate" 'BEGIN { print r / 8000 }')"
    "$build/bench/decode/bench_decode" "$work/same.dsf" 7 --pcm-rate "$((rate / 8))" --tone 1000 --level-offset 6.02 \
        --taps "$taps" 96
done
