#!/usr/bin/env bash
# Renders every picture of the client from the SVG sources in icons/src.
# The PNGs are committed, so the build never needs these tools; run this again
# after changing a source and commit the results together with it.
#
# Needs: rsvg-convert (librsvg2-bin), png2icns (icnsutils), icotool (icoutils), python3 with
# GdkPixbuf (python3-gi, gir1.2-gdkpixbuf-2.0).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
src="$here/src"
# The tray's own pictures are rendered by the build at every size it carries; here they are only
# checked, at the 32 px grid they are drawn on.
tray_out="$(mktemp -d)"
# The system's Python, which has the GObject bindings (a Python of the user's may not).
python=/usr/bin/python3

for tool in rsvg-convert png2icns icotool "$python"; do
    command -v "$tool" >/dev/null || { echo "render.sh: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work" "$tray_out"' EXIT

# render SVG SIZE OUT: rsvg-convert writes 8-bit RGBA, the form the tray and the window shell
# decode.
render() {
    rsvg-convert --width "$2" --height "$2" --format png --output "$3" "$1"
}

# check FILE SIZE [X Y W H CX CY R]: fails unless FILE is SIZE x SIZE 8-bit RGBA whose three
# pixels at each corner are transparent, and, when given, whose rectangle X Y W H is transparent
# wherever a pixel's centre lies more than R + 1 from (CX, CY).
check() {
    "$python" - "$@" <<'PY'
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf

path, size, clear = sys.argv[1], int(sys.argv[2]), [float(v) for v in sys.argv[3:]]
with open(path, "rb") as f:
    header = f.read(26)
if header[24:26] != bytes((8, 6)):
    sys.exit(f"{path}: not 8-bit RGBA (depth {header[24]}, colour type {header[25]})")
picture = GdkPixbuf.Pixbuf.new_from_file(path)
if (picture.get_width(), picture.get_height()) != (size, size):
    sys.exit(f"{path}: {picture.get_width()}x{picture.get_height()}, not {size}x{size}")
pixels, stride = picture.get_pixels(), picture.get_rowstride()
alpha = lambda x, y: pixels[y * stride + x * 4 + 3]
problems = [(x, y) for cx, dx in ((0, 1), (size - 1, -1)) for cy, dy in ((0, 1), (size - 1, -1))
            for x, y in ((cx, cy), (cx + dx, cy), (cx, cy + dy)) if alpha(x, y)]
if clear:
    rx, ry, rw, rh, cx, cy, r = clear
    problems += [(x, y) for y in range(int(ry), int(ry + rh)) for x in range(int(rx), int(rx + rw))
                 if ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5 > r + 1 and alpha(x, y)]
if problems:
    sys.exit(f"{path}: pixels that must be transparent are not: {problems[:10]}")
PY
}

mkdir -p "$root/ui"

# Tray pictures, 32 x 32, drawn on a 32 px grid.
for name in plain green red amber; do
    render "$src/tray-$name.svg" 32 "$tray_out/$name.png"
    check "$tray_out/$name.png" 32
done
render "$src/tray-newer.svg" 32 "$tray_out/newer.png"
# The lower-right 14 x 14 square must be empty around the release badge
# (disc centred at 25,25, radius 5.6 plus half its 0.8 rim).
check "$tray_out/newer.png" 32 18 18 14 14 25 25 6

# Bundle pictures. Small sizes come from the pixel-fitted tray emblem, the
# larger ones from the detailed drawing.
render "$src/tray-plain.svg" 16 "$work/16.png"
render "$src/tray-plain.svg" 32 "$work/32.png"
render "$src/tray-plain.svg" 48 "$work/48.png"
for size in 128 256 512; do
    render "$src/app-icon.svg" "$size" "$work/$size.png"
done
for size in 16 32 48 128 256 512; do
    check "$work/$size.png" "$size"
done

cp "$work/32.png" "$here/32x32.png"
cp "$work/128.png" "$here/128x128.png"
cp "$work/256.png" "$here/128x128@2x.png"

rm -f "$here/icon.icns" "$here/icon.ico"
png2icns "$here/icon.icns" "$work/16.png" "$work/32.png" "$work/48.png" \
    "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null
icotool --create --output="$here/icon.ico" \
    "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png"

# Settings page logo.
render "$src/logo.svg" 192 "$root/ui/logo.png"
check "$root/ui/logo.png" 192

echo "render.sh: all pictures rendered and checked"
