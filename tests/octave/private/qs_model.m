function m = qs_model(shape, n, maxLabels, style, rows)
% A random model from the current rand/randn state, as a struct with the
% fields nodedim (1-by-N), edges (2-by-E, from 0), bi, be, W (rows-by-N) and
% b (rows-by-1). shape, n, maxLabels and style as for qt_random_model. The
% constraints have integer coefficients -2..2, every row at least one
% non-zero, and b leaves a random labelling feasible, half a unit away from
% every integer value of W*x, so no labelling lies on a constraint's bound.
args = qt_random_model(shape, n, maxLabels, style, 1);
m = struct('nodedim', args{2}(:).', 'edges', args{3}, 'bi', args{4}(:), 'be', args{5}(:));
N = numel(m.nodedim);
m.W = floor(rand(rows, N) * 5) - 2;
for i = 1:rows
  if ~any(m.W(i, :))
    m.W(i, 1 + floor(rand() * N)) = 1;
  end
end
x0 = floor(rand(N, 1) .* m.nodedim(:));
m.b = m.W * x0 + floor(rand(rows, 1) * 3) + 0.5;
end
