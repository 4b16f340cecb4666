#!/usr/bin/env bash
# Writes bench/tricks.md: what each speed trick of src/tricks.hpp gains, as
# the cycle model of bench/model.sh counts it (instructions / 3 + 16 per
# mispredicted branch, on 16 MiB of typical, dense, one-line text and text
# without '&'), for
# the program as it is and for a build with that one trick done the plain
# way, each the median of four placements of the same code (function and
# loop alignments); the model's own noise is how far the program's
# placements move from their median. A trick whose gain is the processor's
# branch predictor ($cpu_tricks), which the model's simulated one doesn't
# resemble, is timed by bench/cpu_bench instead: the copy loop alone on
# 64 MiB of each input held in memory, on one core, the program as it is,
# the plain build and the program again in turn, 11 times; the noise is
# how far the program's two sets of medians lie apart. A trick whose gain is the kernel's
# ($wall_tricks), static linking, and the whole aligned blocks the copy
# loop reads and writes (as dd with two block sizes) are timed instead,
# with hyperfine, on the default temporary folder (a disk) and on /dev/shm,
# each run into a destination that doesn't exist, after a sync, both
# programs in both orders.
#
#   bash bench/tricks.sh            # writes bench/tricks.md
#   TRICKS_OUT=/tmp/t.md TRICKS_CPU=3 bash bench/tricks.sh
#
# TRICKS_OUT is the file it writes (bench/tricks.md), and TRICKS_CPU the
# processor the CPU-time runs are pinned to (1): on a shared machine, one
# that nothing else uses. Needs valgrind, hyperfine, cmake, ninja, g++ and
# taskset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work" "${cpu_dir:-}"' EXIT
out=${TRICKS_OUT:-$root/bench/tricks.md}
cpu=${TRICKS_CPU:-1}

# build NAME CMAKE-ARGS...: the program built as CMAKE-ARGS say, in $work/NAME.
build() {
  local name=$1
  shift
  cmake -S "$root" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DUNREF_BENCH=ON "$@" >/dev/null
  cmake --build "$work/$name" >/dev/null
}

# model PROGRAM: "typical dense oneline plain" model cycles, in millions.
model() {
  bash "$root/bench/model.sh" "$1" | awk 'NR > 1 { printf "%s ", $NF } END { print "" }' | tr -d M
}

tricks=$(sed -n 's/.* = on("\([a-z_0-9]*\)");/\1/p' src/tricks.hpp)
wall_tricks="no_truncate_empty"  # names of tricks timed, not modelled
cpu_tricks=""                     # names of tricks timed on the processor
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "a tree without git")
[ -z "$(git -C "$root" status --porcelain -- src 2>/dev/null)" ] || commit="$commit with changes"

# The same code, placed otherwise: the model's simulated branch predictor
# indexes by address, so each build is made at these four placements.
alignments=("" "-falign-functions=64" "-falign-functions=32 -falign-loops=32"
  "-falign-jumps=32 -falign-loops=16")

# placed NAME FLAGS: "typical dense oneline plain" model cycles of the program
# built with FLAGS at each placement, one line a placement.
placed() {
  local flags
  for flags in "${alignments[@]}"; do
    build "$1" -DCMAKE_CXX_FLAGS="$2 $flags"
    model "$work/$1/UNREF"
  done
}

# median: the median of each column of the lines on standard input.
median() {
  awk '{ for (i = 1; i <= NF; i++) v[i, NR] = $i; n = NF }
    END { for (i = 1; i <= n; i++) {
      k = 0; for (r = 1; r <= NR; r++) c[++k] = v[i, r]
      for (x = 1; x <= k; x++) for (y = x + 1; y <= k; y++) if (c[y] < c[x]) { t = c[x]; c[x] = c[y]; c[y] = t }
      printf "%.2f ", (k % 2 ? c[(k + 1) / 2] : (c[k / 2] + c[k / 2 + 1]) / 2) }
    print "" }'
}

placed base "" >"$work/base.placed"
read -r -a base <<<"$(median <"$work/base.placed")"
# The noise of each input: how far a placement of the program moves from
# the median of its placements.
noise=(0 0 0 0)
rows=""
i=0
while read -r -a m; do
  flags=${alignments[$i]}
  label="as it is"
  [ -z "$flags" ] || label="\`$flags\`"
  rows+="| $label | ${m[0]} M | ${m[1]} M | ${m[2]} M | ${m[3]} M |"$'\n'
  for j in 0 1 2 3; do
    noise[j]=$(awk -v a="${m[$j]}" -v b="${base[$j]}" -v n="${noise[$j]}" \
      'BEGIN { d = (a - b) / b * 100; if (d < 0) d = -d; printf "%.1f", (d > n ? d : n) }')
  done
  i=$((i + 1))
