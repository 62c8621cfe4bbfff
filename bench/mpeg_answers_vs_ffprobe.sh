#!/usr/bin/env bash
# The MPEG-1 answers of the terminal program (--find=keyframe and --grab)
# at 0, 30 and 50 minutes into a one-hour program stream, against ffprobe
# seeking there and reading the next keyframe (-read_intervals T%+1
# -skip_frame nokey), in turn, ROUNDS times; the best of each counts.
# Prints one row per question with the ratio ffprobe/tessaline (the goal:
# at least 0.5 whatever the file's size).
#
#   bench/mpeg_answers_vs_ffprobe.sh [ROUNDS]
#
# The source is a one-hour 160x120 MPEG-1 at 150 kbit/s (about 80 MB, made
# in half a minute), or BENCH_SOURCE. Environment: TESS_CLI (default
# build/tessaline-cli), BENCH_DIR (default $TMPDIR).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

rounds=${1:-3}
bench_cli
command -v ffprobe > /dev/null || { echo "ffprobe is not installed" >&2; exit 2; }
if bench_media_source hour.mpg; then
  echo "== making a one-hour MPEG-1 program stream"
  ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=22050 \
    -t 3600 -c:v mpeg1video -b:v 150k -g 12 -bf 2 -c:a mp2 -b:a 32k -ac 1 -f mpeg "$src"
fi
cat "$src" > /dev/null
echo "source: $(stat -c %s "$src") bytes"

# Best time of a command over the rounds, run in turn with its peer.
#   pair PEER_COMMAND -- TESS_ARGS...
pair() {
  local peer=$1 t0 t1
  shift 2
  peer_t="" tess_t=""
  for ((r = 1; r <= rounds; r++)); do
    t0=$(now); sh -c "$peer" > /dev/null 2>&1; t1=$(now)
    peer_t=$(min "$peer_t" "$(calc "$t1 - $t0")")
    t0=$(now); "$cli" "$src" "$@" > "$work/out/answer" 2>&1 || true; t1=$(now)
    tess_t=$(min "$tess_t" "$(calc "$t1 - $t0")")
  done
}

for at in 0 1800 3000; do
  probe="ffprobe -v error -read_intervals $at%+1 -skip_frame nokey -select_streams v:0 -show_entries frame=pts_time -of csv '$src'"
  pair "$probe" -- --find=keyframe --at="$at"
  printf 'find=keyframe at %5d s  ffprobe %6.3f s  tessaline %6.3f s  ratio %5.2f  (%s)\n' "$at" "$peer_t" "$tess_t" \
    "$(calc "$peer_t / $tess_t")" "$(tail -n 1 "$work/out/answer")"
  pair "$probe" -- --grab="$at" --out="$work/out/frame" -q
  printf 'grab at %5d s           ffprobe %6.3f s  tessaline %6.3f s  ratio %5.2f\n' "$at" "$peer_t" "$tess_t" \
    "$(calc "$peer_t / $tess_t")"
  rm -f "$work"/out/*
done
