#!/usr/bin/env bash
# Renders every picture of the client from the SVG sources in icons/src.
# The PNGs are committed, so the build never needs these tools; run this again
# after changing a source and commit the results together with it.
#
# Needs: rsvg-convert (librsvg2-bin), png2icns (icnsutils), icotool (icoutils), python3.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
src="$here/src"
# The tray's own pictures are rendered by the build at every size it carries; here they are only
# checked, at the 32 px grid they are drawn on.
tray_out="$(mktemp -d)"
png="$here/pngtool.py"

for tool in rsvg-convert png2icns icotool python3; do
    command -v "$tool" >/dev/null || { echo "render.sh: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work" "$tray_out"' EXIT

# render SVG SIZE OUT: the tray and the window shell decode these as 8-bit
# RGBA, so whatever rsvg-convert writes is normalised to that.
render() {
    rsvg-convert --width "$2" --height "$2" --format png --output "$3" "$1"
    python3 "$png" rgba "$3"
}

mkdir -p "$root/ui"

# Tray pictures, 32 x 32, drawn on a 32 px grid.
for name in plain green red amber; do
    render "$src/tray-$name.svg" 32 "$tray_out/$name.png"
    python3 "$png" check "$tray_out/$name.png" 32 32 --corners
done
render "$src/tray-newer.svg" 32 "$tray_out/newer.png"
# The lower-right 14 x 14 square must be empty around the release badge
# (disc centred at 25,25, radius 5.6 plus half its 0.8 rim).
python3 "$png" check "$tray_out/newer.png" 32 32 --corners --clear 18 18 14 14 25 25 6

# Bundle pictures. Small sizes come from the pixel-fitted tray emblem, the
# larger ones from the detailed drawing.
render "$src/tray-plain.svg" 16 "$work/16.png"
render "$src/tray-plain.svg" 32 "$work/32.png"
render "$src/tray-plain.svg" 48 "$work/48.png"
for size in 128 256 512; do
    render "$src/app-icon.svg" "$size" "$work/$size.png"
done
for size in 16 32 48 128 256 512; do
    python3 "$png" check "$work/$size.png" "$size" "$size" --corners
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
python3 "$png" check "$root/ui/logo.png" 192 192 --corners

echo "render.sh: all pictures rendered and checked"
