#!/usr/bin/env bash
# Rebuilds with missing segments against md5sum of the source, in one run,
# on all the CPUs this process may use and then on two (taskset for both
# sides):
#   - a CRC-framed set with parity (--raid), one data segment missing: it is
#     recreated from the others and the parity segment (goal >= 0.95);
#   - a set with --raid=4, four data segments missing, recreated through
#     the Reed–Solomon recovery segments (goal >= 0.9).
# Each recreated segment must match the lost one, and the rebuilt file the
# source. Ratios are md5sum/rebuild: above 1 the rebuild is faster.
#
#   bench/rebuild_missing_vs_md5sum.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Defaults 2048 MiB, 102400 KB segments, 3 rounds. Environment: TESS_CLI
# (default build/tessaline-cli), BENCH_DIR (default $TMPDIR): it needs about
# 5 x SIZE_MIB free; BENCH_TWO_CPUS (default: the first two CPUs allowed).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "${1:-2048}" "${2:-102400}" "${3:-3}"
bench_cli

bench_file_source one four out lost
bench_random_source
"$cli" "$src" --mode=std --raid --size="$seg_kb" --dest="$work/one" -q > /dev/null
"$cli" "$src" --mode=std --raid=4 --size="$seg_kb" --dest="$work/four" -q > /dev/null
rows=4
data=$(($(ls "$work/one" | wc -l) - 1))
one_victims=$(printf '%s/one/sample.bin.%04d.seg' "$work" $(((data - 1) / 2)))
four_victims=""
for i in 0 1 2 3; do four_victims+=" $(printf '%s/four/sample.bin.%04d.seg' "$work" $((i * (data - 1) / 3)))"; done
for v in $one_victims; do cp "$v" "$work/lost/one.$(basename "$v")"; done
for v in $four_victims; do cp "$v" "$work/lost/four.$(basename "$v")"; done

# One rebuild of the set in DIR with VICTIMS lost (the segment error dialog
# answers Rebuild by default); prints its time. PREFIX... runs it.
#   rebuild_missing DIR "VICTIMS" PREFIX...
rebuild_missing() {
  local dir=$1 victims=$2 v t0 t1
  shift 2
  rm -f "$work"/out/*
  # shellcheck disable=SC2086
  rm -f $victims
  sync
  t0=$(now)
  "$@" "$cli" "$work/$dir/sample.bin.0000.seg" --dest="$work/out" --answers=default -q > /dev/null 2>&1
  t1=$(now)
  cmp -s "$src" "$work/out/sample.bin" || { echo "rebuild of $dir differs from the source" >&2; exit 1; }
  for v in $victims; do
    cmp -s "$v" "$work/lost/$dir.$(basename "$v")" || { echo "recreated $(basename "$v") differs" >&2; exit 1; }
  done
  calc "$t1 - $t0"
}

# One setting: PREFIX... is empty (all CPUs) or a taskset.
run_setting() {
  local label=$1
  shift
  local best_md5="" best_one="" best_four="" i t0 t1 m a b
  for ((i = 1; i <= rounds; i++)); do
    sync
    t0=$(now); "$@" md5sum "$src" > /dev/null; t1=$(now)
    m=$(calc "$t1 - $t0")
    a=$(rebuild_missing one "$one_victims" "$@")
    b=$(rebuild_missing four "$four_victims" "$@")
    printf 'round %d: md5sum %.3f s, one missing %.3f s, %d missing %.3f s\n' "$i" "$m" "$a" "$rows" "$b"
    best_md5=$(min "$best_md5" "$m"); best_one=$(min "$best_one" "$a"); best_four=$(min "$best_four" "$b")
  done
  echo "== $label: $data data segments; parity alone, or parity and $((rows - 1)) Reed–Solomon segments"
  printf 'md5sum:                  %7.3f s  (%7.1f MiB/s)\n' "$best_md5" "$(calc "$size_mib / $best_md5")"
  printf 'rebuild, one missing:    %7.3f s  (%7.1f MiB/s)\n' "$best_one" "$(calc "$size_mib / $best_one")"
  printf 'rebuild, %d missing:      %7.3f s  (%7.1f MiB/s)\n' "$rows" "$best_four" "$(calc "$size_mib / $best_four")"
  printf 'ratio md5sum/one missing: %6.2f  (goal >= 0.95)\n' "$(calc "$best_md5 / $best_one")"
  printf 'ratio md5sum/%d missing:   %6.2f  (goal >= 0.9)\n' "$rows" "$(calc "$best_md5 / $best_four")"
}

two=$(bench_two_cpus)
run_setting "all CPUs ($(nproc))"
run_setting "2 CPUs (taskset -c $two)" taskset -c "$two"
