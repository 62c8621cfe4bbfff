#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: in the normal build,
# under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; then builds the fuzz targets with clang (which also checks
# the locking annotations) and runs each for a while.
# Skip parts with TESS_SKIP_DEPS, TESS_SKIP_SANITIZE, TESS_SKIP_TSAN and
# TESS_SKIP_FUZZ set to 1; TESS_FUZZ_SECONDS sets the time per fuzz target.
# TESS_JOBS sets the jobs of every build and ctest run (default: the CPUs
# this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${TESS_SKIP_DEPS:-0}" != 1 ]; then scripts/install-deps.sh; fi
# nproc counts the CPUs of this process's affinity mask, not the machine's.
jobs=${TESS_JOBS:-$(nproc)}
# Each step prints the time since the start, to see where a slow run goes.
step() { echo "== $1 ($((SECONDS / 60))m$((SECONDS % 60))s)"; }
# Line tables only: sanitizer reports and backtraces keep their file:line,
# and each build compiles about a third faster than with full debug info.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
case "$jobs" in
  '' | *[!0-9]* | 0) echo "TESS_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac

# The include layers and the formatting come first: neither needs a build.
scripts/check_layers.sh
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

step "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}"
cmake --build build -j "$jobs"
step "clang-tidy"
# The static checks of .clang-tidy over every folder of the program.
run-clang-tidy -p build -j "$jobs" -quiet $(git ls-files 'app/*.cc' 'container/*.cc' 'job/*.cc' 'media/*.cc' \
  'media_core/*.cc' 'mpeg/*.cc' 'platform/*.cc' 'preview/*.cc') >build/clang-tidy.log 2>&1 || true
if grep -E '(warning|error): ' build/clang-tidy.log; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
step "normal tests"
(cd build && ctest --output-on-failure -j "$jobs")

if [ "${TESS_SKIP_SANITIZE:-0}" != 1 ]; then
  step "sanitizer build"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESS_SANITIZE=ON "${lines_only[@]}"
  cmake --build build-asan -j "$jobs"
  (
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    step "sanitizer tests"
    # Not the half-minute renders, which the normal pass runs, nor the
    # browser's playback of segments the normal pass plays too: the time
    # they take here is the libraries', which are not instrumented.
    cd build-asan && ctest --output-on-failure -j "$jobs" -LE long -E '^BrowserPlayback\.'
  )
fi

if [ "${TESS_SKIP_TSAN:-0}" != 1 ]; then
  # Optimised, as ThreadSanitizer slows the code down several times.
  step "thread sanitizer build"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESS_TSAN=ON -DTESS_BUILD_GUI=OFF "${lines_only[@]}"
  cmake --build build-tsan -j "$jobs"
  # The window program's tests are not run here: Debian's Qt is not built
  # with ThreadSanitizer, so the locks and atomics inside Qt (every queued
  # call from the worker to the window) are invisible to it and each hand-
  # over shows as a race. The front end's own shared state is atomics and
  # annotated locks, checked by clang's -Wthread-safety below.
  (
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp
    step "thread sanitizer tests"
    # The fast tests hold the threaded code (pipelines, pools, the worker,
    # the front ends' hand-over), and two media suites run the renders'
    # progress threads. The suites that kill or race whole child programs
    # to check the files they leave, and the media renders, whose threads
    # are these same ones, run in the two passes above: under this
    # sanitizer they would take most of the suite's time. So would the fuzz
    # replays, which run on one thread, the terminal program's exhaustive
    # loss table, whose threaded decoding the recovery tables run here too,
    # and those tables' large-segment forms, which run the same threads.
    cd build-tsan
    ctest --output-on-failure -j "$jobs" -L fast \
      -E '^(Leftovers|Hostile|CliDataLoss|FuzzReplay|MediaFuzzReplay)\.|^CliRecovery\.UpToK|RecoveryTable\..*_1500'
    ctest --output-on-failure -j "$jobs" -R '^(DvrMsSmartSplit|AviDriver)\.'
  )
fi

if [ "${TESS_SKIP_FUZZ:-0}" != 1 ]; then
  # clang, so -Wthread-safety -Werror=thread-safety checks the libraries, the
  # terminal program and the window's code (tess_gui) here. The window
  # program itself is not linked: the instrumented engines would need the
  # sanitizer runtime that only the fuzz targets link.
  step "fuzz build"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESS_FUZZ=ON \
    -DTESS_BUILD_TESTS=OFF "${lines_only[@]}"
  # Seeds for the segment decoder: the damaged sets its replay test makes.
  targets="segment_decode_fuzzer set_report_fuzzer mpeg_scan_fuzzer asf_header_fuzzer asf_copy_fuzzer dv_riff_fuzzer
    avi_media_fuzzer pack_walk_fuzzer container_media_fuzzer"
  # shellcheck disable=SC2086
  cmake --build build-fuzz -j "$jobs" --target tessaline-cli tess_gui $targets
  for target in $targets; do mkdir -p "build-fuzz/corpus/$target"; done
  TESS_WRITE_FUZZ_CORPUS=$PWD/build-fuzz/corpus/segment_decode_fuzzer \
    build/tests/container_tests --gtest_filter='FuzzReplay.*' >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Each target is one process on one CPU: as many run at once as there are
  # jobs, so each still gets its full time. A target's exit code goes to
  # build-fuzz/TARGET.rc.
  for target in $targets; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "fuzzing $target for ${TESS_FUZZ_SECONDS:-10} s"
    (
      rc=0
      build-fuzz/tests/fuzz/$target -max_total_time="${TESS_FUZZ_SECONDS:-10}" -rss_limit_mb=2048 \
        -artifact_prefix="build-fuzz/$target-" "build-fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1 || rc=$?
      echo "$rc" >"build-fuzz/$target.rc"
    ) &
  done
  wait
  step "fuzzing done"
  status=0
  for target in $targets; do
    if [ "$(cat "build-fuzz/$target.rc")" != 0 ]; then
      echo "== $target failed"
      tail -n 80 "build-fuzz/$target.log"
      status=1
    else
      echo "$target: $(tail -n 1 "build-fuzz/$target.log")"
    fi
  done
  exit "$status"
fi
