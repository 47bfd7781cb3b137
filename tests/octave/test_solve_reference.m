function cases = test_solve_reference()
% QuorbelSolve gives the same labels, bounds, multipliers, history, stop
% reason and (with Verbose) printed lines as the C++ library driven the same
% way (solve_reference), on random models with fixed seeds: the conversions
% (W column-major to row-major, LambdaMax to the scaled rows, Inf to 1e20),
% the stop rules, the choice of the best labelling and the decoding.
cases = [
  qt_case('iterate without decoding', @() random_runs(1, 'grid', 2:5, 4, 'ties', 0, {'Decode', false}))
  qt_case('iterate with decoding', @() random_runs(2, 'graph', 3:3:30, 5, 'real', 0, {}))
  qt_case('decoding larger frustrated models', @() random_runs(11, 'graph', [60 90 120], 6, 'real', 0, {}))
  qt_case('constraints, iterate', @() random_runs(3, 'graph', 3:12, 3, 'ties', 3, {'Decode', false}))
  qt_case('constraints, iterate, decoding', @() random_runs(4, 'grid', 2:4, 3, 'real', 2, {}))
  qt_case('constraints, subgradient', @() subgradient_runs(5, 2))
  qt_case('subgradient without constraints', @() subgradient_runs(6, 0))
  qt_case('-1e20 and 1e20 potentials', @() random_runs(7, 'graph', 3:12, 4, 'sentinel', 1, {}))
  qt_case('-Inf forbids a label', @() random_runs(13, 'grid', 2:3, 3, 'forbidden', 1, {'MaxIter', 15}))
  qt_case('NaN potentials are refused', @() nan_refused(8))
  qt_case('MaxIter 0, Inf and other tolerances', @() limits(9))
  qt_case('Verbose prints Quorbel''s lines', @() same_lines_as_quorbel(10))
];
end

% Each model with MaxIter from 1 to 60 (the dual often settles before).
function random_runs(seed, shape, sizes, maxLabels, style, rows, opts)
rand('state', seed);
randn('state', seed);
for n = sizes
  m = qs_model(shape, n, maxLabels, style, floor(rand() * (rows + 1)));
  qs_same_as_reference(m, [opts, {'MaxIter', 1 + floor(rand() * 60)}]);
end
end

% QuorbelSolve refuses a NaN potential, naming it, rather than solving.
function nan_refused(seed)
rand('state', seed);
randn('state', seed);
for n = 2:4
  m = qs_model('grid', n, 3, 'nan', 1);
  if ~any(isnan([m.bi; m.be]))
    continue
  end
  [~, ~, lines, err] = qs_call(qs_args(m, 'MaxIter', 15));
  qt_assert(~isempty(err) && ~isempty(regexp(err.identifier, '^QuorbelSolve:b[ie]:notANumber$', 'once')) && ...
            isempty(lines), 'a NaN potential was not refused');
end
end

function subgradient_runs(seed, rows)
rand('state', seed);
randn('state', seed);
for k = 1:12
  m = qs_model('graph', 3 + floor(rand() * 10), 4, 'real', rows + floor(rand() * 2));
  M = size(m.W, 1);
  bounds = {Inf, 0.5 + rand(), [Inf; 2 * rand(M - 1, 1)], zeros(M, 1)};
  opts = {'Method', 'subgradient', 'StepBias', 0.05 + rand(), 'MaxIter', 1 + floor(rand() * 40), ...
          'Decode', rand() < 0.5};
  if M > 0
    opts = [opts, {'LambdaMax', bounds{1 + mod(k, numel(bounds))}}];
  end
  [~, info] = qs_same_as_reference(m, opts);
  if M > 0 && isequal(bounds{1 + mod(k, numel(bounds))}, zeros(M, 1))
    qt_assert(all(info.Lambda == 0), 'LambdaMax 0 left Lambda at %s', mat2str(info.Lambda));
  end
end
end

function limits(seed)
rand('state', seed);
randn('state', seed);
m = qs_model('grid', 4, 3, 'real', 1);
qs_same_as_reference(m, {'MaxIter', 0});
qs_same_as_reference(m, {'MaxIter', 0, 'Decode', false});
qs_same_as_reference(m, {'MaxIter', Inf, 'Decode', false});
qs_same_as_reference(m, {'Tol', 0, 'MaxIter', 35});
qs_same_as_reference(m, {'Tol', 0.5});
qs_same_as_reference(qs_model('graph', 8, 3, 'real', 0), {'Method', 'subgradient', 'StepBias', 0.2, ...
                     'Tol', 1e6, 'MaxIter', 30});
end

% With Verbose, QuorbelSolve prints exactly Quorbel's lines for the same
% model, limit and stop rule (no gap stop), decoding or not (decoding leaves
% the solver alone).
function same_lines_as_quorbel(seed)
rand('state', seed);
randn('state', seed);
for k = 1:10
  m = qs_model('graph', 2 + 2 * k, 4, 'real', 0);
  maxIter = 1 + floor(rand() * 30);
  [~, quorbelLines, err] = qt_call({numel(m.nodedim), m.nodedim, m.edges, m.bi, m.be, maxIter});
  qt_assert(isempty(err), 'Quorbel refused the model');
  [~, ~, lines, err] = qs_call(qs_args(m, 'MaxIter', maxIter, 'Verbose', true, 'Decode', mod(k, 2) == 0, ...
                                       'GapStop', false));
  qt_assert(isempty(err), 'QuorbelSolve refused the model');
  qt_assert(isequal(qt_mask_time(lines), qt_mask_time(quorbelLines)), ...
            'QuorbelSolve printed %s, Quorbel %s', strjoin(lines, ' | '), strjoin(quorbelLines, ' | '));
end
end
