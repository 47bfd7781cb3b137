function potts_denoise(side, varargin)
%POTTS_DENOISE  QuorbelSolve on the demo's four-label denoising, grown.
%   POTTS_DENOISE(SIDE, NAME, VALUE, ...) builds the model of
%   examples/quorbel_denoise.m (same seed, shapes, grey levels, noise and
%   Potts weight) on a SIDE-by-SIDE image, the shapes stretched with it,
%   runs QuorbelSolve with the given options and prints the iterations,
%   processor time, stop reason, bounds, and when the best labelling came
%   within 1 of its final value. QuorbelSolve must be on the path. From the
%   repository, after a Release build:
%     octave-cli --eval "addpath build/mex; addpath bench; potts_denoise(512)"
%     octave-cli --eval "addpath build/mex; addpath bench; potts_denoise(512, 'GapStop', false)"

rand('state', 1);
randn('state', 1);
[rows, cols] = deal(side, side);
% The demo's 96-by-128 coordinates, stretched over the image.
[x, y] = meshgrid((1:cols) * 128 / cols, (1:rows) * 96 / rows);
truth = zeros(rows, cols);
truth((x - 40).^2 + (y - 45).^2 < 26^2) = 1;
truth(abs(x - 92) < 22 & abs(y - 30) < 12) = 2;
truth(y > 55 & y < 88 & abs(x - 92) < (y - 55) * 0.9) = 3;
level = [0.1 0.4 0.65 0.9];
sigma = 0.2;
noisy = level(truth + 1) + sigma * randn(rows, cols);

labels = numel(level);
n = rows * cols;
nodedim = repmat(labels, n, 1);
bi = -(noisy(:).' - level(:)).^2 / (2 * sigma^2);
bi = bi(:);
id = reshape(0:n - 1, rows, cols);
edges = [reshape(id(:, 1:end-1), 1, []), reshape(id(1:end-1, :), 1, []);
         reshape(id(:, 2:end), 1, []),   reshape(id(2:end, :), 1, [])];
potts = 1.5 * eye(labels);
be = repmat(reshape(potts.', [], 1), size(edges, 2), 1);

[~, info] = QuorbelSolve(nodedim, edges, bi, be, varargin{:});
h = info.History;
k = find(h.Primal >= info.Primal - 1, 1);
fprintf(['%d-by-%d: %d iterations, %.2f s processor, stop %s, Primal %.10g, Dual %.10g, ' ...
         'Gap %.4g; within 1 of the final Primal at iteration %d (%.2f s)\n'], ...
        rows, cols, info.Iterations, info.Time, info.StopReason, info.Primal, info.Dual, ...
        info.Gap, k, h.Time(k));
end
