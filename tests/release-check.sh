#!/usr/bin/env bash
# Runs the README's "Checking a released zip against its source" exactly as
# it is written (the block after its "<!-- recipe: release check -->"
# line), with REPOSITORY this repository and DOWNLOADS a folder of
# published files. It must say OK for the files that the release's commit
# builds, as its publisher built them, also from a shell that sets
# SOURCE_DATE_EPOCH, and fail, saying no OK, for a changed zip, for a
# changed zip with sums made to match it, and when the build fails.
# Needs git and the MinGW-w64 build's packages.
#   bash tests/release-check.sh README.md
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
procedure=$(awk '
  $0 == "<!-- recipe: release check -->" { inside = 1; next }
  inside && /^    / { print substr($0, 5); next }
  inside { exit }' "$readme")
[ -n "$procedure" ] || { echo "release-check: no release check in $readme" >&2; exit 1; }
version=$(sed -n "s/.*-S'unref (\([^)]*\))'.*/\1/p" <<<"$procedure" | head -n 1)
[ -n "$version" ] || { echo "release-check: the procedure names no release" >&2; exit 1; }
if [ "$(git -C "$root" rev-parse --is-shallow-repository)" = true ]; then
  echo "release-check: SKIPPED: a shallow clone may not hold the commit of release $version"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
zip="UNREF-$version-win64.zip"

fail() {
  echo "release-check: $*" >&2
  exit 1
}

# The published files, as the release's publisher built them.
commit=$(git -C "$root" log --format=%H -S"unref ($version)" -- debian/changelog | tail -n 1)
[ -n "$commit" ] || fail "no commit adds release $version to debian/changelog"
git clone -q "$root" "$work/publisher"
git -C "$work/publisher" checkout -q "$commit"
cmake -S "$work/publisher" -B "$work/publisher/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/publisher/build" >/dev/null
(cd "$work/publisher/build" && env -u SOURCE_DATE_EPOCH cpack >/dev/null)
mkdir "$work/published"
cp "$work/publisher/build/$zip" "$work/publisher/build/SHA256SUMS" "$work/published/"

# check NAME DOWNLOADS [ENV...]: the procedure as written, in a shell of its
# own, with its temporary folders in $work; its status, and what it said
# in $work/NAME.log.
check() {
  local name=$1 downloads=$2 text
  shift 2
  text=${procedure//REPOSITORY/$root}
  text=${text//DOWNLOADS/$downloads}
  mkdir -p "$work/tmp"
  (cd "$work" && env TMPDIR="$work/tmp" "$@" bash -c "$text") >"$work/$name.log" 2>&1
}

echo "== the files the release's commit builds"
check match "$work/published" || { tail -n 20 "$work/match.log"; fail "it failed on the release's files"; }
grep -qx "$zip: OK" "$work/match.log" || fail "it said no '$zip: OK'"

echo "== a changed zip"
mkdir "$work/changed"
cp "$work/published/"* "$work/changed/"
printf 'x' | dd of="$work/changed/$zip" bs=1 seek=100 conv=notrunc status=none
if check changed "$work/changed"; then fail "it passed a changed zip"; fi
if grep -q ': OK' "$work/changed.log"; then fail "it said OK for a changed zip"; fi

echo "== a changed zip with sums that match it"
(cd "$work/changed" && sha256sum "$zip" >SHA256SUMS)
if check forged "$work/changed"; then fail "it passed a changed zip with its own sums"; fi
if grep -q ': OK' "$work/forged.log"; then fail "it said OK for a changed zip with its own sums"; fi

echo "== a build that fails"
mkdir "$work/broken-bin"
printf '#!/bin/sh\necho "this compiler fails" >&2\nexit 1\n' >"$work/broken-bin/x86_64-w64-mingw32-g++"
chmod +x "$work/broken-bin/x86_64-w64-mingw32-g++"
if check broken "$work/published" PATH="$work/broken-bin:$PATH"; then fail "it passed a build that failed"; fi
if grep -q ': OK' "$work/broken.log"; then fail "it said OK though the build failed"; fi

echo "== the release's files, from a shell with SOURCE_DATE_EPOCH set"
check epoch "$work/published" SOURCE_DATE_EPOCH=1 ||
  { tail -n 20 "$work/epoch.log"; fail "it failed with SOURCE_DATE_EPOCH set"; }
grep -qx "$zip: OK" "$work/epoch.log" || fail "it said no '$zip: OK' with SOURCE_DATE_EPOCH set"

echo "release-check: OK for the release's files, a failure for each of the others"
