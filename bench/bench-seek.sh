#!/bin/sh
# Seek time per format: a seek to 19 minutes into a 20-minute file, up to its first frames, as a
# complete file and as a download whose bytes are all there (goal: within 150 ms each).
set -eu
build="$(cd "$1" && pwd)"
me="$(cksum < "$0")"
out="$build/bench/decode/seek-fixtures"
mkdir -p "$out"
cd "$out"
# Made once; remade when this script changes.
if [ ! -f .made-by ] || [ "$(cat .made-by)" != "$me" ]; then
    rm -f ./*.*
    ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
    sox -V1 -R -r 44100 -n -b 16 -c 2 src.wav synth 1200 whitenoise vol 0.1 synth 1200 sine mix 440 gain -3
    cp src.wav wav.wav
    sox -V1 src.wav aiff.aiff
    flac -s -f -S 10s -o flac.flac src.wav
    flac -s -f --no-seektable -o flac_noseek.flac src.wav
    # Metadata past the frame search's window, as a large cover brings.
    flac -s -f --no-seektable -P 300000 -o flac_padded.flac src.wav
    flac -s -f --ogg -o flac.oga src.wav
    ff -i src.wav -c:a flac flac.mka
    ff -i src.wav -c:a alac alac.m4a
    ff -i src.wav -c:a libmp3lame -q:a 2 mp3_xing.mp3
    ff -i src.wav -c:a libmp3lame -b:a 128k -write_xing 0 mp3_cbr.mp3
    ff -i src.wav -c:a libvorbis -q:a 4 vorbis.ogg
    ff -i src.wav -c:a libvorbis -q:a 4 vorbis.mka
    ff -i src.wav -c:a libopus -b:a 128k opus.opus
    ff -i src.wav -c:a libopus -b:a 128k opus.webm
    rm -f src.wav
    echo "$me" > .made-by
fi
"$build/bench/decode/bench_seek" 1140 wav.wav aiff.aiff flac.flac flac_noseek.flac flac_padded.flac flac.oga flac.mka alac.m4a \
    mp3_xing.mp3 mp3_cbr.mp3 vorbis.ogg vorbis.mka opus.opus opus.webm
