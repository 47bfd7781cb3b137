"""Models and the library's own solve loop (the solve_reference program) for
the tests of the quorbel package."""

import itertools
import os
import subprocess

import numpy as np
import pytest

import quorbel

UAI_DIR = os.environ.get("QUORBEL_UAI_DIR", "")


def random_model(seed, n=6, labels=(2, 3), density=0.5, constraints=0):
    """A random model (fixed seed): ragged label counts drawn from `labels`,
    edges of a random graph, tables with ties, and `constraints` rows."""
    rng = np.random.default_rng(seed)
    dims = rng.integers(labels[0], labels[1] + 1, size=n)
    unary = [rng.integers(-4, 5, size=d) * 0.5 for d in dims]
    pairs = [(u, v) for u, v in itertools.combinations(range(n), 2) if rng.random() < density]
    pairs = [(v, u) if rng.random() < 0.5 else (u, v) for u, v in pairs] or [(0, 1)]
    edges = np.array(pairs, dtype=np.int64)
    pairwise = [rng.normal(size=(dims[u], dims[v])).round(2) for u, v in pairs]
    model = dict(unary=unary, edges=edges, pairwise=pairwise)
    if constraints:
        model["W"] = rng.integers(-2, 3, size=(constraints, n)).astype(float)
        model["W"][:, 0] = 1.0  # no zero row
        model["b"] = rng.integers(0, n, size=constraints).astype(float)
    return model


def grid_model(seed, side=10, labels=4, beta=1.0):
    """A noisy segmentation-like grid: (N, L) unary, one Potts table shared
    by all 4-neighbour edges."""
    rng = np.random.default_rng(seed)
    unary = rng.normal(size=(side * side, labels))
    idx = np.arange(side * side).reshape(side, side)
    edges = np.concatenate([np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], 1),
                            np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], 1)])
    return dict(unary=unary, edges=edges, pairwise=beta * np.eye(labels))


def objective(model, labels):
    """The objective of a labelling, summed node by node then edge by edge."""
    unary, edges, pairwise = model["unary"], model["edges"], model["pairwise"]
    v = 0.0
    for i, x in enumerate(labels):
        v += float(unary[i][x])
    for e, (u, w) in enumerate(edges):
        shared = isinstance(pairwise, np.ndarray) and pairwise.ndim == 2
        table = pairwise if shared else pairwise[e]
        v += float(table[labels[u]][labels[w]])
    return v


def brute_force(model, sense="max"):
    """Best objective over every labelling that meets the constraints."""
    dims = [len(t) for t in model["unary"]]
    best = None
    for x in itertools.product(*[range(d) for d in dims]):
        if "W" in model and (model["W"] @ np.array(x) > model["b"]).any():
            continue
        v = objective(model, x)
        if best is None or (v > best if sense == "max" else v < best):
            best = v
    return best


def _numbers(values):
    return " ".join(repr(float(v)) for v in values)


def reference(tmp_path, model, max_iter=1000, tol=1e-6, sense="max", method="iterate",
              step_bias=0.0, decode=True, lambda_max=None, **more):
    """The library's solve loop run by solve_reference on the same model;
    `more`: the further options it takes by name (gap_stop, ...)."""
    program = os.environ.get("QUORBEL_REFERENCE")
    if not program or not os.path.exists(program):
        pytest.skip("QUORBEL_REFERENCE (the solve_reference program) is not built")
    unary = [np.asarray(t, dtype=float) for t in model["unary"]]
    edges = np.asarray(model["edges"])
    tables = [np.asarray(t, dtype=float) for t in model["pairwise"]]
    W = np.asarray(model.get("W", np.zeros((0, len(unary)))), dtype=float)
    b = np.asarray(model.get("b", np.zeros(0)), dtype=float)
    lm = [] if lambda_max is None else list(np.atleast_1d(lambda_max))
    text = "\n".join([
        f"{len(unary)} " + " ".join(str(len(t)) for t in unary),
        f"{len(edges)} " + " ".join(f"{u} {v}" for u, v in edges),
        _numbers(np.concatenate(unary)), _numbers(np.concatenate([t.ravel() for t in tables])),
        f"{len(W)} " + _numbers(W.ravel()) + " " + _numbers(b),
        f"{len(lm)} " + _numbers(lm),
        f"{max_iter} {tol!r} {int(sense == 'min')} {int(method == 'subgradient')} "
        f"{float(step_bias)!r} {int(decode)}"]
        + [f"{name} {float(value)!r}" for name, value in more.items()] + [""])
    path = tmp_path / "model.txt"
    path.write_text(text)
    out = subprocess.run([program, str(path)], capture_output=True, text=True, check=True).stdout
    lines = dict(line.split(" ", 1) if " " in line else (line, "") for line in out.splitlines())
    fields = lines["primal"].split()
    summary = dict(zip(["primal"] + fields[1::2], [fields[0]] + fields[2::2]))
    floats = lambda s: np.array([float(v) for v in s.split()])
    return dict(labels=[int(v) for v in lines["labels"].split()],
                primal=float(summary["primal"]), dual=float(summary["dual"]),
                gap=float(summary["gap"]), iterations=int(summary["iterations"]),
                stop_reason=summary["stop"], feasible=summary["feasible"] == "1",
                tightened=summary["tightened"] == "1",
                lambda_=floats(lines["lambda"]), history_primal=floats(lines["history_primal"]),
                history_dual=floats(lines["history_dual"]))


@pytest.fixture
def run_reference(tmp_path):
    return lambda model, **opts: reference(tmp_path, model, **opts)


def solve_model(model, **opts):
    return quorbel.solve(model["unary"], model["edges"], model["pairwise"],
                         W=model.get("W"), b=model.get("b"), **opts)
