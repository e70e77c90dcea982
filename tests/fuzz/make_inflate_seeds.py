#!/usr/bin/env python3
"""Makes the seeds of the inflate_fuzz target: raw Deflate streams from zlib
at every level and strategy, from Info-ZIP zip and 7-Zip, and the Deflate
entries of the zip fixtures. Run it again only to change the seeds."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "inflate_fuzz")
FIXTURES = os.path.join(HERE, "..", "fixtures", "archive")
STRATEGIES = {"default": zlib.Z_DEFAULT_STRATEGY, "filtered": zlib.Z_FILTERED,
              "huffman": zlib.Z_HUFFMAN_ONLY, "rle": zlib.Z_RLE, "fixed": zlib.Z_FIXED}


def content(size, seed):
    """Words, numbered records, runs, bytes of every value and repeats from
    far back: every kind of symbol and distance a stream has."""
    words = [b"update ", b"velmor ", b"the ", b"of ", b"file ", b"\r\n", b"    ", b"{", b"}", b"0x"]
    out = bytearray()
    state = seed
    while len(out) < size:
        state = (state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        r = state >> 33
        kind = r % 8
        if kind < 3:
            out += words[(r >> 3) % len(words)]
        elif kind == 3:
            out += b"%08d|%04d|" % (len(out), (r >> 3) % 9000)
        elif kind == 4:
            out += bytes([(r >> 3) & 0xFF]) * (1 + (r >> 11) % 300)
        elif kind == 5:
            out += bytes(((r >> 3) + i) & 0xFF for i in range(1 + (r >> 11) % 64))
        elif kind == 6:
            out += struct.pack("<Q", state)
        elif len(out) > 100:
            back = 1 + (r >> 3) % len(out)
            start = len(out) - back
            out += out[start:start + 3 + (r >> 20) % 40]
    return bytes(out[:size])


def raw_streams(zip_path):
    """The data of every Deflate entry of a zip, by its local headers."""
    import zipfile
    streams = []
    with open(zip_path, "rb") as f, zipfile.ZipFile(zip_path) as z:
        for info in z.infolist():
            if info.compress_type != zipfile.ZIP_DEFLATED or info.compress_size == 0:
                continue
            f.seek(info.header_offset)
            header = f.read(30)
            name_length, extra_length = struct.unpack("<HH", header[26:30])
            f.seek(info.header_offset + 30 + name_length + extra_length)
            streams.append(f.read(info.compress_size))
    return streams


def write(name, data):
    with open(os.path.join(SEEDS, name), "wb") as f:
        f.write(data)


def main():
    if os.path.isdir(SEEDS):
        shutil.rmtree(SEEDS)
    os.makedirs(SEEDS)
    small, large = content(6000, 1), content(60000, 2)
    for strategy, number in STRATEGIES.items():
        for level in range(10):
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, number)
            write("zlib_%s_%d" % (strategy, level), c.compress(small) + c.flush())
    # One that needs the whole 32 KiB window, with a block boundary or two.
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9, zlib.Z_DEFAULT_STRATEGY)
    write("zlib_window", c.compress(large) + c.flush())

    work = tempfile.mkdtemp()
    try:
        with open(os.path.join(work, "small.txt"), "wb") as f:
            f.write(small)
        with open(os.path.join(work, "large.bin"), "wb") as f:
            f.write(large[:30000])
        for level in ("1", "6", "9"):
            archive = os.path.join(work, "infozip%s.zip" % level)
            subprocess.run(["zip", "-q", "-X", "-" + level, archive, "small.txt", "large.bin"], cwd=work,
                           check=True)
            for i, stream in enumerate(raw_streams(archive)):
                write("infozip_%s_%d" % (level, i), stream)
        for level in ("1", "5", "9"):
            archive = os.path.join(work, "7z%s.zip" % level)
            subprocess.run(["7zz", "a", "-bd", "-bso0", "-tzip", "-mm=Deflate", "-mx=" + level, archive,
                            "small.txt", "large.bin"], cwd=work, check=True)
            for i, stream in enumerate(raw_streams(archive)):
                write("7z_%s_%d" % (level, i), stream)
    finally:
        shutil.rmtree(work)

    for fixture in sorted(os.listdir(FIXTURES)):
        if fixture.endswith(".zip"):
            for i, stream in enumerate(raw_streams(os.path.join(FIXTURES, fixture))):
                write("fixture_%s_%d" % (fixture[:-4], i), stream)


if __name__ == "__main__":
    sys.exit(main())
