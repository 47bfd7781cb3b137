"""quorbel.solve against the library's solve loop (bit for bit), brute force,
and its own input forms."""

import math

import numpy as np
import pytest

import quorbel
from conftest import brute_force, grid_model, objective, random_model, solve_model

SEARCHED = dict(n=30, labels=(3, 5), density=0.3)

# (model seed, model arguments, solve options): ragged and uniform label
# counts, constraints, costs, subgradient steps, decoding off, limits.
CASES = [
    (1, {}, {}),
    (2, dict(n=9, labels=(1, 4), density=0.6), {}),
    (3, dict(n=7, constraints=2), {}),
    (4, dict(n=8), dict(sense="min")),
    (5, dict(n=6, constraints=1), dict(method="subgradient", step_bias=0.3, max_iter=200,
                                       lambda_max=2.0)),
    (6, dict(n=10, labels=(3, 3), density=0.7), dict(decode=False, max_iter=15)),
    (7, dict(n=8, constraints=3), dict(sense="min", max_iter=40, tol=0.0)),
    (8, dict(n=5, labels=(2, 2)), dict(max_iter=0)),
    # The gap stop off, and coarser: by default this model stops at iteration 11.
    (10, dict(n=8, labels=(3, 4), density=0.5), dict(gap_stop=False, max_iter=30, tol=0.0)),
    (10, dict(n=8, labels=(3, 4), density=0.5), dict(gap_tol=0.5, rel_gap_tol=0.0)),
    # Converged with the gap open: the tightening stage runs, or not.
    (11, dict(n=9, constraints=1), dict(tighten=False)),
    (11, dict(n=9, constraints=1), dict(tighten_time=0.0)),
    (15, dict(n=8, labels=(3, 4), density=0.5), dict(max_iter=30, tighten_time=math.inf)),
    # The search: on this model 20 steps from seed 1 improve the labelling,
    # from seed 2 they do not; no search (time 0) neither.
    (20, SEARCHED, dict(max_iter=5, tighten=False, search_steps=20, seed=2)),
    (20, SEARCHED, dict(max_iter=5, tighten=False, search_steps=20)),
    (20, SEARCHED, dict(max_iter=5, tighten=False, search_time=0.0)),
]


@pytest.mark.parametrize("seed, shape, opts", CASES)
def test_bit_identical_to_the_library(run_reference, seed, shape, opts):
    model = random_model(seed, **shape)
    lm = opts.pop("lambda_max", None)
    r = solve_model(model, lambda_max=lm, **opts)
    ref = run_reference(model, lambda_max=lm, **opts)
    assert r.labels.tolist() == ref["labels"]
    for key in ("primal", "dual", "gap", "iterations", "stop_reason", "feasible"):
        assert getattr(r, key) == ref[key], key
    assert r.tightened == ref["tightened"]
    np.testing.assert_array_equal(r.lambda_, ref["lambda_"])
    np.testing.assert_array_equal(r.history.primal, ref["history_primal"])
    np.testing.assert_array_equal(r.history.dual, ref["history_dual"])
    assert len(r.history.time) == r.iterations and (np.diff(r.history.time) >= 0).all()


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("sense", ["max", "min"])
def test_bounds_enclose_the_brute_force_optimum(seed, sense):
    model = random_model(100 + seed, n=6, labels=(2, 3), constraints=seed % 3)
    best = brute_force(model, sense)
    r = solve_model(model, sense=sense)
    if best is None:  # no labelling meets the constraints
        assert not r.feasible and r.primal == (-math.inf if sense == "max" else math.inf)
        return
    sign = 1 if sense == "max" else -1
    assert sign * r.dual >= sign * best - 1e-9
    if r.feasible:
        assert r.primal == pytest.approx(objective(model, r.labels), abs=1e-9)
        assert sign * r.primal <= sign * best + 1e-9
        assert r.gap == pytest.approx(sign * (r.dual - r.primal), abs=1e-12)
    if r.stop_reason == "optimal":
        assert r.primal == pytest.approx(best, abs=1e-3)


