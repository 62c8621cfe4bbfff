#!/usr/bin/env bash
# Compressed standard split by tessaline-cli against `pigz -1` on the same
# cores and the same compressible file, in one run. Prints the times and the
# ratio pigz/tessaline (above 1: tessaline is faster).
#
#   bench/compressed_split_vs_pigz.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Environment: TESS_CLI (default build/tessaline-cli), BENCH_DIR (default
# $TMPDIR): where the files go; it needs about 3 x SIZE_MIB free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "$@"
bench_cli
command -v pigz > /dev/null || { echo "pigz is not installed" >&2; exit 2; }
cores=$(nproc)

bench_file_source out
echo "== making ${size_mib} MiB of compressible data (base64 text)"
head -c $((size_mib * 1024 * 1024 * 3 / 4 + 4096)) /dev/urandom | base64 -w 76 | head -c $((size_mib * 1024 * 1024)) > "$src" || true
cat "$src" > /dev/null


best_pigz="" best_tess=""
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work"/out/*; sync
  t0=$(now); pigz -1 -p "$cores" -c "$src" > "$work/out/sample.gz"; t1=$(now)
  pigz_size=$(stat -c %s "$work/out/sample.gz")
  rm -f "$work"/out/*; sync
  t2=$(now); "$cli" "$src" --mode=std --comp --size="$seg_kb" --dest="$work/out" > /dev/null; t3=$(now)
  p=$(calc "$t1 - $t0"); s=$(calc "$t3 - $t2")
  printf 'round %d: pigz -1 -p %d %.3f s, compressed split %.3f s\n' "$i" "$cores" "$p" "$s"
  best_pigz=$(min "$best_pigz" "$p"); best_tess=$(min "$best_tess" "$s")
done
tess_size=$(cat "$work"/out/* | wc -c)
echo "output bytes: pigz $pigz_size, tessaline $tess_size ($(ls "$work/out" | wc -l) segments)"
printf 'best: pigz %.0f MiB/s, compressed split %.0f MiB/s\n' "$(calc "$size_mib / $best_pigz")" \
  "$(calc "$size_mib / $best_tess")"
printf 'ratio pigz/compressed split: %.2f\n' "$(calc "$best_pigz / $best_tess")"
