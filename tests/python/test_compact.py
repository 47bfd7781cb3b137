"""The compact pairwise forms (pairwise="potts" | "linear" | "quadratic",
a shared table beyond 255 labels): the same model written out as per-edge
tables, exact optima on chains, refusals."""

import numpy as np
import pytest

import quorbel

# Every iteration of both runs, nothing that stops either early.
FIXED = dict(max_iter=25, tol=0.0, gap_stop=False, tighten=False, search_steps=0)


def grid(seed, side, labels):
    rng = np.random.default_rng(seed)
    idx = np.arange(side * side).reshape(side, side)
    edges = np.concatenate([np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], 1),
                            np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], 1)])
    unary = rng.normal(size=(side * side, labels)) * 2
    return unary, edges, 0.5 + rng.random(len(edges))


def term_tables(form, cap, weights, du, dv, cost=False):
    """The term written out: (E, du, dv), as penalties (costs: +)."""
    a, b = np.meshgrid(np.arange(du), np.arange(dv), indexing="ij")
    dist = {"potts": (a != b).astype(float), "linear": np.abs(a - b).astype(float),
            "quadratic": ((a - b) ** 2).astype(float)}[form]
    if cap is not None:
        dist = np.minimum(dist, cap)
    return (1.0 if cost else -1.0) * weights[:, None, None] * dist[None]


@pytest.mark.parametrize("form, cap", [("potts", None), ("linear", 2.5), ("linear", None),
                                       ("quadratic", 4.0)])
@pytest.mark.parametrize("sense", ["max", "min"])
def test_terms_agree_with_their_tables_after_every_iteration(form, cap, sense):
    unary, edges, w = grid(7, side=5, labels=5)
    if sense == "min":
        unary = -unary
    tables = term_tables(form, cap, w, 5, 5, cost=sense == "min")
    c = quorbel.solve(unary, edges, form, weights=w, truncation=cap, sense=sense, **FIXED)
    d = quorbel.solve(unary, edges, tables, sense=sense, **FIXED)
    assert c.iterations == d.iterations == FIXED["max_iter"]
    np.testing.assert_allclose(c.history.dual, d.history.dual, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(c.history.primal, d.history.primal, rtol=1e-9, atol=1e-9)
    sign = 1 if sense == "max" else -1
    assert sign * c.primal <= sign * c.dual + 1e-9


def test_a_constraint_and_one_weight_for_every_edge():
    unary, edges, _ = grid(8, side=4, labels=4)
    W, b = np.ones((1, 16)), np.array([20.0])
    c = quorbel.solve(unary, edges, "linear", weights=1.5, truncation=2, W=W, b=b, **FIXED)
    d = quorbel.solve(unary, edges, term_tables("linear", 2, np.full(len(edges), 1.5), 4, 4),
                      W=W, b=b, **FIXED)
    np.testing.assert_allclose(c.history.dual, d.history.dual, rtol=1e-9)
    np.testing.assert_allclose(c.lambda_, d.lambda_, rtol=1e-9, atol=1e-12)
    assert c.feasible and c.labels.sum() <= 20 and c.primal == pytest.approx(d.primal, rel=1e-9)


def chain_optimum(unary, tables):
    """Best objective of a chain by dynamic programming."""
    f = unary[0]
    for i, t in enumerate(tables):
        f = (f[:, None] + t).max(axis=0) + unary[i + 1]
    return f.max()


@pytest.mark.parametrize("form, cap", [("linear", 40.0), ("potts", None), ("shared", None)])
def test_more_than_255_labels_solve_a_chain_exactly(form, cap):
    rng = np.random.default_rng(3)
    n, d = 6, 300
    unary = rng.normal(size=(n, d)) * 5
    edges = np.stack([np.arange(n - 1), np.arange(1, n)], 1)
    w = 0.05 + rng.random(n - 1) * 0.1
    if form == "shared":
        table = rng.normal(size=(d, d))
        pairwise, tables = table, w[:, None, None] * table[None]
    else:
        pairwise, tables = form, term_tables(form, cap, w, d, d)
    r = quorbel.solve(unary, edges, pairwise, weights=w, truncation=cap)
    best = chain_optimum(unary, tables)
    assert r.labels.dtype == np.intp and r.labels.max() < d
    value = unary[np.arange(n), r.labels].sum() + sum(
        tables[e][r.labels[e], r.labels[e + 1]] for e in range(n - 1))
    assert r.primal == pytest.approx(value, abs=1e-9)
    assert r.primal == pytest.approx(best, abs=1e-9) and r.dual >= best - 1e-9
    assert r.stop_reason == "optimal"


U = np.zeros((3, 3))
E = np.array([[0, 1], [1, 2]])

# (pairwise, keyword options, exception, message pattern)
REFUSALS = [
    ("circular", {}, ValueError, r"pairwise names a term: 'potts', 'linear' or 'quadratic' \(it is 'circular'\)"),
    ("linear", dict(truncation=-1), ValueError, r"truncation = -1.0 must be 0 or more \(None or inf: no truncation\)"),
    ("quadratic", dict(truncation=np.nan), ValueError, r"truncation = nan must be 0 or more"),
    ("linear", dict(truncation="2"), TypeError, r"truncation must be a number \(it is str\)"),
    ("potts", dict(truncation=2), ValueError, r"truncation caps the distance .*; pairwise='potts' has none"),
    (np.eye(3), dict(truncation=2), ValueError, r"pairwise holds tables, which have none"),
    (np.zeros((2, 3, 3)), dict(truncation=2), ValueError, r"pairwise holds tables, which have none"),
    ("potts", dict(weights=[1, 2, 3]), ValueError, r"weights must have shape \(2,\), one per edge, or be one number \(it has shape \(3,\)\)"),
    ("potts", dict(weights=[1, np.inf]), ValueError, r"weights\[1\] = inf is not a finite number"),
    ("potts", dict(weights="1"), TypeError, r"weights must hold real numbers"),
    ("potts", dict(weights=[1, -2e20]), ValueError, r"weights\[1\] \* the term's value -1.0 = 2e\+20 lies beyond \+-1e20"),
    ("linear", dict(weights=[6e19, 1]), ValueError, r"weights\[0\] \* the term's value -2.0 = -1.2e\+20"),
    (np.eye(3), dict(weights=1e21), ValueError, r"weights\[0\] \* pairwise\[0, 0\] = 1e\+21 lies beyond"),
    (np.zeros((2, 3, 3)), dict(weights=[1, 1]), ValueError, r"weights scale one 2-D pairwise table .* or a pairwise='potts'"),
]


@pytest.mark.parametrize("pairwise, opts, error, pattern", REFUSALS)
def test_compact_refusals_name_the_argument(pairwise, opts, error, pattern):
    with pytest.raises(error, match=pattern):
        quorbel.solve(U, E, pairwise, **opts)


def test_label_limits_of_each_form():
    many = np.zeros((2, 256))
    with pytest.raises(ValueError, match=r"256 labels; a node has 1 to 255 with a table per edge "
                                         r"\(up to 65535 with one shared table"):
        quorbel.solve(many, [(0, 1)], np.zeros((1, 256, 256)))
    with pytest.raises(ValueError, match=r"unary\[1\] \(node 1\) has 65536 labels; a node has "
                                         r"1 to 65535"):
        quorbel.solve([np.zeros(2), np.zeros(65536)], [(0, 1)], "potts")
    r = quorbel.solve(many, [(0, 1)], "potts", max_iter=3)
    assert r.labels.tolist() == [0, 0] and r.primal == 0.0
