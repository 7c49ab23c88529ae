#!/usr/bin/env python3
"""Small PNG helper for icons/render.sh, standard library only.

The tray decodes its pictures as 8-bit RGBA, so every rendered PNG is forced
into that form (colour type 6, bit depth 8) and then checked: exact size,
transparent corners, and for the newer-release picture a corner square that is
empty except for its badge disc.

Usage:
  pngtool.py rgba FILE                       rewrite FILE as 8-bit RGBA if it is not
  pngtool.py check FILE W H [options]        fail unless FILE is W x H, 8-bit RGBA
      --corners                              the three pixels at each corner have alpha 0
      --clear X Y W H CX CY R                pixels of the rectangle whose centre lies more
                                             than R + 1 from (CX, CY) have alpha 0
"""

import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PngError(Exception):
    pass


def read_chunks(data):
    if not data.startswith(SIGNATURE):
        raise PngError("not a PNG file")
    pos = len(SIGNATURE)
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        yield kind, body
        pos += 12 + length
        if kind == b"IEND":
            return


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, width, height, bpp):
    stride = width * bpp
    rows = []
    prev = bytearray(stride)
    pos = 0
    for _ in range(height):
        ftype = raw[pos]
        line = bytearray(raw[pos + 1 : pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = prev[i]
            upleft = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + left) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + up) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif ftype == 4:
                line[i] = (line[i] + paeth(left, up, upleft)) & 0xFF
            elif ftype != 0:
                raise PngError("unknown filter type %d" % ftype)
        rows.append(line)
        prev = line
    return rows


def decode(path):
    """Return (width, height, colour type, bit depth, RGBA rows)."""
    with open(path, "rb") as f:
        data = f.read()
    header = None
    palette = b""
    trns = b""
    idat = bytearray()
    for kind, body in read_chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            trns = body
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise PngError("no IHDR chunk")
    width, height, depth, ctype, _, _, interlace = header
    if depth != 8 or interlace != 0:
        raise PngError("only 8-bit non-interlaced images are handled (got depth %d)" % depth)
    bpp = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(ctype)
    if bpp is None:
        raise PngError("unknown colour type %d" % ctype)
    rows = unfilter(zlib.decompress(bytes(idat)), width, height, bpp)
    out = []
    for line in rows:
        rgba = bytearray()
        for x in range(width):
            px = line[x * bpp : (x + 1) * bpp]
            if ctype == 6:
                rgba += px
            elif ctype == 2:
                rgba += px + b"\xff"
            elif ctype == 0:
                rgba += bytes((px[0], px[0], px[0], 255))
            elif ctype == 4:
                rgba += bytes((px[0], px[0], px[0], px[1]))
            else:
                i = px[0]
                alpha = trns[i] if i < len(trns) else 255
                rgba += palette[i * 3 : i * 3 + 3] + bytes((alpha,))
        out.append(rgba)
    return width, height, ctype, depth, out


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def encode_rgba(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    data = (
        SIGNATURE
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )
    with open(path, "wb") as f:
        f.write(data)


def cmd_rgba(path):
    width, height, ctype, depth, rows = decode(path)
    if ctype != 6 or depth != 8:
        encode_rgba(path, width, height, rows)


def alpha(rows, x, y):
    return rows[y][x * 4 + 3]


def cmd_check(path, want_w, want_h, opts):
    width, height, ctype, depth, rows = decode(path)
    problems = []
    if (width, height) != (want_w, want_h):
        problems.append("size %dx%d, expected %dx%d" % (width, height, want_w, want_h))
    if ctype != 6 or depth != 8:
        problems.append("colour type %d depth %d, expected 8-bit RGBA" % (ctype, depth))
    i = 0
    while i < len(opts) and not problems:
        opt = opts[i]
        if opt == "--corners":
            i += 1
            for cx, dx in ((0, 1), (width - 1, -1)):
                for cy, dy in ((0, 1), (height - 1, -1)):
                    for x, y in ((cx, cy), (cx + dx, cy), (cx, cy + dy)):
                        if alpha(rows, x, y) != 0:
                            problems.append("corner pixel (%d,%d) has alpha %d" % (x, y, alpha(rows, x, y)))
        elif opt == "--clear":
            rx, ry, rw, rh, cx, cy, r = (float(v) for v in opts[i + 1 : i + 8])
            i += 8
            for y in range(int(ry), int(ry + rh)):
                for x in range(int(rx), int(rx + rw)):
                    dist = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
                    if dist > r + 1 and alpha(rows, x, y) != 0:
                        problems.append("pixel (%d,%d) outside the badge has alpha %d" % (x, y, alpha(rows, x, y)))
        else:
            raise PngError("unknown option " + opt)
    if problems:
        for p in problems[:10]:
            print("%s: %s" % (path, p), file=sys.stderr)
        return 1
    return 0


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "rgba":
            cmd_rgba(argv[2])
            return 0
        if len(argv) >= 5 and argv[1] == "check":
            return cmd_check(argv[2], int(argv[3]), int(argv[4]), argv[5:])
    except (OSError, PngError, ValueError, zlib.error) as err:
        print("%s: %s" % (argv[2], err), file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
