"""MAP labelling of pairwise discrete Markov random fields, on numpy arrays.

A model has N nodes, node i with d_i labels (1 to 255; up to 65535 with a
compact pairwise form), and E edges (u, v). The objective of a labelling x
(x_i in 0..d_i-1) is

    sum_i unary_i[x_i]  +  sum_e pairwise_e[x_u, x_v]

where pairwise_e is edge e's own table, one table shared by every edge
(scaled per edge), or a Potts, truncated linear or truncated quadratic term.

optionally subject to linear constraints W @ x <= b. ``solve`` looks for the
labelling of highest (``sense="max"``) or lowest (``sense="min"``) objective
and returns it with a bound no labelling can beat, so ``gap`` says how far
from the optimum it can be.

    >>> import numpy as np, quorbel
    >>> r = quorbel.solve([[0, 2], [0.5, 0], [0, 1]], [(0, 1), (1, 2)],
    ...                   np.eye(2))            # one table shared by both edges
    >>> r.labels, r.primal, r.dual
    (array([1, 1, 1]), 5.0, 5.0)

Functions: solve, read_uai, write_mpe. The solver runs without the GIL, so
models can be solved in parallel threads (concurrent.futures) or on a
dask.distributed cluster.
"""

import dataclasses
import os
import secrets

import numpy as np

from . import _convert
from . import _core

__all__ = ["solve", "SolveResult", "History", "read_uai", "write_mpe", "UaiModel"]
__version__ = "0.1.0"

# A shared pairwise table is written out per edge for the tightening stage
# up to this many values (256 MiB); beyond, the model keeps the one table.
EXPAND_LIMIT = 2**25


@dataclasses.dataclass(frozen=True)
class History:
    """Per-iteration arrays, one entry per iteration: the best objective found
    so far (``primal``), the best bound so far (``dual``) and the processor
    seconds so far (``time``)."""

    primal: np.ndarray
    dual: np.ndarray
    time: np.ndarray


@dataclasses.dataclass(frozen=True)
class SolveResult:
    """What ``solve`` returns.

    labels       (N,) int array (np.intp, whatever the label counts), 0-based:
                 the best labelling found that meets every constraint (the
                 solver's last labelling if none did).
    primal       its objective; -inf (sense "min": inf) if none was found.
    dual         the best bound: no labelling meeting the constraints scores
                 beyond it. inf (sense "min": -inf) before the first bound.
    gap          how far labels can be from the optimum: dual - primal
                 (sense "min": primal - dual).
    iterations   iterations (or subgradient steps) run.
    time         processor seconds of the run (the process's clock).
    stop_reason  "optimal" (gap closed: see gap_stop), "converged" (the
                 bound settled within tol), "maxiter", "timelimit" or
                 "interrupted" (the callback returned False).
    feasible     True if labels meets every constraint.
    tightened    True if the tightening stage ran (see solve's tighten).
    lambda_      (M,) the constraints' multipliers at the end.
    history      History of primal, dual and time per iteration.
    """

    labels: np.ndarray
    primal: float
    dual: float
    gap: float
    iterations: int
    time: float
    stop_reason: str
    feasible: bool
    tightened: bool
    lambda_: np.ndarray
    history: History


