#!/usr/bin/env bash
# Builds UNREF.exe, its zip and SHA256SUMS twice and checks that all three
# come out bit for bit the same: once from this checkout, and once from a
# copy of the tree without .git, in another folder, another time zone and
# with git out of reach (a git that always fails first on the PATH), as
# a builder with no git or a tarball of the tree would build it.
#   bash tests/reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build SOURCE FOLDER: the zip and its sums, and the sums of all three.
build() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-w64.cmake" \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$2" >/dev/null
  (cd "$2" && cpack >/dev/null)
  (cd "$2" && sha256sum -c --quiet SHA256SUMS && sha256sum UNREF.exe UNREF-*-win64.zip SHA256SUMS)
}

build "$root" "$work/one" >"$work/one.sums"

mkdir "$work/tree" "$work/no-git"
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . |
  tar -C "$work/tree" -xf -
printf '#!/bin/sh\necho "git is out of reach here" >&2\nexit 127\n' >"$work/no-git/git"
chmod +x "$work/no-git/git"
PATH="$work/no-git:$PATH" TZ=Asia/Tokyo build "$work/tree" "$work/second build" >"$work/two.sums"

cat "$work/one.sums"
if ! cmp -s "$work/one.sums" "$work/two.sums"; then
  echo "reproducible: the two builds differ:" >&2
  diff "$work/one.sums" "$work/two.sums" >&2 || true
  exit 1
fi
echo "reproducible: both builds are identical, the second without git"
