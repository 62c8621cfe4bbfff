#!/usr/bin/env bash
# MPEG-1 smart split by tessaline-cli against `cat` copying the same file to
# the same directory, in one run. The smart split's analysis reads about
# 1 MiB per cut, so its time is the write phase plus a little. Both write
# into the page cache (the disk is synced before, not during, each run, so
# the shared disk's flushing does not decide the result). Prints the best
# times and the ratio cat/tessaline (target: at least 0.8). The terminal
# program's start-up (loading the media libraries, timed with --version) is
# part of every run; the last line gives the ratio without it as well.
#
#   bench/mpeg_write_phase_vs_cat.sh [COPIES] [SEGMENT_KB] [ROUNDS]
#
# The source is COPIES concatenated copies of a 30-second ffmpeg MPEG-1
# system stream (about 16 MB each), or BENCH_SOURCE when set (an existing
# MPEG-1 file, used in place). Environment: TESS_CLI (default
# build/tessaline-cli), BENCH_DIR (default $TMPDIR): needs about 3 x the
# source size free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

copies=${1:-20}
seg_kb=${2:-51200}
rounds=${3:-5}
bench_cli

if bench_media_source movie.mpg; then
  echo "== making the MPEG-1 source: $copies x 30 s at 4 Mbit/s"
  bench_test_clip 20 "$work/src/one.mpg" -c:v mpeg1video -b:v 4M -minrate 4M -maxrate 4M -bufsize 2M -g 12 -bf 2 \
    -c:a mp2 -b:a 192k -f mpeg
  for ((i = 0; i < copies; i++)); do cat "$work/src/one.mpg"; done > "$src"
  rm "$work/src/one.mpg"
fi
bytes=$(stat -c %s "$src")
echo "   $((bytes / 1048576)) MiB, segments of $seg_kb KB"
# Drop the freshly written pages of the source and read it back, so that
# both programs read it as a file read from disk is cached.
sync "$src"
dd if="$src" iflag=nocache count=0 status=none
cat "$src" > /dev/null


bench_smart_split_vs_cat "$src" "$seg_kb" "$rounds" "tessaline smart" 100
