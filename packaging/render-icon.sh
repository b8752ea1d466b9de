#!/usr/bin/env bash
# Renders the icons made from dbdrop.svg again after the drawing changed (needs librsvg2-bin and
# imagemagick): the 48x48 PNG of the desktop entry, and dbdrop.ico, the Windows program's icon, with the
# sizes Windows asks for (16 to 48 for lists and title bars, 256 for large views).
set -euo pipefail
cd -- "$(dirname -- "${BASH_SOURCE[0]}")"
rsvg-convert -w 48 -h 48 dbdrop.svg -o dbdrop-48.png
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
sizes=(16 20 24 32 40 48 64 256)
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" dbdrop.svg -o "$work/$size.png"
done
convert $(printf "$work/%s.png " "${sizes[@]}") dbdrop.ico
