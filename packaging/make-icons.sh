#!/usr/bin/env bash
# Draws the application icons (a dark tile with a small depth ladder: bids in
# green on the left, asks in red on the right) into icons/. The PNG and ICO
# files are committed; run this only to change the drawing. Needs ImageMagick.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/icons"

draw=(-draw "fill #141414 stroke #2a2a2a stroke-width 6 roundrectangle 8,8 247,247 36,36")
widths=(92 74 60 44 30)
for i in "${!widths[@]}"; do
  y=$((44 + i * 36))
  w=${widths[$i]}
  draw+=(-draw "fill #00c850 stroke none roundrectangle $((124 - w)),$y 122,$((y + 24)) 4,4")
  draw+=(-draw "fill #dc3232 stroke none roundrectangle 134,$y $((134 + w - 6)),$((y + 24)) 4,4")
done
draw+=(-draw "fill #888888 stroke none rectangle 126,36 130,228")

convert -size 256x256 xc:none "${draw[@]}" -depth 8 -strip 256x256.png
convert 256x256.png -resize 128x128 -depth 8 -strip 128x128.png
convert 256x256.png -resize 32x32 -depth 8 -strip 32x32.png
convert 256x256.png -depth 8 -define icon:auto-resize=256,128,48,32,16 icon.ico
