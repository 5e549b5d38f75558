#!/usr/bin/python3
"""Makes the seeds of the FLAC fuzz targets into <corpus>/flac_growing and <corpus>/flac_split.
flac_growing: short native FLAC files made by the same tools as the decoder tests' fixtures (small
and odd block sizes, cover art, a tag after the last frame, 24 bits, mono). flac_split: samples
with the four bytes that choose the format and the tag after the frames before them, among them the
bytes of a frame header."""

import pathlib
import subprocess
import sys
import tempfile


def run(*args: str) -> None:
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main() -> int:
    corpus = pathlib.Path(sys.argv[1])
    growing = corpus / "flac_growing"
    split = corpus / "flac_split"
    growing.mkdir(parents=True, exist_ok=True)
    split.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work_dir:
        work = pathlib.Path(work_dir)
        src = work / "src.wav"
        run("sox", "-V1", "-R", "-r", "44100", "-n", "-b", "16", "-c", "2", str(src), "synth", "0.03", "whitenoise",
            "vol", "0.3", "synth", "0.03", "sine", "mix", "440")
        wide = work / "wide.wav"
        run("sox", "-V1", "-R", "-r", "48000", "-n", "-b", "24", "-c", "1", str(wide), "synth", "0.02", "sine", "1000")
        cover = work / "cover.png"
        run("ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", str(cover))
        made = {
            "plain": ("flac", "-s", "-f", "--no-seektable", "-o", "{out}", str(src)),
            "blocks192": ("flac", "-s", "-f", "-b", "192", "-o", "{out}", str(src)),
            "blocks17": ("flac", "-s", "-f", "--lax", "-b", "17", "-o", "{out}", str(src)),
            "cover": ("flac", "-s", "-f", "-b", "576", f"--picture={cover}", "-o", "{out}", str(src)),
            "wide": ("flac", "-s", "-f", "-b", "256", "-o", "{out}", str(wide)),
        }
        for name, command in made.items():
            out = growing / f"{name}.flac"
            run(*(part.replace("{out}", str(out)) for part in command))
        tagged = (growing / "blocks192.flac").read_bytes() + b"TAG" + b"title".ljust(125, b" ")
        (growing / "tagged.flac").write_bytes(tagged)
        samples = (work / "src.wav").read_bytes()[44:]
        # Two channels, 16 bits, blocks of 192 and of 17; a sync code and a header among the samples.
        (split / "stereo").write_bytes(bytes([1, 0, 2, 7]) + samples[:3000])
        (split / "odd").write_bytes(bytes([1, 0, 1, 9]) + samples[:600] + bytes([0xFF, 0xF8, 0xC9, 0x18, 0, 0x5A]) * 8)
        (split / "wide").write_bytes(bytes([4, 1, 3, 3]) + samples[:2000])
        # Each kind of tag after the last frame (the second byte's upper bits choose it).
        for kind in range(1, 6):
            (split / f"tagged{kind}").write_bytes(bytes([1, kind << 1, 6, 5]) + samples[:1500])
    return 0


if __name__ == "__main__":
    sys.exit(main())
