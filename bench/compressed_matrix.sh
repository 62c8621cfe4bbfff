#!/usr/bin/env bash
# Compressed sets, side by side with their peers in one run, for both kinds
# of data (base64 text, which shrinks; random bytes, which do not) and
# segment sizes of 1, 10 and 100 MB. One row per case, each with its ratio
# peer time / tessaline time (above 1: tessaline is faster):
#   split      compressed standard split   against pigz -1 -p N
#   pack       --pack=parallel split       against pigz -1 -p N (when the program has it)
#   rebuild    rebuild of the compressed set against md5sum of the source
#   verify     --verify of the compressed set against md5sum of the source
#
#   bench/compressed_matrix.sh [SIZE_MIB] [ROUNDS] [SEGMENT_KB...]
#
# SIZE_MIB defaults to 256 (a few minutes in all), ROUNDS to 2 (the best
# round counts; every row runs its peer and tessaline in turn). Environment: TESS_CLI (default build/tessaline-cli),
# BENCH_DIR (default $TMPDIR): it needs about 4 x SIZE_MIB free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mib=${1:-256}
rounds=${2:-2}
shift $(($# > 2 ? 2 : $#))
segments=("$@")
[ ${#segments[@]} -gt 0 ] || segments=(1024 10240 102400)
bench_cli
command -v pigz > /dev/null || { echo "pigz is not installed" >&2; exit 2; }
cores=$(nproc)
has_pack=0
"$cli" --help 2>&1 | grep -q -- '--pack' && has_pack=1

bench_workdir
mkdir "$work/src" "$work/set" "$work/out" "$work/gz"

# Runs a peer command and ours in turn, ROUNDS times, each after its
# cleanup command, so that the machine's load falls on both alike; sets
# peer_t and tess_t to the best time of each.
#   side_by_side PEER_CLEAN PEER_COMMAND TESS_CLEAN TESS_COMMAND...
side_by_side() {
  local peer_clean=$1 peer_cmd=$2 tess_clean=$3 t0 t1
  shift 3
  peer_t="" tess_t=""
  for ((r = 1; r <= rounds; r++)); do
    eval "$peer_clean"; sync
    t0=$(now); sh -c "$peer_cmd" > /dev/null 2>&1; t1=$(now)
    peer_t=$(min "$peer_t" "$(calc "$t1 - $t0")")
    eval "$tess_clean"; sync
    t0=$(now); "$@" > /dev/null 2>&1; t1=$(now)
    tess_t=$(min "$tess_t" "$(calc "$t1 - $t0")")
  done
}

row() {  # kind seg what peer_name peer_time tess_time
  printf '%-7s %7s KB  %-8s %-14s %7.3f s  tessaline %7.3f s  ratio %5.2f\n' "$1" "$2" "$3" "$4" "$5" "$6" \
    "$(calc "$5 / $6")"
}

for kind in base64 random; do
  src=$work/src/$kind.bin
  if [ "$kind" = base64 ]; then
    head -c $((size_mib * 1024 * 1024 * 3 / 4 + 4096)) /dev/urandom | base64 -w 76 | head -c $((size_mib * 1024 * 1024)) > "$src" || true
  else
    head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$src"
  fi
  cat "$src" > /dev/null
  md5="md5sum '$src'"
  pigz="pigz -1 -p $cores -c '$src' > '$work/gz/x.gz'"
  echo "== $kind data, ${size_mib} MiB (each row times its peer beside it)"
  for seg in "${segments[@]}"; do
    side_by_side 'rm -f "$work"/gz/*' "$pigz" 'rm -f "$work"/set/*' \
      "$cli" "$src" --mode=std --comp --size="$seg" --dest="$work/set"
    row "$kind" "$seg" split "pigz -1" "$peer_t" "$tess_t"
    if [ $has_pack = 1 ]; then
      side_by_side 'rm -f "$work"/gz/*' "$pigz" 'rm -f "$work"/out/*' \
        "$cli" "$src" --mode=std --comp --pack=parallel --size="$seg" --dest="$work/out"
      row "$kind" "$seg" pack "pigz -1" "$peer_t" "$tess_t"
      rm -f "$work"/out/*
    fi
    index=$work/set/$kind.bin.0000.seg
    cat "$work"/set/* > /dev/null
    side_by_side : "$md5" 'rm -f "$work"/out/*' "$cli" "$index" --dest="$work/out"
    cmp -s "$src" "$work/out/$kind.bin" || { echo "the rebuild differs from the source" >&2; exit 1; }
    rm -f "$work"/out/*
    row "$kind" "$seg" rebuild md5sum "$peer_t" "$tess_t"
    side_by_side : "$md5" : "$cli" "$index" --verify
    row "$kind" "$seg" verify md5sum "$peer_t" "$tess_t"
  done
  rm -f "$src" "$work"/set/* "$work"/gz/*
done
