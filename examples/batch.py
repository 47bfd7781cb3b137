"""Solves a batch of models one by one, in a pool of threads, and (with
--dask) on a dask.distributed cluster, checks that all three agree, and
prints the wall-clock times.

    python3 examples/batch.py [--models 64] [--side 100] [--labels 4] [--threads 4] [--dask]

quorbel.solve releases the GIL while it runs, so threads solve models in
parallel. On a cluster, replace LocalCluster by the scheduler's address.
"""

import argparse
import concurrent.futures
import math
import os
import time

import numpy as np
import quorbel


def model(seed, side, labels):
    """A noisy image on a 4-connected grid, one Potts table for all edges."""
    rng = np.random.default_rng(seed)
    truth = (np.arange(side)[:, None] * labels // side + np.zeros(side, int)) % labels
    unary = -(truth.reshape(-1, 1) + rng.normal(scale=0.9, size=(side * side, 1))
              - np.arange(labels)) ** 2
    idx = np.arange(side * side).reshape(side, side)
    edges = np.concatenate([np.c_[idx[:, :-1].ravel(), idx[:, 1:].ravel()],
                            np.c_[idx[:-1].ravel(), idx[1:].ravel()]])
    return unary, edges, 0.6 * np.eye(labels)


def solve(m):
    # No limit in seconds: the processor clock is the process's, which the
    # other threads of a pool advance too, so a result cut by time would
    # depend on the pool; steps give the same result alone and in a pool.
    # One thread per model: the pool already keeps the cores busy (with the
    # default, one per core, 4 models at once ran 1.8x faster than one by
    # one instead of 3.2x).
    steps = 20 * len(m[0])
    return quorbel.solve(*m, max_iter=100, tighten_time=math.inf, search_steps=steps,
                         threads=1)


def outcome(r):
    """Everything of a result but its clock readings."""
    return (r.labels.tolist(), r.primal, r.dual, r.gap, r.iterations, r.stop_reason,
            r.history.primal.tolist(), r.history.dual.tolist())


def same(a, b):
    return len(a) == len(b) and all(outcome(x) == outcome(y) for x, y in zip(a, b))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--models", type=int, default=64)
    ap.add_argument("--side", type=int, default=100)
    ap.add_argument("--labels", type=int, default=4)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--dask", action="store_true", help="also on a dask LocalCluster")
    args = ap.parse_args()
    models = [model(k, args.side, args.labels) for k in range(args.models)]
    print(f"{args.models} models of {args.side}x{args.side} with {args.labels} labels; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    start, cpu = time.perf_counter(), time.process_time()
    alone = [solve(m) for m in models]
    t_alone = time.perf_counter() - start
    print(f"one by one:          {t_alone:7.2f} s  (processor {time.process_time() - cpu:.2f} s)")

    start, cpu = time.perf_counter(), time.process_time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.threads) as pool:
        threaded = list(pool.map(solve, models))
    t_threads = time.perf_counter() - start
    print(f"{args.threads} threads:           {t_threads:7.2f} s  ({t_alone / t_threads:.2f}x; "
          f"processor {time.process_time() - cpu:.2f} s), same results: {same(alone, threaded)}")

    if args.dask:
        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=args.threads, threads_per_worker=1,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            start = time.perf_counter()
            remote = client.gather(client.map(solve, models))
            t_dask = time.perf_counter() - start
        print(f"dask, {args.threads} workers:     {t_dask:7.2f} s  ({t_alone / t_dask:.2f}x), "
              f"same results: {same(alone, remote)}")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
