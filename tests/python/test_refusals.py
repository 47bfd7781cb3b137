"""Every wrong call is refused before anything runs, with TypeError or
ValueError naming the argument and the entry."""

import math

import numpy as np
import pytest

import quorbel

U = np.zeros((3, 2))                     # three nodes, two labels
E = np.array([[0, 1], [1, 2]])
P = np.zeros((2, 2, 2))
NAN_U = U.copy()
NAN_U[2, 1] = np.nan

# (arguments, keyword options, exception, message pattern)
CASES = [
    ((U.astype(complex), E, P), {}, TypeError, r"unary must hold real numbers \(its dtype is complex128\)"),
    (("abc", E, P), {}, TypeError, r"unary must hold real numbers"),
    ((np.zeros(3), E, P), {}, ValueError, r"unary must be an \(N, L\) array .* shape \(3,\)"),
    ((np.zeros((3, 256)), E, np.zeros((2, 256, 256))), {}, ValueError, r"256 labels; a node has 1 to 255"),
    ((NAN_U, E, P), {}, ValueError, r"unary\[2, 1\] = nan is not a finite number"),
    (([[0, 1], [0, np.inf, 2]], [[0, 1]], [np.zeros((2, 3))]), {}, ValueError, r"unary\[1\]\[1\] = inf is not a finite number"),
    (([[0, 1], []], [], []), {}, ValueError, r"unary\[1\] \(node 1\) has 0 labels"),
    (([[0, 1], [[1, 2]]], [], []), {}, ValueError, r"unary\[1\] must be 1-D"),
    ((U, E.astype(float), P), {}, TypeError, r"edges must hold integers \(its dtype is float64\)"),
    ((U, [[0, 1, 2]], P), {}, ValueError, r"edges must be an \(E, 2\) array.* shape \(1, 3\)"),
    ((U, [[0, 1], [1, 3]], P), {}, ValueError, r"edges\[1, 1\] = 3 is not a node index \(0\.\.2\)"),
    ((U, [[0, 1], [-1, 2]], P), {}, ValueError, r"edges\[1, 0\] = -1 is not a node index"),
    ((U, [[0, 1], [2, 2]], P), {}, ValueError, r"edges\[1\] = \(2, 2\) joins node 2 to itself"),
    ((np.zeros((0, 2)), [[0, 1]], P[:1]), {}, ValueError, r"edges\[0, 0\] = 0 is not a node index \(the model has no nodes\)"),
    ((U, E, np.zeros((3, 2, 2))), {}, ValueError, r"pairwise has shape \(3, 2, 2\); edges has 2 rows"),
    ((U, E, np.zeros((2, 2, 3))), {}, ValueError, r"edge 0 = \(0, 1\) joins nodes of 2 and 2 labels: it needs \(2, 2\)"),
    ((U, E, np.zeros((2, 3))), {}, ValueError, r"pairwise, shared by every edge, has shape \(2, 3\)"),
    ((U, E, [np.zeros((2, 2))]), {}, ValueError, r"pairwise has shape \(1, 2, 2\); edges has 2 rows"),
    ((U, E, [np.zeros((2, 2)), np.full((2, 2), np.nan)]), {}, ValueError, r"pairwise\[1\]\[0, 0\] = nan|pairwise\[1, 0, 0\] = nan"),
    ((U, E, np.zeros(4)), {}, ValueError, r"pairwise must be an \(E, L, L\) array"),
    ((U, E, P), dict(weights=[1, 2]), ValueError, r"weights scale one 2-D pairwise table"),
    ((U, E, np.eye(2)), dict(weights=[1, 2, 3]), ValueError, r"weights must have shape \(2,\)"),
    ((U, E, np.eye(2)), dict(weights=[1, np.nan]), ValueError, r"weights\[1\] = nan is not a finite number"),
    ((U, E, np.eye(2) * 1e15), dict(weights=[-1e6, 1]), ValueError, r"weights\[0\] \* pairwise\[0, 0\] = -1e\+21 lies beyond \+-1e20"),
    ((U + [[0, 0], [0, 0], [0, 2e20]], E, P), {}, ValueError, r"unary\[2, 1\] = 2e\+20 lies beyond \+-1e20, the solver's infinity"),
    ((U, E, [np.zeros((2, 2)), [[0, -1e21], [0, 0]]]), {}, ValueError, r"pairwise\[1, 0, 1\] = -1e\+21 lies beyond"),
    ((U, E, P), dict(W=[[1, 1]]), ValueError, r"W must have shape \(M, 3\)"),
    ((U, E, P), dict(W=[[0, 0, 0]], b=[1]), ValueError, r"W\[0\] has no non-zero coefficient"),
    ((U, E, P), dict(W=[[1e200, 1e200, 0]], b=[1]), ValueError, r"W\[0\] cannot be scaled: the sum of its squares is inf"),
    ((U, E, P), dict(W=[[1, 0, np.nan]], b=[1]), ValueError, r"W\[0, 2\] = nan is not a finite number"),
    ((U, E, P), dict(W=[[1, 0, 0]]), ValueError, r"b is missing: W has 1 rows"),
    ((U, E, P), dict(W=[[1, 0, 0]], b=[1, 2]), ValueError, r"b must have shape \(1,\)"),
    ((U, E, P), dict(b=[1]), ValueError, r"b is given without W"),
    ((U, E, P), dict(W=[[1, 0, 0]], b=[1], lambda_max=-1), ValueError, r"lambda_max = -1.0 must be 0 or more"),
    ((U, E, P), dict(W=[[1, 0, 0]], b=[1], lambda_max=[1, 2]), ValueError, r"lambda_max must be a number or have shape \(1,\)"),
    ((U, E, P), dict(sense="maximise"), ValueError, r"sense must be 'max' or 'min' \(it is 'maximise'\)"),
    ((U, E, P), dict(max_iter=-1), ValueError, r"max_iter = -1 must be a whole number from 0 to 2147483647"),
    ((U, E, P), dict(max_iter=2.5), ValueError, r"max_iter = 2.5 must be a whole number"),
    ((U, E, P), dict(max_iter=True), ValueError, r"max_iter = True must be a whole number"),
    ((U, E, P), dict(tol=math.nan), ValueError, r"tol = nan must be a finite number, 0 or more"),
    ((U, E, P), dict(tol="1"), TypeError, r"tol must be a number \(it is str\)"),
    ((U, E, P), dict(gap_stop="no"), TypeError, r"gap_stop must be True or False \(it is 'no'\)"),
    ((U, E, P), dict(gap_tol=-1.0), ValueError, r"gap_tol = -1.0 must be a finite number, 0 or more"),
    ((U, E, P), dict(time_limit=0), ValueError, r"time_limit = 0 must be a positive number of seconds"),
    ((U, E, P), dict(method="newton"), ValueError, r"method must be 'iterate' or 'subgradient'"),
    ((U, E, P), dict(method="subgradient"), ValueError, r"method 'subgradient' needs a step_bias"),
    ((U, E, P), dict(method="subgradient", step_bias=math.inf), ValueError, r"step_bias = inf must be a finite number"),
    ((U, E, P), dict(decode="yes"), TypeError, r"decode must be True or False \(it is 'yes'\)"),
    ((U, E, P), dict(tighten=None), TypeError, r"tighten must be True or False \(it is None\)"),
    ((U, E, P), dict(tighten_time=-1), ValueError, r"tighten_time = -1 must be 0 or more seconds"),
    ((U, E, P), dict(search_steps=-1), ValueError, r"search_steps = -1 must be a whole number from 0 to 9223372036854775807"),
    ((U, E, P), dict(search_steps=1.0), ValueError, r"search_steps = 1.0 must be a whole number"),
    ((U, E, P), dict(search_time=math.inf), ValueError, r"search_time = inf must be a finite number, 0 or more"),
    ((U, E, P), dict(threads=-1), ValueError, r"threads = -1 must be a whole number from 0 to 2147483647"),
    ((U, E, P), dict(threads=1.5), ValueError, r"threads = 1.5 must be a whole number"),
    ((U, E, P), dict(seed=2**64), ValueError, r"seed = 18446744073709551616 must be a whole number from 0 to"),
    ((U, E, P), dict(verbose=2), TypeError, r"verbose must be True or False \(it is 2\)"),
    ((U, E, P), dict(callback=3), TypeError, r"callback must be callable \(it is int\)"),
]