def test_worked_example_and_result_types():
    r = quorbel.solve([[0, 2], [0.5, 0], [0, 1]], [(0, 1), (1, 2)], np.eye(2))
    assert r.labels.tolist() == [1, 1, 1] and (r.primal, r.dual, r.gap) == (5.0, 5.0, 0.0)
    assert r.labels.dtype.kind == "i" and r.stop_reason == "optimal" and r.feasible is True
    assert isinstance(r.iterations, int) and isinstance(r.time, float)
    assert r.lambda_.shape == (0,) and r.history.primal.shape == (r.iterations,)
    # Constrained (the MATLAB example): x0 + x1 <= 1 forbids both taking label 1.
    r = quorbel.solve([[0, 1], [0, 1.5]], [[0, 1]], [[2, 0], [0, 2]], W=[[1, 1]], b=[1])
    assert r.labels.tolist() == [0, 0] and r.primal == 2.0 and r.feasible
    assert r.dual >= 2.0 and r.lambda_.shape == (1,)


def test_every_form_and_dtype_of_the_same_model_gives_the_same_result():
    g = grid_model(3, side=6, labels=3, beta=0.75)
    e = len(g["edges"])
    base = quorbel.solve(g["unary"], g["edges"], g["pairwise"])
    big = np.zeros((len(g["unary"]), 6))
    big[:, ::2] = g["unary"]  # a non-contiguous view
    forms = [
        (list(g["unary"]), g["edges"].astype(np.uint16), np.repeat(g["pairwise"][None], e, 0)),
        (big[:, ::2], np.asfortranarray(g["edges"]), [g["pairwise"]] * e),
        (g["unary"], g["edges"][::-1][::-1], g["pairwise"] * 0.5, dict(weights=np.full(e, 2.0))),
        (g["unary"], g["edges"].tolist(), (g["pairwise"] * 4).astype(np.int8),
         dict(weights=np.full(e, 0.25, dtype=np.float32))),
    ]
    for unary, edges, pairwise, *kw in forms:
        r = quorbel.solve(unary, edges, pairwise, **(kw[0] if kw else {}))
        assert r.labels.tolist() == base.labels.tolist()
        assert (r.primal, r.dual, r.iterations) == (base.primal, base.dual, base.iterations)
    # float32 and integer potentials are converted exactly.
    ints = (g["unary"] * 8).round()
    a = quorbel.solve(ints.astype(np.int32), g["edges"], g["pairwise"].astype(np.float32))
    b = quorbel.solve(ints, g["edges"], g["pairwise"])
    assert (a.primal, a.dual, a.labels.tolist()) == (b.primal, b.dual, b.labels.tolist())


def test_per_edge_weights_scale_the_shared_table():
    unary = [[0, 0.2], [0, 0], [0.1, 0]]
    edges = [(0, 1), (1, 2)]
    T = np.array([[1.0, 0], [0, 1.0]])
    r = quorbel.solve(unary, edges, T, weights=[2.0, -3.0])
    ref = quorbel.solve(unary, edges, [2 * T, -3 * T])
    assert r.labels.tolist() == ref.labels.tolist() and r.primal == ref.primal
    # Node 1 follows node 0 (weight 2) and differs from node 2 (weight -3).
    assert r.labels[0] == r.labels[1] != r.labels[2]


def shared_model(seed, side, labels, constraints=0):
    """A grid with one random table for every edge and random weights."""
    g = grid_model(seed, side=side, labels=labels)
    rng = np.random.default_rng(seed)
    g["pairwise"] = rng.normal(size=(labels, labels)).round(3)
    g["weights"] = rng.uniform(-1, 2, size=len(g["edges"])).round(3)
    if constraints:
        g["W"] = rng.integers(-1, 2, size=(constraints, side * side)).astype(float)
        g["W"][:, 0] = 1.0
        g["b"] = np.full(constraints, float(side))
    return g


