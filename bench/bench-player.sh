#!/bin/sh
# The player against its goals, each as a ratio or a figure from one run:
# - processor time per second of audio while playing a FLAC 44.1/16 in real time on the silent
#   output, against `ffmpeg -re` decoding the same file (goal: at most 5 ms, and at most 1.0x
#   ffmpeg's). Beside it, what the thread wake-ups alone cost on this machine: the silent output
#   wakes every 10 ms and the decoder thread every 20 ms while the ring is full, and on a
#   virtual machine each wake-up costs tens of microseconds of processor time;
# - time from Player::open to the first sample the output takes, for a local FLAC (goal < 20 ms);
# - peak resident memory while playing (goal < 25 MB). Most of it is the pages of the shared
#   libraries that FFmpeg brings in; the player's own (anonymous) memory is shown beside it, and
#   ffmpeg's own peak on the same file for scale.
set -eu
build="$1"
tool="$build/bench/render_tool/veltaro-render"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
seconds=20
sox -n -r 44100 -b 16 -c 2 "$work/track.flac" synth "$seconds" pinknoise vol 0.5

# Runs the command under /usr/bin/time; prints "cpu_seconds peak_kb peak_anon_kb".
measure() {
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 &
    timer=$!
    anon=0
    while kill -0 "$timer" 2>/dev/null; do
        for pid in $(pgrep -P "$timer" 2>/dev/null); do
            now=$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
            [ "${now:-0}" -gt "$anon" ] && anon=$now
        done
        sleep 0.2
    done
    wait "$timer" || true
    tail -n 1 "$work/time" | awk -v anon="$anon" '{ printf "%.3f %d %d\n", $1 + $2, $3, anon }'
}

set -- $(measure "$tool" --silent "$work/track.flac" "$work/unused.wav")
player_cpu=$1 player_kb=$2 player_anon_kb=$3
set -- $(measure ffmpeg -nostdin -y -re -i "$work/track.flac" -f s32le /dev/null)
ffmpeg_cpu=$1 ffmpeg_kb=$2
wake_us=$("$build/bench/wakeups/bench_wakeups")
first_ms=$("$tool" --stats "$work/track.flac" "$work/out.wav" 2>/dev/null | awk '/^first_frame_ms/ { print $2 }')

awk -v p="$player_cpu" -v f="$ffmpeg_cpu" -v s="$seconds" -v kb="$player_kb" -v anon="$player_anon_kb" \
    -v fkb="$ffmpeg_kb" -v first="$first_ms" -v wake="$wake_us" 'BEGIN {
    printf "player cpu per audio second: %.2f ms (goal <= 5 ms; ffmpeg -re %.2f ms), ratio %.2fx (goal <= 1.0x)\n",
        p * 1000 / s, f * 1000 / s, (f > 0 ? p / f : 0)
    printf "  of which wake-ups at least: %.2f ms (150 a second at %.1f us each on this machine)\n", 150 * wake / 1000, wake
    printf "open to first sample: %.2f ms (goal < 20 ms)\n", first
    printf "peak resident memory while playing: %.1f MB (goal < 25 MB); anonymous %.1f MB; ffmpeg -re peak %.1f MB\n",
        kb / 1024, anon / 1024, fkb / 1024
}'
