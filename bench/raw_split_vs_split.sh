#!/usr/bin/env bash
# Raw split of a large file by tessaline-cli against `split -b` of coreutils,
# in one run on the same file and piece size. Prints both times and the
# ratio split/tessaline (above 1: tessaline is faster).
#
#   bench/raw_split_vs_split.sh [SIZE_MIB] [PIECE_KB] [ROUNDS]
#
# Environment: TESS_CLI (default build/tessaline-cli), BENCH_DIR (default a
# fresh directory under $TMPDIR, on the file system to be measured).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "$@"
piece_kb=$seg_kb
bench_cli

bench_file_source tess split
bench_random_source
sync

best_tess=""
best_split=""
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work"/tess/* "$work"/split/*
  sync
  t0=$(now)
  "$cli" "$src" --mode=raw --size="$piece_kb" --dest="$work/tess" > /dev/null
  t1=$(now)
  sync
  t2=$(now)
  (cd "$work/split" && split -b "$((piece_kb * 1024))" -a 4 -d "$src" sample_)
  t3=$(now)
  tess=$(calc "$t1 - $t0")
  spl=$(calc "$t3 - $t2")
  printf 'round %d: tessaline-cli %.3f s, split -b %.3f s\n' "$i" "$tess" "$spl"
  if [ -z "$best_tess" ] || [ "$(calc "($tess < $best_tess) ? 1 : 0")" = 1 ]; then best_tess=$tess; fi
  if [ -z "$best_split" ] || [ "$(calc "($spl < $best_split) ? 1 : 0")" = 1 ]; then best_split=$spl; fi
done

# Both must have written the same bytes.
if ! cat "$work"/tess/sample_*.bin | cmp -s - "$src"; then
  echo "tessaline pieces do not join back into the source" >&2
  exit 1
fi
n_tess=$(ls "$work/tess" | wc -l)
n_split=$(ls "$work/split" | wc -l)
echo "pieces: tessaline-cli $n_tess, split $n_split"
printf 'best of %d: tessaline-cli %.3f s (%.0f MiB/s), split -b %.3f s (%.0f MiB/s)\n' "$rounds" "$best_tess" \
  "$(calc "$size_mib / $best_tess")" "$best_split" "$(calc "$size_mib / $best_split")"
printf 'ratio split/tessaline: %.2f\n' "$(calc "$best_split / $best_tess")"