@pytest.mark.parametrize("side, labels, constraints, opts", [
    (6, 3, 0, {}),
    (7, 4, 2, dict(sense="min")),
    (5, 2, 1, dict(method="subgradient", step_bias=0.2, max_iter=150)),
    (8, 5, 0, dict(decode=False, gap_stop=False, tol=0.0, max_iter=40)),
])
def test_shared_table_agrees_with_its_tables_written_out(side, labels, constraints, opts):
    g = shared_model(side + labels, side, labels, constraints)
    per_edge = g["weights"][:, None, None] * g["pairwise"]
    # No search: its random walk follows differences in the last bits of the
    # two forms' values, and takes another path on either.
    kw = dict(W=g.get("W"), b=g.get("b"), tighten=False, search_steps=0, **opts)
    shared = quorbel.solve(g["unary"], g["edges"], g["pairwise"], weights=g["weights"], **kw)
    dense = quorbel.solve(g["unary"], g["edges"], per_edge, **kw)
    assert shared.iterations == dense.iterations and shared.stop_reason == dense.stop_reason
    for a, b in [(shared.history.primal, dense.history.primal),
                 (shared.history.dual, dense.history.dual)]:
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-9)
    assert shared.labels.tolist() == dense.labels.tolist()
    assert shared.primal == pytest.approx(objective(dict(g, pairwise=per_edge), shared.labels),
                                          rel=1e-12) or not shared.feasible


@pytest.mark.parametrize("sense", ["max", "min"])
def test_a_potts_shared_table_agrees_with_its_tables_written_out(sense):
    # Solved as a Potts term (O(d) per edge); the weights take either sign.
    g = shared_model(31, 6, 4, constraints=1)
    g["pairwise"] = (-0.7 if sense == "max" else 0.7) * (1 - np.eye(4))
    per_edge = g["weights"][:, None, None] * g["pairwise"]
    kw = dict(W=g["W"], b=g["b"], tighten=False, sense=sense)
    shared = quorbel.solve(g["unary"], g["edges"], g["pairwise"], weights=g["weights"], **kw)
    dense = quorbel.solve(g["unary"], g["edges"], per_edge, **kw)
    assert shared.iterations == dense.iterations
    for a, b in [(shared.history.primal, dense.history.primal),
                 (shared.history.dual, dense.history.dual)]:
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-9)
    assert shared.primal == pytest.approx(objective(dict(g, pairwise=per_edge), shared.labels),
                                          rel=1e-12) or not shared.feasible


@pytest.mark.parametrize("seed", range(8))
def test_shared_table_bounds_enclose_the_brute_force_optimum(seed):
    g = shared_model(200 + seed, 3, 2 + seed % 3, constraints=seed % 2)
    g["unary"] = list(g["unary"])
    per_edge = g["weights"][:, None, None] * g["pairwise"]
    best = brute_force(dict(g, pairwise=list(per_edge)))
    r = quorbel.solve(g["unary"], g["edges"], g["pairwise"], weights=g["weights"], W=g.get("W"),
                      b=g.get("b"), tighten=False)
    assert not r.tightened and r.dual >= best - 1e-9
    if r.feasible:
        assert r.primal <= best + 1e-9


def test_thread_count_leaves_the_result_unchanged():
    # Per-edge tables (a shared one goes to the compact solver), large
    # enough for the iterations to be shared out.
    g = grid_model(4, side=60, labels=8)
    tables = np.broadcast_to(g["pairwise"], (len(g["edges"]), 8, 8)).copy()
    runs = [quorbel.solve(g["unary"], g["edges"], tables, max_iter=4, decode=False,
                          tighten=False, threads=t) for t in (1, 3, 0)]
    for r in runs[1:]:
        assert r.labels.tolist() == runs[0].labels.tolist()
        assert (r.primal, r.dual, r.iterations) == (runs[0].primal, runs[0].dual,
                                                     runs[0].iterations)
        np.testing.assert_array_equal(r.history.dual, runs[0].history.dual)


def test_empty_and_trivial_models():
    r = quorbel.solve(np.zeros((0, 3)), [], [])
    assert r.labels.shape == (0,) and r.primal == 0.0
    r = quorbel.solve([[3.0], [1.0, 2.0]], np.zeros((0, 2), int), [])
    assert r.labels.tolist() == [0, 1] and r.primal == 5.0
    r = quorbel.solve([[0, 5], [-1e20, 0]], [(0, 1)], [[0, 0], [0, -1e20]])
    assert r.labels.tolist() == [0, 1] and r.primal == 0.0  # -1e20 forbids
    r = quorbel.solve([[0, 1]], [], [], max_iter=0)
    assert r.iterations == 0 and r.labels.tolist() == [1] and r.history.primal.shape == (0,)
