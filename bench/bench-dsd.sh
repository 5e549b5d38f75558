#!/bin/sh
# DSD-to-PCM conversion at the rates the player asks for (DSD64 and DSD128 to 88.2 and 176.4 kHz,
# DSD256 to 352.8 and 705.6 kHz), as whole processes on the same DSF file (a 1 kHz tone from a
# sigma-delta modulator, stereo, 60 s): ours (dsd_pcm decode, the player's decoder) against `ffmpeg`
# with its resampler to the same rate, both writing 32-bit little-endian samples to a file.
# Processor time (user + system, from getrusage: microseconds, not clock ticks) of each process,
# the median of a few rounds that alternate the two, as ffmpeg's over ours (above 1.00x ours is
# faster); what a process costs before its first sample (the same on a 0.1 s file) is a row of its
# own, and the ratio without it stands beside. After the timing, both outputs must hold as much
# audio (within 1 %, the filters' delays) and the tone's level in them must agree, ours 6.02 dB
# above ffmpeg's: our decoder takes half modulation as full scale, ffmpeg all of it.
#
# Beside it, the same-rate figure: both decoders in one process at an eighth of the DSD rate (the
# only rate ffmpeg's DSD decoder gives), overall and per filter tap (ours 552, 1,104 and 2,208
# taps, ffmpeg's 96), so the cost of the longer filter shows apart from the rest.
set -eu
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
seconds=60
startup_seconds=0.1
rounds=3
tool="$build/bench/dsd/dsd_pcm"
cpu_time="$build/bench/common/cpu_time"

ours() { "$cpu_time" "$tool" decode "$1" "$2" "$work/ours.raw"; }
theirs() {
    "$cpu_time" ffmpeg -nostdin -v error -threads 1 -i "$1" -af "aresample=$2" -c:a pcm_s32le -f s32le -y "$work/theirs.raw"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Medians of $rounds rounds of ours and ffmpeg's processor time on file $1 at rate $2, alternating
# the two; sets ours_cpu, theirs_cpu and the spread of each.
time_both() {
    : > "$work/ours.t"
    : > "$work/theirs.t"
    i=0
    while [ "$i" -lt "$rounds" ]; do
        ours "$1" "$2" >> "$work/ours.t"
        theirs "$1" "$2" >> "$work/theirs.t"
        i=$((i + 1))
    done
    ours_cpu="$(median < "$work/ours.t")"
    theirs_cpu="$(median < "$work/theirs.t")"
    ours_spread="$(sort -n "$work/ours.t" | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.3f-%.3f", a, b }')"
    theirs_spread="$(sort -n "$work/theirs.t" | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.3f-%.3f", a, b }')"
}

echo "whole processes, ${seconds} s stereo, medians of $rounds rounds alternating the two (spread in brackets), outputs checked after the timing:"
for pair in 2822400:88200 2822400:176400 5644800:88200 5644800:176400 11289600:352800 11289600:705600; do
    dsd="${pair%%:*}"
    pcm="${pair##*:}"
    [ -e "$work/tone$dsd.dsf" ] || "$build/bench/dsd/make_dsf" "$work/tone$dsd.dsf" "$dsd" "$seconds"
    [ -e "$work/short$dsd.dsf" ] || "$build/bench/dsd/make_dsf" "$work/short$dsd.dsf" "$dsd" "$startup_seconds"
    time_both "$work/short$dsd.dsf" "$pcm"
    ours_start="$ours_cpu"
    theirs_start="$theirs_cpu"
    awk -v d="$dsd" -v p="$pcm" -v o="$ours_cpu" -v t="$theirs_cpu" -v os="$ours_spread" -v ts="$theirs_spread" \
        -v s="$startup_seconds" 'BEGIN {
        printf "  DSD%d to %g kHz, start-up (a %g s file): ours %.3f s [%s], ffmpeg %.3f s [%s]\n", d / 44100, p / 1000, s, o, os, t, ts
    }'
    time_both "$work/tone$dsd.dsf" "$pcm"
    ours_db="$("$tool" level "$work/ours.raw" "$pcm" 2 1000)"
    theirs_db="$("$tool" level "$work/theirs.raw" "$pcm" 2 1000)"
    ours_bytes="$(wc -c < "$work/ours.raw")"
    theirs_bytes="$(wc -c < "$work/theirs.raw")"
    awk -v d="$dsd" -v p="$pcm" -v o="$ours_cpu" -v t="$theirs_cpu" -v os="$ours_spread" -v ts="$theirs_spread" \
        -v o0="$ours_start" -v t0="$theirs_start" -v od="$ours_db" -v td="$theirs_db" \
        -v ob="$ours_bytes" -v tb="$theirs_bytes" 'BEGIN {
        diff = od - td - 6.02
        apart = (tb > 0) ? (ob - tb) / tb : 1
        agree = (diff <= 0.1 && diff >= -0.1 && apart <= 0.01 && apart >= -0.01) ? "agree" : "DIFFER"
        printf "  DSD%d to %g kHz: ours %.3f s [%s], ffmpeg %.3f s [%s], ffmpeg / ours %.2fx (%.2fx without start-up); %.2f s and %.2f s of audio, 1 kHz tone %.2f dB in ours, %.2f dB in ffmpeg'"'"'s: %s (ours meant +6.02 dB, tolerance 0.1 dB)\n",
            d / 44100, p / 1000, o, os, t, ts, (o > 0 ? t / o : 0), (o > o0 ? (t - t0) / (o - o0) : 0), ob / (8 * p), tb / (8 * p), od, td, agree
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
