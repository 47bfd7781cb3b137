function cases = test_solve_options()
% What the options do, on small models with fixed seeds: IndexBase, the
% constraints against brute force, TimeLimit, the stop reasons, the units
% of Lambda and LambdaMax, option names in any case, defaults, and the form
% of the outputs.
cases = [
  qt_case('IndexBase 1 is IndexBase 0 shifted by one', @() index_base(1))
  qt_case('constraints that cut the unconstrained optimum: brute force', @() cut_optimum(2))
  qt_case('TimeLimit stops a long run', @() time_limit(3))
  qt_case('stop reasons and iteration counts', @() stop_reasons())
  qt_case('Tighten closes the gap of a frustrated cycle', @() tighten_cycle())
  qt_case('Lambda and LambdaMax in the units of W and b', @() multiplier_units(4))
  qt_case('option names in any case, the last value wins, defaults', @() names_and_defaults(5))
  qt_case('no nodes, no edges, zero and one outputs', @() small_forms())
  qt_case('Seed and SearchSteps give one labelling; Decode false has no search', @() search_options(7))
  qt_case('Ctrl-C ends a run with QuorbelSolve:Interrupted', @() interrupted(6))
  qt_case('a labelling on the rows'' bounds is feasible', @() boundary_labelling())
];
end

