#!/usr/bin/env bash
# Rebuild of a standard set (CRC-framed with parity, and compressed) by
# tessaline-cli against md5sum over the same source, in one run. The
# rebuild's MD5 is the one step that cannot run in parallel, so md5sum sets
# the pace. Prints the times and the ratios md5sum/rebuild (1.0: as fast).
#
#   bench/rebuild_vs_md5sum.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Environment: TESS_CLI (default build/tessaline-cli), BENCH_DIR (default
# $TMPDIR): where the files go; it needs about 4 x SIZE_MIB free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "$@"
bench_cli

bench_file_source crc comp out
echo "== making ${size_mib} MiB of data (random, with compressible runs)"
# 3 MiB random, then 1 MiB of base64 text, repeated (a bounded loop: with
# SIGPIPE ignored an endless one would never end).
for ((k = 0; k < (size_mib + 3) / 4; k++)); do
  head -c $((3 * 1024 * 1024)) /dev/urandom
  head -c $((768 * 1024)) /dev/urandom | base64 -w 0
done | head -c $((size_mib * 1024 * 1024)) > "$src" || true
"$cli" "$src" --mode=std --raid --size="$seg_kb" --dest="$work/crc" > /dev/null
"$cli" "$src" --mode=std --comp --size="$seg_kb" --dest="$work/comp" > /dev/null
cat "$src" "$work"/crc/* "$work"/comp/* > /dev/null


best_md5="" best_crc="" best_comp=""
for ((i = 1; i <= rounds; i++)); do
  t0=$(now); md5sum "$src" > /dev/null; t1=$(now)
  rm -f "$work"/out/*; sync
  t2=$(now); "$cli" "$work/crc/sample.bin.0000.seg" --dest="$work/out" > /dev/null; t3=$(now)
  cmp -s "$src" "$work/out/sample.bin" || { echo "CRC-framed rebuild differs from the source" >&2; exit 1; }
  rm -f "$work"/out/*; sync
  t4=$(now); "$cli" "$work/comp/sample.bin.0000.seg" --dest="$work/out" > /dev/null; t5=$(now)
  cmp -s "$src" "$work/out/sample.bin" || { echo "compressed rebuild differs from the source" >&2; exit 1; }
  m=$(calc "$t1 - $t0"); c=$(calc "$t3 - $t2"); z=$(calc "$t5 - $t4")
  printf 'round %d: md5sum %.3f s, rebuild CRC-framed %.3f s, rebuild compressed %.3f s\n' "$i" "$m" "$c" "$z"
  best_md5=$(min "$best_md5" "$m"); best_crc=$(min "$best_crc" "$c"); best_comp=$(min "$best_comp" "$z")
done
printf 'best: md5sum %.0f MiB/s, rebuild CRC-framed %.0f MiB/s, rebuild compressed %.0f MiB/s\n' \
  "$(calc "$size_mib / $best_md5")" "$(calc "$size_mib / $best_crc")" "$(calc "$size_mib / $best_comp")"
printf 'ratio md5sum/rebuild CRC-framed: %.2f\n' "$(calc "$best_md5 / $best_crc")"
printf 'ratio md5sum/rebuild compressed: %.2f\n' "$(calc "$best_md5 / $best_comp")"
