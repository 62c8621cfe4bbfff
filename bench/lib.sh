# Shared helpers of the benchmarks; sourced by each script from the top of
# the repository.

# cli: the terminal program (TESS_CLI, default build/tessaline-cli).
bench_cli() {
  cli=${TESS_CLI:-$PWD/build/tessaline-cli}
  [ -x "$cli" ] || { echo "no terminal program at $cli (set TESS_CLI)" >&2; exit 2; }
}

# work: a scratch directory under BENCH_DIR (default $TMPDIR), removed on
# exit, with private settings and log so a run never touches the user's own.
bench_workdir() {
  work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/tess-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
}

# The file benchmarks' arguments: size_mib, seg_kb and rounds from
# [SIZE_MIB] [SEGMENT_KB] [ROUNDS] (defaults 1024, 102400 and 3).
#   bench_args "$@"
bench_args() {
  size_mib=${1:-1024}
  seg_kb=${2:-102400}
  rounds=${3:-3}
}

# The file benchmarks' start: work (see bench_workdir) gets src/ and the
# folders named; src is $work/src/sample.bin, for the caller to make.
#   bench_file_source [DIR...]
bench_file_source() {
  bench_workdir
  mkdir "$work/src"
  local d
  for d in "$@"; do mkdir "$work/$d"; done
  src=$work/src/sample.bin
}

# size_mib MiB of random data into src.
bench_random_source() {
  echo "== making ${size_mib} MiB of random data"
  head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$src"
}

# Thirty seconds of ffmpeg's test picture at 352x288 and 25 fps with a
# 440 Hz tone, with noise of STRENGTH, coded by the ffmpeg arguments given.
#   bench_test_clip STRENGTH OUT FFMPEG_ARG...
bench_test_clip() {
  local strength=$1 out=$2
  shift 2
  ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t 30 -vf noise=alls="$strength":allf=t "$@" "$out"
}

# The media benchmarks' start: ffmpeg must be installed; work (see
# bench_workdir) gets src/ and out/; src is BENCH_SOURCE when set (used in
# place, and the call fails), else $work/src/NAME, for the caller to make.
#   if bench_media_source NAME; then ...make "$src"...; fi
bench_media_source() {
  command -v ffmpeg > /dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }
  bench_workdir
  mkdir "$work/src" "$work/out"
  if [ -n "${BENCH_SOURCE:-}" ]; then
    src=$BENCH_SOURCE
    return 1
  fi
  src=$work/src/$1
}

now() { date +%s.%N; }
# Arithmetic on fractions without depending on bc.
calc() { awk "BEGIN { print $1 }"; }
# The smaller of a running best ($1, empty at first) and a new time ($2).
min() { if [ -z "$1" ] || [ "$(calc "($2 < $1) ? 1 : 0")" = 1 ]; then echo "$2"; else echo "$1"; fi; }

# A smart split of SRC by the terminal program into $work/out against `cat`
# copying SRC there, ROUNDS times, both into the page cache (the disk is
# synced before each run). The segments must hold at least MIN_PERCENT of
# the source's bytes. Prints the best times and the ratio cat/tessaline,
# also without the program's start-up (timed with --version).
#   bench_smart_split_vs_cat SRC SEGMENT_KB ROUNDS LABEL MIN_PERCENT
bench_smart_split_vs_cat() {
  local src=$1 seg_kb=$2 rounds=$3 label=$4 min_percent=$5
  local bytes best_cat="" best_tess="" best_start="" segments=0 out_bytes i t0 t1 t2 t3 t4 t5 mib
  bytes=$(stat -c %s "$src")
  for ((i = 1; i <= rounds; i++)); do
    rm -f "$work"/out/*; sync
    t0=$(now); cat "$src" > "$work/out/copy"; t1=$(now)
    rm -f "$work"/out/*; sync
    t2=$(now); "$cli" "$src" --mode=vid --size="$seg_kb" --dest="$work/out" > /dev/null; t3=$(now)
    segments=$(ls "$work/out" | wc -l)
    out_bytes=$(cat "$work"/out/* | wc -c)
    [ "$out_bytes" -ge "$((bytes * min_percent / 100))" ] ||
      { echo "smart split wrote $out_bytes of $bytes bytes" >&2; exit 1; }
    best_cat=$(min "$best_cat" "$(calc "$t1 - $t0")")
    best_tess=$(min "$best_tess" "$(calc "$t3 - $t2")")
    t4=$(now); "$cli" --version > /dev/null 2>&1; t5=$(now)
    best_start=$(min "$best_start" "$(calc "$t5 - $t4")")
  done
  mib=$(calc "$bytes / 1048576")
  printf 'cat:                 %6.3f s  (%7.1f MiB/s)\n' "$best_cat" "$(calc "$mib / $best_cat")"
  printf '%-20s %6.3f s  (%7.1f MiB/s), %d segments\n' "$label:" "$best_tess" "$(calc "$mib / $best_tess")" "$segments"
  printf 'ratio cat/tessaline: %6.3f  (target >= 0.8)\n' "$(calc "$best_cat / $best_tess")"
  printf 'start-up alone:      %6.3f s; ratio without it: %6.3f\n' "$best_start" \
    "$(calc "$best_cat / ($best_tess - $best_start)")"
}

# The first two CPUs this process may use, as a taskset list ("2,3"), for
# the two-CPU rows: BENCH_TWO_CPUS when set.
bench_two_cpus() {
  if [ -n "${BENCH_TWO_CPUS:-}" ]; then
    echo "$BENCH_TWO_CPUS"
    return
  fi
  awk '/^Cpus_allowed_list:/ {
    n = split($2, parts, ",")
    for (p = 1; p <= n && got < 2; p++) {
      m = split(parts[p], r, "-"); hi = m > 1 ? r[2] : r[1]
      for (c = r[1]; c <= hi && got < 2; c++) list = list (got++ ? "," : "") c
    }
    print list
  }' /proc/self/status
}
