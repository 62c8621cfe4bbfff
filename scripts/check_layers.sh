#!/usr/bin/env bash
# Fails when a source includes a header of a higher layer, or of a folder
# on its own layer that it may not use. Layers, lowest first:
#   platform < job < engines (container, mpeg, media, preview)
#            < app/core < app (the dispatch) < app/cli, app/gui
# Within the engines these uses are allowed: mpeg and media may use
# container (their segments are named and removed by the container's
# rules), and preview may use media (the decode pipeline) and mpeg (start
# codes). Nothing of the engines uses preview, and container uses no other
# engine, so the segment format stays apart from the media work.
set -euo pipefail
cd "$(dirname "$0")/.."

# The folder of a file or included path, as a layer name.
folder_of() {
  case "$1" in
    platform/*) echo platform ;;
    job/*) echo job ;;
    container/*) echo container ;;
    mpeg/*) echo mpeg ;;
    media/*) echo media ;;
    preview/*) echo preview ;;
    app/core/*) echo app/core ;;
    app/cli/*) echo app/cli ;;
    app/gui/*) echo app/gui ;;
    app/*) echo app ;;
    *) echo "" ;;
  esac
}

rank_of() {
  case "$1" in
    platform) echo 0 ;;
    job) echo 1 ;;
    container | mpeg | media | preview) echo 2 ;;
    app/core) echo 3 ;;
    app) echo 4 ;;
    app/cli | app/gui) echo 5 ;;
  esac
}

# Uses between folders of one layer that are allowed.
allowed_sideways() {
  case "$1>$2" in
    "mpeg>container" | "media>container" | "preview>media" | "preview>mpeg") return 0 ;;
    *) return 1 ;;
  esac
}

status=0
declare -A uses=()
while IFS= read -r file; do
  from=$(folder_of "$file")
  [ -n "$from" ] || continue
  while IFS= read -r inc; do
    to=$(folder_of "$inc")
    [ -n "$to" ] && [ "$to" != "$from" ] || continue
    uses["$from>$to"]=1
    rf=$(rank_of "$from")
    rt=$(rank_of "$to")
    if [ "$rt" -gt "$rf" ]; then
      echo "layer: $file includes $inc ($from may not use the higher $to)"
      status=1
    elif [ "$rt" -eq "$rf" ] && ! allowed_sideways "$from" "$to"; then
      echo "layer: $file includes $inc ($from may not use $to)"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- '*.cc' '*.h' | grep -v -E '^(tests|bench)/')

# Two folders that include each other.
for pair in "${!uses[@]}"; do
  a=${pair%%>*}
  b=${pair#*>}
  if [[ "$a" < "$b" ]] && [ -n "${uses[$b>$a]:-}" ]; then
    echo "layer: $a and $b include each other"
    status=1
  fi
done

[ "$status" -eq 0 ] && echo "layers: ok"
exit "$status"
