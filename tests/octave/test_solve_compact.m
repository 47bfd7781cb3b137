function cases = test_solve_compact()
% QuorbelSolve's compact forms of BE ('Pairwise'): the same model written as
% dense per-edge tables gives the same values, a shared table with weights
% likewise, Sense 'min' treats the terms as costs, labels beyond 255 come
% back as uint16, and malformed compact calls are refused by identifier.
cases = [
  qt_case('potts, linear and quadratic agree with the same dense tables', @() against_dense(1))
  qt_case('a shared table with per-edge weights, with and without a constraint, agrees with the dense tables', @() shared_table(2))
  qt_case('Sense min: the parametric terms are costs', @() sense_min(3))
  qt_case('more than 255 labels: uint16 labels, a chain solved exactly', @() wide_labels(4))
  qt_case('refusals of compact calls', @() refusals())
];
end

% A 4-connected grid, its edges as QuorbelSolve takes them (0-based).
function [edges, n] = grid_edges(w, h)
n = w * h;
idx = reshape(0:n - 1, h, w);
edges = [reshape(idx(1:end-1, :), 1, []), reshape(idx(:, 1:end-1), 1, []); ...
         reshape(idx(2:end, :), 1, []), reshape(idx(:, 2:end), 1, [])];
end

% The dense BE of a term written out: per edge d-by-d, row-major blocks.
function be = dense_be(kind, tau, weights, d)
[a, b] = ndgrid(0:d - 1, 0:d - 1);
switch kind
  case 'potts'
    s = -double(a ~= b);
  case 'linear'
    s = -min(abs(a - b), tau);
  case 'quadratic'
    s = -min((a - b) .^ 2, tau);
