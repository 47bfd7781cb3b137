"""Runs from Python: the callback, progress lines, Ctrl-C, and batches in
threads and on a dask cluster (the batch example) giving what one-by-one
solving gives."""

import concurrent.futures
import math
import os
import pathlib
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorbel
from conftest import grid_model

ROOT = pathlib.Path(__file__).resolve().parents[2]


def frustrated_grid(seed, side):
    """A grid whose bound does not meet its best labelling soon: random signs."""
    g = grid_model(seed, side=side, labels=3)
    rng = np.random.default_rng(seed)
    g["pairwise"] = rng.normal(size=(len(g["edges"]), 3, 3))
    return g


def outcome(r):
    return (r.labels.tolist(), r.primal, r.dual, r.gap, r.iterations, r.stop_reason,
            r.history.primal.tolist(), r.history.dual.tolist())


def test_callback_sees_every_iteration_and_false_stops_the_run():
    g = frustrated_grid(1, 8)
    seen = []

    def callback(iteration, primal, dual):
        seen.append((iteration, primal, dual))
        return None if iteration < 7 else False  # None carries on

    r = quorbel.solve(g["unary"], g["edges"], g["pairwise"], tol=0, callback=callback)
    assert r.stop_reason == "interrupted" and r.iterations == 7
    assert [s[0] for s in seen] == list(range(1, 8))
    assert [s[1] for s in seen] == r.history.primal.tolist()
    assert [s[2] for s in seen] == r.history.dual.tolist()


def test_callback_exception_ends_the_run_and_propagates():
    g = frustrated_grid(2, 6)

    def callback(iteration, primal, dual):
        if iteration == 3:
            raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        quorbel.solve(g["unary"], g["edges"], g["pairwise"], tol=0, callback=callback)


def test_verbose_prints_one_progress_line_per_iteration(capsys):
    r = quorbel.solve([[0, 2], [0.5, 0], [0, 1]], [(0, 1), (1, 2)], np.eye(2), verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == r.iterations
    assert lines[0].startswith("Time ") and " Iter 1 Primal 5 Dual 5 CDual 1e+20" in lines[0]


def test_ctrl_c_raises_keyboard_interrupt_and_the_process_carries_on():
    g = frustrated_grid(3, 120)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            # Without the interrupt this runs out its 60 s and returns.
            quorbel.solve(g["unary"], g["edges"], g["pairwise"], tol=0, max_iter=10**8,
                          time_limit=60)
    finally:
        timer.cancel()
    r = quorbel.solve([[0, 2], [0.5, 0], [0, 1]], [(0, 1), (1, 2)], np.eye(2))
    assert r.primal == 5.0


def _models(count, side):
    return [frustrated_grid(100 + k, side) for k in range(count)]


def _solve(g):
    # No limit in seconds: the clock is the process's, shared by the pool.
    return quorbel.solve(g["unary"], g["edges"], g["pairwise"], max_iter=60,
                         tighten_time=math.inf, search_steps=2000, threads=1)


def test_thread_pool_gives_what_one_by_one_gives():
    models = _models(12, 12)
    alone = [outcome(_solve(g)) for g in models]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        together = [outcome(r) for r in pool.map(_solve, models, timeout=600)]
    assert together == alone


def test_batch_example_threads_and_dask_give_what_one_by_one_gives():
    pytest.importorskip("distributed")
    # In a session of its own, so that a cluster that never comes up or
    # never shuts down is killed whole (its workers too) at the timeout.
    cmd = [sys.executable, str(ROOT / "examples" / "batch.py"), "--models", "4", "--side", "8",
           "--threads", "2", "--dask"]
    run = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    try:
        out, err = run.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        out, err = run.communicate()
        pytest.fail(f"examples/batch.py --dask did not end in 300 s:\n{out}\n{err[-2000:]}")
    assert run.returncode == 0, out + err[-2000:]
    lines = out.splitlines()
    assert lines[0].startswith("4 models of 8x8 with 4 labels")
    agree = [line for line in lines if "same results" in line]
    assert len(agree) == 2 and all(line.endswith("same results: True") for line in agree), out