def solve(unary, edges, pairwise, *, weights=None, truncation=None, W=None, b=None, sense="max",
          max_iter=1000, tol=1e-6, gap_stop=True, gap_tol=None, rel_gap_tol=None,
          time_limit=None, method="iterate", step_bias=None, lambda_max=None, decode=True,
          tighten=True, tighten_time=10.0, search_steps=None, search_time=None, seed=1, threads=0,
          verbose=False, callback=None):
    """Best labelling of a pairwise MRF, with a bound on the optimum.

    Model (any real or integer dtype; converted to float64; non-contiguous
    arrays are fine; potentials within +-1e20, where -1e20 forbids a label
    or a pair of labels):

    unary       (N, L) array when every node has L labels, or a sequence of
                N 1-D arrays, node i's with d_i values. 1 to 255 labels with
                a table per edge, up to 65535 with the compact forms (one
                shared table, or a term by name).
    edges       (E, 2) integer array: row e is the edge (u, v), two different
                nodes in 0..N-1. No edges: np.zeros((0, 2), int) or [].
    pairwise    edge tables, entry [a, b] for label a of u and label b of v:
                an (E, L, L) array, a sequence of E 2-D arrays (d_u, d_v),
                one 2-D table T shared by every edge, or the name of a term
                that penalises disagreeing labels (w_e: weights[e]):
                  "potts"      -w_e * (a != b)
                  "linear"     -w_e * min(|a - b|, truncation)
                  "quadratic"  -w_e * min((a - b)**2, truncation)
                With sense="min" the terms are costs (+w_e * ...), so unary
                and the terms still pull the same way.
    weights     with a shared table or a term: edge e's table is
                weights[e] * T (or the term's, scaled by weights[e]). (E,),
                or one number for every edge; None: 1. Finite, and every
                weight times the term's largest value within +-1e20.
                The compact forms (shared table, terms) keep no table per
                edge (memory for two vectors per edge), update an edge in
                O(d) for the terms (O(d^2) for T), and equal the same model
                written out per edge up to rounding. A shared table with
                tighten on, at most 255 labels and at most 2**25 values in
                all is written out per edge instead, for the tightening
                stage; the terms and larger models run without it.
    truncation  the cap of "linear" and "quadratic": a number, 0 or more;
                None or math.inf (default): no cap.
    W, b        linear constraints W @ labels <= b on the 0-based labels:
                W (M, N), b (M,), finite; each row of W needs a non-zero.

    Options (keyword only):

    sense       "max" (default): highest objective; "min": lowest.
    max_iter    iteration limit, 0 or more, or math.inf. Default 1000. With
                0 nothing runs: labels is each node's best unary label.
    tol         method "iterate": stop ("converged") once an iteration moves
                the bound by less than tol. Default 1e-6.
    gap_stop    True (default): stop ("optimal") once the gap is at most
                max(gap_tol, rel_gap_tol * max(1, abs(primal))); a gap
                closed up to rounding stops whatever the tolerances. False:
                run on (max_iter, tol, time_limit still stop the run).
    gap_tol, rel_gap_tol
                the gap stop's tolerances, 0 or more. Default None: the
                solve loop's defaults, 1e-9 and 1e-6.
    time_limit  processor seconds; the run stops ("timelimit") after the
                first iteration that ends at or beyond it. None: no limit.
    method      "iterate" (default): block-coordinate sweeps over the edges
                and exact steps on the constraints' multipliers;
                "subgradient": deflected subgradient steps (needs step_bias).
    step_bias   step length bias of "subgradient": each step is at least
                step_bias / 2 long, in the units of the potentials.
    lambda_max  bound on the multipliers in the subgradient steps: a number
                for all or (M,), 0 or more, inf: none (default).
    decode      True (default): every 10th iteration and after the last,
                decode a labelling from the reparametrised tables and improve
                it by local search; the best feasible labelling is kept.
    tighten     True (default): when the iterations end ("converged" or
                "maxiter") with the gap open, add short cycles of the graph
                to the relaxation for a tighter bound, decoding labellings
                from it as it goes; the stop becomes "optimal" if the gap
                closes. False: none.
    tighten_time
                processor seconds the tightening may take, 0 or more
                (inf: until its bound stalls). Default 10; with a
                time_limit, at most half of it and never past it.
    search_steps, search_time
                the neighbourhood search from the best labelling after the
                final decoding, while the gap is open: at most search_steps
                steps and search_time processor seconds (0 in either: no
                search). Default None for both: 200 steps per node within
                max(1.5, the seconds the iterations took), and within what
                time_limit leaves. search_steps alone: no time limit.
    seed        the search's random seed, 0 to 2**64 - 1. Default 1.
    threads     threads of the iterations, 0 to 2**31 - 1. Default 0: one
                per core; models too small to gain stay on one. Every count
                gives the same result; the processor clock counts every
                thread's time.
    verbose     True: print a progress line per iteration on sys.stdout.
    callback    callback(iteration, primal, dual) after every iteration
                (primal, dual: best so far); returning False stops the run
                ("interrupted"). An exception it raises ends the run and
                propagates.

    Limits in seconds (time_limit, tighten_time, search_time, and the
    automatic search) read the process's processor clock: while other
    threads solve at the same time, their time counts too, and where such a
    limit ends a run its result depends on the machine and the load. For
    the same result everywhere, one by one or in a pool: no time_limit,
    tighten_time=math.inf (or tighten=False) and search_steps given.

    Returns a SolveResult (labels, primal, dual, gap, iterations, time,
    stop_reason, feasible, tightened, lambda_, history).

    Raises TypeError (wrong kind of argument or dtype) or ValueError (wrong
    shape or value: NaN, inf or beyond +-1e20, edges out of range or joining a node to
    itself, bad option), naming the argument and the entry, before anything
    runs. Ctrl-C during the run raises KeyboardInterrupt. The GIL is released
    while the solver runs.
    """
    given = dict(sense=sense, max_iter=max_iter, tol=tol, gap_stop=gap_stop, gap_tol=gap_tol,
                 rel_gap_tol=rel_gap_tol, time_limit=time_limit, method=method,
                 step_bias=step_bias, decode=decode, tighten=tighten,
                 tighten_time=tighten_time, search_steps=search_steps,
                 search_time=search_time, seed=seed, threads=threads,
                 verbose=verbose)
    options = _convert.options(given)
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable (it is {type(callback).__name__})")
    form = _convert.pairwise_form(pairwise)
    dims, node_pot = _convert.node_tables(unary, form)
    edge_arr = _convert.edge_list(edges, len(dims))
    edge_pot = _convert.edge_tables(pairwise, weights, dims, edge_arr, truncation, form)
    w, rhs, bound = _convert.constraints(W, b, lambda_max, len(dims))
    if w.shape[0] == 0:
        bound = np.zeros(0)
    compact = isinstance(edge_pot, _convert.Compact)
    # The tightening stage needs a table per edge: a small shared table is
    # written out for it; large models and the parametric terms keep theirs.
    if compact and tighten and edge_pot.expandable(len(edge_arr), EXPAND_LIMIT):
        edge_pot, compact = edge_pot.expand(len(edge_arr)), False
    if compact:
        scale = np.zeros(0) if edge_pot.weights is None else edge_pot.weights
        out = _core.solve_compact(dims, edge_arr, node_pot, edge_pot.form, edge_pot.truncation,
                                  edge_pot.table, scale, w, rhs, bound, options, callback)
    else:
        out = _core.solve(dims.astype(np.uint8), edge_arr, node_pot, edge_pot, w, rhs, bound,
                          options, callback)
    return SolveResult(
        labels=out["labels"], primal=out["primal"], dual=out["dual"], gap=out["gap"],
        iterations=out["iterations"], time=out["time"], stop_reason=out["stop_reason"],
        feasible=out["feasible"], tightened=out["tightened"], lambda_=out["lambda"],
        history=History(out["history_primal"], out["history_dual"], out["history_time"]))


