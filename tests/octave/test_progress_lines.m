function cases = test_progress_lines()
% Quorbel prints the same progress lines (time masked) and returns the same
% labels as the C++ library driven the same way (progress_reference), on
% random models with a fixed seed: the conversions, the table layouts, the
% stop rule and the bytes of the default number format, through mexPrintf.
cases = [
  qt_case('grids with tied integer potentials', @() random_models(1, 'grid', 2:5, 4, 'ties'))
  qt_case('random graphs with real potentials', @() random_models(2, 'graph', 3:30, 6, 'real'))
  qt_case('-1e20 and 1e20 potentials', @() random_models(3, 'graph', 3:20, 4, 'sentinel'))
  qt_case('NaN and infinite potentials are refused', @() refused_models(4))
  qt_case('fractions, shapes and longer tables as MATLAB passes them', @() raw_forms(5))
  qt_case('a 40-by-40 grid with 5 labels', @() one_model(6, 'grid', 40, 5, 'real', 30))
  qt_case('nodes with 255 labels', @() one_model(7, 'graph', 6, 255, 'real', 20))
];
end

function random_models(seed, shape, sizes, maxLabels, style)
rand('state', seed);
randn('state', seed);
for n = sizes
  maxIter = 1 + floor(rand() * 40);
  qt_same_as_reference(qt_random_model(shape, n, maxLabels, style, maxIter));
end
end

function one_model(seed, shape, n, maxLabels, style, maxIter)
rand('state', seed);
randn('state', seed);
qt_same_as_reference(qt_random_model(shape, n, maxLabels, style, maxIter));
end

% The same models given the way MATLAB code may give them: counts and
% indices with fractions (truncated toward zero, -0.5 is node 0), nodedim
% and the tables in other shapes, tables longer than needed.
function raw_forms(seed)
rand('state', seed);
randn('state', seed);
for k = 1:20
  args = qt_random_model('graph', 2 + floor(rand() * 12), 4, 'ties', 1 + floor(rand() * 20));
  args{1} = args{1} + 0.75 * rand();
  args{2} = args{2} + 0.99 * rand(size(args{2}));
  edges = args{3};
  frac = 0.99 * rand(size(edges));
  frac(edges == 0) = -frac(edges == 0);
  args{3} = edges + frac;
  if mod(k, 2)
    args{2} = args{2}(:);
  end
  args{4} = [args{4}, randn(1, k)];
  args{5} = [args{5}(:); randn(k, 1)];
  if mod(k, 3) == 0 && mod(numel(args{4}), 2) == 0
    args{4} = reshape(args{4}, 2, []);
  end
  args{6} = args{6} + 0.5;
  qt_same_as_reference(args);
end
end

% A NaN or an infinity anywhere in either table: refused, naming the entry.
function refused_models(seed)
rand('state', seed);
randn('state', seed);
for style = {'nan', 'forbidden'}
  for n = 2:4
    args = qt_random_model('grid', n, 3, style{1}, 5);
    bad = find(~isfinite(args{4}), 1);
    table = 'bi';
    if isempty(bad)
      bad = find(~isfinite(args{5}), 1);
      table = 'be';
    end
    if isempty(bad)
      continue;
    end
    [labels, lines, err] = qt_call(args);
    qt_assert(~isempty(err) && strcmp(err.identifier, ['Quorbel:' table ':notFinite']), ...
              'a %s model was not refused as %s', style{1}, table);
    qt_assert(~isempty(strfind(err.message, sprintf('%s(%d) = ', table, bad))), ...
              'the refusal names %s', err.message);
    qt_assert(isempty(lines) && ischar(labels), 'a refused call printed or assigned');
  end
end
end
