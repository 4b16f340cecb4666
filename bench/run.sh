#!/usr/bin/env bash
# Times UNREF against plain copying (dd with UNREF's block size, and cat),
# the single-pass reference filter (bench/onepass.cpp: the same
# replacements with no chunks and no passes) and the usual one-liners (GNU
# sed, perl) on generated inputs, interleaved,
# and prints a table for each file system it runs on, named by its type
# and device: wall time and ratios, each the median of the runs with the
# lowest and highest beside it, and peak resident memory of each tool on
# each input. It runs on the default temporary folder (a disk, as users'
# files are) and on /dev/shm (memory, where the program's own work shows
# most).
#
#   bash bench/run.sh            # 256 MiB inputs, 5 runs of each tool
#   RUNS=7 SIZE_MIB=64 BENCH_DIRS="/some/disk /dev/shm" bash bench/run.sh
#
# Needs cmake, ninja, g++, GNU time (Debian package "time"), findmnt
# (util-linux), sed and perl.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-256}
small_count=${SMALL_FILES:-2000}
size=$((size_mib * 1024 * 1024))

if [ ! -x /usr/bin/time ]; then
  echo "bench: GNU time is missing: apt-get install time" >&2
  exit 2
fi

build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DUNREF_BENCH=ON >/dev/null
cmake --build "$build" >/dev/null
unref="$build/UNREF"
onepass="$build/bench/onepass"

# One scratch folder on each file system, removed however the run ends.
scratch=()
cleanup() { rm -rf "${scratch[@]}"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
if [ -n "${BENCH_DIRS:-}" ]; then
  read -r -a places <<<"$BENCH_DIRS"
else
  places=("${TMPDIR:-/tmp}" /dev/shm)
fi

subst='s/&amp;#139;/\x8b/g; s/&#139;/\x8b/g; s/&amp;#155;/\x9b/g; s/&#155;/\x9b/g'
# dd with UNREF's own block size is the floor for any program that reads
# the bytes: GNU cat may copy in the kernel without reading them at all.
tools=(unref onepass cat dd sed perl)

# run TOOL SRC DEST [WRAPPER...]: one run of TOOL, copying SRC to DEST,
# started through WRAPPER (GNU time) when one is given.
run() {
  local tool=$1 src=$2 dst=$3
  shift 3
  case "$tool" in
    unref) "$@" "$unref" "$src" "$dst" ;;
    onepass) "$@" "$onepass" "$src" "$dst" ;;
    cat) "$@" cat "$src" >"$dst" ;;
    dd) "$@" dd if="$src" of="$dst" bs=64k status=none ;;
    sed) LC_ALL=C "$@" sed -e "$subst" "$src" >"$dst" ;;
    perl) "$@" perl -pe "$subst" "$src" >"$dst" ;;
  esac
}

