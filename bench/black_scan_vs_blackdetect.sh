#!/usr/bin/env bash
# Black-frame scan of a 10-minute MPEG-1 file: tessaline-cli --find=black
# against ffmpeg's blackdetect filter decoding the same file, in one run.
# The black stretch is the file's last 2 seconds, so both read and decode
# the whole file. Prints both times and the ratio ffmpeg/tessaline (above 1:
# ours is faster).
#
#   bench/black_scan_vs_blackdetect.sh [MINUTES]
#
# Environment: TESS_CLI (default build/tessaline-cli), BENCH_DIR (default
# $TMPDIR), BENCH_SOURCE (an existing MPEG-1 file to use instead).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

minutes=${1:-10}
bench_cli
if bench_media_source movie.mpg; then
  picture=$((minutes * 60 - 2))
  echo "== making the MPEG-1 source: $minutes min of 352x240 at 25 fps, black at the end"
  ffmpeg -v error -f lavfi -i "testsrc2=size=352x240:rate=25:duration=$picture" \
    -f lavfi -i "color=black:size=352x240:rate=25:duration=2" \
    -filter_complex "[0][1]concat=n=2:v=1:a=0" -c:v mpeg1video -b:v 1500k -g 12 -bf 2 -f mpeg "$src"
fi
echo "   $(($(stat -c %s "$src") / 1048576)) MiB"
cat "$src" > /dev/null

t0=$(now)
found=$("$cli" "$src" --find=black 2> /dev/null) || { echo "no black frame found" >&2; exit 1; }
t1=$(now)
ffmpeg -v error -i "$src" -an -vf blackdetect=d=0.04:pix_th=0.1 -f null - 2> /dev/null
t2=$(now)

tess=$(calc "$t1 - $t0")
peer=$(calc "$t2 - $t1")
printf 'tessaline --find=black: %7.3f s  (found at %s)\n' "$tess" "$found"
printf 'ffmpeg blackdetect:     %7.3f s\n' "$peer"
printf 'ratio ffmpeg/tessaline: %7.3f\n' "$(calc "$peer / $tess")"
