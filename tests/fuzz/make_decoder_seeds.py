#!/usr/bin/python3
"""Makes the seeds of the decoder front end's fuzz target into <corpus>/decoder: one short track
in each container and codec the front end reads, made by the same tools as the decoder tests'
fixtures. Each seed is one byte naming the extension (its index in decoder_fuzz.cpp's list, with
the high bit set for a complete plain file rather than a finished download) followed by the file."""

import pathlib
import struct
import subprocess
import sys
import tempfile

EXTENSIONS = ["wav", "aiff", "flac", "ogg", "opus", "mka", "webm", "mp3", "m4a", "wv", "ape", "dsf", "dff", "aac"]
PLAIN_FILE = 0x80


def run(*args: str) -> None:
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ffmpeg(src: pathlib.Path, out: pathlib.Path, *codec: str) -> None:
    run("ffmpeg", "-nostdin", "-y", "-i", str(src), *codec, str(out))


def dsf(channels: int, block: int, data: bytes) -> bytes:
    samples = len(data) // channels * 8
    fmt = b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, 2, channels, 2822400, 1, samples, block, 0)
    body = b"data" + struct.pack("<Q", 12 + len(data)) + data
    return b"DSD " + struct.pack("<QQQ", 28, 28 + len(fmt) + len(body), 0) + fmt + body


def dff(channels: int, data: bytes) -> bytes:
    def chunk(name: bytes, body: bytes) -> bytes:
        return name + struct.pack(">Q", len(body)) + body + (b"\0" if len(body) % 2 else b"")

    props = b"SND " + chunk(b"FS  ", struct.pack(">I", 2822400)) + chunk(b"CHNL", struct.pack(">H", channels))
    body = b"DSD " + chunk(b"PROP", props) + chunk(b"DSD ", data)
    return b"FRM8" + struct.pack(">Q", len(body)) + body


def main() -> int:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work_dir:
        work = pathlib.Path(work_dir)
        src = work / "src.wav"
        # 20 ms of a tone: a few packets of every codec, small enough for the fuzzer's length limit.
        run("sox", "-V1", "-R", "-r", "44100", "-n", "-b", "16", "-c", "2", str(src), "synth", "0.02", "sine", "440")
        files = {
            "wav": src,
            "aiff": work / "t.aiff",
            "flac": work / "t.flac",
            "ogg": work / "t.ogg",
            "opus": work / "t.opus",
            "mka": work / "t.mka",
            "webm": work / "t.webm",
            "mp3": work / "t.mp3",
            "m4a": work / "t.m4a",
            "wv": work / "t.wv",
            "ape": work / "t.ape",
            "aac": work / "t.aac",
        }
        m4a_aac = work / "aac.m4a"
        run("sox", "-V1", str(src), str(files["aiff"]))
        run("flac", "-s", "-f", "--no-padding", "-o", str(files["flac"]), str(src))
        ffmpeg(src, files["ogg"], "-c:a", "libvorbis", "-q:a", "0")
        run("opusenc", "--quiet", "--bitrate", "32", str(src), str(files["opus"]))
        ffmpeg(src, files["mka"], "-c:a", "libvorbis", "-q:a", "0")
        ffmpeg(src, files["webm"], "-c:a", "libopus", "-b:a", "32k")
        ffmpeg(src, files["mp3"], "-c:a", "libmp3lame", "-b:a", "64k")
        ffmpeg(src, files["m4a"], "-c:a", "alac")
        run("wavpack", "-q", "-y", str(src), "-o", str(files["wv"]))
        run("jmac", "c2", str(src), str(files["ape"]))
        ffmpeg(src, files["aac"], "-c:a", "aac", "-b:a", "64k")
        ffmpeg(src, m4a_aac, "-c:a", "aac", "-b:a", "64k")
        # Six-channel Opus is past the framework's own codec: only the fall-back, which complete
        # plain files alone reach, decodes it.
        six = work / "six.wav"
        opus_51 = work / "six.opus"
        run("sox", "-V1", "-R", "-r", "48000", "-n", "-b", "16", "-c", "6", str(six), "synth", "0.02", "sine", "440")
        run("opusenc", "--quiet", "--bitrate", "64", str(six), str(opus_51))
        seeds = {name: path.read_bytes() for name, path in files.items()}
        seeds["m4a_aac"] = m4a_aac.read_bytes()
        # AAC plays through the framework while it downloads, as above; complete plain files take
        # the lengths only a whole file tells (MP4's padding, a counted ADTS stream).
        plain = {"aac": seeds["aac"], "m4a": seeds["m4a_aac"], "mp3": seeds["mp3"], "opus": opus_51.read_bytes()}
    pattern = bytes((i * 37) & 0xFF for i in range(2 * 256))
    seeds["dsf"] = dsf(2, 128, pattern)
    seeds["dff"] = dff(2, pattern)
    for name, data in seeds.items():
        (out / name).write_bytes(bytes([EXTENSIONS.index(name.split("_")[0])]) + data)
    for name, data in plain.items():
        (out / f"{name}_file").write_bytes(bytes([PLAIN_FILE | EXTENSIONS.index(name)]) + data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
