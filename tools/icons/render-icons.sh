#!/bin/sh
# Renders every icon file from icons/app.tarvish.scraper.svg. The outputs are committed;
# run this again after changing the artwork (needs librsvg2-bin, imagemagick, icnsutils).
set -eu
cd "$(dirname "$0")/../../icons"
source=app.tarvish.scraper.svg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() {  # size, output
    rsvg-convert --width "$1" --height "$1" --format png --output "$2" "$source"
}

for size in 16 24 32 48 64 128 256 512; do
    mkdir -p "hicolor/${size}x${size}/apps"
    render "$size" "hicolor/${size}x${size}/apps/app.tarvish.scraper.png"
done

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png

# The window icon, as the raw straight-alpha RGBA bytes that the shell hands to GdkPixbuf.
convert 32x32.png -depth 8 rgba:32x32.rgba

for size in 16 32 48 128 256 512; do
    render "$size" "$work/$size.png"
done
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" \
    "$work/256.png" "$work/512.png" >/dev/null
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" icon.ico