@pytest.mark.parametrize("args, opts, error, pattern", CASES)
def test_refusal_names_the_argument_and_entry(args, opts, error, pattern):
    with pytest.raises(error, match=pattern):
        quorbel.solve(*args, **opts)


def test_unknown_keyword_is_a_type_error():
    with pytest.raises(TypeError, match="max_iters"):
        quorbel.solve(U, E, P, max_iters=3)


def test_the_private_entry_point_checks_sizes_too():
    # The package's checks come first; the compiled layer still never reads
    # past a buffer it is handed directly.
    from quorbel import _core
    z = np.zeros(0)
    with pytest.raises(ValueError, match="the node table has 1 values; the model needs 2"):
        _core.solve(np.array([2], np.uint8), np.zeros((0, 2), np.int32), np.zeros(1), z,
                    np.zeros((0, 1)), z, z, {}, None)
    with pytest.raises(ValueError, match="edge 0 is out of range"):
        _core.solve(np.array([2], np.uint8), np.array([[0, 5]], np.int32), np.zeros(2), z,
                    np.zeros((0, 1)), z, z, {}, None)
    two = (np.array([2, 2], np.uint16), np.array([[0, 1]], np.int32), np.zeros(4))
    rest = (np.zeros((0, 2)), z, z, {}, None)
    with pytest.raises(ValueError, match="edge 0 does not have the table's shape"):
        _core.solve_compact(*two, "shared", None, np.zeros((2, 3)), z, *rest)
    with pytest.raises(ValueError, match="weights has 2 values; the model needs 1"):
        _core.solve_compact(*two, "potts", None, np.zeros((0, 0)), np.ones(2), *rest)
    with pytest.raises(ValueError, match="'table' is no compact form"):
        _core.solve_compact(*two, "table", None, np.zeros((0, 0)), z, *rest)
    with pytest.raises(ValueError, match="truncation that is not a finite number >= 0"):
        _core.solve_compact(*two, "linear", -1.0, np.zeros((0, 0)), z, *rest)
