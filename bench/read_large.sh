#!/usr/bin/env bash
# Peak memory and parse rate of the command line's reader on a generated
# model of about 1.07 GB of tables (a 512 x 512 grid, 16 labels; 1.26 GB of
# text). The model is written once to $QUORBEL_BIG_UAI (default
# /tmp/quorbel_big.uai); the run reads it, builds the solver and stops
# before the first iteration.
#   bench/read_large.sh [QUORBEL-PROGRAM]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORBEL_BENCH_BUILD:-$root/build-bench}
model=${QUORBEL_BIG_UAI:-/tmp/quorbel_big.uai}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_BENCH=ON \
  -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_MEX=OFF -DQUORBEL_BUILD_CLI=ON >/dev/null
cmake --build "$build" --target quorbel_make_uai quorbel_cli -j 4 >/dev/null
program=${1:-$build/cli/quorbel}
[ -s "$model" ] || "$build/bench/quorbel_make_uai" "$model"
# 262144 x 16 node entries and 523264 x 256 edge entries, as doubles.
tables=$(( (262144 * 16 + 523264 * 256) * 8 ))
numbers=141291523  # every token: table entries, label counts, scopes, table sizes
/usr/bin/time -f '%U %M' -o "$build/read_large.time" \
  "$program" "$model" --max-iter 0 -q -o "$build/read_large.MPE" >/dev/null 2>&1
read -r user kb < "$build/read_large.time"
awk -v u="$user" -v kb="$kb" -v t="$tables" -v n="$numbers" 'BEGIN {
  printf "tables %.3f GB, peak %.3f GB (%.2fx), %.2f s of processor time, %.1f million numbers/s\n",
         t / 1e9, kb * 1024 / 1e9, kb * 1024 / t, u, n / u / 1e6 }'
