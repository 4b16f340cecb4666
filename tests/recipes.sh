#!/usr/bin/env bash
# Runs the recipes for converting many files exactly as the README and the
# manual page write them (in the README each block after a
# "<!-- recipe: NAME -->" line, in the page each .Bd display after a
# '.\" recipe: NAME' line), on files whose names hold spaces, a leading
# dash and a newline, with one file that fails, and checks what they did.
# The page's recipes must also be the README's, word for word.
#   bash tests/recipes.sh README.md doc/UNREF.1 path/to/UNREF
set -euo pipefail
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
readme=$(absolute "$1")
manual=$(absolute "$2")
program=$(absolute "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$program" "$work/bin/unref"
export PATH="$work/bin:$PATH"

# recipe FILE NAME: the recipe's lines, as a shell reads them.
recipe() {
  case "$1" in
    *.md)
      awk -v name="$2" '
        $0 == "<!-- recipe: " name " -->" { inside = 1; next }
        inside && /^    / { print substr($0, 5); next }
        inside { exit }' "$1"
      ;;
    *)
      # The page's escapes: \e is a backslash, \& prints nothing.
      awk -v name="$2" '
        $0 == ".\\\" recipe: " name { inside = 1; next }
        inside && $0 ~ /^\.Bd/ { next }
        inside && $0 == ".Ed" { exit }
        inside { gsub(/\\&/, ""); gsub(/\\e/, "\\"); print }' "$1"
      ;;
  esac
}

fail() {
  echo "recipes: $*" >&2
  exit 1
}

expect_file() {  # expect_file PATH BYTES
  [ "$(od -An -c "$1")" = "$(printf '%s' "$2" | od -An -c)" ] || fail "$1 holds the wrong bytes"
}

# in_place RECIPE: a conversion in place that keeps the mode, and one that
# fails and leaves the original.
in_place() {
  printf 'a&#139;b\n' >page.html
  chmod 640 page.html
  bash -c "$1" || fail "the in-place recipe failed"
  expect_file page.html $'a\x8bb\n'
  [ "$(stat -c %a page.html)" = 640 ] || fail "the in-place recipe lost the mode"
  [ ! -e page.html.tmp ] || fail "the in-place recipe left page.html.tmp"
  mkdir page.html.tmp  # now UNREF can't write: the original stays, the command fails
  printf 'kept &#139;\n' >page.html
  if bash -c "$1" 2>/dev/null; then fail "a failed in-place conversion succeeded"; fi
  expect_file page.html 'kept &#139;
'
  rmdir page.html.tmp
}

# in_place_owner RECIPE: the same as root, with a file of another owner:
# the converted file keeps the owner and the mode.
in_place_owner() {
  if [ "$(id -u)" != 0 ]; then
    echo "   (skipped: giving a file to another owner needs root)"
    return
  fi
  printf 'a&#139;b\n' >page.html
  chown 65534:65534 page.html
  chmod 640 page.html
  bash -c "$1" || fail "the in-place recipe that keeps the owner failed"
  expect_file page.html $'a\x8bb\n'
  [ "$(stat -c '%a %u:%g' page.html)" = "640 65534:65534" ] ||
    fail "the in-place recipe lost the owner or mode: $(stat -c '%a %u:%g' page.html)"
  [ ! -e page.html.tmp ] || fail "the in-place recipe left page.html.tmp"
  mkdir page.html.tmp
  printf 'kept &#139;\n' >page.html
  if bash -c "$1" 2>/dev/null; then fail "a failed in-place conversion succeeded"; fi
  expect_file page.html 'kept &#139;
'
  rmdir page.html.tmp
}

# folder RECIPE: every file of a tree converted, and the one that fails named.
folder() {
  rm -rf pages
  mkdir -p pages/sub
  local name names=("a b.html" "-dash.html" $'new\nline.html' "sub/deep.html")
  for name in "${names[@]}"; do printf 'x&amp;#155;y\n' >"pages/$name"; done
  printf 'x\n' >pages/bad.html
  mkdir pages/bad.txt  # its destination can't be opened
  local status=0
  bash -c "$1" 2>errors || status=$?
  [ "$status" = 123 ] || fail "the folder recipe exited with $status, not 123"
  for name in "${names[@]}"; do expect_file "pages/${name%.html}.txt" $'x\x9by\n'; done
  [ "$(cat errors)" = "pages/bad.html: UNREF: can't open[pages/bad.txt]" ] ||
    fail "the folder recipe reported: $(cat errors)"
}

cd "$work"
for name in "in place" "in place, keeping the owner" folder; do
  for doc in "$readme" "$manual"; do
    echo "== $name, as $(basename "$doc") writes it"
    text=$(recipe "$doc" "$name")
    [ -n "$text" ] || fail "no '$name' recipe in $doc"
    case "$name" in
      "in place") in_place "$text" ;;
      "in place, keeping the owner") in_place_owner "$text" ;;
      folder) folder "$text" ;;
    esac
  done
  [ "$(recipe "$readme" "$name")" = "$(recipe "$manual" "$name")" ] ||
    fail "the page's '$name' recipe is not the README's"
done
echo "recipes: all work as written, the same in both documents"