done <"$work/base.placed"
inputs=(typical dense "one line" "no '&'")

{
  echo "# What each speed trick gains"
  echo
  echo "Made by \`bash bench/tricks.sh\` at commit $commit, $(date -u +%Y-%m-%d)."
  echo "Model cycles of bench/model.sh, in millions, on 16 MiB of each input,"
  echo "each the median of the build at four placements of its code (below):"
  echo "the program as it is, then with one trick done the plain way, and"
  echo "what the trick gains (the plain build's cycles over the program's)."
  echo
  echo "| trick | typical | dense | one line | no '&' | gain: typical / dense / one line / no '&' | pays on |"
  echo "|---|---|---|---|---|---|---|"
  echo "| (all on) | ${base[0]} M | ${base[1]} M | ${base[2]} M | ${base[3]} M | | |"
  for t in $tricks; do
    case " $wall_tricks $cpu_tricks " in *" $t "*) continue ;; esac
    read -r -a m <<<"$(placed plain "-DUNREF_PLAIN='\"$t\"'" | median)"
    gains=$(awk -v t="${base[0]} ${base[1]} ${base[2]} ${base[3]}" -v p="${m[0]} ${m[1]} ${m[2]} ${m[3]}" 'BEGIN {
      split(t, a); split(p, b)
      for (i = 1; i <= 4; i++) printf "%s%+.1f%%", (i > 1 ? " / " : ""), (b[i] / a[i] - 1) * 100 }')
    pays=""
    for i in 0 1 2 3; do
      if awk -v a="${base[$i]}" -v b="${m[$i]}" -v n="${noise[$i]}" 'BEGIN { exit !((b / a - 1) * 100 > n) }'; then
        pays+="${pays:+, }${inputs[$i]}"
      fi
    done
    echo "| $t | ${m[0]} M | ${m[1]} M | ${m[2]} M | ${m[3]} M | $gains | ${pays:-none} |"
  done
  echo
  echo "The model's noise: a placement of the program's code moves from the"
  echo "median of its placements by up to ${noise[0]}% on typical text, ${noise[1]}% on"
  echo "dense text, ${noise[2]}% on one line and ${noise[3]}% on text without '&'. A"
  echo "trick pays on an input where it gains more than that input's noise; one"
  echo "that pays on none goes."
  echo
  echo "| placement | typical | dense | one line | no '&' |"
  echo "|---|---|---|---|---|"
  printf '%s' "$rows"
} >"$out.tmp"

# CPU time of the copy loop, where the gain is the processor's: cpu_bench
# of the program, of the plain build and of the program again, in turn.
# None is timed where no trick is one of them.
if [ -n "$cpu_tricks" ]; then
  {
    echo
    echo "CPU time of the copy loop (bench/cpu_bench, 3 rounds, on 64 MiB of"
    echo "each input in memory, one core), the median over 11 turns of each"
    echo "build's median, in ms; the noise is how far the medians of the"
    echo "program's two runs a turn lie apart."
    echo
    echo "| trick | input | as it is | plain | gain | noise | pays |"
    echo "|---|---|---|---|---|---|---|"
  } >>"$out.tmp"
  cpu_dir=$(mktemp -d /dev/shm/unref-tricks.XXXXXX)
  for t in $cpu_tricks; do
    build "plain-$t" -DCMAKE_CXX_FLAGS="-DUNREF_PLAIN='\"$t\"'"
    kinds=(typical dense oneline)
    for i in 0 1 2; do
      "$work/base/bench/gen" "${kinds[$i]}" $((64 * 1024 * 1024)) "$cpu_dir/in.txt"
      for _ in $(seq 11); do
        for b in base "plain-$t" base; do
          printf '%s ' "$(taskset -c "$cpu" "$work/$b/bench/cpu_bench" "$cpu_dir/in.txt" 3 |
            sed 's/.*median \([0-9.]*\) ms.*/\1/')"
        done
        echo
      done | median | awk -v t="$t" -v k="${inputs[$i]}" '{
        g = ($2 / $1 - 1) * 100; n = ($3 - $1) / $1 * 100; if (n < 0) n = -n
        printf "| %s | %s | %.1f | %.1f | %+.1f%% | %.1f%% | %s |\n", t, k, $1, $2, g, n, (g > n ? "yes" : "no") }' \
        >>"$out.tmp"
    done
  done
  rm -rf "$cpu_dir"
