#!/usr/bin/env bash
# Raw split by tessaline-cli against `cat > file` copying the same file, in
# the page cache, round after round in turn (the disk synced before each
# side), so that the machine's load falls on both alike. The raw split
# hashes nothing: its limit is the copy itself. Prints each round, the best
# times and the ratio cat/tessaline of the best and of every round.
#
#   bench/raw_split_vs_cat.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Defaults: 2048 MiB, 102400 KB, 5 rounds. Environment: TESS_CLI (default
# build/tessaline-cli), BENCH_DIR (default $TMPDIR), on the file system to
# be measured; it needs 2 x SIZE_MIB free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mib=${1:-2048}
seg_kb=${2:-102400}
rounds=${3:-5}
bench_cli
bench_file_source out
bench_random_source
cat "$src" > /dev/null

best_cat="" best_tess="" ratios=""
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work"/out/*; sync
  t0=$(now); cat "$src" > "$work/out/copy"; t1=$(now)
  rm -f "$work"/out/*; sync
  t2=$(now); "$cli" "$src" --mode=raw --size="$seg_kb" --dest="$work/out" -q > /dev/null; t3=$(now)
  c=$(calc "$t1 - $t0") t=$(calc "$t3 - $t2")
  printf 'round %d: cat %.3f s, tessaline %.3f s, ratio %.3f\n' "$i" "$c" "$t" "$(calc "$c / $t")"
  ratios="$ratios $(calc "$c / $t")"
  best_cat=$(min "$best_cat" "$c")
  best_tess=$(min "$best_tess" "$t")
done
cat "$work"/out/* | cmp -s - "$src" || { echo "the pieces do not join back into the source" >&2; exit 1; }
printf 'best of %d: cat %.3f s (%.0f MiB/s), tessaline %.3f s (%.0f MiB/s), %d pieces\n' "$rounds" "$best_cat" \
  "$(calc "$size_mib / $best_cat")" "$best_tess" "$(calc "$size_mib / $best_tess")" "$(ls "$work/out" | wc -l)"
printf 'ratio cat/tessaline: %.3f (best against best; rounds:%s)\n' "$(calc "$best_cat / $best_tess")" "$ratios"
