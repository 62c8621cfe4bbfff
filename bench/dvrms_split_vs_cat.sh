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
command -v ffmpeg > /dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }

bench_workdir
mkdir "$work/src" "$work/out"
if [ -n "${BENCH_SOURCE:-}" ]; then
  src=$BENCH_SOURCE
else
  src=$work/src/recording.dvr-ms
  echo "== making the DVR-MS source: $seconds s of 720x480 MPEG-2"
  ffmpeg -v error -f lavfi -i testsrc2=size=720x480:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t "$seconds" -vf noise=alls=40:allf=t -c:v mpeg2video -q:v 2 -g 12 -bf 2 -vtag "DVR " \
    -c:a mp2 -b:a 192k -f asf "$src"
fi
bytes=$(stat -c %s "$src")
echo "   $((bytes / 1048576)) MiB, segments of $seg_kb KB"
sync "$src"
cat "$src" > /dev/null

best_cat="" best_tess="" best_start="" segments=0
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work"/out/*; sync
  t0=$(now); cat "$src" > "$work/out/copy.dvr-ms"; t1=$(now)
  rm -f "$work"/out/*; sync
  t2=$(now); "$cli" "$src" --mode=vid --size="$seg_kb" --dest="$work/out" > /dev/null; t3=$(now)
  segments=$(ls "$work/out" | wc -l)
  out_bytes=$(cat "$work"/out/* | wc -c)
  # Every packet lands in one segment; only the tail under 2 s may be left.
  [ "$out_bytes" -ge "$((bytes * 9 / 10))" ] || { echo "smart split wrote $out_bytes of $bytes bytes" >&2; exit 1; }
  best_cat=$(min "$best_cat" "$(calc "$t1 - $t0")")
  best_tess=$(min "$best_tess" "$(calc "$t3 - $t2")")
  t4=$(now); "$cli" --version > /dev/null 2>&1; t5=$(now)
  best_start=$(min "$best_start" "$(calc "$t5 - $t4")")
done

mib=$(calc "$bytes / 1048576")
printf 'cat:                 %6.3f s  (%7.1f MiB/s)\n' "$best_cat" "$(calc "$mib / $best_cat")"
printf 'tessaline DVR-MS:    %6.3f s  (%7.1f MiB/s), %d segments\n' "$best_tess" "$(calc "$mib / $best_tess")" "$segments"
printf 'ratio cat/tessaline: %6.3f  (target >= 0.8)\n' "$(calc "$best_cat / $best_tess")"
printf 'start-up alone:      %6.3f s; ratio without it: %6.3f\n' "$best_start" \
  "$(calc "$best_cat / ($best_tess - $best_start)")"
