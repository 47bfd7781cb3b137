%QUORBELSOLVE  MAP labelling of a pairwise MRF, with bounds, limits and constraints.
%   LABELS = QUORBELSOLVE(NODEDIM, EDGES, BI, BE) looks for the labelling x
%   of highest value
%
%       sum_i BI-entry(i, x_i)  +  sum_e BE-entry(e, x_u, x_v)
%
%   with the solver of QUORBEL, and returns the best labelling it found
%   (with 'Sense', 'min' the labelling of lowest value, for energies).
%   [LABELS, INFO] = QUORBELSOLVE(..., NAME, VALUE, ...) also returns the
%   bounds and how the run went, and takes the options below.
%
%   Inputs, in the layouts of QUORBEL:
%     NODEDIM  N numbers of any numeric class, any shape: the number of
%              labels of each node, 1 to 255 (truncated toward zero), or to
%              65535 with a compact 'Pairwise' form. N = numel(NODEDIM).
%     EDGES    2-by-E, any numeric class: column c is an edge from node
%              EDGES(1,c) to node EDGES(2,c), two different nodes. Node
%              indices count from 0 (0..N-1), or from 1 with 'IndexBase', 1.
%              No edges: zeros(2,0) or [].
%     BI       node potentials (double or single), node after node:
%              sum(NODEDIM) values; node n's labels 0, 1, ... in turn.
%     BE       edge potentials (double or single), either a vector, edge
%              after edge, each d_u-by-d_v block row by row (the first
%              node's label selects the row): a table T goes in as
%              reshape(T.', [], 1), exactly as many values as the blocks;
%              or an array of pages, D1-by-D2-by-E, entry (a, b) of edge e
%              at BE(a+1, b+1, e) (a table T goes in as it is), each page at
%              least d_u-by-d_v (the rest is not read). A matrix is a page
%              only when E is 1; with more edges its values are read in
%              storage order, so a matrix of one block per column works too.
%              With a compact 'Pairwise' form, what that form says instead.
%     In BI and BE, -Inf (with 'Sense', 'min': +Inf) means forbidden: it is
%     taken as -1e10 (+1e10), as quorbel takes a zero probability. NaN is
%     refused.
%
%   Options (names in any case; a name given twice takes its last value):
%     'MaxIter'    iteration limit, a whole number, 0 or more, or Inf.
%                  Default 1000. With 0 nothing runs: LABELS is each node's
%                  best label by BI, and INFO has no bounds.
%     'Tol'        with Method 'iterate', the run ends ('converged') once an
%                  iteration moves the best dual bound by less than Tol, as
%                  in QUORBEL. With Method 'subgradient', whose steps need not
%                  lower the bound, it ends once the Gap <= Tol.
%                  Finite, 0 or more. Default 1e-6.
%     'GapStop'    true (default): the run ends ('optimal') once the Gap is
%                  at most max(GapTol, RelGapTol * max(1, abs(Primal))), the
%                  best labelling then being that close to optimal. A closed
%                  gap always ends it. false: no such stop.
%     'GapTol'     absolute gap tolerance, finite, 0 or more. Default 1e-9.
%     'RelGapTol'  relative gap tolerance, finite, 0 or more. Default 1e-6.
%                  A gap within 1e-12 * max(1, abs(Primal)) is closed (rounding)
%                  and ends the run whatever the tolerances.
%     'TimeLimit'  the run ends ('timelimit') after the first iteration that
%                  ends at or beyond this many seconds of processor time.
%                  Positive, or Inf (default). With Decode, the last decoding
%                  still runs after it.
%     'Method'     'iterate' (default): the solver's iteration, one sweep over
%                  all edges and, with constraints, an exact step on each
%                  multiplier; 'subgradient': deflected subgradient steps.
%     'StepBias'   step length bias of the subgradient steps: each step is at
%                  least StepBias/2 long, in the units of the potentials.
%                  A finite number; required with Method 'subgradient',
%                  unused otherwise.
%     'W', 'b'     linear constraints on the labels: only labellings x with
%                  W*double(x) <= b count, x counting from IndexBase as
%                  LABELS does. W is M-by-N (full or sparse), b M-by-1, both
%                  finite doubles; every row of W needs a non-zero entry.
%                  Default: none.
%     'LambdaMax'  upper bound of the constraints' multipliers in the
%                  subgradient steps: a scalar for all, or M-by-1; 0 or
%                  more, Inf = no bound (default). The iteration's exact
%                  steps do not use it.
%     'Decode'     true (default): after every 10th iteration, decode the
%                  reparametrised tables node by node and improve the result
%                  by local search (single-node moves, exact moves over
%                  trees and over bands of grid rows or columns), never
%                  leaving the constraints' feasible set; after the last
%                  iteration (unless it stopped 'optimal') search longer,
%                  from the decoded labelling and from the iteration's best,
%                  then run the neighbourhood search below. The best
%                  feasible labelling of all is kept, never worse than the
%                  iteration's own. Decoding counts against TimeLimit.
%                  false: the iteration's own labellings only (no search).
%     'Tighten'    true (default): when the iterations end 'converged' or
%                  'maxiter' with the gap open, tighten the bound: short
%                  cycles of the graph (on grids its faces; elsewhere the
%                  triangles and 4-cycles that lower the bound most, a few
%                  hundred at a time) join the relaxation as clusters with
%                  tables of their own, updated with their edges until the
%                  bound stalls. The bound stays valid at every step; with
%                  Decode, labellings are decoded from the tightened tables
%                  too. The stage takes at most 10 seconds of processor time,
%                  and with a finite TimeLimit at most half of it. A cycle
%                  whose table would pass 65536 entries (or all together
%                  16777216) is left out (INFO.Tightening.Skipped).
%                  false: the bound of the iterations only. Tables only:
%                  with 'Pairwise' the stage does not run.
%     'SearchSteps', 'SearchTime'
%                  budget of the neighbourhood search after the last
%                  decoding: random connected groups of nodes get other
%                  labels, the nodes they touch move to their best labels,
%                  and the result is kept if not worse; each time that
%                  stalls it walks on from the best or from a fresh decoding
%                  in random order, whose best is then fused with the best. It ends
%                  early once the gap is closed. SearchSteps: a whole number
%                  of steps, 0 or more; SearchTime: processor seconds,
%                  finite, 0 or more; 0 in either: no search. Default: 200
%                  steps per node within max(1.5, the seconds of the
%                  iterations) seconds and within what TimeLimit leaves. SearchSteps
%                  alone: no time limit, so the same Seed gives the same
%                  LABELS on every machine; SearchTime alone: no step limit.
%     'Seed'       seed of the search's random stream, a whole number from
%                  0 to 2^53. Default 1.
%     'Verbose'    true: print QUORBEL's progress line after every iteration
%                  (Primal there is the iteration's own best, without
%                  decoding), and with Method 'subgradient' and constraints
%                  the solver's "Constraints <i> Lambda <value>" lines.
%                  Default false: nothing is printed.
%     'Sense'      'max' (default): BI and BE are gains and the labelling
%                  maximises their sum; 'min': they are costs (energies), the
%                  labelling minimises their sum, Primal, Dual and History are
%                  in those units and Dual is a lower bound; Gap stays >= 0.
%     'IndexBase'  0 (default): node indices in EDGES, and labels in LABELS
%                  and in the constraints, count from 0, as in QUORBEL; 1:
%                  all count from 1.
%     'Pairwise'   the form of BE. 'table' (default): every edge's own table,
%                  as above. Compact forms, which keep no table per edge (memory
%                  O(d_u + d_v) per edge) and update an edge in O(d) time for
%                  'potts', 'linear' and 'quadratic' terms (O(d^2) for 'shared'):
%                  'potts', 'linear', 'quadratic': BE holds a weight w_e per
%                  edge (E values, or one for all) and edge e scores
%                      -w_e * (x_u ~= x_v)                      'potts'
%                      -w_e * min(abs(x_u - x_v), Truncation)   'linear'
%                      -w_e * min((x_u - x_v)^2, Truncation)    'quadratic'
%                  a penalty for disagreeing labels; with 'Sense', 'min' the
%                  same terms are costs (+w_e * ...), so BI and the terms
%                  still pull the same way.
%                  'shared': BE is one d_u-by-d_v table S, the same for every
%                  edge (all edges join nodes with d_u and d_v labels), and
%                  edge e scores Weights(e) * S(x_u + 1, x_v + 1), labels x
%                  counting from 0.
%                  The results equal those of the same model written out as
%                  tables, up to rounding (the sums are grouped differently).
%     'Truncation' the cap of 'linear' and 'quadratic' terms: 0 or more, Inf
%                  (default) for none.
%     'Weights'    with 'Pairwise', 'shared': one weight per edge (E values),
%                  or one for all. Default 1. Finite.
%                  The weights (BE's for 'potts', 'linear', 'quadratic') times
%                  the term's largest value must stay within +-1e20.
%     'Threads'    threads of the iterations: 0 (default) one per core,
%                  or a count; small models stay on one. Every count gives
%                  the same result; TimeLimit counts every thread's
%                  processor time.
%     Flags take true, false, 1 or 0.
%
%   Outputs:
%     LABELS  N-by-1 uint8 (uint16 when a node has more than 255 labels):
%             the feasible labelling of highest objective
%             found (by the iterations, and with Decode by the decoding
%             and the search).
%             If none was found, the solver's last labelling.
%     INFO    a struct with fields
%       Primal      objective of LABELS, the best value found; -Inf if no
%                   feasible labelling was found.
%       Dual        the best dual bound: no labelling that meets the
%                   constraints scores higher (with 'min': lower); the
%                   tightened bound when Tighten ran. Inf (-Inf) before the
%                   first bound.
%       Gap         Dual - Primal (with 'min': Primal - Dual), >= 0.
%       Iterations  number of iterations (or subgradient steps) run.
%       Time        processor seconds of the run (iterations and decoding,
%                   not the construction).
%       StopReason  'optimal' (the gap stop, also when Tighten closed the
%                   gap), 'converged', 'maxiter' or 'timelimit'.
%       Feasible    true if LABELS meets every constraint (always true
%                   without constraints).
%       Lambda      M-by-1: the multiplier of each constraint at the end,
%                   the price of W(i,:)*x <= b(i) in the Lagrangian
%                   objective - Lambda.'*(W*x - b).
%       History     a struct of Iterations-by-1 arrays, one entry per
%                   iteration: Primal (the best value so far), Dual (the
%                   best bound so far) and Time (seconds so far).
%       Tightening  what Tighten did, a struct: Ran (true if the stage
%                   ran), Clusters (cycles added), Skipped (cycles left out
%                   over the size caps), Rounds (update rounds) and
%                   StartDual (the bound it started from; NaN if it did not
%                   run).
%
%   Example (two nodes with labels 1 and 2; the edge rewards equal labels,
%   and the constraint x(1) + x(2) <= 3 forbids both taking label 2):
%       T = [2 0; 0 2];
%       [labels, info] = QuorbelSolve([2 2], [1; 2], [0 1 0 1.5], reshape(T.', [], 1), ...
%                                     'IndexBase', 1, 'W', [1 1], 'b', 3);
%       fprintf('labels %d %d, Primal %g, Dual %g, Gap %g, %s\n', labels, ...
%               info.Primal, info.Dual, info.Gap, info.StopReason)
%   prints
%       labels 1 1, Primal 2, Dual 3.25, Gap 1.25, converged
%   Without the constraint both nodes take label 2 (Primal 4.5 = Dual).
%
%   Errors: every argument or option QuorbelSolve cannot take raises an error
%   QuorbelSolve:<argument>:<reason> naming it and what is wrong, e.g.
%   QuorbelSolve:options:unknownName (with the list of valid names),
%   QuorbelSolve:edges:outOfRange, QuorbelSolve:W:wrongSize. Out of memory
%   raises QuorbelSolve:OutOfMemory. A refused call prints nothing and
%   assigns no output. In Octave, Ctrl-C ends the run with
%   QuorbelSolve:Interrupted.
%
%   Build: build_quorbel (from this folder), or CMake.
%
%   See also QUORBEL, BUILD_QUORBEL.
