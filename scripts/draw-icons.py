#!/usr/bin/python3
# Draws the engine's own 16x16 icons for the directory listings of FTP over
# HTTP into resources/ (served as http://pontrix/Resources/<name>.gif).
# Each icon is a small pixel map of palette letters; the GIF writer below
# emits plain 9-bit LZW codes with a clear code often enough that the code
# width never grows, which every decoder reads.
import os
import struct

PALETTE = {
    '.': (255, 255, 255),  # transparent background
    'k': (0, 0, 0),
    'y': (240, 200, 64),   # folder
    'o': (200, 150, 40),
    'w': (255, 255, 255),
    'g': (160, 160, 160),
    'b': (40, 90, 200),
    'r': (200, 40, 40),
    'G': (40, 160, 60),
    'p': (150, 60, 170),
}
ORDER = list(PALETTE)

FOLDER = [
    "................",
    "................",
    "..kkkkk.........",
    ".kyyyyyk........",
    "kooooooookkkkkk.",
    "koyyyyyyyyyyyyok",
    "koyyyyyyyyyyyyok",
    "koyyyyyyyyyyyyok",
    "koyyyyyyyyyyyyok",
    "koyyyyyyyyyyyyok",
    "koyyyyyyyyyyyyok",
    "koyyyyyyyyyyyyok",
    "kooooooooooooook",
    ".kkkkkkkkkkkkkk.",
    "................",
    "................",
]


def page(mark=None, colour='g'):
    rows = [
        "..kkkkkkkkk.....",
        "..kwwwwwwwkk....",
        "..kwwwwwwwkwk...",
        "..kwwwwwwwkkkk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kwwwwwwwwwwk..",
        "..kkkkkkkkkkkk..",
        "................",
    ]
    rows = [list(r) for r in rows]
    if mark == 'lines':
        for y in (5, 7, 9, 11):
            for x in range(4, 12):
                rows[y][x] = colour
    elif mark == 'block':
        for y in range(6, 12):
            for x in range(4, 12):
                rows[y][x] = colour
    elif mark == 'stripes':
        for y in range(5, 13):
            for x in range(4, 12):
                if (x + y) % 3 == 0:
                    rows[y][x] = colour
    elif mark == 'note':
        for y in range(5, 11):
            rows[y][9] = colour
        for x in range(6, 10):
            rows[11][x] = colour
            rows[10][x - 1] = colour
    elif mark == 'film':
        for y in range(5, 13):
            rows[y][4] = colour
            rows[y][11] = colour
        for y in (6, 9, 12):
            for x in range(5, 11):
                rows[y][x] = colour
    elif mark == 'tags':
        for y in (5, 8, 11):
            rows[y][4] = colour
            rows[y][5] = colour
            for x in range(7, 12):
                rows[y][x] = 'g'
    return ["".join(r) for r in rows]


ICONS = {
    "Directory": FOLDER,
    "Default": page(),
    "Text": page('lines', 'g'),
    "HTML": page('tags', 'b'),
    "Image": page('block', 'G'),
    "Archive": page('stripes', 'o'),
    "Binary": page('block', 'k'),
    "Audio": page('note', 'p'),
    "Video": page('film', 'r'),
}


def lzw_codes(pixels):
    clear, end = 256, 257
    codes = [clear]
    since = 0
    for p in pixels:
        codes.append(p)
        since += 1
        if since == 250:
            codes.append(clear)
            since = 0
    codes.append(end)
    out = bytearray()
    acc = bits = 0
    for c in codes:
        acc |= c << bits
        bits += 9
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif(rows):
    width, height = len(rows[0]), len(rows)
    assert all(len(r) == width for r in rows), rows
    palette = b"".join(bytes(PALETTE[c]) for c in ORDER) + bytes(3 * (256 - len(ORDER)))
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", width, height, 0xF7, 0, 0)
    data += palette
    data += b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # colour 0 is transparent
    data += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    data += b"\x08"
    codes = lzw_codes([ORDER.index(c) for row in rows for c in row])
    for i in range(0, len(codes), 255):
        block = codes[i:i + 255]
        data += bytes([len(block)]) + block
    data += b"\x00\x3B"
    return bytes(data)


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    for name, rows in ICONS.items():
        with open(os.path.join(out, name + ".gif"), "wb") as f:
            f.write(gif(rows))


if __name__ == "__main__":
    main()
