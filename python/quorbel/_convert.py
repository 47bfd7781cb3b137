"""Checks and conversions of quorbel.solve's arguments.

Every refusal is a TypeError (wrong kind of object or dtype) or a ValueError
(wrong shape or value) whose message names the argument and, for arrays,
the first offending entry with numpy's indices, e.g.
"edges[7, 1] = 12 is not a node index (0..9)". Nothing is handed to the
solver before every check has passed.

The results are the solver's layouts, C-contiguous: label counts (uint16),
edges (E, 2) int32, the node table and the edge table as flat float64
arrays (node after node; edge after edge, each block row-major with one row
per label of the edge's first node) or a Compact form, W (M, N), b (M,),
lambda_max (M,). The rules the compact forms share with the other front
ends (truncation, weights times the term) are the compiled module's
check_pairwise.
"""

import math
import numbers
from collections.abc import Sequence

import numpy as np

from . import _core

MAX_LABELS = 255           # a table per edge
MAX_COMPACT_LABELS = 65535  # a shared table or a parametric term
# pairwise given by name: the parametric terms.
TERMS = ("potts", "linear", "quadratic")
# The solver's infinity: no potential lies beyond it (-MAX_VALUE forbids a label).
MAX_VALUE = 1e20
_BEYOND = "lies beyond +-1e20, the solver's infinity (-1e20 forbids a label)"
INT32_MAX = 2**31 - 1


def _where(name, index):
    """'name[3]', 'name[3, 1]' for a numpy index tuple."""
    return f"{name}[{', '.join(str(int(i)) for i in index)}]"


def numbers_array(value, name, kinds="biuf"):
    """value as a numpy array whose dtype kind is one of `kinds`."""
    try:
        arr = np.asarray(value)
    except (ValueError, TypeError) as err:
        raise TypeError(f"{name} must be an array of numbers ({err})") from None
    if arr.dtype.kind not in kinds:
        wanted = "integers" if kinds == "iu" else "real numbers"
        raise TypeError(f"{name} must hold {wanted} (its dtype is {arr.dtype})")
    return arr


def finite_floats(value, name):
    """value as a C-contiguous float64 array of finite numbers."""
    arr = numbers_array(value, name)
    out = np.ascontiguousarray(arr, dtype=np.float64)
    bad = ~np.isfinite(out)
    if bad.any():
        index = np.unravel_index(int(np.argmax(bad)), out.shape)
        raise ValueError(f"{_where(name, index)} = {arr[index]!r} is not a finite number"
                         + (" as a float64" if np.isfinite(arr[index]) else ""))
    return out


def potentials(value, name):
    """finite_floats within -MAX_VALUE..MAX_VALUE."""
    out = finite_floats(value, name)
    bad = np.abs(out) > MAX_VALUE
    if bad.any():
        index = np.unravel_index(int(np.argmax(bad)), out.shape)
        raise ValueError(f"{_where(name, index)} = {out[index]!r} {_BEYOND}")
    return out


def _ragged(value):
    """True for a sequence that is no regular numeric array (its blocks differ
    in size): a list of per-node or per-edge tables."""
    if isinstance(value, np.ndarray) or not isinstance(value, Sequence) or isinstance(
            value, (str, bytes)):
        return False
    try:
        return np.asarray(value).dtype == object
    except (ValueError, TypeError):
        return True


def pairwise_form(pairwise):
    """"table" (a table per edge), "shared" (one 2-D table) or a term's name."""
    if isinstance(pairwise, str):
        if pairwise not in TERMS:
            raise ValueError("pairwise names a term: 'potts', 'linear' or 'quadratic' "
                             f"(it is {pairwise!r})")
        return pairwise
    if not _ragged(pairwise) and np.ndim(pairwise) == 2:
        return "shared"
    return "table"


def _label_count(count, what, form):
    if form == "table" and not 1 <= count <= MAX_LABELS:
        raise ValueError(f"{what} has {count} labels; a node has 1 to {MAX_LABELS} with a "
                         f"table per edge (up to {MAX_COMPACT_LABELS} with one shared table "
                         "or pairwise='potts', 'linear' or 'quadratic')")
    if not 1 <= count <= MAX_COMPACT_LABELS:
        raise ValueError(f"{what} has {count} labels; a node has 1 to {MAX_COMPACT_LABELS}")


