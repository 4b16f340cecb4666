#!/usr/bin/env bash
# Runs the README's Linux recipes for converting many files, exactly as the
# README writes them (each block after a "<!-- recipe: NAME -->" line), on
# files whose names hold spaces, a leading dash and a newline, with one
# file that fails, and checks what they did.
#   bash tests/recipes.sh README.md path/to/UNREF
set -euo pipefail
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
program=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$program" "$work/bin/unref"
export PATH="$work/bin:$PATH"

# recipe NAME: the recipe's lines, their indent removed.
recipe() {
  awk -v name="$1" '
    $0 == "<!-- recipe: " name " -->" { inside = 1; next }
    inside && /^    / { print substr($0, 5); next }
    inside { exit }' "$readme"
}

fail() {
  echo "recipes: $*" >&2
  exit 1
}

expect_file() {  # expect_file PATH BYTES
  [ "$(od -An -c "$1")" = "$(printf '%s' "$2" | od -An -c)" ] || fail "$1 holds the wrong bytes"
}

cd "$work"

echo "== in place"
in_place=$(recipe "in place")
[ -n "$in_place" ] || fail "no in-place recipe in $readme"
printf 'a&#139;b\n' >page.html
chmod 640 page.html
bash -c "$in_place" || fail "the in-place recipe failed"
expect_file page.html $'a\x8bb\n'
[ "$(stat -c %a page.html)" = 640 ] || fail "the in-place recipe lost the mode"
[ ! -e page.html.tmp ] || fail "the in-place recipe left page.html.tmp"
mkdir page.html.tmp  # now UNREF can't write: the original stays, the command fails
printf 'kept &#139;\n' >page.html
if bash -c "$in_place" 2>/dev/null; then fail "a failed in-place conversion succeeded"; fi
expect_file page.html 'kept &#139;
'
rmdir page.html.tmp

echo "== folder"
folder=$(recipe "folder")
[ -n "$folder" ] || fail "no folder recipe in $readme"
mkdir -p pages/sub
names=("a b.html" "-dash.html" $'new\nline.html' "sub/deep.html")
for name in "${names[@]}"; do printf 'x&amp;#155;y\n' >"pages/$name"; done
printf 'x\n' >pages/bad.html
mkdir pages/bad.txt  # its destination can't be opened
status=0
bash -c "$folder" 2>errors || status=$?
[ "$status" = 123 ] || fail "the folder recipe exited with $status, not 123"
for name in "${names[@]}"; do expect_file "pages/${name%.html}.txt" $'x\x9by\n'; done
[ "$(cat errors)" = "pages/bad.html: UNREF: can't open[pages/bad.txt]" ] ||
  fail "the folder recipe reported: $(cat errors)"
echo "recipes: both work as written"
