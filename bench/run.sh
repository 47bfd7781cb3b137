#!/usr/bin/env bash
# Builds the benchmarks in Release and prints the tables in markdown: one
# thread (the loops chosen at run time, and the portable ones), then 2, 4 and
# 8 threads and every core this process may use (nproc). The machine's load
# is printed too: on a shared machine the multi-threaded figures are only as
# good as the free cores.
#   bench/run.sh            default flags (-O3, as a Release build)
#   bench/run.sh --native   the same with -march=native (separate build tree)
# Each model runs in its own process, so that the peak memory is its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORBEL_BENCH_BUILD:-$root/build-bench}
native=OFF
if [[ "${1:-}" == "--native" ]]; then
  native=ON
  build=$build-native
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_BENCH=ON \
  -DQUORBEL_BENCH_NATIVE=$native -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_MEX=OFF \
  -DQUORBEL_BUILD_CLI=OFF >/dev/null
cmake --build "$build" --target bench_solver -j "$(nproc)" >/dev/null

bin=$build/bench/bench_solver
out=$build/bench-results
rm -rf "$out"
mkdir -p "$out"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
models=$("$bin" --benchmark_list_tests | awk -F/ '$1 == "Iterate" { print $2 }')
for m in $models; do
  echo "running $m ..." >&2
  "$bin" --benchmark_filter="/$m/" --benchmark_out="$out/$m.json" \
    --benchmark_out_format=json >"$out/$m.txt" 2>&1
done

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo "CPU: $cpu ($(nproc) logical CPUs), g++ $(g++ -dumpfullversion), -march=native: $native"
echo "Load average before and after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg)"
echo
python3 "$root/bench/table.py" $(for m in $models; do echo "$out/$m.json"; done)
