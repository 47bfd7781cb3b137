function cases = test_solve_inputs()
% QuorbelSolve takes its inputs in the forms MATLAB users have them: counts
% and indices of any numeric class, single potentials, a sparse W, edge
% tables as d-by-d-by-E pages, -Inf as forbidden (+Inf for costs), and the
% tables as energies with 'Sense', 'min'; each gives exactly what the plain
% double call gives. NaN potentials are refused with the entry named.
cases = [
  qt_case('nodedim and edges of any numeric class', @() classes(1))
  qt_case('single potentials are their double values', @() single_tables(2))
  qt_case('a sparse W is the full W', @() sparse_w(3))
  qt_case('edge tables as pages, padded or not', @() pages(4))
  qt_case('-Inf (+Inf for costs) is the forbidden -1e10 (+1e10)', @() forbidden(5))
  qt_case('NaN potentials refused with the entry named', @() nan_refused())
  qt_case('Sense min on costs is max on the negated tables', @() sense_min(6))
];
end

function [labels, info] = solved(args)
[labels, info, ~, err] = qs_call(args);
if ~isempty(err)
  error('qt:failed', 'refused: %s: %s', err.identifier, err.message);
end
info.Time = 0;
info.History.Time = [];
end

function same(a, b, what)
[la, ia] = solved(a);
[lb, ib] = solved(b);
qt_assert(isequal(la, lb) && isequaln(ia, ib), '%s: the outputs differ', what);
end

function classes(seed)
rand('state', seed);
randn('state', seed);
m = qs_model('graph', 12, 4, 'real', 1);
plain = qs_args(m, 'MaxIter', 30);
for c = {'int32', 'uint8', 'int16', 'uint64', 'single', 'int8'}
  args = plain;
  args{1} = cast(m.nodedim, c{1});
  args{2} = cast(m.edges, c{1});
  same(plain, args, c{1});
end
args = plain;
args{1} = true(size(m.nodedim));   % one label each
args{3} = m.bi(1:numel(m.nodedim));
args{2} = zeros(2, 0, 'int32');
args{4} = [];
args(5:8) = [];                    % no constraints: W has one column per node
[labels, info] = solved(args);
qt_assert(all(labels == 0) && info.Primal == sum(args{3}), 'logical nodedim');
end

function single_tables(seed)
rand('state', seed);
randn('state', seed);
m = qs_model('grid', 4, 3, 'real', 0);
s = m;
s.bi = single(m.bi);
s.be = single(m.be);
d = m;
d.bi = double(s.bi);
d.be = double(s.be);
same(qs_args(d, 'MaxIter', 25), qs_args(s, 'MaxIter', 25), 'single');
end

function sparse_w(seed)
rand('state', seed);
randn('state', seed);
m = qs_model('graph', 10, 3, 'real', 3);
m.W(:, 2:3:end) = 0;
full = qs_args(m, 'MaxIter', 20);
args = full;
args{6} = sparse(m.W);
same(full, args, 'sparse W');
end

% be(a+1, b+1, e) is entry (a, b) of edge e: the page is the table as one
% writes it, and the flat layout is each page transposed, row after row.
function pages(seed)
rand('state', seed);
randn('state', seed);
for k = 1:6
  m = qs_model('graph', 4 + k, 2 + mod(k, 3), 'real', mod(k, 2));
  E = size(m.edges, 2);
  d = m.nodedim(m.edges + 1);
  D = max(m.nodedim) + mod(k, 2);   % every other model padded beyond the largest count
  paged = 7 * ones(D, D, E);
  off = 0;
  for e = 1:E
    block = reshape(m.be(off + (1:d(1, e) * d(2, e))), d(2, e), d(1, e)).';
    paged(1:d(1, e), 1:d(2, e), e) = block;
    off = off + d(1, e) * d(2, e);
  end
  args = qs_args(m, 'MaxIter', 20);
  args{4} = paged;
  same(qs_args(m, 'MaxIter', 20), args, sprintf('pages %d', k));
end
T = [2 0 1; 0 3 0];                 % one edge: a 2-by-3 matrix is its page
[labels, info] = solved({[2 3], [0; 1], zeros(5, 1), T});
qt_assert(isequal(labels, uint8([1; 1])) && info.Primal == 3, 'one page: %s, %g', ...
          mat2str(labels), info.Primal);
