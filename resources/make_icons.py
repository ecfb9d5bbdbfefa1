#!/usr/bin/env python3
"""Draws Kadrelo's icon (a camera in front of two folders) and writes it as favicon.ico
(one 64x64 image, 24-bit colour), favicon.jpg (64x64 baseline JPEG), kadrelo.png (64x64),
kadrelo-256.png (256x256) and kadrelo.svg (the same shapes as a scalable drawing).

Only the standard library is used, so the artwork can be rebuilt anywhere:
    python3 resources/make_icons.py
"""
import math
import os
import struct
import zlib

SIZE = 64
SUPER = 4  # samples per pixel edge, for smooth edges

BACKGROUND_TOP = (232, 242, 252)
BACKGROUND_BOTTOM = (196, 220, 244)
FOLDER_BACK = (214, 150, 40)
FOLDER_FRONT = (246, 190, 70)
FOLDER_TAB = (226, 166, 52)
CAMERA_BODY = (56, 62, 74)
CAMERA_TOP = (78, 86, 100)
LENS_RING = (200, 206, 214)
LENS_GLASS = (36, 84, 150)
LENS_SHINE = (170, 210, 250)
FLASH = (250, 80, 60)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """True when (x, y) lies inside the rectangle with corners rounded by r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


# The shapes in drawing order (later ones paint over earlier), in units of the 64x64 icon:
# ('rect', x0, y0, x1, y1, corner radius, colour) and ('circle', cx, cy, r, colour).
SHAPES = [
    # Two folders, the back one offset up and right.
    ('rect', 20, 6, 38, 14, 2, FOLDER_TAB),
    ('rect', 20, 10, 60, 40, 3, FOLDER_BACK),
    ('rect', 8, 14, 26, 22, 2, FOLDER_TAB),
    ('rect', 8, 18, 50, 48, 3, FOLDER_FRONT),
    # The camera in front.
    ('rect', 22, 28, 34, 36, 2, CAMERA_TOP),
    ('rect', 14, 32, 58, 60, 4, CAMERA_BODY),
    ('rect', 49, 36, 54, 40, 1, FLASH),
    ('circle', 36, 46, 11, LENS_RING),
    ('circle', 36, 46, 8, LENS_GLASS),
    ('circle', 33, 43, 2.5, LENS_SHINE),
]


def colour_at(x, y):
    """Colour of the artwork at a point in pixel units (0..64); later shapes paint over earlier."""
    t = y / SIZE
    c = tuple(round(a + (b - a) * t) for a, b in zip(BACKGROUND_TOP, BACKGROUND_BOTTOM))
    for shape in SHAPES:
        if shape[0] == 'rect':
            _, x0, y0, x1, y1, r, colour = shape
            inside = rounded_rect(x, y, x0, y0, x1, y1, r)
        else:
            _, cx, cy, r, colour = shape
            inside = math.hypot(x - cx, y - cy) <= r
        if inside:
            c = colour
    return c


def render(size=SIZE):
    """Rows of (r, g, b) tuples, top row first, for a square image of size pixels."""
    rows = []
    n = SUPER * SUPER
    scale = SIZE / size
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = colour_at((px + (sx + 0.5) / SUPER) * scale, (py + (sy + 0.5) / SUPER) * scale)
                    for i in range(3):
                        acc[i] += c[i]
            row.append(tuple(round(v / n) for v in acc))
        rows.append(row)
    return rows


def ico_bytes(rows):
    """A Windows icon with one 64x64 image: a 24-bit DIB (bottom-up, BGR) and an empty AND mask."""
    xor = bytearray()
    for row in reversed(rows):
        for r, g, b in row:
            xor += bytes((b, g, r))
    mask_stride = ((SIZE + 31) // 32) * 4
    mask = bytes(mask_stride * SIZE)
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 24, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    image = header + bytes(xor) + mask
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 0, 0, 1, 24, len(image), 6 + 16)
    return directory + entry + image


def svg_text():
    """The same drawing as a scalable image: the background gradient and the shapes."""
    def hex_colour(c):
        return '#%02x%02x%02x' % c

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">',
           '  <defs>',
           '    <linearGradient id="background" x1="0" y1="0" x2="0" y2="1">',
           '      <stop offset="0" stop-color="%s"/>' % hex_colour(BACKGROUND_TOP),
           '      <stop offset="1" stop-color="%s"/>' % hex_colour(BACKGROUND_BOTTOM),
           '    </linearGradient>',
           '  </defs>',
           '  <rect width="64" height="64" fill="url(#background)"/>']
    for shape in SHAPES:
        if shape[0] == 'rect':
            _, x0, y0, x1, y1, r, colour = shape
            out.append('  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>'
                       % (x0, y0, x1 - x0, y1 - y0, r, hex_colour(colour)))
        else:
            _, cx, cy, r, colour = shape
            out.append('  <circle cx="%g" cy="%g" r="%g" fill="%s"/>' % (cx, cy, r, hex_colour(colour)))
    out.append('</svg>')
    return '\n'.join(out) + '\n'


def png_bytes(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)

    raw = bytearray()
    for row in rows:
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)
    ihdr = struct.pack('>IIBBBBB', len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(bytes(raw), 9))
            + chunk(b'IEND', b''))


# Baseline JPEG: 4:4:4, the example tables of the JPEG standard (Annex K).
ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34,
          27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44,
          51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]
LUMA_Q = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57,
          69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64,
          81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
CHROMA_Q = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
            99, 99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32
DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUMA = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d], bytes.fromhex(
    '01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25'
    '262728292a3435363738393a434445464748494a535455565758595a636465666768696a737475767778797a83'
    '8485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3'
    'd4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa'))
AC_CHROMA = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], bytes.fromhex(
    '000102031104052131061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f11718'
    '191a262728292a35363738393a434445464748494a535455565758595a636465666768696a737475767778797a'
    '82838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9ca'
    'd2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa'))


def huffman_codes(table):
    counts, symbols = table
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            codes[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.bits = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.bits += 1
            if self.bits == 8:
                self.out.append(self.acc)
                if self.acc == 0xff:
                    self.out.append(0)
                self.acc = 0
                self.bits = 0

    def flush(self):
        if self.bits:
            self.put((1 << (8 - self.bits)) - 1, 8 - self.bits)


def fdct(block):
    out = [0.0] * 64
    for v in range(8):
        for u in range(8):
            s = 0.0
            for y in range(8):
                cy = math.cos((2 * y + 1) * v * math.pi / 16)
                for x in range(8):
                    s += block[y * 8 + x] * math.cos((2 * x + 1) * u * math.pi / 16) * cy
            cu = 1 / math.sqrt(2) if u == 0 else 1.0
            cv = 1 / math.sqrt(2) if v == 0 else 1.0
            out[v * 8 + u] = 0.25 * cu * cv * s
    return out


def magnitude(value):
    length = abs(value).bit_length()
    return length, (value if value >= 0 else value + (1 << length) - 1)


def jpeg_bytes(rows):
    planes = [[], [], []]
    for row in rows:
        for r, g, b in row:
            planes[0].append(0.299 * r + 0.587 * g + 0.114 * b - 128)
            planes[1].append(-0.168736 * r - 0.331264 * g + 0.5 * b)
            planes[2].append(0.5 * r - 0.418688 * g - 0.081312 * b)
    quant = [LUMA_Q, CHROMA_Q, CHROMA_Q]
    dc = [huffman_codes(DC_LUMA), huffman_codes(DC_CHROMA), huffman_codes(DC_CHROMA)]
    ac = [huffman_codes(AC_LUMA), huffman_codes(AC_CHROMA), huffman_codes(AC_CHROMA)]
    previous = [0, 0, 0]
    bits = BitWriter()
    for by in range(0, SIZE, 8):
        for bx in range(0, SIZE, 8):
            for c in range(3):
                block = [planes[c][(by + y) * SIZE + bx + x] for y in range(8) for x in range(8)]
                coeffs = fdct(block)
                zz = [int(round(coeffs[ZIGZAG[i]] / quant[c][ZIGZAG[i]])) for i in range(64)]
                length, bitsval = magnitude(zz[0] - previous[c])
                previous[c] = zz[0]
                bits.put(*dc[c][length])
                bits.put(bitsval, length)
                run = 0
                for i in range(1, 64):
                    if zz[i] == 0:
                        run += 1
                        continue
                    while run > 15:
                        bits.put(*ac[c][0xf0])
                        run -= 16
                    length, bitsval = magnitude(zz[i])
                    bits.put(*ac[c][(run << 4) | length])
                    bits.put(bitsval, length)
                    run = 0
                if run:
                    bits.put(*ac[c][0x00])
    bits.flush()

    def segment(marker, payload):
        return struct.pack('>BBH', 0xff, marker, len(payload) + 2) + payload

    out = bytearray(b'\xff\xd8')
    out += segment(0xe0, b'JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00')
    for index, table in enumerate((LUMA_Q, CHROMA_Q)):
        out += segment(0xdb, bytes([index]) + bytes(table[ZIGZAG[i]] for i in range(64)))
    out += segment(0xc0, struct.pack('>BHHB', 8, SIZE, SIZE, 3)
                   + bytes([1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]))
    for cls_id, table in ((0x00, DC_LUMA), (0x10, AC_LUMA), (0x01, DC_CHROMA), (0x11, AC_CHROMA)):
        out += segment(0xc4, bytes([cls_id]) + bytes(table[0]) + bytes(table[1]))
    out += segment(0xda, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]))
    out += bits.out
    out += b'\xff\xd9'
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    rows = render()
    for name, data in (('favicon.ico', ico_bytes(rows)), ('favicon.jpg', jpeg_bytes(rows)),
                       ('kadrelo.png', png_bytes(rows)), ('kadrelo-256.png', png_bytes(render(256))),
                       ('kadrelo.svg', svg_text().encode('ascii'))):
        with open(os.path.join(here, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
