#!/usr/bin/env bash
# Standard split (CRC-framed, then with parity) by tessaline-cli against the
# throughput of md5sum on the same file, in one run. MD5 is the one step of
# a standard split that cannot run in parallel, so md5sum sets the pace.
# Prints the times and the ratios md5sum/tessaline (1.0: as fast as md5sum).
#
#   bench/standard_split_vs_md5sum.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Environment: TESS_CLI (default build/tessaline-cli), BENCH_DIR (default
# $TMPDIR): where the files go; it needs about 3 x SIZE_MIB free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "$@"
bench_cli

bench_file_source out
bench_random_source
cat "$src" > /dev/null


best_md5="" best_std="" best_raid=""
for ((i = 1; i <= rounds; i++)); do
  t0=$(now); md5sum "$src" > /dev/null; t1=$(now)
  rm -f "$work"/out/*; sync
  t2=$(now); "$cli" "$src" --mode=std --size="$seg_kb" --dest="$work/out" > /dev/null; t3=$(now)
  rm -f "$work"/out/*; sync
  t4=$(now); "$cli" "$src" --mode=std --raid --size="$seg_kb" --dest="$work/out" > /dev/null; t5=$(now)
  m=$(calc "$t1 - $t0"); s=$(calc "$t3 - $t2"); r=$(calc "$t5 - $t4")
  printf 'round %d: md5sum %.3f s, standard split %.3f s, with parity %.3f s\n' "$i" "$m" "$s" "$r"
  best_md5=$(min "$best_md5" "$m"); best_std=$(min "$best_std" "$s"); best_raid=$(min "$best_raid" "$r")
done
echo "segments with parity: $(ls "$work/out" | wc -l)"
printf 'best: md5sum %.0f MiB/s, standard split %.0f MiB/s, with parity %.0f MiB/s\n' \
  "$(calc "$size_mib / $best_md5")" "$(calc "$size_mib / $best_std")" "$(calc "$size_mib / $best_raid")"
printf 'ratio md5sum/standard split: %.2f\n' "$(calc "$best_md5 / $best_std")"
printf 'ratio md5sum/standard split with parity: %.2f\n' "$(calc "$best_md5 / $best_raid")"
