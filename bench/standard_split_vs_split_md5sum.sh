#!/usr/bin/env bash
# The whole standard split with parity by tessaline-cli against doing the
# same by hand: `md5sum` of the file and `split -b` into pieces. Prints the
# times and the ratio by-hand/tessaline (above 1: tessaline is faster).
#
#   bench/standard_split_vs_split_md5sum.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Environment: TESS_CLI (default build/tessaline-cli), BENCH_DIR (default
# $TMPDIR): where the files go; it needs about 3 x SIZE_MIB free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "$@"
bench_cli

bench_file_source out hand
bench_random_source
cat "$src" > /dev/null


best_hand="" best_tess=""
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work"/hand/* "$work"/out/*; sync
  t0=$(now)
  md5sum "$src" > "$work/hand/sample.md5"
  (cd "$work/hand" && split -b "$((seg_kb * 1024))" -a 4 -d "$src" sample_)
  t1=$(now)
  sync
  t2=$(now); "$cli" "$src" --mode=std --raid --size="$seg_kb" --dest="$work/out" > /dev/null; t3=$(now)
  h=$(calc "$t1 - $t0"); s=$(calc "$t3 - $t2")
  printf 'round %d: md5sum + split %.3f s, standard split with parity %.3f s\n' "$i" "$h" "$s"
  best_hand=$(min "$best_hand" "$h"); best_tess=$(min "$best_tess" "$s")
done
printf 'best: md5sum + split %.0f MiB/s, standard split with parity %.0f MiB/s\n' \
  "$(calc "$size_mib / $best_hand")" "$(calc "$size_mib / $best_tess")"
printf 'ratio (md5sum + split)/standard split with parity: %.2f\n' "$(calc "$best_hand / $best_tess")"