flat = [2 0 0 1  1 0 0 3];         % two edges: a matrix of one block per column is flat
same({[2 2 2], [0 1; 1 2], zeros(6, 1), flat(:)}, ...
     {[2 2 2], [0 1; 1 2], zeros(6, 1), reshape(flat, 4, 2)}, 'blocks as columns');
[~, ~, ~, err] = qs_call({[2 3], [0; 1], zeros(5, 1), ones(3, 2)});
qt_assert(~isempty(err) && strcmp(err.identifier, 'QuorbelSolve:be:wrongSize'), 'a short page');
[~, ~, ~, err] = qs_call({[2 3 2], [0 1; 1 2], zeros(7, 1), ones(3, 3, 3)});
qt_assert(~isempty(err) && strcmp(err.identifier, 'QuorbelSolve:be:wrongSize') && ...
          ~isempty(strfind(err.message, 'one page per edge (E = 2)')), 'three pages for two edges');
end

function forbidden(seed)
rand('state', seed);
randn('state', seed);
m = qs_model('graph', 9, 3, 'real', 0);
m.bi(2:4:end) = -Inf;
m.be(3:5:end) = -Inf;
f = m;
f.bi(isinf(f.bi)) = -1e10;
f.be(isinf(f.be)) = -1e10;
same(qs_args(f, 'MaxIter', 25), qs_args(m, 'MaxIter', 25), '-Inf');
c = m;
c.bi = -m.bi;
c.be = -m.be;
g = f;
g.bi = -f.bi;
g.be = -f.be;
same(qs_args(g, 'MaxIter', 25, 'Sense', 'min'), qs_args(c, 'MaxIter', 25, 'Sense', 'min'), '+Inf costs');
end

function nan_refused()
T = [2 0; 0 2];
ex = {[2 2], [0; 1], [1 0 0 0.5], reshape(T.', [], 1)};
cases = {
  3, [1 NaN 0 0.5],       {},                 'bi(2) is NaN; a potential must be a number (-Inf: forbidden)'
  4, [2 0 NaN 2],         {},                 'be(3) is NaN; a potential must be a number (-Inf: forbidden)'
  4, [2 NaN; 0 2],        {},                 'be(1,2,1) is NaN; a potential must be a number (-Inf: forbidden)'
  3, single([1 0 NaN 1]), {'Sense', 'min'},   'bi(3) is NaN; a potential must be a number (Inf: forbidden)'
};
for k = 1:size(cases, 1)
  args = ex;
  args{cases{k, 1}} = cases{k, 2};
  [~, ~, lines, err] = qs_call([args, cases{k, 3}]);
  text = q_message(err, @QuorbelSolve);
  qt_assert(~isempty(err) && strcmp(err.identifier, sprintf('QuorbelSolve:%s:notANumber', ...
            {'', '', 'bi', 'be'}{cases{k, 1}})) && strcmp(text, cases{k, 4}) && ...
            isempty(lines), 'case %d: %s', k, text);
end
end

% Labels identical, Primal, Dual and History negated, Gap and Lambda equal.
function sense_min(seed)
rand('state', seed);
randn('state', seed);
for k = 1:12
  m = qs_model('graph', 3 + 2 * k, 4, 'real', mod(k, 3));
  opts = {'MaxIter', 5 + 3 * k};
  if mod(k, 4) == 3
    opts = [opts, {'Method', 'subgradient', 'StepBias', 0.3}];
  end
  costs = m;
  costs.bi = -m.bi;
  costs.be = -m.be;
  [lmax, imax] = solved(qs_args(m, opts{:}));
  [lmin, imin] = solved(qs_args(costs, opts{:}, 'Sense', 'min'));
  qt_assert(isequal(lmin, lmax), 'model %d: labels differ', k);
  qt_assert(imin.Primal == -imax.Primal && imin.Dual == -imax.Dual && imin.Gap == imax.Gap && ...
            imin.Gap >= 0, 'model %d: Primal %g/%g, Dual %g/%g, Gap %g/%g', k, imin.Primal, ...
            imax.Primal, imin.Dual, imax.Dual, imin.Gap, imax.Gap);
  qt_assert(isequal(imin.History.Primal, -imax.History.Primal) && ...
            isequal(imin.History.Dual, -imax.History.Dual), 'model %d: history differs', k);
  qt_assert(isequal(imin.Lambda, imax.Lambda) && imin.Iterations == imax.Iterations && ...
            strcmp(imin.StopReason, imax.StopReason), 'model %d: Lambda or stop differs', k);
end
end
