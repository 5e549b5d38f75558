#!/usr/bin/python3
"""Makes the working corpus of every fuzz target from its seeds: seeds/<target>/* copied to
<corpus>/<target>/, a ".hex" seed written as the bytes its hexadecimal digits spell ("#" starts a
comment, blanks are ignored). The corpus folder is emptied first, so every run starts alike."""

import pathlib
import re
import shutil
import sys


def seed_bytes(path: pathlib.Path) -> bytes:
    if path.suffix != ".hex":
        return path.read_bytes()
    text = "".join(line.split("#", 1)[0] for line in path.read_text().splitlines())
    digits = re.sub(r"\s+", "", text)
    return bytes.fromhex(digits)


def main() -> int:
    seeds, corpus = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    shutil.rmtree(corpus, ignore_errors=True)
    for folder in sorted(p for p in seeds.iterdir() if p.is_dir()):
        out = corpus / folder.name
        out.mkdir(parents=True)
        for seed in sorted(folder.iterdir()):
            (out / seed.stem).write_bytes(seed_bytes(seed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
