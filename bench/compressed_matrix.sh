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
# round counts). Environment: TESS_CLI (default build/tessaline-cli),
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

# best TIME of ROUNDS runs of a command (after a cleanup command).
best_of() {
  local clean=$1; shift
  local best="" t0 t1
  for ((r = 1; r <= rounds; r++)); do
    eval "$clean"; sync
    t0=$(now); "$@" > /dev/null 2>&1; t1=$(now)
    best=$(min "$best" "$(calc "$t1 - $t0")")
  done
  echo "$best"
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
  md5=$(best_of : md5sum "$src")
  pigz_t=$(best_of 'rm -f "$work"/gz/*' sh -c "pigz -1 -p $cores -c '$src' > '$work/gz/x.gz'")
  echo "== $kind data, ${size_mib} MiB: md5sum $(printf %.3f "$md5") s, pigz -1 -p $cores $(printf %.3f "$pigz_t") s"
  for seg in "${segments[@]}"; do
    split_t=$(best_of 'rm -f "$work"/set/*' "$cli" "$src" --mode=std --comp --size="$seg" --dest="$work/set")
    row "$kind" "$seg" split "pigz -1" "$pigz_t" "$split_t"
    if [ $has_pack = 1 ]; then
      pack_t=$(best_of 'rm -f "$work"/out/*' "$cli" "$src" --mode=std --comp --pack=parallel --size="$seg" \
        --dest="$work/out")
      row "$kind" "$seg" pack "pigz -1" "$pigz_t" "$pack_t"
      rm -f "$work"/out/*
    fi
    index=$work/set/$kind.bin.0000.seg
    cat "$work"/set/* > /dev/null
    rebuild_t=$(best_of 'rm -f "$work"/out/*' "$cli" "$index" --dest="$work/out")
    cmp -s "$src" "$work/out/$kind.bin" || { echo "the rebuild differs from the source" >&2; exit 1; }
    rm -f "$work"/out/*
    row "$kind" "$seg" rebuild md5sum "$md5" "$rebuild_t"
    verify_t=$(best_of : "$cli" "$index" --verify)
    row "$kind" "$seg" verify md5sum "$md5" "$verify_t"
  done
  rm -f "$src" "$work"/set/* "$work"/gz/*
done
