#!/usr/bin/python3
"""Writes the binary seeds of the fuzz targets (kept out of the tree as
files): make_seeds.py <folder> writes <folder>/<target>/<name>.

  prscan: the text seeds of fuzz/seeds/prscan gzipped, as a .prproj is
  psd:    small Photoshop files: a header only, and one with a layer
  atrest: a sealed-looking ledger.db frame and an SQLite file header
"""
import gzip
import os
import struct
import sys

out = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)


for name in sorted(os.listdir(os.path.join(here, "seeds", "prscan"))):
    with open(os.path.join(here, "seeds", "prscan", name), "rb") as f:
        put("prscan", name + ".gz", gzip.compress(f.read(), mtime=0))


def psd(layers):
    header = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, 4, 4, 8, 3)
    body = struct.pack(">I", 0) + struct.pack(">I", 0)  # colour mode data, image resources
    records = b""
    channel_data = b""
    for (top, left, bottom, right, name) in layers:
        records += struct.pack(">iiiiH", top, left, bottom, right, 3)
        for ch in (0, 1, 2):
            records += struct.pack(">hI", ch, 2)
            channel_data += struct.pack(">H", 0)  # raw, no pixels
        records += b"8BIMnorm" + struct.pack(">BBBB", 255, 0, 8, 0)
        pascal = bytes([len(name)]) + name
        pascal += b"\0" * ((4 - len(pascal) % 4) % 4)
        unicode_name = name.decode().encode("utf-16-be")
        luni = b"8BIMluni" + struct.pack(">II", 4 + len(unicode_name), len(name)) + unicode_name
        extra = struct.pack(">I", 0) + struct.pack(">I", 0) + pascal + luni
        records += struct.pack(">I", len(extra)) + extra
    layer_info = struct.pack(">h", len(layers)) + records + channel_data
    if len(layer_info) % 2:
        layer_info += b"\0"
    layer_section = struct.pack(">I", len(layer_info)) + layer_info + struct.pack(">I", 0)
    body += struct.pack(">I", len(layer_section)) + layer_section
    body += struct.pack(">H", 0) + b"\0" * (3 * 4 * 4)  # raw composite image
    return header + body


put("psd", "header_only.psd", psd([]))
put("psd", "two_layers.psd", psd([(0, 0, 2, 4, b"Logo"), (1, 1, 3, 3, b"Title text")]))
put("atrest", "frame.bin", b"CVAR1\n" + bytes(12) + b"ciphertext" + bytes(16))
put("atrest", "sqlite_header.bin", b"SQLite format 3\0" + struct.pack(">H", 4096) + bytes(82))
