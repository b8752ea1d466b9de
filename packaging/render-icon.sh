#!/usr/bin/env bash
# Renders the 48x48 PNG icon from dbdrop.svg again after the drawing changed (needs librsvg2-bin).
set -euo pipefail
cd -- "$(dirname -- "${BASH_SOURCE[0]}")"
rsvg-convert -w 48 -h 48 dbdrop.svg -o dbdrop-48.png