% The best labelling (1 1 0 1 0 1) meets the second row with equality in
% the caller's integers; the scaled row's rounding puts it just outside.
% It is feasible, and its value is the Primal, with decoding or without.
function boundary_labelling()
W = [1 -3 5 -1 3 3; -3 5 3 0 2 -1];
b = [3; 1];
bi = [0 1 0 1 1 0 0 1 1 0 0 1];
for decode = [true false]
  [labels, info, ~, err] = qs_call({2 * ones(1, 6), zeros(2, 0), bi, [], 'W', W, 'b', b, ...
                                    'MaxIter', 50, 'Decode', decode});
  qt_assert(isempty(err), 'refused');
  qt_assert(info.Feasible && all(W * double(labels) <= b), 'Decode %d: Feasible %d', decode, info.Feasible);
  qt_assert(info.Primal == sum(bi(2 * (0:5) + 1 + double(labels).')), 'Decode %d: Primal %g', decode, info.Primal);
  if decode
    qt_assert(isequal(labels, uint8([1; 1; 0; 1; 0; 1])) && info.Primal == 6, 'labels %s', mat2str(labels));
  end
end
end

function index_base(seed)
rand('state', seed);
randn('state', seed);
for k = 1:8
  m = qs_model('graph', 3 + k, 4, 'real', mod(k, 3));
  opts = {'MaxIter', 1 + floor(rand() * 40)};
  if mod(k, 2)
    opts = [opts, {'Method', 'subgradient', 'StepBias', 0.3}];
  end
  [l0, i0, ~, err0] = qs_call(qs_args(m, opts{:}));
  one = m;
  one.edges = m.edges + 1;
  one.b = m.b + sum(m.W, 2);            % W (x + 1) <= b + W 1: exact in integers
  [l1, i1, ~, err1] = qs_call(qs_args(one, opts{:}, 'IndexBase', 1));
  qt_assert(isempty(err0) && isempty(err1), 'a call was refused');
  qs_check_outputs(l0, i0, m, 0);
  qs_check_outputs(l1, i1, one, 1);
  qt_assert(isequal(l1, l0 + 1), 'labels %s with IndexBase 1, %s with 0', mat2str(l1.'), mat2str(l0.'));
  qt_assert(isequaln(untimed(i1), untimed(i0)), 'info differs between IndexBase 0 and 1');
end
end

% Small models with one or two constraints that the unconstrained optimum
% breaks: every method returns a feasible labelling, its value is the
% objective of the labels and at most the optimum, the dual bound is at
% least the optimum, and decoding never gives a worse labelling.
function cut_optimum(seed)
rand('state', seed);
randn('state', seed);
for k = 1:12
  m = qs_model('graph', 4 + mod(k, 4), 3, 'real', 0);
  m.W = zeros(0, numel(m.nodedim));
  m.b = zeros(0, 1);
  [~, ~, free] = qs_brute_force(m);
  [~, xFree] = qs_brute_force(m);
  for r = 1:1 + mod(k, 2)
    w = floor(rand(1, numel(m.nodedim)) * 5) - 2;
    w(find(xFree > 0, 1)) = 2;            % the row sees the optimum's labels
    m.W(end + 1, :) = w;
    m.b(end + 1, 1) = w * xFree - 0.5 - floor(rand() * 2);
  end
  [opt, xOpt] = qs_brute_force(m);
  qt_assert(opt < free && opt > -Inf, 'model %d: the constraints do not cut the optimum', k);
  runs = {{}, {'Decode', false}, {'Method', 'subgradient', 'StepBias', 0.2, 'MaxIter', 300}, ...
          {'Method', 'subgradient', 'StepBias', 0.2, 'MaxIter', 300, 'Decode', false}};
  primal = zeros(1, numel(runs));
  for r = 1:numel(runs)
    [labels, info, ~, err] = qs_call(qs_args(m, runs{r}{:}));
    qt_assert(isempty(err), 'model %d, run %d refused', k, r);
    qs_check_outputs(labels, info, m);
    x = double(labels);
    near = 1e-9 * (1 + abs(opt));
    qt_assert(info.Feasible && all(m.W * x <= m.b), 'model %d, run %d: labels break W*x <= b', k, r);
    qt_assert(abs(info.Primal - qs_objective(m, x)) <= near, ...
              'model %d, run %d: Primal %.17g, the labels score %.17g', k, r, info.Primal, qs_objective(m, x));
    qt_assert(info.Primal <= opt + near, 'model %d, run %d: Primal %.17g above the optimum %.17g', ...
              k, r, info.Primal, opt);
    qt_assert(info.Dual >= opt - near, 'model %d, run %d: Dual %.17g below the optimum %.17g', ...
              k, r, info.Dual, opt);
    qt_assert(all(info.History.Primal <= info.History.Dual + near), ...
              'model %d, run %d: a best primal above the bound', k, r);
    primal(r) = info.Primal;
  end
  qt_assert(primal(1) >= primal(2) && primal(3) >= primal(4), ...
            'model %d: decoding gave a worse labelling (%s)', k, mat2str(primal, 17));
end
end

% A frustrated grid with Tol 0 (the best dual never moves by less than 0)
% would run for hours: the limit stops it well before MaxIter.
function time_limit(seed)
rand('state', seed);
randn('state', seed);
m = qs_model('grid', 30, 5, 'real', 1);
for opts = {{}, {'Method', 'subgradient', 'StepBias', 0.01}, {'Decode', false}}
  [labels, info, ~, err] = qs_call(qs_args(m, opts{1}{:}, 'Tol', 0, 'MaxIter', 1e8, 'TimeLimit', 0.3));
  qt_assert(isempty(err), 'refused');
  qs_check_outputs(labels, info, m);
  qt_assert(strcmp(info.StopReason, 'timelimit'), 'StopReason %s', info.StopReason);
  qt_assert(info.Iterations >= 1 && info.Iterations < 1e7, '%d iterations', info.Iterations);
  qt_assert(info.History.Time(end) >= 0.3, 'stopped at %g s', info.History.Time(end));
  qt_assert(all(info.History.Time(1:end-1) < 0.3), 'went on after the limit');
end
end

function stop_reasons()
T = [2 0; 0 2];
ex = {[2 2], [0; 1], [1 0 0 0.5], reshape(T.', [], 1)};
ring = {[2 3 1 2], [0 1 2 3; 1 2 3 0], [0.5 -1, 2 0 1, 0, -0.5 1], ...
        [1 -2 0 -1 3 0.5, 0.5 -1 2, -1 1, 2 -1 -1.5 0.5]};   % its dual moves 3 times
% The dual's own rules, with the gap stop off:
off = {'GapStop', false};
rows = {
  ex,   {},                                  'converged', 2
  ex,   {'MaxIter', 1},                      'maxiter',   1
  ex,   {'MaxIter', 0},                      'maxiter',   0
  ring, {'Decode', false},                   'converged', 4
  ring, {'MaxIter', 3},                      'maxiter',   3
  ring, {'Tol', 0, 'MaxIter', 25},           'maxiter',   25
  ring, {'Tol', 10},                         'converged', 2   % the first against 1e20
  ring, {'Method', 'subgradient', 'StepBias', 0.5, 'MaxIter', 20}, 'maxiter', 20
  ex,   {'Method', 'subgradient', 'StepBias', 0.5, 'Tol', 0.5},   'converged', 2   % Dual 3.5, Primal 3
};
rows(:, 2) = cellfun(@(o) [o, off], rows(:, 2), 'UniformOutput', false);
% ... and by default the closed gap stops first.
rows = [rows; {
  ex,   {},                                  'optimal',   1
  ex,   {'Tol', 0, 'Decode', false},         'optimal',   1
  ex,   {'MaxIter', 1},                      'optimal',   1
  ring, {'Tol', 0, 'MaxIter', 25},           'optimal',   3   % the dual settles on the optimum
  ring, {'Tol', 0, 'MaxIter', 25, 'RelGapTol', 0, 'GapTol', 0}, 'optimal', 3
}];
for r = 1:size(rows, 1)
  [labels, info, ~, err] = qs_call([rows{r, 1}, rows{r, 2}]);
  qt_assert(isempty(err), 'row %d refused', r);
  qt_assert(strcmp(info.StopReason, rows{r, 3}) && info.Iterations == rows{r, 4}, ...
            'row %d: %s after %d iterations; expected %s after %d', r, info.StopReason, ...
            info.Iterations, rows{r, 3}, rows{r, 4});
end
% No iteration: no bound and, without decoding, no labelling found yet.
[labels, info] = qs_call([ex, {'MaxIter', 0, 'Decode', false}]);
qt_assert(isequal(labels, uint8([0; 1])) && info.Primal == -Inf && info.Dual == Inf && ...
          info.Gap == Inf && info.Feasible, 'MaxIter 0 without decoding gave %s, %g, %g', ...
          mat2str(labels), info.Primal, info.Dual);
end

% Three edges of a 4-cycle reward equal labels, one unequal ones: the
% iterations' bound stays 1 above the optimum 3, and the cycle's cluster
% closes it, in both senses; Tighten false leaves it open.
function tighten_cycle()
agree = [1 0 0 1];
args = {[2 2 2 2], [0 1 2 3; 1 2 3 0], zeros(8, 1), [agree agree agree 1 - agree].'};
m = struct('nodedim', args{1}, 'W', zeros(0, 4), 'b', zeros(0, 1));
neg = args;
neg{4} = -args{4};
rows = {
  args, {},                         'optimal',   3,  true,  1, 4
  args, {'Tighten', true},          'optimal',   3,  true,  1, 4
  args, {'Tighten', false},         'converged', 4,  false, 0, NaN
  neg,  {'Sense', 'min'},           'optimal',   -3, true,  1, -4
};
for r = 1:size(rows, 1)
  [labels, info, ~, err] = qs_call([rows{r, 1}, rows{r, 2}]);
  qt_assert(isempty(err), 'row %d refused', r);
  qs_check_outputs(labels, info, m);
  t = info.Tightening;
  qt_assert(strcmp(info.StopReason, rows{r, 3}) && abs(info.Dual - rows{r, 4}) < 1e-9 && ...
            abs(info.Primal) == 3 && t.Ran == rows{r, 5} && t.Clusters == rows{r, 6} && ...
            isequaln(t.StartDual, rows{r, 7}) && t.Skipped == 0, ...
            'row %d: %s, Dual %.17g, Primal %g, Tightening %d %d %g', r, info.StopReason, ...
            info.Dual, info.Primal, t.Ran, t.Clusters, t.StartDual);
end
end

% The solver scales each row of [W b] to one norm, so scaling a row by 4
% (exact in binary) runs the very same solver: the multiplier in the units
% of the row is a quarter, and LambdaMax a quarter as large is the same bound.
function multiplier_units(seed)
rand('state', seed);
randn('state', seed);
for k = 1:6
  m = qs_model('graph', 6, 3, 'real', 2);
  opts = {'Method', 'subgradient', 'StepBias', 0.4, 'MaxIter', 40};
  [l1, i1] = qs_call(qs_args(m, opts{:}, 'LambdaMax', [0.3; Inf]));
  s = m;
  s.W(1, :) = 4 * m.W(1, :);
  s.b(1) = 4 * m.b(1);
  [l4, i4] = qs_call(qs_args(s, opts{:}, 'LambdaMax', [0.075; Inf]));
  qt_assert(isequal(l1, l4), 'scaling a row changed the labels');
  qt_assert(isequal(i4.Lambda, i1.Lambda ./ [4; 1]), 'Lambda %s for the scaled row, %s before', ...
            mat2str(i4.Lambda, 17), mat2str(i1.Lambda, 17));
  qt_assert(i1.Lambda(1) <= 0.3, 'Lambda(1) = %.17g above LambdaMax 0.3', i1.Lambda(1));
  i1.Lambda = [];
  i4.Lambda = [];
  qt_assert(isequaln(untimed(i1), untimed(i4)), 'scaling a row changed the run');
end
% Iterate's exact steps too: the scaled row's multiplier is a quarter.
m = qs_model('grid', 3, 3, 'real', 1);
[~, i1] = qs_call(qs_args(m));
m.W = 4 * m.W;
m.b = 4 * m.b;
[~, i4] = qs_call(qs_args(m));
qt_assert(i4.Lambda == i1.Lambda / 4, 'Lambda %.17g for the scaled row, %.17g before', i4.Lambda, i1.Lambda);
end

function names_and_defaults(seed)
rand('state', seed);
randn('state', seed);
m = qs_model('grid', 4, 3, 'real', 1);
[l, i] = qs_call(qs_args(m));
defaults = {'MaxIter', 1000, 'Tol', 1e-6, 'TimeLimit', Inf, 'Method', 'iterate', 'LambdaMax', Inf, ...
            'Decode', true, 'Verbose', false, 'IndexBase', 0, 'Pairwise', 'table', 'Seed', 1};
[l2, i2] = qs_call(qs_args(m, defaults{:}));
qt_assert(isequal(l, l2) && isequaln(untimed(i), untimed(i2)), 'the defaults given differ from none');
mixed = defaults;
mixed(1:2:end) = cellfun(@mixed_case, defaults(1:2:end), 'UniformOutput', false);
mixed{8} = 'ITERATE';
[l3, i3] = qs_call(qs_args(m, mixed{:}));
qt_assert(isequal(l, l3) && isequaln(untimed(i), untimed(i3)), 'names in other cases differ');
[~, i4] = qs_call(qs_args(m, 'maxiter', 2, 'Tol', 0, 'MAXITER', 7, 'GapStop', false));
qt_assert(i4.Iterations == 7, 'the last MaxIter did not win (%d iterations)', i4.Iterations);
[~, i5] = qs_call(qs_args(m, 'Method', 'SubGradient', 'stepbias', 0.1, 'MaxIter', 3, 'decode', 0, 'VERBOSE', 0));
qt_assert(i5.Iterations == 3, 'Method SubGradient: %d iterations', i5.Iterations);
end

function s = mixed_case(s)
s(1:2:end) = upper(s(1:2:end));
s(2:2:end) = lower(s(2:2:end));
end

function small_forms()
[labels, info, lines, err] = qs_call({[], [], [], []});
qt_assert(isempty(err) && isempty(lines), 'no nodes: refused or printed');
qt_assert(isa(labels, 'uint8') && isequal(size(labels), [0 1]), 'no nodes: labels %s %s', ...
          class(labels), mat2str(size(labels)));
qt_assert(info.Primal == 0 && info.Dual == 0 && strcmp(info.StopReason, 'optimal') && ...
          info.Iterations == 1, 'no nodes: Primal %g, Dual %g, %s', info.Primal, info.Dual, ...
          info.StopReason);
[~, info] = qs_call({[], [], [], [], 'GapStop', false});
qt_assert(info.Primal == 0 && info.Dual == 0 && strcmp(info.StopReason, 'converged'), ...
          'no nodes: Primal %g, Dual %g, %s', info.Primal, info.Dual, info.StopReason);
args = {[2 3], [], [0 1 0 2 1], []};
[l1, i1] = qs_call(args);
[l2, i2] = qs_call(with(args, 2, zeros(2, 0)));
qt_assert(isequal(l1, uint8([1; 1])) && isequal(l1, l2) && isequaln(untimed(i1), untimed(i2)), ...
          'edges [] and zeros(2, 0) differ');
[labels, info] = qs_call(args, 1);
qt_assert(isequal(labels, uint8([1; 1])) && ischar(info), 'one output');
labels = qs_call(args, 0);
qt_assert(isequal(labels, uint8([1; 1])), 'zero outputs: ans is %s', mat2str(labels));
end

% On grids with constraints: a seed and a step budget give the same LABELS
% in two calls, never worse than without search, feasible; SearchTime 0 and
% SearchSteps 0 are the run without search; with Decode false the search
% options change nothing.
function search_options(seed)
rand('state', seed);
randn('state', seed);
for k = 1:3
  m = qs_model('grid', 6 + k, 3, 'real', mod(k, 2));
  base = {'MaxIter', 30};
  [l0, i0] = qs_call(qs_args(m, base{:}, 'SearchSteps', 0));
  [t0, j0] = qs_call(qs_args(m, base{:}, 'SearchTime', 0));
  qt_assert(isequal(l0, t0) && isequaln(untimed(i0), untimed(j0)), 'model %d: SearchSteps 0 and SearchTime 0 differ', k);
  runs = cell(1, 2);
  for r = 1:2
    [runs{r}, info] = qs_call(qs_args(m, base{:}, 'SearchSteps', 500, 'Seed', 11 + k));
    qs_check_outputs(runs{r}, info, m, 0);
    qt_assert(info.Primal >= i0.Primal, 'model %d: %.17g with search, %.17g without', k, info.Primal, i0.Primal);
  end
  qt_assert(isequal(runs{1}, runs{2}), 'model %d: one seed, two labellings', k);
  [n0, ni0] = qs_call(qs_args(m, base{:}, 'Decode', false));
  [n1, ni1] = qs_call(qs_args(m, base{:}, 'Decode', false, 'SearchSteps', 50, 'SearchTime', 1, 'Seed', 3));
  qt_assert(isequal(n0, n1) && isequaln(untimed(ni0), untimed(ni1)), 'model %d: search options changed Decode false', k);
end
end

function args = with(args, slot, value)
args{slot} = value;
end

function info = untimed(info)
info.Time = 0;
info.History.Time = [];
end

% SIGINT (Ctrl-C) sent to this Octave a second into a run that would go on
% for a minute: the call ends with an error, assigns nothing, and leaves
% std::cout and the process as they were, with Verbose and without.
function interrupted(seed)
qt_assert(exist('cout_probe') == 3, 'cout_probe.mex is not on the path (QUORBEL_PROBE_DIR)');
rand('state', seed);
randn('state', seed);
m = qs_model('grid', 30, 5, 'real', 1);
before = cout_probe();
for verbose = [false true]
  system(sprintf('(sleep 1; kill -INT %d) &', getpid()));
  [labels, info, ~, err] = qs_call(qs_args(m, 'Tol', 0, 'MaxIter', Inf, 'TimeLimit', 60, 'Verbose', verbose));
  qt_assert(~isempty(err) && strcmp(err.identifier, 'QuorbelSolve:Interrupted'), ...
            'Verbose %d: not interrupted', verbose);
  text = q_message(err, @QuorbelSolve);
  qt_assert(~isempty(regexp(text, '^Interrupted after [0-9]+ iterations$', 'once')), 'message "%s"', text);
  qt_assert(ischar(labels) && ischar(info), 'Verbose %d: an interrupted call assigned an output', verbose);
  qt_assert(isequal(cout_probe(), before), 'Verbose %d: std::cout was not given back', verbose);
end
qs_alive();
qt_alive();
end