fi

# Wall time, where the gain is the kernel's: a 256 MiB copy into a new file
# for a trick of $wall_tricks, and 4 KiB copies (static linking: the start).
build dynamic -DUNREF_STATIC=OFF
for t in $wall_tricks; do build "plain-$t" -DCMAKE_CXX_FLAGS="-DUNREF_PLAIN='\"$t\"'"; done
{
  echo
  echo "Wall time (hyperfine -N, mean ± standard deviation, in ms), on the"
  echo "default temporary folder (a disk) and on /dev/shm: each run copies into"
  echo "a destination that doesn't exist, after a sync (hyperfine's --prepare,"
  echo "through sh -c, removes the last run's destination and syncs), 3 warm-up"
  echo "runs, then the two programs timed in both orders and the runs of both"
  echo "orders taken together: 15 runs of each 256 MiB copy an order, 300 of"
  echo "each 4 KiB copy."
  echo
  echo "| what | folder | as it is | plain | gain |"
  echo "|---|---|---|---|---|"
} >>"$out.tmp"
for place in "${TMPDIR:-/tmp}" /dev/shm; do
  dir=$(mktemp -d "$place/unref-tricks.XXXXXX")
  "$work/base/bench/gen" typical $((256 * 1024 * 1024)) "$dir/big.txt"
  "$work/base/bench/gen" typical 4096 "$dir/small.txt"
  # pair WHAT FILE RUNS AS-IT-IS PLAIN: a row of the mean and deviation in
  # ms of each program copying FILE into a destination that doesn't exist,
  # after a sync (the shell of --prepare does both: -N runs no other),
  # timed in both orders and the runs of both taken together.
  pair() {
    local order
    for order in "$4 $5" "$5 $4"; do
      read -r -a programs <<<"$order"
      hyperfine -N -w 3 -r "$3" --prepare "sh -c 'rm -f $dir/out; sync'" \
        --export-json "$dir/h-${programs[0]##*/}-$RANDOM.json" \
        "${programs[0]} $dir/$2 $dir/out" "${programs[1]} $dir/$2 $dir/out" >/dev/null 2>&1
    done
    python3 - "$1" "$place" "$4" "$5" "$dir"/h-*.json <<'PY'
import json, statistics, sys
what, place, on, off, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
times = {on: [], off: []}
for f in files:
    for r in json.load(open(f))["results"]:
        times[r["command"].split()[0]] += r["times"]
m = {p: (statistics.mean(t) * 1e3, statistics.stdev(t) * 1e3) for p, t in times.items()}
print(f"| {what} | {place} | {m[on][0]:.1f} ± {m[on][1]:.1f} | {m[off][0]:.1f} ± {m[off][1]:.1f}"
      f" | {(m[off][0] / m[on][0] - 1) * 100:+.1f}% |")
PY
    rm -f "$dir"/h-*.json
  }
  for t in $wall_tricks; do
    pair "$t, 256 MiB" big.txt 15 "$work/base/UNREF" "$work/plain-$t/UNREF" >>"$out.tmp"
  done
  pair "static linking, 4 KiB" small.txt 300 "$work/base/UNREF" "$work/dynamic/UNREF" >>"$out.tmp"
  # Aligned blocks, as the copy loop reads and writes them, against blocks
  # at other offsets: dd with 64 KiB and with 65,000 bytes, as scripts.
  for bs in 65536 65000; do
    # shellcheck disable=SC2016 # $1 and $2 are the script's own arguments
    printf '#!/bin/sh\nexec dd if="$1" of="$2" bs=%s status=none\n' "$bs" >"$work/dd-$bs"
    chmod +x "$work/dd-$bs"
  done
  pair "aligned blocks (dd bs=65536 against 65000), 256 MiB" big.txt 15 \
    "$work/dd-65536" "$work/dd-65000" >>"$out.tmp"
  rm -rf "$dir"
done
mv "$out.tmp" "$out"
cat "$out"
