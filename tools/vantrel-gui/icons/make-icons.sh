#!/usr/bin/env bash
# Draws the program's icon: an order-book ladder (asks in red above the spread, bids in green below
# it) on a dark rounded tile, then writes the PNG sizes and the ICO file next to this script.
# Needs ImageMagick's convert. The generated files are committed; run this only to change the design.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

draw=(
  -fill '#12171d' -draw 'roundrectangle 8,8 247,247 44,44'
  -fill '#2a323c' -draw 'rectangle 40,124 216,131'
  # asks: shortest at the top, deepest next to the spread
  -fill '#e0465a' -draw 'roundrectangle 112,40 216,56 6,6'
  -fill '#e0465a' -draw 'roundrectangle 88,66 216,82 6,6'
  -fill '#e0465a' -draw 'roundrectangle 64,92 216,108 6,6'
  # bids: deepest next to the spread
  -fill '#1fc77a' -draw 'roundrectangle 40,147 192,163 6,6'
  -fill '#1fc77a' -draw 'roundrectangle 40,173 168,189 6,6'
  -fill '#1fc77a' -draw 'roundrectangle 40,199 136,215 6,6'
)

convert -size 256x256 xc:none "${draw[@]}" -strip PNG32:256x256.png
convert 256x256.png -resize 128x128 -strip PNG32:128x128.png
convert 256x256.png -resize 32x32 -strip PNG32:32x32.png
convert 256x256.png 128x128.png 32x32.png icon.ico
