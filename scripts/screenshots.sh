#!/usr/bin/env bash
# Starts the window program under Xvfb and saves a PNG of each page, each
# Options category and each dialog into BUILD_DIR/screenshots; then the main
# window, the Options page and the preview again in a dark theme (*-dark.png)
# and at twice the scale on a 1600x1000 screen (*-2x.png).
# Usage: scripts/screenshots.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -x "$build/tessaline" ]; then
  cmake -S . -B "$build" -G Ninja -DTESS_BUILD_GUI=ON >/dev/null
  cmake --build "$build" --target tessaline
fi
out=$(cd "$build" && pwd)/screenshots
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$out"
# A clip for the preview window.
ffmpeg -v error -y -f lavfi -i testsrc2=size=352x240:rate=25 -t 6 -c:v mpeg1video -b:v 1M -f mpeg "$home/clip.mpg"
# Private settings, so the pictures show the defaults and no real settings change.
shoot() {
  local screen=$1
  shift
  env XDG_CONFIG_HOME="$home" XDG_STATE_HOME="$home" TESSALINE_SCREENSHOTS="$out" \
    TESSALINE_SCREENSHOT_CLIP="$home/clip.mpg" "$@" \
    xvfb-run -a -s "-screen 0 ${screen}x24" "$build/tessaline"
}
shoot 1280x1024
shoot 1280x1024 TESSALINE_SCREENSHOT_SET=dark
shoot 1600x1000 TESSALINE_SCREENSHOT_SET=2x QT_SCALE_FACTOR=2
ls -1 "$out"/*.png
