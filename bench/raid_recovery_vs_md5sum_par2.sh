#!/usr/bin/env bash
# Recovery segments at hashing speed, in one run, on all the CPUs this
# process may use and then on two (`taskset -c 0,1` for both sides, or the
# CPUs BENCH_CPUS names):
#   - a split with --raid=4 (parity and three Reed–Solomon segments) against
#     md5sum of the source (goal >= 0.9);
#   - the same split against `split -b` followed by `par2 create` at the same
#     redundancy (4 recovery blocks' worth per data segment count; goal >= 8);
#   - a rebuild with 4 data segments missing against md5sum (goal >= 0.9).
# Every ratio is other/tessaline: above 1 the program is faster.
#
#   bench/raid_recovery_vs_md5sum_par2.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Defaults 2048 MiB, 102400 KB segments, 2 rounds (par2 runs once per CPU
# setting: it takes minutes). Environment: TESS_CLI (default
# build/tessaline-cli), BENCH_DIR (default $TMPDIR): it needs about
# 4 x SIZE_MIB free. All files stay in the page cache where memory allows.
# BENCH_CPUS (default 0,1): the two CPUs; BENCH_PAR2=0 leaves par2 out.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "${1:-2048}" "${2:-102400}" "${3:-2}"
bench_cli
if [ "${BENCH_PAR2:-1}" != 0 ]; then
  command -v par2 > /dev/null || { echo "par2 is not installed" >&2; exit 2; }
fi

bench_file_source set out pieces
bench_random_source
rows=4
two_cpus=${BENCH_CPUS:-0,1}

# One setting: PREFIX... is empty (all CPUs) or taskset -c CPUS.
run_setting() {
  local label=$1
  shift
  local best_md5="" best_split="" best_rebuild="" count data pct t0 t1 t2 t3 i victims
  for ((i = 1; i <= rounds; i++)); do
    sync
    t0=$(now); "$@" md5sum "$src" > /dev/null; t1=$(now)
    best_md5=$(min "$best_md5" "$(calc "$t1 - $t0")")
    rm -f "$work"/set/*; sync
    t2=$(now); "$@" "$cli" "$src" --mode=std --raid=$rows --size="$seg_kb" --dest="$work/set" -q > /dev/null; t3=$(now)
    best_split=$(min "$best_split" "$(calc "$t3 - $t2")")
  done
  count=$(ls "$work/set" | wc -l)
  data=$((count - rows))
  # Four data segments spread over the set, lost before each rebuild.
  victims=""
  for i in 0 1 2 3; do victims+=" $(printf '%s/set/sample.bin.%04d.seg' "$work" $((i * (data - 1) / 3)))"; done
  mkdir -p "$work/lost"
  for v in $victims; do cp "$v" "$work/lost/"; done
  for ((i = 1; i <= rounds; i++)); do
    rm -f "$work"/out/*
    # shellcheck disable=SC2086
    rm -f $victims
    sync
    t0=$(now); "$@" "$cli" "$work/set/sample.bin.0000.seg" --dest="$work/out" --answers=default -q > /dev/null 2>&1; t1=$(now)
    cmp -s "$src" "$work/out/sample.bin" || { echo "rebuild with $rows missing segments differs" >&2; exit 1; }
    for v in $victims; do
      cmp -s "$v" "$work/lost/$(basename "$v")" || { echo "recreated $(basename "$v") differs" >&2; exit 1; }
    done
    best_rebuild=$(min "$best_rebuild" "$(calc "$t1 - $t0")")
  done
  # split -b into pieces of the segment size, then par2 at the redundancy
  # of 4 recovery segments over the data segments.
  pct=$(((rows * 100 + data - 1) / data))
  local par2_time=0
  if [ "${BENCH_PAR2:-1}" != 0 ]; then
    rm -f "$work"/pieces/*; sync
    t0=$(now)
    (cd "$work/pieces" && "$@" split -b "$((seg_kb * 1024))" "$src" piece. &&
      "$@" par2 create -q -q -r"$pct" -n1 sample.par2 piece.* > /dev/null)
    t1=$(now)
    par2_time=$(calc "$t1 - $t0")
    rm -f "$work"/pieces/*
  fi
  echo "== $label: $data data segments + $rows recovery segments (par2 -r$pct)"
  printf 'md5sum:                  %7.3f s  (%7.1f MiB/s)\n' "$best_md5" "$(calc "$size_mib / $best_md5")"
  printf 'split --raid=%d:          %7.3f s  (%7.1f MiB/s)\n' "$rows" "$best_split" "$(calc "$size_mib / $best_split")"
  printf 'split -b + par2 create:  %7.3f s  (%7.1f MiB/s)\n' "$par2_time" "$(calc "$size_mib / $par2_time")"
  printf 'rebuild, %d missing:      %7.3f s  (%7.1f MiB/s)\n' "$rows" "$best_rebuild" \
    "$(calc "$size_mib / $best_rebuild")"
  printf 'ratio md5sum/split:      %7.2f  (goal >= 0.9)\n' "$(calc "$best_md5 / $best_split")"
  printf 'ratio split+par2/split:  %7.2f  (goal >= 8)\n' "$(calc "$par2_time / $best_split")"
  printf 'ratio md5sum/rebuild:    %7.2f  (goal >= 0.9)\n' "$(calc "$best_md5 / $best_rebuild")"
}

run_setting "all CPUs ($(nproc))"
run_setting "2 CPUs (taskset -c $two_cpus)" taskset -c "$two_cpus"