end
s = s';                                   % row-major: s(:) runs over b fastest
be = reshape(s(:) * weights(:)', [], 1);
end

function against_dense(seed)
rand('seed', seed);
[edges, n] = grid_edges(5, 4);
d = 4;
kinds = {'potts', 'linear', 'quadratic'};
for k = 1:numel(kinds)
  bi = rand(d * n, 1) * 4;
  w = 0.5 + rand(1, size(edges, 2));
  tau = 2.5;
  opts = {'MaxIter', 50};
  compact = {'Pairwise', kinds{k}};
  if k > 1
    compact = [compact, {'Truncation', tau}];
  end
  [lc, ic] = QuorbelSolve(d * ones(1, n), edges, bi, w, compact{:}, opts{:});
  [ld, id] = QuorbelSolve(d * ones(1, n), edges, bi, dense_be(kinds{k}, tau, w, d), opts{:});
  qt_assert(strcmp(class(lc), 'uint8'), '%s: labels are %s', kinds{k}, class(lc));
  qt_assert(abs(ic.Dual - id.Dual) <= 1e-9 * (1 + abs(id.Dual)), '%s: dual %.17g vs %.17g', ...
            kinds{k}, ic.Dual, id.Dual);
  qt_assert(abs(ic.Primal - id.Primal) <= 1e-6 * (1 + abs(id.Primal)), ...
            '%s: primal %.17g vs %.17g', kinds{k}, ic.Primal, id.Primal);
  qt_assert(ic.Primal <= ic.Dual + 1e-9, '%s: primal above dual', kinds{k});
end
end

function shared_table(seed)
rand('seed', seed);
[edges, n] = grid_edges(4, 4);
d = 3;
S = rand(d, d) - 0.5;                     % S(a+1, b+1)
w = rand(1, size(edges, 2)) * 2;
bi = rand(d * n, 1);
St = S';
be = reshape(St(:) * w, [], 1);
% Without constraints, then with sum(x) <= n (labels from 0) binding.
constraints = {{}, {'W', ones(1, n), 'b', n}};
for k = 1:numel(constraints)
  opts = [{'MaxIter', 40}, constraints{k}];
  [lc, ic] = QuorbelSolve(d * ones(1, n), edges, bi, S, 'Pairwise', 'shared', 'Weights', w, opts{:});
  [ld, id] = QuorbelSolve(d * ones(1, n), edges, bi, be, opts{:});
  qt_assert(abs(ic.Dual - id.Dual) <= 1e-9 * (1 + abs(id.Dual)), 'case %d: dual %.17g vs %.17g', ...
            k, ic.Dual, id.Dual);
  qt_assert(abs(ic.Primal - id.Primal) <= 1e-6 * (1 + abs(id.Primal)), ...
            'case %d: primal %.17g vs %.17g', k, ic.Primal, id.Primal);
  qt_assert(ic.Feasible && (k == 1 || sum(double(lc)) <= n), 'case %d: labels break the row', k);
end
end

function sense_min(seed)
rand('seed', seed);
[edges, n] = grid_edges(4, 3);
d = 5;
bi = rand(d * n, 1) * 3;
w = rand(1, size(edges, 2));
[lmax, imax] = QuorbelSolve(d * ones(1, n), edges, bi, w, 'Pairwise', 'linear', 'Truncation', 2);
[lmin, imin] = QuorbelSolve(d * ones(1, n), edges, -bi, w, 'Pairwise', 'linear', 'Truncation', 2, ...
                            'Sense', 'min');
qt_assert(isequal(lmax, lmin), 'labels differ between max and min on negated node scores');
qt_assert(imax.Primal == -imin.Primal && imax.Dual == -imin.Dual, 'values are not negated');
end

function wide_labels(seed)
rand('seed', seed);
n = 4;
d = 300;
edges = [0 1 2; 1 2 3];
bi = rand(d * n, 1) * 50;
w = [1 0.5 2];
[l, info] = QuorbelSolve(d * ones(1, n), edges, bi, w, 'Pairwise', 'linear', 'Truncation', 40);
qt_assert(strcmp(class(l), 'uint16'), 'labels are %s', class(l));
% The chain's optimum by dynamic programming.
best = bi(1:d);
[a, b] = ndgrid(0:d - 1, 0:d - 1);
cost = -min(abs(a - b), 40);
for i = 2:n
  best = max(best + w(i - 1) * cost, [], 1)' + bi((i - 1) * d + (1:d));
end
opt = max(best);
qt_assert(abs(info.Primal - opt) <= 1e-9 * abs(opt), 'primal %.17g, optimum %.17g', info.Primal, opt);
qt_assert(info.Dual >= opt - 1e-9 * abs(opt), 'dual %.17g below the optimum %.17g', info.Dual, opt);
% Labels from 1 still fit: the last label of 300 is 300.
[l1, info1] = QuorbelSolve(d * ones(1, n), edges + 1, bi, w, 'Pairwise', 'linear', 'Truncation', 40, ...
                           'IndexBase', 1);
qt_assert(strcmp(class(l1), 'uint16') && isequal(double(l1), double(l) + 1) && ...
          info1.Primal == info.Primal, 'IndexBase 1 is not IndexBase 0 shifted by one');
end

function refusals()
[edges, n] = grid_edges(3, 2);
d = 3;
bi = zeros(d * n, 1);
E = size(edges, 2);
cases = {
  {d * ones(1, n), edges, bi, ones(1, E + 1), 'Pairwise', 'potts'}, 'QuorbelSolve:be:wrongSize'
  {d * ones(1, n), edges, bi, [ones(1, E - 1), NaN], 'Pairwise', 'potts'}, 'QuorbelSolve:be:notFinite'
  {d * ones(1, n), edges, bi, ones(2, 2), 'Pairwise', 'shared'}, 'QuorbelSolve:be:wrongSize'
  {d * ones(1, n), edges, bi, ones(3, 3), 'Pairwise', 'shared', 'Weights', ones(1, 2)}, 'QuorbelSolve:Weights:wrongSize'
  {d * ones(1, n), edges, bi, ones(1, E), 'Pairwise', 'potts', 'Weights', 1}, 'QuorbelSolve:Weights:notShared'
  {d * ones(1, n), edges, bi, ones(1, E), 'Pairwise', 'potts', 'Truncation', 2}, 'QuorbelSolve:Truncation:notDistance'
  {d * ones(1, n), edges, bi, ones(1, E), 'Pairwise', 'linear', 'Truncation', -1}, 'QuorbelSolve:Truncation:outOfRange'
  {d * ones(1, n), edges, bi, ones(1, E), 'Pairwise', 'circular'}, 'QuorbelSolve:Pairwise:unknown'
  {d * ones(1, n), edges, bi, ones(1, E), 'Pairwise', 3}, 'QuorbelSolve:Pairwise:notText'
  {d * ones(1, n), edges, bi, ones(1, E), 'Pairwise', 'linear', 'Truncation', [1 2]}, 'QuorbelSolve:Truncation:notScalar'
  {d * ones(1, n), edges, bi, ones(1, E), 'Pairwise', 'linear', 'Truncation', NaN}, 'QuorbelSolve:Truncation:outOfRange'
  {d * ones(1, n), edges, bi, ones(3, 3), 'Pairwise', 'shared', 'Truncation', 1}, 'QuorbelSolve:Truncation:notDistance'
  {d * ones(1, n), edges, bi, ones(3, 3), 'Pairwise', 'shared', 'Weights', [ones(1, E - 1), Inf]}, 'QuorbelSolve:Weights:notFinite'
  {d * ones(1, n), edges, bi, [ones(1, E - 1), 1e20], 'Pairwise', 'linear'}, 'QuorbelSolve:be:outOfRange'
  {d * ones(1, n), edges, bi, ones(3, 3) * 1e10, 'Pairwise', 'shared', 'Weights', 1e11}, 'QuorbelSolve:Weights:outOfRange'
  {d * ones(1, n), edges, bi, ones(1, E), 'Weights', ones(1, E)}, 'QuorbelSolve:Weights:notShared'
  {d * ones(1, n), edges, bi, [1 NaN 1; 1 1 1; 1 1 1], 'Pairwise', 'shared'}, 'QuorbelSolve:be:notANumber'
  {d * ones(1, n), edges, bi, ones(3, 3, 2), 'Pairwise', 'shared'}, 'QuorbelSolve:be:notMatrix'
  {d * ones(1, n), edges, bi, int8(ones(1, E)), 'Pairwise', 'potts'}, 'QuorbelSolve:be:notRealFloat'
  {70000 * ones(1, n), edges, zeros(70000 * n, 1), ones(1, E), 'Pairwise', 'potts'}, 'QuorbelSolve:nodedim:outOfRange'
  {300 * ones(1, n), edges, zeros(300 * n, 1), ones(1, 300 * 300 * E)}, 'QuorbelSolve:nodedim:outOfRange'
};
for k = 1:size(cases, 1)
  id = '';
  try
    QuorbelSolve(cases{k, 1}{:});
  catch err
    id = err.identifier;
  end
  qt_assert(strcmp(id, cases{k, 2}), 'case %d: got "%s", expected %s', k, id, cases{k, 2});
end
end