def node_tables(unary, form="table"):
    """Label counts (N,) uint16 and the flat node table from `unary`; the
    label limit is pairwise's `form`'s."""
    if _ragged(unary):
        blocks = []
        for i, block in enumerate(unary):
            name = f"unary[{i}]"
            arr = numbers_array(block, name)
            if arr.ndim != 1:
                raise ValueError(f"{name} must be 1-D, one value per label of node {i} "
                                 f"(it has shape {arr.shape})")
            _label_count(arr.shape[0], f"{name} (node {i})", form)
            blocks.append(potentials(arr, name))
        dims = np.array([len(b) for b in blocks], dtype=np.uint16)
        table = np.concatenate(blocks) if blocks else np.zeros(0)
        return dims, table
    arr = numbers_array(unary, "unary")
    if arr.ndim != 2:
        raise ValueError("unary must be an (N, L) array or a sequence of N 1-D arrays "
                         f"(it has shape {arr.shape})")
    n, labels = arr.shape
    if n > 0:
        _label_count(labels, f"unary, shape {arr.shape},", form)
    if n > INT32_MAX:
        raise ValueError(f"unary has {n} rows; a model has at most {INT32_MAX} nodes")
    dims = np.full(n, labels if n else 1, dtype=np.uint16)
    return dims, potentials(arr, "unary").reshape(-1)


def edge_list(edges, node_cnt):
    """The node pairs as an (E, 2) int32 array: in range, no self-loops."""
    # [] and np.zeros((0, 2)) are float arrays: no edges, whatever the dtype.
    arr = numbers_array(edges, "edges")
    if arr.size == 0 and arr.ndim <= 2 and (arr.ndim < 2 or arr.shape[1] in (0, 2)):
        return np.zeros((0, 2), dtype=np.int32)
    arr = numbers_array(arr, "edges", kinds="iu")
    if arr.ndim != 2 or arr.shape[1] != 2:
        raise ValueError("edges must be an (E, 2) array, one row (u, v) per edge "
                         f"(it has shape {arr.shape})")
    if arr.shape[0] > INT32_MAX:
        raise ValueError(f"edges has {arr.shape[0]} rows; a model has at most "
                         f"{INT32_MAX} edges")
    bad = (arr < 0) | (arr >= node_cnt)
    if bad.any():
        index = np.unravel_index(int(np.argmax(bad)), arr.shape)
        nodes = f"0..{node_cnt - 1}" if node_cnt else "the model has no nodes"
        raise ValueError(f"{_where('edges', index)} = {arr[index]} is not a node index "
                         f"({nodes})")
    loops = arr[:, 0] == arr[:, 1]
    if loops.any():
        e = int(np.argmax(loops))
        raise ValueError(f"edges[{e}] = ({arr[e, 0]}, {arr[e, 1]}) joins node {arr[e, 0]} "
                         "to itself; an edge needs two different nodes")
    return np.ascontiguousarray(arr, dtype=np.int32)


def _edge_dims(dims, edges):
    """Label counts of each edge's two ends."""
    return dims[edges[:, 0]].astype(np.int64), dims[edges[:, 1]].astype(np.int64)


def _dense_size(total):
    if total > INT32_MAX:
        raise ValueError(f"the edge tables would hold {total} values; at most "
                         f"{INT32_MAX} are supported")


class Compact:
    """A form without a table per edge: `form` "shared" (`table`, one 2-D
    table for every edge) or a term's name, scaled per edge by `weights`
    ((E,), or None: 1), capped by `truncation` (None: no cap)."""

    def __init__(self, form, table, weights, truncation):
        self.form, self.table, self.weights, self.truncation = form, table, weights, truncation

    def expandable(self, e_cnt, limit):
        """True if the tables written out per edge take at most `limit`
        values and a table per edge can hold them."""
        return (self.form == "shared" and max(self.table.shape) <= MAX_LABELS
                and e_cnt * self.table.size <= limit)

    def expand(self, e_cnt):
        """The flat per-edge tables: weights[e] * table, edge after edge."""
        _dense_size(e_cnt * self.table.size)
        flat = self.table.reshape(1, -1)
        if self.weights is None:
            return np.tile(flat, (e_cnt, 1)).reshape(-1)
        return (self.weights[:, None] * flat).reshape(-1)


def _first_mismatch(shape_u, shape_v, du, dv):
    wrong = (du != shape_u) | (dv != shape_v)
    return int(np.argmax(wrong)) if wrong.any() else None


def _truncation(value):
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"truncation must be a number (it is {type(value).__name__})")
    return float(value)


def _weights(weights, e_cnt):
    """None, or (E,) finite float64 from a number or one value per edge."""
    if weights is None:
        return None
    w = finite_floats(weights, "weights")
    if np.ndim(weights) == 0:
        return np.full(e_cnt, float(w[0]))
    if w.shape != (e_cnt,):
        raise ValueError(f"weights must have shape ({e_cnt},), one per edge, or be one number "
                         f"(it has shape {w.shape})")
    return w


def _per_edge_only(what, weights):
    if weights is not None:
        raise ValueError("weights scale one 2-D pairwise table shared by every edge or a "
                         f"pairwise='potts', 'linear' or 'quadratic' term; {what}")


