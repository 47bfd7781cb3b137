#!/usr/bin/env python3
"""Turns the JSON files of bench_solver (one per model) into a markdown table.

Usage: table.py RESULT.json...
Times are medians over the repetitions; ns/entry is the time of one call
divided by the number of edge-table entries.
"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {"context": data.get("context", {})}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        kind, model = b["run_name"].split("/")[:2]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        b["ms"] = b["real_time"] * scale  # per call
        runs[kind] = b
    return model, runs


def mb(x):
    return x / 2**20


THREADS = (2, 4, 8)


def thread_row(model, r):
    """Iterate with 1, 2, 4 and 8 threads held and on every available core
    (timed choice), the calls after the first (the schedule's build) and,
    timed, after the choice has timed both ways; speed-ups over the same
    calls on one thread; the first call with 4 threads; 4 and 8 threads
    against the floor shared by as many threads."""
    one = r["IterateThreads1"]["ms"]
    row = [model, f"{one:.2f}"]
    for t in THREADS + ("All",):
        ms = r[f"IterateThreads{t}"]["ms"]
        row.append(f"{ms:.2f} ({one / ms:.2f}x)")
    row.append(f"{r['IterateThreads4']['first_call_ms']:.1f}")
    for t in (4, 8):
        shared = r[f"EdgeFloorThreads{t}"]["ns_per_entry"]
        row.append(f"{shared:.3f} ({r[f'IterateThreads{t}']['ns_per_entry'] / shared:.2f}x)")
    return row


def print_table(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def main(paths):
    rows, notes, threads = [], [], []
    isa, cores = "?", "?"
    for path in paths:
        model, r = load(path)
        isa = r["context"].get("vector_isa", isa)
        cores = r["context"].get("available_cores", cores)
        threads.append(thread_row(model, r))
        it, floor, plain = r["Iterate"], r["EdgeFloor"], r["PlainIterate"]
        portable = r["IteratePortable"]
        sg, psg, con = r["SubgradientStep"], r["PlainSubgradientStep"], r["Construct"]
        entries = it["entries"]
        ns = it["ns_per_entry"]
        peak, tables = it["peak_rss"], it["table_bytes"]
        rows.append([
            model,
            f"{entries / 1e6:.2f} M",
            f"{it['ms']:.2f}",
            f"{ns:.3f}",
            f"{floor['ns_per_entry']:.3f}",
            f"{ns / floor['ns_per_entry']:.2f}x",
            f"{portable['ns_per_entry'] / floor['ns_per_entry']:.2f}x",
            f"{plain['ns_per_entry']:.3f}",
            f"{plain['ms'] / it['ms']:.2f}x",
            f"{sg['ms']:.2f} ({psg['ms']:.2f})",
            f"{con['ms']:.1f}",
            f"{mb(peak):.0f} / {mb(tables):.0f} MB",
            f"{peak / tables:.2f}x",
            f"{peak / (2 * tables):.2f}x",
        ])
        if "IterateNoConstraints" in r:
            sweep = r["IterateNoConstraints"]["ms"]
            phase = it["ms"] - sweep
            node_pass = r["NodeFloor"]["ms"]
            m = model.split("_")[-1]
            notes.append(
                f"- {model}: the sweep alone (same model, constraints left out) takes "
                f"{sweep:.2f} ms, so the constraint phase takes {phase:.2f} ms per Iterate; "
                f"one pass over the node table takes {node_pass:.4f} ms, so the phase costs "
                f"{phase / node_pass:.0f} node-table passes for {m} constraints "
                f"({phase / node_pass / int(m):.1f} per constraint)."
            )
    head = ["model", "entries", "Iterate ms", "ns/entry", "floor ns/entry", "ratio to floor",
            "ratio, portable loops", "plain ns/entry", "speed-up over plain",
            "SubgradientStep ms (plain)", "construction ms", "peak RSS, tables",
            "peak / tables", "peak / (tables + model copy)"]
    print(f"One thread, the {isa} loops (chosen at run time); the portable loops beside:")
    print()
    print_table(head, rows)
    if notes:
        print()
        print("\n".join(notes))
    print()
    print("Threads (Iterate ms after the first call, speed-up over the same calls on one "
          "thread), the first call with 4 threads (it builds the schedule), and the floor "
          "shared by 4 and by 8 threads (in brackets: 4 and 8 threads against it):")
    print()
    print_table(["model", "1 thread", "2 threads", "4 threads", "8 threads",
                 f"all cores ({cores} threads, timed)", "first call, 4 threads (ms)",
                 "4-thread floor ns/entry", "8-thread floor ns/entry"], threads)


if __name__ == "__main__":
    main(sys.argv[1:])
