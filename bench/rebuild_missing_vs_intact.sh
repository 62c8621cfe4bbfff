#!/usr/bin/env bash
# Rebuild of a CRC-framed set with parity when one data segment is missing
# (recomputed from the others and the parity segment first) against the
# rebuild of the intact set, in one run. Prints the times and the ratio
# missing/intact (1.0: the recovery costs nothing).
#
#   bench/rebuild_missing_vs_intact.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Environment: TESS_CLI (default build/tessaline-cli), BENCH_DIR (default
# $TMPDIR): where the files go; it needs about 3 x SIZE_MIB free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "$@"
bench_cli

bench_file_source set out
bench_random_source
"$cli" "$src" --mode=std --raid --size="$seg_kb" --dest="$work/set" > /dev/null
count=$(ls "$work/set" | wc -l)
victim=$(printf '%s/set/sample.bin.%04d.seg' "$work" $(((count - 1) / 2)))
cp "$victim" "$work/lost.seg"
cat "$src" "$work"/set/* > /dev/null


best_intact="" best_missing=""
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work"/out/*; sync
  t0=$(now); "$cli" "$work/set/sample.bin.0000.seg" --dest="$work/out" > /dev/null; t1=$(now)
  cmp -s "$src" "$work/out/sample.bin" || { echo "intact rebuild differs from the source" >&2; exit 1; }
  rm -f "$work"/out/* "$victim"; sync
  # The segment error dialog answers Rebuild by default.
  t2=$(now); "$cli" "$work/set/sample.bin.0000.seg" --dest="$work/out" --answers=default > /dev/null 2>&1; t3=$(now)
  cmp -s "$src" "$work/out/sample.bin" || { echo "rebuild with a missing segment differs" >&2; exit 1; }
  cmp -s "$victim" "$work/lost.seg" || { echo "recreated segment differs from the lost one" >&2; exit 1; }
  a=$(calc "$t1 - $t0"); b=$(calc "$t3 - $t2")
  printf 'round %d: intact %.3f s, one segment missing %.3f s\n' "$i" "$a" "$b"
  best_intact=$(min "$best_intact" "$a"); best_missing=$(min "$best_missing" "$b")
done
echo "set: $((count - 1)) data segments and parity; missing: $(basename "$victim")"
printf 'best: intact %.0f MiB/s, one missing %.0f MiB/s\n' "$(calc "$size_mib / $best_intact")" \
  "$(calc "$size_mib / $best_missing")"
printf 'ratio missing/intact: %.2f\n' "$(calc "$best_missing / $best_intact")"
