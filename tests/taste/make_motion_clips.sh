#!/bin/sh
# Makes the tiny clips with known camera motion that the motion tests
# measure: a textured still (random noise, upscaled) seen through a moving
# window for pans, tilts and shake, zoompan on an upscaled crop for push in
# and pull out, a fixed window for a still camera and a flat grey clip.
# Usage: make_motion_clips.sh <folder>. Does nothing when the folder already
# holds the clips of this script's version (the stamp file).
set -eu
out="$1"
stamp="$out/clips-v3"
[ -f "$stamp" ] && exit 0
ffmpeg=$(command -v ffmpeg)
mkdir -p "$out"
tmp="$out/.making"
rm -rf "$tmp"
mkdir -p "$tmp"
run() { "$ffmpeg" -nostdin -hide_banner -loglevel error -y "$@"; }
run -f lavfi -i "color=c=gray:s=100x100,format=gray" \
  -vf "noise=alls=100:all_seed=7,scale=1600:1600:flags=bicubic" -frames:v 1 "$tmp/texture.png"
clip() {  # name, filter
  run -loop 1 -framerate 30 -i "$tmp/texture.png" -vf "$2" -t 4 -r 30 \
    -c:v mpeg4 -q:v 3 -pix_fmt yuv420p "$tmp/$1.mov"
}
clip pan_right "crop=640:360:x='200+t*120':y=500"
clip pan_left "crop=640:360:x='800-t*120':y=500"
clip tilt_down "crop=640:360:x=400:y='200+t*120'"
clip tilt_up "crop=640:360:x=400:y='900-t*120'"
clip static "crop=640:360:x=400:y=500"
clip handheld "crop=640:360:x='400+18*sin(t*23)+12*sin(t*41)':y='500+18*sin(t*31)+12*sin(t*53)'"
zoom="crop=640:360:x=400:y=500,scale=1920:1080:flags=bicubic"
clip push_in "$zoom,zoompan=z='1+0.005*on':d=1:s=640x360:fps=30:x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)'"
clip pull_out "$zoom,zoompan=z='1.6-0.005*on':d=1:s=640x360:fps=30:x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)'"
run -f lavfi -i "color=c=gray:s=640x360:r=30:d=4" -c:v mpeg4 -q:v 3 -pix_fmt yuv420p "$tmp/unknown.mov"
rm -f "$tmp/texture.png"
mv "$tmp"/*.mov "$out/"
rmdir "$tmp"
touch "$stamp"
