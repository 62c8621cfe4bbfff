#!/usr/bin/env bash
# Standard split by the window program (unattended, /QUIET, offscreen) against
# the terminal program on the same file, in one run: shows what the window's
# progress display costs. Prints the best times and the ratio cli/window
# (near 1: the window adds nothing).
#
#   bench/window_split_vs_cli.sh [SIZE_MIB] [SEGMENT_KB] [ROUNDS]
#
# Environment: BUILD_DIR (default build), BENCH_DIR (default $TMPDIR): where
# the files go; it needs about 2 x SIZE_MIB free.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_args "$@"
build=${BUILD_DIR:-$PWD/build}
gui=$build/tessaline
cli=$build/tessaline-cli
[ -x "$gui" ] && [ -x "$cli" ] || { echo "need $gui and $cli (set BUILD_DIR)" >&2; exit 2; }

bench_file_source
export QT_QPA_PLATFORM=offscreen
bench_random_source

clean() { rm -f "$src".*.seg; }

best_gui="" best_cli=""
for ((i = 1; i <= rounds; i++)); do
  clean
  t0=$(now)
  set +e
  "$gui" "$src" "/SIZE=$seg_kb" /MODE=STD /QUIET
  rc=$?
  set -e
  t1=$(now)
  [ "$rc" = 10 ] || { echo "window program exited $rc" >&2; exit 1; }
  best_gui=$(min "$best_gui" "$(calc "$t1 - $t0")")
  clean
  t0=$(now)
  "$cli" "$src" "--size=$seg_kb" --mode=std
  t1=$(now)
  best_cli=$(min "$best_cli" "$(calc "$t1 - $t0")")
done
clean
echo "window (tessaline /QUIET): ${best_gui} s"
echo "terminal (tessaline-cli):  ${best_cli} s"
echo "ratio cli/window: $(calc "$best_cli / $best_gui")"
