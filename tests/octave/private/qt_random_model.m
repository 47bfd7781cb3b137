function args = qt_random_model(shape, n, maxLabels, style, maxIter)
% Arguments of a random Quorbel call from the current rand/randn state.
%   shape     'grid' (n-by-n, 4-connected, edges in random directions) or
%             'graph' (n nodes, about 2n random edges, repeats allowed)
%   maxLabels label counts are drawn from 1..maxLabels
%   style     potentials: 'ties' (integers -2..2), 'real' (randn),
%             'sentinel' (some -1e20 and 1e20, the solver's infinities),
%             'forbidden' (some -Inf and -1e20), 'nan' (some NaN)
if strcmp(shape, 'grid')
  side = n;
  n = side * side;
  id = reshape(0:n - 1, side, side);
  right = [reshape(id(:, 1:end-1), 1, []); reshape(id(:, 2:end), 1, [])];
  down = [reshape(id(1:end-1, :), 1, []); reshape(id(2:end, :), 1, [])];
  edges = [right, down];
  flip = rand(1, size(edges, 2)) < 0.5;
  edges(:, flip) = edges([2 1], flip);
else
  e = 2 * n;
  edges = [floor(rand(1, e) * n); floor(rand(1, e) * n)];
  edges(:, edges(1, :) == edges(2, :)) = [];
end
dims = 1 + floor(rand(1, n) * maxLabels);
nodeTable = sum(dims);
edgeTable = sum(dims(edges(1, :) + 1) .* dims(edges(2, :) + 1));
bi = potentials(nodeTable, style);
be = potentials(edgeTable, style);
args = {n, dims, edges, bi, be, maxIter};
end

function p = potentials(count, style)
switch style
  case 'ties'
    p = floor(rand(1, count) * 5) - 2;
  case 'real'
    p = randn(1, count);
  case 'sentinel'
    p = randn(1, count);
    special = [-1e20, 1e20, -1e20 / 2];
    pick = rand(1, count) < 0.15;
    p(pick) = special(1 + floor(rand(1, nnz(pick)) * numel(special)));
  case 'forbidden'
    p = randn(1, count);
    special = [-1e20, -Inf];
    pick = rand(1, count) < 0.15;
    p(pick) = special(1 + floor(rand(1, nnz(pick)) * numel(special)));
  case 'nan'
    p = randn(1, count);
    p(rand(1, count) < 0.05) = NaN;
end
end
