#!/usr/bin/env bash
# AVI smart split of an MPEG-4 (DX50, B-frames, MP3) file by tessaline-cli,
# in one run against two peers on the same file:
#   - `ffmpeg -c copy -f segment`: cuts only at keyframes, re-encodes
#     nothing, so it does less than a frame-exact smart cut;
#   - a full re-encode with `ffmpeg -c:v mpeg4` into segments of the same
#     length, what a cut without the smart copy would cost.
# Prints the times and both ratios peer/tessaline.
#
#   bench/avi_smart_split_vs_ffmpeg.sh [LOOPS] [SEGMENTS] [ROUNDS]
#
# The source is a 30-second 352x288 MPEG-4 AVI (about 28 MB) looped LOOPS
# times by stream copy (default 14: about 400 MiB; 37 gives about 1 GiB),
# or BENCH_SOURCE when set. SEGMENTS (default 10) sets the segment size. Environment: TESS_CLI (default
# build/tessaline-cli), BENCH_DIR (default $TMPDIR): needs about 3 x the
# source size free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

loops=${1:-14}
parts=${2:-10}
rounds=${3:-1}
bench_cli

if bench_media_source movie.avi; then
  echo "== making the MPEG-4 source: $loops x 30 s, 352x288, B-frames, GOP 12"
  bench_test_clip 12 "$work/src/one.avi" -c:v mpeg4 -vtag DX50 -q:v 3 -bf 2 -g 12 -c:a libmp3lame -b:a 128k
  ffmpeg -v error -stream_loop $((loops - 1)) -i "$work/src/one.avi" -c copy "$src"
  rm "$work/src/one.avi"
fi
bytes=$(stat -c %s "$src")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$src")
seg_kb=$((bytes / 1024 / parts + 1))
seg_time=$(calc "$duration / $parts")
echo "   $((bytes / 1048576)) MiB, $duration s, segments of $seg_kb KB (about $seg_time s)"
sync "$src"
cat "$src" > /dev/null

best_tess="" best_copy="" best_full="" segments=0
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work"/out/*; sync
  t0=$(now); "$cli" "$src" --mode=vid --size="$seg_kb" --dest="$work/out" > /dev/null; t1=$(now)
  segments=$(ls "$work/out" | wc -l)
  rm -f "$work"/out/*; sync
  t2=$(now)
  ffmpeg -v error -i "$src" -map 0 -c copy -f segment -segment_time "$seg_time" -reset_timestamps 1 \
    "$work/out/copy%03d.avi"
  t3=$(now)
  rm -f "$work"/out/*; sync
  t4=$(now)
  ffmpeg -v error -i "$src" -map 0 -c:v mpeg4 -vtag DX50 -q:v 3 -bf 2 -g 12 -c:a copy -f segment \
    -segment_time "$seg_time" -reset_timestamps 1 "$work/out/full%03d.avi"
  t5=$(now)
  rm -f "$work"/out/*
  best_tess=$(min "$best_tess" "$(calc "$t1 - $t0")")
  best_copy=$(min "$best_copy" "$(calc "$t3 - $t2")")
  best_full=$(min "$best_full" "$(calc "$t5 - $t4")")
done

mib=$(calc "$bytes / 1048576")
printf 'tessaline smart split:    %7.3f s  (%7.1f MiB/s), %d segments\n' "$best_tess" "$(calc "$mib / $best_tess")" "$segments"
printf 'ffmpeg copy segmenting:   %7.3f s  (%7.1f MiB/s)\n' "$best_copy" "$(calc "$mib / $best_copy")"
printf 'ffmpeg full re-encode:    %7.3f s  (%7.1f MiB/s)\n' "$best_full" "$(calc "$mib / $best_full")"
printf 'ratio copy/tessaline:     %7.3f\n' "$(calc "$best_copy / $best_tess")"
printf 'ratio re-encode/tessaline:%7.3f\n' "$(calc "$best_full / $best_tess")"
