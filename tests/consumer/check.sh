#!/usr/bin/env bash
# Installs the library into a scratch prefix, then builds and runs the
# consumer project against it (find_package) and against the sources
# (add_subdirectory).
set -euo pipefail
src=$1; build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
want="labels 1 1 1  primal 5  dual 5"
cmake -S "$src/tests/consumer" -B "$work/find" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/find" >/dev/null
[ "$("$work/find/consumer")" = "$want" ]
cmake -S "$src/tests/consumer" -B "$work/sub" -DQUORBEL_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/sub" >/dev/null
[ "$("$work/sub/consumer")" = "$want" ]
echo "find_package and add_subdirectory consumers built and ran"