class UaiModel(tuple):
    """(unary, edges, pairwise) of a UAI file, so that
    ``quorbel.solve(*quorbel.read_uai(path))`` solves it; ``offset`` is the
    constant the file adds to every labelling (its arity-0 factors)."""

    def __new__(cls, unary, edges, pairwise, offset=0.0):
        self = super().__new__(cls, (unary, edges, pairwise))
        self.offset = float(offset)
        return self

    def __getnewargs__(self):
        return (*self, self.offset)

    def __repr__(self):
        return f"UaiModel(N={len(self[0])}, E={len(self[1])}, offset={self.offset!r})"

    unary = property(lambda self: self[0], doc="(N, L) array, or a list of N 1-D arrays")
    edges = property(lambda self: self[1], doc="(E, 2) int32 array")
    pairwise = property(lambda self: self[2], doc="(E, L, L) array, or a list of E 2-D arrays")


def read_uai(path, evidence=None):
    """Reads a model in the UAI format (plain or gzip), with an optional
    evidence file, as the arguments of solve.

    The objective is the sum of the natural logarithms of the factor tables:
    a zero entry counts -1e10; several factors on one scope add up; evidence
    fixes each variable it names (its other labels count -1e10).

    Returns a UaiModel: the tuple (unary, edges, pairwise), as (N, L) and
    (E, L, L) arrays when every variable has L labels, else as lists of 1-D
    and 2-D arrays; its ``offset`` attribute holds the arity-0 factors' sum,
    to add to primal and dual for the file's log-value.

    Raises OSError if a file cannot be opened, ValueError naming the file,
    the line and the factor if it is not a valid model.
    """
    files = [os.fspath(path)] + ([os.fspath(evidence)] if evidence is not None else [])
    for name in files:
        with open(name, "rb"):
            pass  # the OSError of a missing or unreadable file, as Python gives it
    dims, edges, node_pot, edge_pot, offset = _core.read_uai(files[0], "".join(files[1:]))
    edges = edges.reshape(-1, 2)
    du = dims[edges[:, 0]].astype(np.int64)
    dv = dims[edges[:, 1]].astype(np.int64)
    if len(dims) and (dims == dims[0]).all():
        labels = int(dims[0])
        unary = node_pot.reshape(len(dims), labels)
        pairwise = edge_pot.reshape(len(edges), labels, labels)
    else:
        unary = np.split(node_pot, np.cumsum(dims.astype(np.int64))[:-1])
        ends = np.cumsum(du * dv)[:-1]
        pairwise = [t.reshape(a, c) for t, a, c in zip(np.split(edge_pot, ends), du, dv)]
    return UaiModel(unary, edges, pairwise, offset)


def write_mpe(path, labels):
    """Writes a labelling in the UAI MPE format ("MPE", then N and the
    labels on one line), replacing the file at once: a reader sees the old
    file or the whole new one, never a part."""
    arr = _convert.numbers_array(labels, "labels")
    if arr.size:  # [] is a float array
        arr = _convert.numbers_array(arr, "labels", kinds="iu")
    if arr.ndim != 1:
        raise ValueError(f"labels must be 1-D, one label per node (it has shape {arr.shape})")
    # Labels of the compact forms, which take the most labels.
    top = _convert.MAX_COMPACT_LABELS - 1
    if arr.size and not ((arr >= 0) & (arr <= top)).all():
        i = int(np.argmax(~((arr >= 0) & (arr <= top))))
        raise ValueError(f"labels[{i}] = {arr[i]} is not a label (0..{top})")
    text = "MPE\n" + " ".join([str(arr.size)] + [str(int(x)) for x in arr]) + "\n"
    path = os.fspath(path)
    folder, base = os.path.split(os.path.abspath(path))
    tmp = os.path.join(folder, f".{base}.{os.getpid()}.{secrets.token_hex(4)}")
    # Created with the umask's permissions, as the file itself would be.
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
