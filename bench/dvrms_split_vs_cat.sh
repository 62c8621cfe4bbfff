#!/usr/bin/env bash
# DVR-MS smart split by tessaline-cli (our ASF packet-range copier) against
# `cat` copying the same file to the same directory, in one run. The copier
# reads every packet, checks its fields, rewrites its times and writes it,
# so it should run near copy speed. Both write into the page cache (the disk
# is synced before, not during, each run). Prints the best times and the
# ratio cat/tessaline (target: at least 0.8); the last line gives the ratio
# without the terminal program's start-up (timed with --version) as well.
#
#   bench/dvrms_split_vs_cat.sh [SECONDS] [SEGMENT_KB] [ROUNDS]
#
# The source is an ffmpeg recording of SECONDS (default 95: about 1 GiB) of
# noisy 720x480 MPEG-2 at high quality with MP2 audio, tagged "DVR ", or
# BENCH_SOURCE when set (an existing DVR-MS file, used in place). The
# default segment size is 100 MB. Environment: TESS_CLI (default
# build/tessaline-cli), BENCH_DIR (default $TMPDIR): needs about 3 x the
# source size free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

seconds=${1:-95}
seg_kb=${2:-100000}
rounds=${3:-3}
bench_cli

if bench_media_source recording.dvr-ms; then
  echo "== making the DVR-MS source: $seconds s of 720x480 MPEG-2"
  ffmpeg -v error -f lavfi -i testsrc2=size=720x480:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t "$seconds" -vf noise=alls=40:allf=t -c:v mpeg2video -q:v 2 -g 12 -bf 2 -vtag "DVR " \
    -c:a mp2 -b:a 192k -f asf "$src"
fi
bytes=$(stat -c %s "$src")
echo "   $((bytes / 1048576)) MiB, segments of $seg_kb KB"
sync "$src"
cat "$src" > /dev/null

# Every packet lands in one segment; only a tail under 2 s may be left.
bench_smart_split_vs_cat "$src" "$seg_kb" "$rounds" "tessaline DVR-MS" 90
