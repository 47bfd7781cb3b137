#!/usr/bin/env bash
# Quorbel demo: build the Octave extension and denoise a synthetic image.
#
#   bash examples/demo.sh [PNG]
#
# Installs the Debian packages of tools/packages.txt that are missing (as
# root, or through sudo; gnuplot-nox draws the plot), builds
# Quorbel.mex and QuorbelSolve.mex with CMake into build-demo/ (or
# $QUORBEL_BUILD_DIR), runs examples/quorbel_denoise.m in octave-cli and
# writes PNG (default build-demo/quorbel_denoise.png): the noisy input beside
# the labelling; and beside it PNG's name with _bounds: QuorbelSolve's best
# primal and dual bound against time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORBEL_BUILD_DIR:-$root/build-demo}"
png="${1:-$build/quorbel_denoise.png}"

"$root/tools/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_MEX=ON \
  -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_CLI=OFF -DQUORBEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target quorbel_mex

mkdir -p "$(dirname "$png")"
# Time in the progress lines is the process's processor time: OpenBLAS worker
# threads left spinning by Octave's own matrix code would count in it.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
# Octave 7 ends every --eval run with an "ignoring const execution_exception&"
# line on stderr; it says nothing about the run, so it is left out.
set +e
QUORBEL_MEX_DIR="$build/mex" QUORBEL_EXAMPLES="$root/examples" QUORBEL_PNG="$png" \
  octave-cli --norc --no-window-system --quiet --eval \
  "addpath(getenv('QUORBEL_MEX_DIR')); addpath(getenv('QUORBEL_EXAMPLES')); quorbel_denoise(getenv('QUORBEL_PNG'))" \
  2>&1 | grep -v -F 'ignoring const execution_exception&'
status=${PIPESTATUS[0]}
set -e
exit "$status"
