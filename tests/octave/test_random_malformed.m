function cases = test_random_malformed()
% Thousands of random malformed calls in this one Octave process (fixed
% seed): each either is refused with a Quorbel error, printing nothing and
% assigning nothing, or is accepted and then gives what the library gives.
% Octave must survive all of them.
cases = [
  qt_case('3000 random malformed calls', @() malformed_calls(11, 3000))
];
end

function malformed_calls(seed, count)
rand('state', seed);
randn('state', seed);
refused = 0;
accepted = 0;
ids = {};
for k = 1:count
  args = mutate(qt_random_model('graph', 1 + floor(rand() * 6), 3, 'real', 1 + floor(rand() * 5)));
  nout = double(rand() < 0.9);
  [labels, lines, err] = qt_call(args, nout);
  if isempty(err)
    accepted = accepted + 1;
    qt_check_output(labels, args);
    if nout == 1
      qt_same_as_reference(args);
    end
  else
    refused = refused + 1;
    qt_assert(~isempty(regexp(err.identifier, '^C?Quorbel:', 'once')), ...
              'call %d: error "%s" (%s) is not the gateway''s', k, err.identifier, err.message);
    qt_assert(isempty(lines), 'call %d: refused (%s) but printed', k, err.identifier);
    qt_assert(ischar(labels), 'call %d: refused (%s) but assigned an output', k, err.identifier);
    ids{end + 1} = err.identifier;
  end
end
qt_alive();
qt_assert(refused > count / 2 && accepted > 0, '%d refused, %d accepted: the mix is off', ...
          refused, accepted);
fprintf('     %d calls: %d refused with %d different identifiers, %d accepted\n', ...
        count, refused, numel(unique(ids)), accepted);
end

% One to three random faults on a valid call.
function args = mutate(args)
for m = 1:1 + floor(rand() * 3)
  slot = 1 + floor(rand() * 6);
  switch floor(rand() * 6)
    case 0   % too few or too many inputs
      n = floor(rand() * 9);
      if n <= numel(args)
        args = args(1:n);
      else
        args(end + 1:n) = {1};
      end
    case 1   % another class or shape
      if slot <= numel(args)
        args{slot} = qt_junk();
      end
    case 2   % a bad value in a numeric argument
      if slot <= numel(args) && isnumeric(args{slot}) && ~isempty(args{slot})
        v = args{slot};
        v(1 + floor(rand() * numel(v))) = qt_bad_value();
        args{slot} = v;
      end
    case 3   % a shorter array
      if slot <= numel(args) && isnumeric(args{slot}) && ~issparse(args{slot})
        v = args{slot}(:).';
        args{slot} = v(1:floor(rand() * numel(v)));
      end
    case 4   % a node count that disagrees with the rest
      if numel(args) >= 1 && isnumeric(args{1}) && isscalar(args{1})
        args{1} = args{1} + floor(rand() * 5) - 2;
      end
    case 5   % transposed or reshaped
      if slot <= numel(args) && isnumeric(args{slot}) && ~issparse(args{slot})
        args{slot} = reshape(args{slot}, 1, []).';
      end
  end
end
% A valid call with a NaN bound would run to MaxIter: keep the limit small.
if numel(args) >= 6 && isa(args{6}, 'double') && isscalar(args{6}) && isreal(args{6}) ...
    && args{6} > 50 && args{6} < 2^31
  args{6} = 50;
end
end
