%QUORBEL  MAP labelling of a pairwise discrete Markov random field.
%   LABELS = QUORBEL(NODECNT, NODEDIM, EDGES, BI, BE, MAXITER) looks for the
%   labelling x of highest value
%
%       sum_i BI-entry(i, x_i)  +  sum_e BE-entry(e, x_u, x_v)
%
%   by a Lagrangian relaxation whose tables are reparametrised in place, one
%   sweep over all edges per iteration. It stops when the dual bound moves by
%   less than 1e-6 in an iteration, or after MAXITER iterations.
%
%   Node indices and labels count from 0, in EDGES and in LABELS alike.
%
%   Inputs (all real, full double arrays):
%     NODECNT  scalar, the number of nodes N (truncated toward zero: 3.9 is 3).
%     NODEDIM  N numbers, any shape: NODEDIM(i) is the number of labels of
%              node i-1, from 1 to 255 (truncated toward zero).
%     EDGES    2-by-E: column c is an edge from node EDGES(1,c) to node
%              EDGES(2,c), two different nodes in 0..N-1. A model without
%              edges has a 2-by-0 EDGES (zeros(2,0)), not [].
%     BI       node potentials, node after node: the entry of node i, label l
%              is BI(1 + sum(NODEDIM(1:i)) + l).
%     BE       edge potentials, edge after edge, each block row by row: the
%              entry of edge c = (u, v) for labels (a, b) is
%              BE(1 + offset(c) + a*NODEDIM(v+1) + b), where offset(c) is the
%              sum of NODEDIM(u'+1)*NODEDIM(v'+1) over the edges before c.
%              In MATLAB terms, a d_u-by-d_v table T goes in as reshape(T.', [], 1).
%     MAXITER  scalar, the iteration limit (truncated toward zero); below 1,
%              no iteration runs and LABELS is each node's best label by BI.
%
%   Output:
%     LABELS   N-by-1 uint8: LABELS(i) is the label of node i-1 after the last
%              iteration (not necessarily the labelling printed as Primal).
%
%   Every iteration prints one line:
%       Time <s> Iter <n> Primal <best value> Dual <bound> CDual <value>
%   Time is processor time since the solver was built; Primal is the best
%   objective value found so far, Dual the current upper bound. CDual
%   belongs to the class interface's subgradient step and stays 1e+20 here.
%
%   Example (two nodes with two labels; the edge rewards equal labels):
%       T = [2 0; 0 2];
%       labels = Quorbel(2, [2 2], [0; 1], [1 0 0 0.5], reshape(T.', [], 1), 10)
%   prints
%       Time 0 Iter 1 Primal 3 Dual 3 CDual 1e+20
%       Time 0 Iter 2 Primal 3 Dual 3 CDual 1e+20
%   and gives labels = [0; 0]: alone, node 1 would take label 1 (0.5 > 0).
%
%   Errors: a wrong number of inputs raises CQuorbel:InvalidNumverOfInputs.
%   NODECNT < 0, a NODEDIM with other than N elements and an EDGES without
%   exactly 2 rows raise "Assertion failed: <expression>, file Quorbel,
%   line <n>". Every other input the solver cannot take (wrong class, NaN or
%   out-of-range counts and indices, an edge joining a node to itself, BI or
%   BE shorter than the tables, tables beyond 2^31-1 values) raises an error
%   Quorbel:<argument>:<reason> that names the argument and the entry; out of
%   memory raises Quorbel:OutOfMemory. A refused call prints nothing and
%   assigns no output. In Octave, Ctrl-C ends the call at the next progress
%   line with Quorbel:Interrupted.
%
%   Build: build_quorbel (from this folder), or CMake.
%
%   See also BUILD_QUORBEL.
