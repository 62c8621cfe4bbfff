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

now() { date +%s.%N; }
# Arithmetic on fractions without depending on bc.
calc() { awk "BEGIN { print $1 }"; }
# The smaller of a running best ($1, empty at first) and a new time ($2).
min() { if [ -z "$1" ] || [ "$(calc "($2 < $1) ? 1 : 0")" = 1 ]; then echo "$2"; else echo "$1"; fi; }
