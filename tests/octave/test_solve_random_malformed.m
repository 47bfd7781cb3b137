function cases = test_solve_random_malformed()
% Thousands of random malformed QuorbelSolve calls in this one Octave
% process (fixed seed): faults in the arrays, the option names, the option
% values and the output count. Each call either is refused with a
% QuorbelSolve error, printing nothing and assigning nothing, or is accepted
% and then gives what the library gives. Octave must survive all of them.
cases = [
  qt_case('3000 random malformed calls', @() malformed_calls(12, 3000))
];
end

function malformed_calls(seed, count)
rand('state', seed);
randn('state', seed);
refused = 0;
accepted = 0;
ids = {};
for k = 1:count
  m = qs_model('graph', 1 + floor(rand() * 6), 3, 'real', floor(rand() * 3));
  args = [qs_args(m), random_options(size(m.W, 1))];
  nout = floor(rand() * 3);
  for f = 1:1 + floor(rand() * 3)
    [args, nout] = mutate(args, nout);
  end
  % A run the faults made endless (MaxIter Inf, Tol 0) still ends.
  args = [args, {'TimeLimit', 0.5}];
  [labels, info, lines, err] = qs_call(args, nout);
  if isempty(err)
    accepted = accepted + 1;
    check_accepted(args, labels, info, nout);
  else
    refused = refused + 1;
    qt_assert(strncmp(err.identifier, 'QuorbelSolve:', 13), ...
              'call %d: error "%s" (%s) is not the gateway''s', k, err.identifier, err.message);
    qt_assert(isempty(lines), 'call %d: refused (%s) but printed', k, err.identifier);
    qt_assert(ischar(labels) && ischar(info), 'call %d: refused (%s) but assigned an output', ...
              k, err.identifier);
    ids{end + 1} = err.identifier;
  end
end
qs_alive();
qt_alive();
qt_assert(refused > count / 2 && accepted > count / 20, '%d refused, %d accepted: the mix is off', ...
          refused, accepted);
fprintf('     %d calls: %d refused with %d different identifiers, %d accepted\n', ...
        count, refused, numel(unique(ids)), accepted);
end

function opts = random_options(M)
pool = {
  {'MaxIter', floor(rand() * 30)}
  {'Tol', 10^(-floor(rand() * 8))}
  {'Method', 'subgradient', 'StepBias', rand()}
  {'Method', 'iterate'}
  {'LambdaMax', rand() * 2}
  {'LambdaMax', rand(M, 1)}
  {'Decode', rand() < 0.5}
  {'Verbose', rand() < 0.5}
  {'IndexBase', 0}
};
opts = {'MaxIter', 20};
for p = 1:floor(rand() * 4)
  opts = [opts, pool{1 + floor(rand() * numel(pool))}];
end
end

function [args, nout] = mutate(args, nout)
names = {'MaxIter', 'Tol', 'TimeLimit', 'Method', 'StepBias', 'W', 'b', 'LambdaMax', 'Decode', ...
         'Verbose', 'IndexBase', 'maxiter', 'Foo', ''};
slot = 1 + floor(rand() * numel(args));
fault = floor(rand() * 9);
if isempty(args) && any(fault == 1:4)
  fault = 5;
end
switch fault
  case 0   % fewer inputs, or a dangling name
    args = args(1:floor(rand() * (numel(args) + 1)));
  case 1   % another class or shape
    args{slot} = qt_junk();
  case 2   % a bad value in a numeric argument
    if isnumeric(args{slot}) && ~isempty(args{slot})
      v = args{slot};
      v(1 + floor(rand() * numel(v))) = qt_bad_value();
      args{slot} = v;
    end
  case 3   % a shorter array
    if isnumeric(args{slot}) && ~issparse(args{slot})
      v = args{slot}(:).';
      args{slot} = v(1:floor(rand() * numel(v)));
    end
  case 4   % transposed or reshaped
    if isnumeric(args{slot}) && ~issparse(args{slot})
      args{slot} = reshape(args{slot}, 1, []).';
    end
  case 5   % any name with any value
    args = [args, {names{1 + floor(rand() * numel(names))}, qt_junk()}];
  case 6   % any name with a bad number
    args = [args, {names{1 + floor(rand() * numel(names))}, qt_bad_value() * ones(floor(rand(1, 2) * 3))}];
  case 7   % node indices counted from 1 (or not)
    args = [args, {'IndexBase', double(rand() < 0.5)}];
  case 8   % another number of outputs
    nout = floor(rand() * 4);
end
end

% An accepted call: its outputs have their documented form and, unless the
% time limit ended it, are what the library gives for the converted model.
function check_accepted(args, labels, info, nout)
opts = args(5:end);
base = qs_option(opts, 'IndexBase', 0);
m = struct('nodedim', fix(args{1}(:)).', 'edges', fix(args{2}) - base, 'bi', args{3}(:), ...
           'be', args{4}(:), 'W', qs_option(opts, 'W', []), 'b', qs_option(opts, 'b', []));
if isempty(m.edges)
  m.edges = zeros(2, 0);
end
if isempty(m.W)
  m.W = zeros(0, numel(m.nodedim));
  m.b = zeros(0, 1);
end
m.b = m.b(:);
if nout < 2
  qt_assert(isa(labels, 'uint8') && numel(labels) == numel(m.nodedim), 'labels of an accepted call');
  return;
end
qs_check_outputs(labels, info, m, base);
if strcmp(info.StopReason, 'timelimit')
  return;
end
r = qs_reference(m, opts);
qt_assert(isequal(labels, uint8(r.labels + base)) && isequaln(info.Primal, qs_bound(r.primal)) && ...
          isequaln(info.Dual, qs_bound(r.dual)) && info.Iterations == r.iterations && ...
          isequaln(info.Lambda, r.lambda), 'an accepted call differs from the library');
end