def edge_tables(pairwise, weights, dims, edges, truncation=None, form=None):
    """The flat edge table from `pairwise`, or a Compact form (with
    `weights` and `truncation`) when pairwise is one 2-D table or names a
    term."""
    du, dv = _edge_dims(dims, edges)
    e_cnt = edges.shape[0]
    form = pairwise_form(pairwise) if form is None else form
    cap = _truncation(truncation)
    if form != "table":
        table = np.zeros((0, 0)) if form in TERMS else _shared_table(pairwise, du, dv, edges)
        w = _weights(weights, e_cnt)
        _core.check_pairwise(form, cap, table, np.zeros(0) if w is None else w,
                             int(dims.max()) if len(dims) else 1)
        return Compact(form, table, w, cap)
    _core.check_pairwise(form, cap, np.zeros((0, 0)), np.zeros(0), 1)
    return _per_edge_tables(pairwise, weights, du, dv, edges)


def _mismatch(edges, du, dv, e, what, shape):
    u, v = edges[e]
    return ValueError(f"{what} has shape {shape}, but edge {e} = ({u}, {v}) joins nodes "
                      f"of {du[e]} and {dv[e]} labels: it needs ({du[e]}, {dv[e]})")


def _shared_table(pairwise, du, dv, edges):
    arr = numbers_array(pairwise, "pairwise")
    e = _first_mismatch(arr.shape[0], arr.shape[1], du, dv)
    if e is not None:
        raise _mismatch(edges, du, dv, e, "pairwise, shared by every edge,", arr.shape)
    return potentials(arr, "pairwise")


def _per_edge_tables(pairwise, weights, du, dv, edges):
    e_cnt = edges.shape[0]
    if _ragged(pairwise):
        _per_edge_only("pairwise is a sequence of per-edge tables", weights)
        if len(pairwise) != e_cnt:
            raise ValueError(f"pairwise has {len(pairwise)} tables; edges has {e_cnt} rows")
        _dense_size(int((du * dv).sum()))
        blocks = []
        for e, block in enumerate(pairwise):
            name = f"pairwise[{e}]"
            arr = numbers_array(block, name)
            if arr.shape != (du[e], dv[e]):
                raise _mismatch(edges, du, dv, e, name, arr.shape)
            blocks.append(potentials(arr, name).reshape(-1))
        return np.concatenate(blocks) if blocks else np.zeros(0)

    arr = numbers_array(pairwise, "pairwise")
    if e_cnt == 0 and arr.size == 0 and weights is None:
        return np.zeros(0)
    if arr.ndim != 3:
        raise ValueError("pairwise must be an (E, L, L) array, a sequence of E 2-D arrays, "
                         "one 2-D table shared by every edge or the name of a term "
                         f"('potts', 'linear', 'quadratic') (it has shape {arr.shape})")
    _per_edge_only(f"pairwise has shape {arr.shape}", weights)
    if arr.shape[0] != e_cnt:
        raise ValueError(f"pairwise has shape {arr.shape}; edges has {e_cnt} rows, so it "
                         f"must be ({e_cnt}, L, L)")
    _dense_size(arr.size)
    e = _first_mismatch(arr.shape[1], arr.shape[2], du, dv)
    if e is not None:
        raise _mismatch(edges, du, dv, e, "pairwise", arr.shape)
    return potentials(arr, "pairwise").reshape(-1)


