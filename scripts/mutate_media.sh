#!/bin/sh
# Seeded mutation run of the media smart split under the sanitizer build:
# small ffmpeg-made sources of each media format, damaged case by case, split
# and edited by build-asan's tessaline-cli under a timeout; prints the runs
# per format and class and keeps every bad case for replay. Too long for CI.
#
#   scripts/mutate_media.sh [SEED] [CASES] [FORMATS] [JOBS] [TIMEOUT]
#   scripts/mutate_media.sh 7 300 mpeg1,avi_h264 6 60
#
# FORMATS: mpeg1, avi_mpeg4, avi_mjpeg, avi_h264, dv_type2, dv_type1, dvrms
# (comma-separated; "all" or empty for every one). JOBS defaults to the CPUs
# this process may use. Results in $TESS_MUTATE_RESULTS (mutate-results/).
# Needs build-asan (tessaline-cli) and build (tests/make_type1_dv).
set -eu
cd "$(dirname "$0")/.."
seed=${1:-1}
cases=${2:-300}
formats=${3:-all}
jobs=${4:-$(nproc)}
timeout=${5:-60}
[ "$formats" = all ] && formats=mpeg1,avi_mpeg4,avi_mjpeg,avi_h264,dv_type2,dv_type1,dvrms
[ -x build-asan/tessaline-cli ] || cmake --build build-asan --target tessaline-cli tessaline-media
[ -x build/tests/make_type1_dv ] || cmake --build build --target make_type1_dv
# The sanitizer settings of scripts/test.sh: the first report ends the run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec python3 scripts/mutate_media.py --seed "$seed" --cases "$cases" --formats "$formats" --jobs "$jobs" \
  --timeout "$timeout" --results "${TESS_MUTATE_RESULTS:-$PWD/mutate-results}"
