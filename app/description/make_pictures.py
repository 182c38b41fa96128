#!/usr/bin/env python3
"""Draws the gateway's description pictures (our own artwork) and writes them as 8-bit RGBA PNG files.

    app/description/make_pictures.py [OUTPUT_DIR]

The pictures are committed; run this again only to change them. The square picture is drawn at 200 x 200
and 400 x 400, the wide logo with the maker's name at 360 x 100 and 720 x 200. Every picture but the
large logo carries XMP metadata in an iTXt chunk.
"""
import math
import os
import struct
import sys
import zlib

NAVY = (16, 38, 74)
TEAL = (0, 150, 160)
ORANGE = (242, 140, 40)

# 5 x 7 capitals, one string of five bits per row.
GLYPHS = {
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    " ": ["00000"] * 7,
}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def xmp(title):
    packet = (
        '<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>'
        '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
        '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">'
        "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">%s</rdf:li></rdf:Alt></dc:title>"
        "<dc:creator><rdf:Seq><rdf:li>Quorvane</rdf:li></rdf:Seq></dc:creator>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>"
        '<?xpacket end="w"?>' % title
    )
    # keyword, null, compression flag, compression method, language tag, null, translated keyword, null, text
    return chunk(b"iTXt", b"XML:com.adobe.xmp\x00\x00\x00\x00\x00" + packet.encode("utf-8"))


def png(width, height, pixels, title):
    raw = bytearray()
    for y in range(height):
        raw.append(0)  # no filter
        for x in range(width):
            raw.extend(pixels(x, y))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    if title:
        out += xmp(title)
    return out + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def blend(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def square(size):
    """A ring split by a rising bar: two venues joined by one link."""
    c = size / 2.0

    def pixel(x, y):
        dx, dy = (x + 0.5 - c) / c, (y + 0.5 - c) / c
        r = math.hypot(dx, dy)
        alpha = 0
        colour = NAVY
        if r <= 0.95:
            colour = blend(NAVY, TEAL, (dy + 1) / 2)
            alpha = 255 if r <= 0.93 else int(255 * (0.95 - r) / 0.02)
        if 0.55 <= r <= 0.75:
            colour, alpha = (255, 255, 255), 255
        if abs(dy + dx * 0.6) < 0.09 and r < 0.85:
            colour, alpha = ORANGE, 255
        return (*colour, alpha)

    return pixel


def wide(width, height):
    """The ring on the left and the maker's name on the right."""
    mark = square(height)
    text = "QUORVANE"
    text_x = height + height // 5
    scale = max(1, min(height // 12, (width - text_x - height // 10) // (6 * len(text) - 1)))
    text_y = (height - 7 * scale) // 2

    def pixel(x, y):
        if x < height:
            return mark(x, y)
        gx, gy = (x - text_x) // scale, (y - text_y) // scale
        if 0 <= gy < 7 and gx >= 0:
            index, column = divmod(gx, 6)
            if index < len(text) and column < 5 and GLYPHS[text[index]][gy][column] == "1":
                return (*NAVY, 255)
        return (255, 255, 255, 0)

    return pixel


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    pictures = [
        ("picture_200.png", 200, 200, square(200), "Quorvane MT5 Gateway"),
        ("picture_400.png", 400, 400, square(400), "Quorvane MT5 Gateway"),
        ("logo_360x100.png", 360, 100, wide(360, 100), "Quorvane"),
        ("logo_720x200.png", 720, 200, wide(720, 200), None),
    ]
    for name, width, height, pixels, title in pictures:
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(width, height, pixels, title))


if __name__ == "__main__":
    main()
