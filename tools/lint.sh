#!/usr/bin/env bash
# The tools that keep the code in shape, each of which must be clean:
# clang-format on every C++ file of src/, tests/ and bench/, clang-tidy
# (.clang-tidy) on every source file of the native build, and shellcheck
# on every shell script. CI runs it; so can a contributor, before a commit.
#   bash tools/lint.sh [BUILD_DIR]     (default: build-lint)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-lint}

echo "== clang-format"
find src tests bench -name '*.cpp' -o -name '*.hpp' | sort | xargs clang-format --dry-run --Werror

echo "== clang-tidy"
# The benchmark's programs are part of the build too, so they are checked.
cmake -S . -B "$build" -G Ninja -DUNREF_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "$PWD/(src|tests|bench)/" >"$build/clang-tidy.log" 2>&1 ||
  { grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u; exit 1; }

echo "== shellcheck"
shellcheck .ci/run bench/*.sh tests/*.sh tools/*.sh debian/tests/installed

echo "lint: clean"
