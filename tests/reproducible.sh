#!/usr/bin/env bash
# Builds UNREF.exe, its zip and SHA256SUMS twice from this checkout, in two
# different folders, and checks that all three come out bit for bit the same.
#   bash tests/reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dir in one "second build"; do
  cmake -S "$root" -B "$work/$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/$dir" >/dev/null
  (cd "$work/$dir" && cpack >/dev/null)
  (cd "$work/$dir" && sha256sum -c --quiet SHA256SUMS && sha256sum UNREF.exe UNREF-*-win64.zip SHA256SUMS) \
    >"$work/$dir.sums"
done
cat "$work/one.sums"
if ! cmp -s "$work/one.sums" "$work/second build.sums"; then
  echo "reproducible: the two builds differ:" >&2
  diff "$work/one.sums" "$work/second build.sums" >&2 || true
  exit 1
fi
echo "reproducible: both builds are identical"
