#!/bin/sh
# The real program under `run` with the test Core, exclusive and in the default shared mode, against
# `ffmpeg -re -f alsa` (its own decoding threads, and `-threads 1`, the goal's reference) and `aplay`
# on the same real-time device, the median of three plays of each, the players in turn: processor
# time per second of audio,
# resident memory, wake-ups per second by thread playing and idle, the gap to ffmpeg by the cadences
# the program keeps, and resident memory over 100 plays; then what one wake-up costs on this machine.
set -eu
"$1/bench/program/bench_program"
printf 'one thread wake-up (a sleep to a 10 ms deadline) costs %s us of processor time on this machine\n' \
    "$("$1/bench/wakeups/bench_wakeups")"
