#!/usr/bin/env bash
# Builds the Debian package a second time, from a copy of this tree in a
# folder of another depth, some seconds after the first build, and checks
# that every .deb comes out byte for byte the same as the first build's
# (Debian's reproducible-builds check). The first build is the one made
# with `dpkg-buildpackage -us -uc -b` in this tree, whose files are in its
# parent folder, or in FOLDER:
#   bash tests/reproducible-deb.sh [FOLDER]
# The second build runs no tests: they change nothing that is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
first=${1:-$(dirname "$root")}
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -SVersion)
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/a/deeper/folder/unref"
mkdir -p "$tree"
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
  --exclude=./debian/unref --exclude=./debian/.debhelper --exclude=./debian/files \
  --exclude=./debian/debhelper-build-stamp --exclude="./debian/*.substvars" \
  --exclude="./debian/*.debhelper.log" -cf - . | tar -C "$tree" -xf -
(cd "$tree" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { tail -n 30 "$work/build.log" >&2; exit 1; }
grep -q -e " -o UNREF " "$work/build.log" ||
  { echo "reproducible-deb: the second build built nothing" >&2; exit 1; }
status=0
for deb in "unref_${version}_${arch}.deb" "unref-dbgsym_${version}_${arch}.deb"; do
  if cmp "$first/$deb" "$tree/../$deb"; then
    echo "reproducible-deb: $deb is the same"
  else
    echo "reproducible-deb: $deb differs between $first and $tree/.." >&2
    status=1
  fi
done
exit "$status"
