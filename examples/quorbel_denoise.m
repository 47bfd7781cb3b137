function quorbel_denoise(pngfile)
%QUORBEL_DENOISE  Denoise a synthetic four-label image with Quorbel.
%   QUORBEL_DENOISE(PNGFILE) draws a 96-by-128 image of four grey levels,
%   adds Gaussian noise, and labels every pixel with one of the four levels
%   by a pairwise MRF on the 4-connected grid: node potentials from the
%   noise model, an edge potential that rewards equal neighbours. It prints
%   Quorbel's progress lines and how much of the image came back, and writes
%   PNGFILE (default 'quorbel_denoise.png'): the noisy input beside the
%   labelling. Quorbel must be on the path. Runs in Octave and MATLAB.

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
end
