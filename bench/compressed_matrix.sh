#!/usr/bin/env bash
# Compressed sets, side by side with their peers in one run, for three kinds
# of data (base64 text, which Huffman coding shrinks; real text, a tar of
# /usr/share/doc, which matches shrink; random bytes, which do not) and
# segment sizes of 1, 10 and 100 MB. One row per case, each with its ratio
# peer time / tessaline time (above 1: tessaline is faster):
#   split      compressed standard split   against pigz -1 -p N
#   pack       --pack=parallel split       against pigz -1 -p N, igzip -1 -T N
#              (when installed) and md5sum, with the compressed sizes
#   rebuild    rebuild of the compressed set against md5sum of the source
#   verify     --verify of the compressed set against md5sum of the source
# N is the CPUs the script may use (nproc): `taskset -c 2,3 bench/...`
# runs both sides on two.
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
has_igzip=0
command -v igzip > /dev/null && has_igzip=1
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

row() {  # kind seg what peer_name peer_time tess_time [sizes]
  printf '%-7s %7s KB  %-8s %-14s %7.3f s  tessaline %7.3f s  ratio %5.2f%s\n' "$1" "$2" "$3" "$4" "$5" "$6" \
    "$(calc "$5 / $6")" "${7:-}"
}
bytes_of() { cat "$@" | wc -c; }

# Real text: /usr/share/doc as a tar, repeated up to the size.
make_text() {
  local out=$1 want=$2
  tar cf "$work/src/doc.tar" -C /usr/share doc 2> /dev/null || true
  : > "$out"
  while [ "$(stat -c %s "$out")" -lt "$want" ]; do cat "$work/src/doc.tar" >> "$out"; done
  truncate -s "$want" "$out"
  rm -f "$work/src/doc.tar"
}

for kind in base64 text random; do
  src=$work/src/$kind.bin
  if [ "$kind" = base64 ]; then
    head -c $((size_mib * 1024 * 1024 * 3 / 4 + 4096)) /dev/urandom | base64 -w 76 | head -c $((size_mib * 1024 * 1024)) > "$src" || true
  elif [ "$kind" = text ]; then
    make_text "$src" $((size_mib * 1024 * 1024))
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
      pack=("$cli" "$src" --mode=std --comp --pack=parallel --size="$seg" --dest="$work/out")
      side_by_side 'rm -f "$work"/gz/*' "$pigz" 'rm -f "$work"/out/*' "${pack[@]}"
      sizes="  sizes: pigz $(bytes_of "$work"/gz/x.gz), tessaline $(bytes_of "$work"/out/*)"
      row "$kind" "$seg" pack "pigz -1 -p $cores" "$peer_t" "$tess_t" "$sizes"
      if [ $has_igzip = 1 ]; then
        side_by_side 'rm -f "$work"/gz/*' "igzip -1 -T $cores -c '$src' > '$work/gz/x.gz'" 'rm -f "$work"/out/*' \
          "${pack[@]}"
        row "$kind" "$seg" pack "igzip -1 -T $cores" "$peer_t" "$tess_t" "  sizes: igzip $(bytes_of "$work"/gz/x.gz)"
      fi
      side_by_side : "$md5" 'rm -f "$work"/out/*' "${pack[@]}"
      row "$kind" "$seg" pack md5sum "$peer_t" "$tess_t"
      rm -f "$work"/out/* "$work"/gz/*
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
