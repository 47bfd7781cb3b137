#!/usr/bin/env bash
# Builds bench_compact in Release and prints its table in markdown: per
# stereo model one Iterate of the compact solver and of the dense one (same
# model, tables written out per edge, where they fit), both floors, and the
# peak memory of the compact solve (each model in its own process).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORBEL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_BUILD_BENCH=ON \
  -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_MEX=OFF -DQUORBEL_BUILD_CLI=OFF >/dev/null
cmake --build "$build" --target bench_compact -j 4 >/dev/null
bin=$build/bench/bench_compact
out=$build/bench-compact
rm -rf "$out"
mkdir -p "$out"
models=$("$bin" --benchmark_list_tests | awk -F/ '$1 == "CompactIterate" { print $2 }')
for m in $models; do
  echo "running $m ..." >&2
  "$bin" --benchmark_filter="/$m/" --benchmark_out="$out/$m.json" --benchmark_out_format=json \
    >"$out/$m.txt" 2>&1
done
cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo "CPU: $cpu ($(nproc) logical CPUs, shared), g++ $(g++ -dumpfullversion); processor time per Iterate (median of 3 x 5)"
echo
python3 - "$out"/*.json <<'PY'
import json, sys
print("| model | compact ms | compact floor ms | dense ms | dense floor ms | dense / compact | compact peak MB |")
print("|---|---|---|---|---|---|---|")
for path in sys.argv[1:]:
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        kind, model = b["run_name"].split("/")[:2]
        runs[kind] = b
    c, cf = runs["CompactIterate"], runs["CompactFloor"]
    d, df = runs.get("DenseIterate"), runs.get("DenseFloor")
    ms = lambda b: b["cpu_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    row = [model, f"{ms(c):.1f}", f"{ms(cf):.1f}",
           f"{ms(d):.1f}" if d else "does not fit", f"{ms(df):.1f}" if df else "-",
           f"{ms(d) / ms(c):.1f}x" if d else "-", f"{c['peak_rss'] / 2**20:.0f}"]
    print("| " + " | ".join(row) + " |")
PY
