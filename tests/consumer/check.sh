#!/usr/bin/env bash
# Installs the library into a scratch prefix, then builds and runs the
# consumer project against it (find_package) and against the sources
# (add_subdirectory). Then does the same from a configure of the sources
# that finds none of the optional dependencies (GoogleTest, CLI11, zlib,
# Octave, MATLAB), as on a machine with only a compiler and CMake.
set -euo pipefail
src=$1; build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
want="labels 1 1 1  primal 5  dual 5  optimal after 1 iterations"

# consume PREFIX DIR: the find_package consumer built in DIR against PREFIX.
consume() {
  [ -f "$1/include/quorbel/CMRFSolve.h" ]
  cmake -S "$src/tests/consumer" -B "$2" -DCMAKE_PREFIX_PATH="$1" >/dev/null
  cmake --build "$2" >/dev/null
  [ "$("$2/consumer")" = "$want" ]
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
consume "$work/prefix" "$work/find"
cmake -S "$src/tests/consumer" -B "$work/sub" -DQUORBEL_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/sub" >/dev/null
[ "$("$work/sub/consumer")" = "$want" ]
cmake -S "$src" -B "$work/bare" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Matlab=ON -DQUORBEL_MKOCTFILE= -DQUORBEL_OCTAVE_CLI= \
  >"$work/bare.log"
for part in TESTS CLI MEX; do grep -q "quorbel: $part left out" "$work/bare.log"; done
cmake --build "$work/bare" >/dev/null
cmake --install "$work/bare" --prefix "$work/bare-prefix" >/dev/null
consume "$work/bare-prefix" "$work/bare-find"
echo "find_package and add_subdirectory consumers built and ran, also from a bare configure"