def constraints(W, b, lambda_max, node_cnt):
    """W (M, N), b (M,) and lambda_max (M,) (inf: no bound), M = 0 without W."""
    if W is None:
        if b is not None:
            raise ValueError("b is given without W: the constraints are W @ labels <= b")
        if lambda_max is not None:
            raise ValueError("lambda_max bounds the multipliers of constraints; W is not given")
        return np.zeros((0, node_cnt)), np.zeros(0), np.zeros(0)
    w = finite_floats(W, "W")
    if w.ndim == 1:
        w = w.reshape(1, -1)
    if w.ndim != 2 or w.shape[1] != node_cnt:
        raise ValueError(f"W must have shape (M, {node_cnt}), one column per node "
                         f"(it has shape {np.shape(W)})")
    m = w.shape[0]
    zero = ~(w != 0).any(axis=1)
    if zero.any():
        raise ValueError(f"W[{int(np.argmax(zero))}] has no non-zero coefficient; "
                         "a constraint needs one")
    # Summed left to right, as the model sums it to scale the row.
    with np.errstate(over="ignore", under="ignore"):
        squares = np.cumsum(w * w, axis=1)[:, -1] if m else np.zeros(0)
    bad = ~((squares > 0) & np.isfinite(squares))
    if bad.any():
        r = int(np.argmax(bad))
        raise ValueError(f"W[{r}] cannot be scaled: the sum of its squares is "
                         f"{squares[r]!r} in float64; divide W[{r}] and b[{r}] by a "
                         "common factor")
    if b is None:
        raise ValueError(f"b is missing: W has {m} rows, each needs a right-hand side")
    rhs = finite_floats(b, "b").reshape(-1) if np.ndim(b) <= 1 else None
    if rhs is None or rhs.shape != (m,):
        raise ValueError(f"b must have shape ({m},), one value per row of W "
                         f"(it has shape {np.shape(b)})")
    bound = np.full(m, np.inf)
    if lambda_max is not None:
        lm = np.asarray(numbers_array(lambda_max, "lambda_max"), dtype=np.float64)
        if lm.shape not in ((), (m,)):
            raise ValueError(f"lambda_max must be a number or have shape ({m},), one bound "
                             f"per row of W (it has shape {lm.shape})")
        bad = ~(lm >= 0)
        if bad.any():
            index = np.unravel_index(int(np.argmax(bad)), lm.shape)
            where = _where("lambda_max", index) if lm.ndim else "lambda_max"
            raise ValueError(f"{where} = {lm[index]!r} must be 0 or more (inf: no bound)")
        bound[:] = lm
    return w, rhs, bound


# ---------------------------------------------------------------------------
# Options: each check takes the value and returns it converted, or raises.

def _flag(name, value):
    if isinstance(value, (bool, np.bool_)) or (isinstance(value, numbers.Integral)
                                              and value in (0, 1)):
        return bool(value)
    raise TypeError(f"{name} must be True or False (it is {value!r})")


def _real(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number (it is {type(value).__name__})")
    return float(value)


def _choice(*names):
    def check(name, value):
        if not isinstance(value, str) or value not in names:
            listed = " or ".join(repr(n) for n in names)
            raise ValueError(f"{name} must be {listed} (it is {value!r})")
        return value
    return check


def _iterations(name, value):
    if isinstance(value, float) and value == math.inf:
        return INT32_MAX
    if (isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral)
            or not 0 <= value <= INT32_MAX):
        raise ValueError(f"{name} = {value!r} must be a whole number from 0 to "
                         f"{INT32_MAX}, or math.inf")
    return int(value)


def _whole(low, high):
    def check(name, value):
        if (isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral)
                or not low <= value <= high):
            raise ValueError(f"{name} = {value!r} must be a whole number from {low} to {high}")
        return int(value)
    return check


def _at_least_zero(name, value):
    v = _real(name, value)
    if not 0 <= v < math.inf:
        raise ValueError(f"{name} = {value!r} must be a finite number, 0 or more")
    return v


def _seconds(name, value):
    if value is None:
        return math.inf
    v = _real(name, value)
    if not v > 0:
        raise ValueError(f"{name} = {value!r} must be a positive number of seconds, "
                         "or None (no limit)")
    return v


def _duration(name, value):
    v = _real(name, value)
    if not v >= 0:
        raise ValueError(f"{name} = {value!r} must be 0 or more seconds (inf: no limit)")
    return v


def _finite(name, value):
    v = _real(name, value)
    if not math.isfinite(v):
        raise ValueError(f"{name} = {value!r} must be a finite number")
    return v


def _optional(check):
    return lambda name, value: None if value is None else check(name, value)


# Option name -> check. Options left at None take the solve loop's default.
OPTIONS = {
    "sense": _choice("max", "min"),
    "max_iter": _iterations,
    "tol": _at_least_zero,
    "gap_stop": _flag,
    "gap_tol": _optional(_at_least_zero),
    "rel_gap_tol": _optional(_at_least_zero),
    "time_limit": _seconds,
    "method": _choice("iterate", "subgradient"),
    "step_bias": _optional(_finite),
    "decode": _flag,
    "tighten": _flag,
    "tighten_time": _duration,
    # None: automatic, the loop's -1.
    "search_steps": lambda name, v: -1 if v is None else _whole(0, 2**63 - 1)(name, v),
    "search_time": lambda name, v: -1.0 if v is None else _at_least_zero(name, v),
    "seed": _whole(0, 2**64 - 1),
    "threads": _whole(0, INT32_MAX),
    "verbose": _flag,
}


def options(values):
    """The checked options, None entries dropped, in OPTIONS' order."""
    out = {}
    for name, check in OPTIONS.items():
        value = check(name, values[name])
        if value is not None:
            out[name] = value
    if out["method"] == "subgradient" and "step_bias" not in out:
        raise ValueError("method 'subgradient' needs a step_bias: each step is at least "
                         "step_bias / 2 long, in the units of the potentials")
    return out
