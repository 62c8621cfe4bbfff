#!/usr/bin/env bash
# Smart split of H.264 in Matroska and of HEVC in MP4 by tessaline-cli, in
# one run against three peers on the same file and the same number of
# segments:
#   - `ffmpeg -c copy -f segment`: cuts only at keyframes, re-encodes
#     nothing, so it does less than a frame-exact smart cut;
#   - the three-step smart cut users script by hand: the keyframes listed by
#     ffprobe, then for each segment the frames from its start to the next
#     keyframe re-encoded, the rest stream-copied, and the two joined by the
#     concat demuxer;
#   - a full re-encode into segments of the same length.
# Prints the times and the ratios peer/tessaline (the goal: at least 0.7
# against the keyframe-only copy).
#
#   bench/container_smart_split_vs_ffmpeg.sh [h264|hevc|both] [SEGMENTS] [SIZE_MIB]
#
# The sources (1920x1080, 25 fps, keyframe every 2 s, B-frames, AAC; about
# SIZE_MIB MiB, default 1024) are encoded once with a fast preset at a high
# bit rate and kept in BENCH_DIR/tess-bench-cache (default $TMPDIR); a run
# with another SIZE_MIB makes new ones. SEGMENTS defaults to 4.
# Environment: TESS_CLI (default build/tessaline-cli), BENCH_DIR: needs
# about 4 x the source size free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

which=${1:-both}
parts=${2:-4}
size_mib=${3:-1024}
bench_cli
command -v ffmpeg > /dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }
cache=${BENCH_DIR:-${TMPDIR:-/tmp}}/tess-bench-cache
mkdir -p "$cache"
bench_workdir
mkdir "$work/out" "$work/peer"

# The encoder arguments of each codec, used for the source and by the peers
# that re-encode.
h264_args=(-c:v libx264 -preset superfast -bf 3 -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p)
hevc_args=(-c:v libx265 -preset ultrafast -tag:v hvc1 -pix_fmt yuv420p
  -x265-params keyint=50:min-keyint=50:scenecut=0:bframes=3:open-gop=0:log-level=error)

# make_source CODEC OUT: SIZE_MIB MiB of noisy test picture at 60 Mbit/s.
make_source() {
  local codec=$1 out=$2 mbit=60 seconds args
  seconds=$((size_mib * 8 * 1048576 / (mbit * 1000000)))
  if [ "$codec" = h264 ]; then args=("${h264_args[@]}"); else args=("${hevc_args[@]}"); fi
  echo "== making the $codec source: $seconds s of 1920x1080 at $mbit Mbit/s (kept in $cache)"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t "$seconds" -vf noise=alls=12:allf=t "${args[@]}" -b:v ${mbit}M -maxrate ${mbit}M -bufsize ${mbit}M \
    -c:a aac -b:a 128k "$out.part.${out##*.}"
  mv "$out.part.${out##*.}" "$out"
}

