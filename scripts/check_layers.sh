#!/usr/bin/env bash
# Fails when a source includes a header of a folder it may not use. What
# each folder may use is read from the layout table of README.md ("folder |
# its job | may use", lowest layer first), so the two cannot disagree:
# a folder may use the folders its row names (words in parentheses say
# why and are skipped); "A, B and below" adds what A and B may use;
# "everything below" is every folder of the rows above; "nothing of ours"
# is none. A row that names a folder not above it fails too, so the table
# itself has no upward or sideways arrows.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
fail() {
  echo "layer: $*"
  status=1
}

declare -a folders=()  # of the rows read so far, lowest first
declare -A known=()    # folder -> 1
declare -A allowed=()  # "from>to" -> 1

# Everything folder `of` may use, given to folder `to_whom` too.
inherit() {
  local of=$1 to_whom=$2 pair
  for pair in "${!allowed[@]}"; do
    [ "${pair%%>*}" = "$of" ] && allowed["$to_whom>${pair#*>}"]=1
  done
  return 0
}

table=$(sed -n '/^## How the code is laid out/,/^## [^H]/p' README.md | grep -E '^\| `' || true)
[ -n "$table" ] || {
  echo "layer: README.md has no layout table"
  exit 1
}
while IFS= read -r line; do
  IFS='|' read -r _ names _ uses _ <<<"$line"
  row=$(grep -o '`[^`]*/`' <<<"$names" | tr -d '`' | sed 's#/$##')
  uses=$(sed -e 's/([^)]*)//g' -e 's/[[:space:]]\+/ /g' -e 's/^ //' -e 's/ $//' <<<"$uses")
  below=0
  case "$uses" in
    *" and below")
      below=1
      uses=${uses% and below}
      ;;
  esac
  for from in $row; do
    case "$uses" in
      "nothing of ours") ;;
      "everything below")
        for to in "${folders[@]}"; do allowed["$from>$to"]=1; done
        ;;
      *)
        IFS=',' read -r -a named <<<"$uses"
        for to in "${named[@]}"; do
          to=$(sed 's/^ *//; s/ *$//' <<<"$to")
          if [ -z "${known[$to]:-}" ]; then
            fail "README.md: $from may use $to, which is not a folder of a row above it"
            continue
          fi
          allowed["$from>$to"]=1
          [ "$below" -eq 0 ] || inherit "$to" "$from"
        done
        ;;
    esac
  done
  for from in $row; do
    folders+=("$from")
    known["$from"]=1
  done
done <<<"$table"

# The folders longest first, so that app/core/x.h is app/core, not app.
mapfile -t by_length < <(printf '%s\n' "${folders[@]}" | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2-)

# The folder of a file or included path, empty when none of the table's.
folder_of() {
  local f
  for f in "${by_length[@]}"; do
    case "$1" in "$f"/*)
      echo "$f"
      return
      ;;
    esac
  done
  echo ""
}

declare -A uses_seen=()
while IFS= read -r file; do
  from=$(folder_of "$file")
  [ -n "$from" ] || continue
  while IFS= read -r inc; do
    to=$(folder_of "$inc")
    [ -n "$to" ] && [ "$to" != "$from" ] || continue
    uses_seen["$from>$to"]=1
    [ -n "${allowed[$from>$to]:-}" ] || fail "$file includes $inc ($from may not use $to)"
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- '*.cc' '*.h' | grep -v -E '^(tests|bench)/')

# Two folders that include each other (two folders of one row could).
for pair in "${!uses_seen[@]}"; do
  a=${pair%%>*}
  b=${pair#*>}
  if [[ "$a" < "$b" ]] && [ -n "${uses_seen[$b>$a]:-}" ]; then fail "$a and $b include each other"; fi
done

[ "$status" -eq 0 ] && echo "layers: ok"
exit "$status"
