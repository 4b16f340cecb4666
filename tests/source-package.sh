#!/usr/bin/env bash
# The Debian source package holds every file the repository tracks (but
# the git files dpkg-source leaves out by itself), and none of the build
# folders that builds leave in the tree. Built from a
# copy of the tree, with build folders and tracked files of such names
# put in it: doc/build-notes.md and src/obj-note.txt must stay, build/
# and obj-x86_64-linux-gnu/ must go.
#   bash tests/source-package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/unref"
mkdir "$tree"
git -C "$root" ls-files -z | (cd "$root" && xargs -0 cp --parents -t "$tree")
printf 'notes\n' >"$tree/doc/build-notes.md"
printf 'a note\n' >"$tree/src/obj-note.txt"
mkdir -p "$tree/build/tests" "$tree/build-asan" "$tree/obj-x86_64-linux-gnu"
printf 'x\n' >"$tree/build/tests/CMakeCache.txt"
printf 'x\n' >"$tree/build-asan/a.o"
printf 'x\n' >"$tree/obj-x86_64-linux-gnu/b.o"
(cd "$work" && dpkg-source -b unref >/dev/null)
tar -tf "$work"/*.tar.* | sed 's|^[^/]*/||' | grep -v -e '/$' -e '^$' | sort >"$work/packed"
(cd "$tree" && find . -type f ! -path './build*' ! -path './obj-*' ! -name '.git*' |
  sed 's|^\./||' | sort) >"$work/wanted"
if ! diff "$work/wanted" "$work/packed"; then
  echo "source-package: the source package differs from the tracked files (< only tracked, > only packed)" >&2
  exit 1
fi
echo "source-package: OK, $(wc -l <"$work/packed") files, no build folder"
