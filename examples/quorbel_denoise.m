function quorbel_denoise(pngfile)
%QUORBEL_DENOISE  Denoise a synthetic four-label image with Quorbel.
%   QUORBEL_DENOISE(PNGFILE) draws a 96-by-128 image of four grey levels,
%   adds Gaussian noise, and labels every pixel with one of the four levels
%   by a pairwise MRF on the 4-connected grid: node potentials from the
%   noise model, an edge potential that rewards equal neighbours. It prints
%   Quorbel's progress lines and how much of the image came back, and writes
%   PNGFILE (default 'quorbel_denoise.png'): the noisy input beside the
%   labelling. Then it solves the same model with QuorbelSolve, prints the
%   bounds and the gap between them, and writes the bounds against time
%   beside PNGFILE (its name with _bounds). Quorbel and QuorbelSolve must be
%   on the path. Runs in Octave and MATLAB.

if nargin < 1
  pngfile = 'quorbel_denoise.png';
end
rand('state', 1);
randn('state', 1);

% The truth: background, a disc, a bar and a triangle, labels 0..3.
[rows, cols] = deal(96, 128);
[x, y] = meshgrid(1:cols, 1:rows);
truth = zeros(rows, cols);
truth((x - 40).^2 + (y - 45).^2 < 26^2) = 1;
truth(abs(x - 92) < 22 & abs(y - 30) < 12) = 2;
truth(y > 55 & y < 88 & abs(x - 92) < (y - 55) * 0.9) = 3;

% The noisy picture: grey level of each label plus Gaussian noise.
level = [0.1 0.4 0.65 0.9];
sigma = 0.2;
noisy = level(truth + 1) + sigma * randn(rows, cols);

% Nodes are pixels in MATLAB's column-major order, node i-1 for pixel i.
labels = numel(level);
n = rows * cols;
nodedim = repmat(labels, n, 1);
% Log-likelihood of each pixel under each label: bi holds node after node.
bi = -(noisy(:).' - level(:)).^2 / (2 * sigma^2);       % labels-by-n
bi = bi(:);
% 4-connected grid: each pixel to its right and lower neighbour.
id = reshape(0:n - 1, rows, cols);
edges = [reshape(id(:, 1:end-1), 1, []), reshape(id(1:end-1, :), 1, []);
         reshape(id(:, 2:end), 1, []),   reshape(id(2:end, :), 1, [])];
% Potts table: 1.5 for equal labels, 0 otherwise; rows are the first node's labels.
potts = 1.5 * eye(labels);
be = repmat(reshape(potts.', [], 1), size(edges, 2), 1);

fprintf('Denoising a %d-by-%d image with %d labels: %d nodes, %d edges\n', ...
        rows, cols, labels, n, size(edges, 2));
result = Quorbel(n, nodedim, edges, bi, be, 100);
restored = reshape(double(result), rows, cols);

[~, alone] = max(reshape(bi, labels, n), [], 1);         % each pixel on its own
alone = reshape(alone - 1, rows, cols);
wrongBefore = nnz(alone ~= truth);
wrongAfter = nnz(restored ~= truth);
fprintf('Pixels labelled right, each on its own: %.1f%%\n', 100 * (1 - wrongBefore / n));
fprintf('Pixels labelled right by Quorbel:       %.1f%%\n', 100 * (1 - wrongAfter / n));
fprintf('Quorbel restored %.1f%% of the %d wrong pixels\n', ...
        100 * (wrongBefore - wrongAfter) / wrongBefore, wrongBefore);

% Noisy input | labelling, each pixel drawn 3-by-3.
gap = ones(rows, 6);
picture = [min(max(noisy, 0), 1), gap, level(restored + 1)];
picture = kron(picture, ones(3));
imwrite(picture, pngfile);
fprintf('Wrote %s (noisy input, then the labelling)\n', pngfile);

% The same model with QuorbelSolve: the best labelling it finds (decoded
% and improved by local search), the bounds as numbers and their history.
[best, info] = QuorbelSolve(nodedim, edges, bi, be, 'MaxIter', 100);
fprintf('QuorbelSolve: Primal %.10g, Dual %.10g, Gap %.3g after %d iterations (%s)\n', ...
        info.Primal, info.Dual, info.Gap, info.Iterations, info.StopReason);
if info.Gap <= 1e-9 * abs(info.Dual)
  fprintf('The gap is closed: no labelling scores higher than QuorbelSolve''s\n');
end
fprintf('Pixels labelled right by QuorbelSolve:  %.1f%%\n', ...
        100 * (1 - nnz(reshape(double(best), rows, cols) ~= truth) / n));
[folder, name] = fileparts(pngfile);
boundsfile = fullfile(folder, [name '_bounds.png']);
plot_bounds(info.History, boundsfile);
fprintf('Wrote %s (best primal and dual bound against time)\n', boundsfile);
end

% History.Primal and History.Dual against History.Time, as a PNG: through a
% figure that is never shown when a graphics toolkit can print without a
% display, else drawn into an image here.
function plot_bounds(history, file)
if exist('OCTAVE_VERSION', 'builtin')
  [~, found] = system('command -v gnuplot');
  if ~any(strcmp(available_graphics_toolkits(), 'gnuplot')) || isempty(strtrim(found))
    draw_bounds(history, file);
    return;
  end
  warning('off', 'Octave:gnuplot-graphics');
  graphics_toolkit('gnuplot');
end
h = figure('Visible', 'off');
plot(history.Time, history.Primal, 'b.-', history.Time, history.Dual, 'r.-');
xlabel('processor seconds');
ylabel('objective');
legend('best primal (History.Primal)', 'dual bound (History.Dual)', 'Location', 'southeast');
title('QuorbelSolve on the denoising model');
% The first bounds are far apart: show where they meet.
finite = [history.Primal(isfinite(history.Primal)); history.Dual(isfinite(history.Dual))];
top = min(finite) + 2 * (median(history.Dual) - min(finite));
if top > min(finite)
  ylim([min(finite), top]);
end
print(h, '-dpng', '-r90', file);
close(h);
end

% A plot without a graphics toolkit: white canvas, grey axes, the primal
% in blue and the dual in red, joined dot to dot.
function draw_bounds(history, file)
[h, w, m] = deal(360, 540, 30);
img = ones(h, w, 3);
img(m:h - m, m, :) = 0.5;
img(h - m, m:w - m, :) = 0.5;
t = history.Time;
lo = min([history.Primal(isfinite(history.Primal)); history.Dual(isfinite(history.Dual))]);
hi = lo + 2 * (median(history.Dual) - lo);
x = @(v) m + (v - min(t)) / max(max(t) - min(t), eps) * (w - 2 * m);
y = @(v) (h - m) - (min(max(v, lo), hi) - lo) / max(hi - lo, eps) * (h - 2 * m);
colours = {[0 0 1], [1 0 0]};
series = {history.Primal, history.Dual};
for s = 1:2
  v = series{s};
  for k = 2:numel(t)
    if ~isfinite(v(k - 1)) || ~isfinite(v(k))
      continue;
    end
    steps = 1 + ceil(max(abs(x(t(k)) - x(t(k - 1))), abs(y(v(k)) - y(v(k - 1)))));
    for f = linspace(0, 1, steps)
      r = round(y(v(k - 1)) + f * (y(v(k)) - y(v(k - 1))));
      c = round(x(t(k - 1)) + f * (x(t(k)) - x(t(k - 1))));
      img(r, c, :) = reshape(colours{s}, 1, 1, 3);
    end
  end
end
imwrite(img, file);
end