# now: microseconds since the epoch.
now() { local t=${EPOCHREALTIME/./}; echo "$t"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
maxof() { sort -n | tail -n 1; }

# The values of a list of runs, "A B C ...", one a line.
values() { tr ' ' '\n' <<<"$1" | grep .; }

# spread: the numbers on standard input as "MEDIAN (LOWEST-HIGHEST)", each
# divided by $1 and printed with the awk format $2.
spread() {
  sort -g | awk -v div="$1" -v f="$2" '{ v[NR] = $1 / div }
    END { printf f " (" f "-" f ")", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

# measure PLACE: generates the inputs in a new folder in PLACE, times every
# tool on them and prints the table for that file system.
measure() {
  work=$(mktemp -d "$1/unref-bench.XXXXXX")
  scratch+=("$work")
  echo "generating inputs in $work ..." >&2
  for kind in typical plain dense oneline; do
    "$build/bench/gen" "$kind" "$size" "$work/$kind.txt"
  done
  mkdir -p "$work/small"
  "$build/bench/gen" small "$small_count" "$work/small"

  unset times rss
  declare -A times rss

  # timed KEY TOOL OUT SRC...: TOOL copies each SRC, into the file OUT for one
  # source and into the folder OUT for many, with no old output left and the
  # dirty pages of the run before written back; the wall time goes to
  # times[KEY] and, for one source, the peak RSS that GNU time reports to
  # rss[KEY].
  timed() {
    local key=$1 tool=$2 out=$3 start end f
    shift 3
    rm -rf "$out"
    if [ "$#" -gt 1 ]; then mkdir "$out"; fi
    sync
    start=$(now)
    if [ "$#" -eq 1 ]; then
      run "$tool" "$1" "$out" /usr/bin/time -f %M -o "$work/rss"
    else
      for f in "$@"; do run "$tool" "$f" "$out/${f##*/}"; done
    fi
    end=$(now)
    times[$key]+="$((end - start)) "
    if [ "$#" -eq 1 ]; then rss[$key]+="$(tail -n 1 "$work/rss") "; fi
  }

  # Large inputs: A B C D A B C D ..., interleaved, and the outputs compared
  # after the first round.
  for kind in typical plain dense oneline; do
    echo "timing $kind ..." >&2
    for ((r = 1; r <= runs; r++)); do
      for tool in "${tools[@]}"; do timed "$kind.$tool" "$tool" "$work/out.$tool" "$work/$kind.txt"; done
      if [ "$r" = 1 ]; then
        for tool in onepass sed perl; do
          cmp -s "$work/out.unref" "$work/out.$tool" ||
            { echo "bench: $tool and UNREF differ on $kind" >&2; exit 1; }
        done
        for tool in cat dd; do
          cmp -s "$work/$kind.txt" "$work/out.$tool" || { echo "bench: $tool differs" >&2; exit 1; }
        done
      fi
    done
    rm -f "$work"/out.*
  done

  # Small files: one process per file, the whole set timed per tool and
  # round; the peak RSS from runs on one of them.
  echo "timing $small_count small files ..." >&2
  small_files=("$work"/small/*.txt)
  for ((r = 1; r <= runs; r++)); do
    for tool in "${tools[@]}"; do timed "small.$tool" "$tool" "$work/small-out" "${small_files[@]}"; done
    if [ "$r" = 1 ]; then
      for f in "${small_files[@]}"; do
        LC_ALL=C sed -e "$subst" "$f" | cmp -s - "$work/small-out/${f##*/}" ||
          { echo "bench: small file ${f##*/} differs" >&2; exit 1; }
      done
    fi
  done
  for tool in "${tools[@]}"; do
    for ((r = 1; r <= runs; r++)); do timed "one-small.$tool" "$tool" "$work/out.small" "${small_files[0]}"; done
    rss[small.$tool]=${rss[one-small.$tool]}
  done

  # The table.
  # ms KEY: the runs' times in ms; ratio A B: each run's time of A over B's
  # in the same round, as the tools ran side by side.
  ms() { values "${times[$1]}" | spread 1000 %.0f; }
  ratio() {
    paste -d ' ' <(values "${times[$1]}") <(values "${times[$2]}") | awk '{ print $1 / $2 }' |
      spread 1 %.2f | sed 's/ /x /'
  }
  echo
  echo "UNREF benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, files in $1" \
    "($(findmnt -n -o FSTYPE,SOURCE --target "$work" | awk 'END { print $1 " on " $2 }'))," \
    "${size_mib} MiB inputs, $small_count files of 4 KiB, $runs interleaved runs:" \
    "each time and ratio the median of the runs (a ratio of the two tools' times in one run)," \
    "with the lowest and highest in brackets"
  echo
  echo "| input | UNREF ms | onepass ms | dd ms | cat ms | sed ms | perl ms | UNREF/onepass | UNREF/dd | sed/UNREF | median peak RSS KiB (UNREF / dd / cat / sed / perl) |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for kind in typical plain dense oneline small; do
    declare -A mem=()
    for tool in "${tools[@]}"; do
      mem[$tool]=$(values "${rss[$kind.$tool]}" | median)
    done
    label=$kind
    [ "$kind" = small ] && label="$small_count x 4 KiB (total)"
    [ "$kind" = oneline ] && label="one line"
    [ "$kind" = plain ] && label="no '&'"
    echo "| $label | $(ms "$kind.unref") | $(ms "$kind.onepass") | $(ms "$kind.dd") |" \
      "$(ms "$kind.cat") | $(ms "$kind.sed") | $(ms "$kind.perl") |" \
      "$(ratio "$kind.unref" "$kind.onepass") | $(ratio "$kind.unref" "$kind.dd") |" \
      "$(ratio "$kind.sed" "$kind.unref") |" \
      "${mem[unref]} / ${mem[dd]} / ${mem[cat]} / ${mem[sed]} / ${mem[perl]} |"
  done
  echo
  # A run's peak RSS wavers by some 100 KiB with how many of the program's own
  # pages the kernel maps in around each fault, so the table gives medians.
  small_rss=$(tr ' ' '\n' <<<"${rss[small.unref]}" | grep . | median)
  big_rss=$(for kind in typical plain dense oneline; do
    tr ' ' '\n' <<<"${rss[$kind.unref]}" | grep . | median
  done | maxof)
  echo "UNREF peak RSS (median of runs): $big_rss KiB at most on the large inputs," \
    "$small_rss KiB on a 4 KiB file ($((big_rss - small_rss)) KiB more)."
}

echo "command: RUNS=$runs SIZE_MIB=$size_mib SMALL_FILES=$small_count bash bench/run.sh"
for place in "${places[@]}"; do
  echo
  measure "$place"
  rm -rf "$work"
done
