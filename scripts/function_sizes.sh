#!/usr/bin/env bash
# The program's functions by length and cyclomatic complexity (pmccabe, from
# Debian's pmccabe package), longest first; the tests and benchmarks are
# left out. pmccabe cannot parse a nested namespace name (namespace a::b),
# so each file is read through a copy that spells it out.
#   scripts/function_sizes.sh [N]   the N longest (default 10), then the N most complex
# Columns: complexity, statements, first line, lines, function.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v pmccabe >/dev/null || { echo "pmccabe is not installed (apt-get install pmccabe)" >&2; exit 2; }
n=${1:-10}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mapfile -t files < <(git ls-files '*.cc' | grep -v -E '^(tests|bench)/')
for f in "${files[@]}"; do
  mkdir -p "$tmp/$(dirname "$f")"
  perl -pe 's/^namespace (\w+)::(\w+)(?:::(\w+))? \{/"namespace $1 { namespace $2 {".(defined $3 ? " namespace $3 {" : "")/e;
            s/^\}\s*\/\/ namespace \w+::\w+(::\w+)?\s*$/"}}".(defined $1 ? "}" : "")."\n"/e' "$f" >"$tmp/$f"
done
table=$(cd "$tmp" && pmccabe "${files[@]}" 2>/dev/null | cut -f2-)
echo "longest:"
sort -t$'\t' -k4 -n -r <<<"$table" | sed -n "1,${n}p"
echo "most complex:"
sort -t$'\t' -k1 -n -r <<<"$table" | sed -n "1,${n}p"