# The hand-scripted smart cut of SRC into PARTS segments of SEG_TIME
# seconds, with the encoder arguments that follow.
three_step_cut() {
  local src=$1 ext=$2 seg_time=$3
  shift 3
  local -a keys
  mapfile -t keys < <(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 "$src" |
    awk -F, 'index($2, "K") { print $1 }' | sort -g)
  local i start stop key
  for ((i = 0; i < parts; i++)); do
    start=$(calc "$i * $seg_time")
    stop=$(calc "($i + 1) * $seg_time")
    key=""
    for k in "${keys[@]}"; do
      if [ "$(calc "($k >= $start) ? 1 : 0")" = 1 ]; then key=$k; break; fi
    done
    rm -f "$work"/peer/*
    local list=$work/peer/list.txt
    : > "$list"
    if [ -n "$key" ] && [ "$(calc "($key > $start + 0.001) ? 1 : 0")" = 1 ]; then
      ffmpeg -v error -ss "$start" -i "$src" -t "$(calc "$key - $start")" -map 0 "$@" -c:a copy \
        "$work/peer/head.$ext"
      echo "file '$work/peer/head.$ext'" >> "$list"
    else
      key=$start
    fi
    if [ "$i" -lt $((parts - 1)) ]; then
      ffmpeg -v error -ss "$key" -i "$src" -t "$(calc "$stop - $key")" -map 0 -c copy "$work/peer/rest.$ext"
    else
      ffmpeg -v error -ss "$key" -i "$src" -map 0 -c copy "$work/peer/rest.$ext"
    fi
    echo "file '$work/peer/rest.$ext'" >> "$list"
    ffmpeg -v error -f concat -safe 0 -i "$list" -map 0 -c copy "$work/out/cut$i.$ext"
  done
  rm -f "$work"/peer/*
}

# timed NAME COMMAND...: the seconds COMMAND takes into NAME, started with
# an empty out/ and the disk synced.
timed() {
  local name=$1 t0 t1
  shift
  rm -f "$work"/out/*
  sync
  t0=$(now)
  "$@"
  t1=$(now)
  printf -v "$name" '%s' "$(calc "$t1 - $t0")"
}

ours() { "$cli" "$1" --mode=vid --size="$2" --dest="$work/out" > /dev/null; }

# run CODEC EXT: one round of each side on the cached source.
run() {
  local codec=$1 ext=$2 src args
  src=$cache/$codec-${size_mib}m.$ext
  [ -s "$src" ] || make_source "$codec" "$src"
  if [ "$codec" = h264 ]; then args=("${h264_args[@]}"); else args=("${hevc_args[@]}"); fi
  local bytes duration seg_kb seg_time mib
  bytes=$(stat -c %s "$src")
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$src")
  seg_kb=$((bytes / 1024 / parts + 1))
  seg_time=$(calc "$duration / $parts")
  mib=$(calc "$bytes / 1048576")
  echo "== $codec in .$ext: $((bytes / 1048576)) MiB, $duration s, $parts segments of $seg_kb KB (about $seg_time s)"
  sync
  cat "$src" > /dev/null

  local tess copy three full segments
  timed tess ours "$src" "$seg_kb"
  segments=$(ls "$work/out" | wc -l)
  local written
  written=$(cat "$work"/out/* | wc -c)
  [ "$written" -ge $((bytes * 9 / 10)) ] || { echo "the smart split wrote $written of $bytes bytes" >&2; exit 1; }
  timed copy ffmpeg -v error -i "$src" -map 0 -c copy -f segment -segment_time "$seg_time" -reset_timestamps 1 \
    "$work/out/copy%03d.$ext"
  timed three three_step_cut "$src" "$ext" "$seg_time" "${args[@]}"
  timed full ffmpeg -v error -i "$src" -map 0 "${args[@]}" -b:v 60M -maxrate 60M -bufsize 60M -c:a copy -f segment \
    -segment_time "$seg_time" -reset_timestamps 1 "$work/out/full%03d.$ext"
  rm -f "$work"/out/*

  printf 'tessaline smart split:      %8.3f s  (%7.1f MiB/s), %d segments\n' "$tess" "$(calc "$mib / $tess")" "$segments"
  printf 'ffmpeg copy segmenting:     %8.3f s  (%7.1f MiB/s)\n' "$copy" "$(calc "$mib / $copy")"
  printf 'three-step smart cut:       %8.3f s  (%7.1f MiB/s)\n' "$three" "$(calc "$mib / $three")"
  printf 'ffmpeg full re-encode:      %8.3f s  (%7.1f MiB/s)\n' "$full" "$(calc "$mib / $full")"
  printf 'ratio copy/tessaline:       %8.3f  (goal >= 0.7)\n' "$(calc "$copy / $tess")"
  printf 'ratio three-step/tessaline: %8.3f\n' "$(calc "$three / $tess")"
  printf 'ratio re-encode/tessaline:  %8.3f\n' "$(calc "$full / $tess")"
}

case "$which" in
  h264) run h264 mkv ;;
  hevc) run hevc mp4 ;;
  both) run h264 mkv; run hevc mp4 ;;
  *) echo "usage: $0 [h264|hevc|both] [SEGMENTS] [SIZE_MIB]" >&2; exit 2 ;;
esac
