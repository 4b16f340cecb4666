#!/usr/bin/env bash
# The cycle model of the copy loop: the instructions and mispredicted
# branches of a run, counted by valgrind's cachegrind on 16 MiB of typical,
# dense and one-line text and text without '&', taken together as
# instructions / 3 + 16 cycles
# for each mispredicted branch. Unlike wall or CPU time, both counts repeat
# exactly from run to run, so two builds compare to a fraction of a
# percent on this noisy machine. bench/tricks.md gives its figures for each
# speed trick, and the comments in src/ name their rows there.
#
#   bash bench/model.sh                 # this tree, built in build-bench
#   bash bench/model.sh A/UNREF B/UNREF # two builds side by side
#
# Needs valgrind, cmake, ninja and g++.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DUNREF_BENCH=ON >/dev/null
cmake --build "$build" >/dev/null
if [ "$#" -eq 0 ]; then set -- "$build/UNREF"; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for kind in typical dense oneline plain; do
  "$build/bench/gen" "$kind" $((16 * 1024 * 1024)) "$work/$kind.txt"
done

printf '%-30s %-8s %12s %12s %14s\n' program input instructions mispredicted "model cycles"
for program in "$@"; do
  for kind in typical dense oneline plain; do
    counts=$(valgrind --tool=cachegrind --cache-sim=no --branch-sim=yes \
      --cachegrind-out-file=/dev/null "$program" "$work/$kind.txt" "$work/out" 2>&1 |
      awk -F: '/I +refs/ { gsub(/[ ,]/, "", $2); i = $2 }
               /Mispredicts/ { split($2, m, " "); gsub(/,/, "", m[1]); b = m[1] }
               END { print i, b }')
    read -r instructions mispredicted <<<"$counts"
    awk -v p="$program" -v k="$kind" -v i="$instructions" -v b="$mispredicted" 'BEGIN {
      printf "%-30s %-8s %11.1fM %11.0fk %13.2fM\n", p, k, i / 1e6, b / 1e3, (i / 3 + 16 * b) / 1e6 }'
  done
done
