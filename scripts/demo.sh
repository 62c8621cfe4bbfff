#!/usr/bin/env bash
# Installs what is needed, builds the terminal program and runs the main job
# on a built-in sample: a standard split with parity, one segment lost, and a
# rebuild that recreates it from parity and gives back the source exactly.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${TESS_SKIP_DEPS:-0}" != 1 ]; then scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tessaline-cli
cli=$PWD/build/tessaline-cli

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/split" "$work/rebuilt"
# A 5 MB sample: text that compresses and random bytes that do not.
{ seq 1 200000; head -c 3500000 /dev/urandom; } > "$work/split/sample.bin"
echo "== sample: $(stat -c %s "$work/split/sample.bin") bytes, md5 $(md5sum < "$work/split/sample.bin" | cut -c1-32)"

echo "== standard split into 1000 KB segments with RAID parity"
"$cli" "$work/split/sample.bin" --size=1000 --mode=std --raid
ls -l "$work/split"

echo "== losing segment 0002"
rm "$work/split/sample.bin.0002.seg"

echo "== rebuild (the missing segment is recreated from parity)"
"$cli" "$work/split/sample.bin.0000.seg" --dest="$work/rebuilt" --answers=default

if cmp "$work/split/sample.bin" "$work/rebuilt/sample.bin"; then
  echo "== rebuilt file is identical to the source: md5 $(md5sum < "$work/rebuilt/sample.bin" | cut -c1-32)"
else
  echo "== rebuilt file differs from the source" >&2
  exit 1
fi
