#!/usr/bin/env bash
# Runs the recipes for converting many files exactly as the README and the
# manual page write them (in the README each block after a
# "<!-- recipe: NAME -->" line, in the page each .Bd display after a
# '.\" recipe: NAME' line), on files whose names hold spaces, a leading
# dash and a newline, with files that fail, on a folder with nothing to
# convert and on none, and checks what they did.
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

# in_place RECIPE NAME: the recipe on the file NAME, for page.html: a
# conversion in place that keeps the mode; one that fails and leaves the
# original; and one that fails with the second file made, which goes.
in_place() {
  local text=${1//page.html/$2} name=$2
  printf 'a&#139;b\n' >"./$name"
  chmod 640 -- "$name"
  bash -c "$text" || fail "the in-place recipe failed on $name"
  expect_file "./$name" $'a\x8bb\n'
  [ "$(stat -c %a -- "$name")" = 640 ] || fail "the in-place recipe lost the mode of $name"
  [ ! -e "./$name.tmp" ] || fail "the in-place recipe left $name.tmp"
  mkdir -- "$name.tmp"  # now UNREF can't write: the original stays, the command fails
  printf 'kept &#139;\n' >"./$name"
  if bash -c "$text" 2>/dev/null; then fail "a failed in-place conversion of $name succeeded"; fi
  expect_file "./$name" 'kept &#139;
'
  rmdir -- "$name.tmp"
  failed_read "$text" "$name"
}

# failed_read RECIPE NAME: UNREF makes the second file, then can't read
# the source; the command fails and removes the second file.
failed_read() {
  rm -f -- "$2"
  ln -s /proc/self/mem "./$2"
  if bash -c "$1" >/dev/null 2>&1; then fail "a conversion of $2 that can't read succeeded"; fi
  [ ! -e "./$2.tmp" ] || fail "a failed in-place conversion left $2.tmp"
  [ -L "./$2" ] || fail "a failed in-place conversion replaced $2"
  rm -f -- "$2"
}

# in_place_owner RECIPE NAME: the same as root, with a file of another
# owner: the converted file keeps the owner and the mode.
in_place_owner() {
  if [ "$(id -u)" != 0 ]; then
    echo "   (skipped: giving a file to another owner needs root)"
    return
  fi
  local text=${1//page.html/$2} name=$2
  printf 'a&#139;b\n' >"./$name"
  chown 65534:65534 -- "$name"
  chmod 640 -- "$name"
  bash -c "$text" || fail "the in-place recipe that keeps the owner failed on $name"
  expect_file "./$name" $'a\x8bb\n'
  [ "$(stat -c '%a %u:%g' -- "$name")" = "640 65534:65534" ] ||
    fail "the in-place recipe lost the owner or mode of $name: $(stat -c '%a %u:%g' -- "$name")"
  [ ! -e "./$name.tmp" ] || fail "the in-place recipe left $name.tmp"
  mkdir -- "$name.tmp"
  printf 'kept &#139;\n' >"./$name"
  if bash -c "$text" 2>/dev/null; then fail "a failed in-place conversion of $name succeeded"; fi
  expect_file "./$name" 'kept &#139;
'
  rmdir -- "$name.tmp"
  failed_read "$text" "$name"
}

# folder RECIPE: every file of a tree converted, and the one that fails
# named; a folder with nothing to convert, and one that isn't there.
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

  rm -rf pages
  mkdir pages
  printf 'x&#139;\n' >pages/other.htm
  bash -c "$1" >output 2>&1 || fail "the folder recipe failed with no .html file: $(cat output)"
  [ ! -s output ] || fail "the folder recipe said, with no .html file: $(cat output)"
  [ "$(ls pages)" = other.htm ] || fail "the folder recipe made, with no .html file: $(ls pages)"

  rm -rf pages
  status=0
  bash -c "$1" 2>errors || status=$?
  [ "$status" = 0 ] || fail "the folder recipe exited with $status on no folder, not xargs's 0"
  if [ "$(wc -l <errors)" != 1 ] || ! grep -q '^find: ' errors; then
    fail "the folder recipe reported, on no folder: $(cat errors)"
  fi
  if bash -c "set -o pipefail; $1" 2>/dev/null; then
    fail "the folder recipe succeeded on no folder with pipefail"
  fi
}

cd "$work"
for name in "in place" "in place, keeping the owner" folder; do
  for doc in "$readme" "$manual"; do
    echo "== $name, as $(basename "$doc") writes it"
    text=$(recipe "$doc" "$name")
    [ -n "$text" ] || fail "no '$name' recipe in $doc"
    case "$name" in
      "in place") for file in page.html -lead.html; do in_place "$text" "$file"; done ;;
      "in place, keeping the owner")
        for file in page.html -lead.html; do in_place_owner "$text" "$file"; done
        ;;
      folder) folder "$text" ;;
    esac
  done
  [ "$(recipe "$readme" "$name")" = "$(recipe "$manual" "$name")" ] ||
    fail "the page's '$name' recipe is not the README's"
done
echo "recipes: all work as written, the same in both documents"
