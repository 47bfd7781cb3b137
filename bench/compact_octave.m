% compact_octave.m: a 512 x 512 stereo-like model with 64 labels and
% contrast-weighted truncated linear terms, solved from Octave through
% QuorbelSolve's compact BE ('Pairwise', 'linear'). Prints the processor
% time per iteration and the process's peak memory (VmHWM, MB = 2^20 bytes),
% without and with decoding.
%   octave-cli --path <folder of QuorbelSolve.mex> bench/compact_octave.m
W = 512; H = 512; L = 64; iters = 10;
rand('seed', 1); randn('seed', 1);
% A random-dot pair: the right view is the left one shifted by a disparity
% that steps across the image.
left = rand(H, W + L);
disp_true = floor(mod((0:W-1) / 8, L));                 % 1-by-W, 0..L-1
n = W * H;
bi = zeros(L, n);                                        % bi(d+1, node)
for x = 1:W
  for d = 0:L-1
    col = (x - 1) * H + (1:H);                           % nodes of column x (column-major)
    right = left(:, x + disp_true(x));                   % what label disp_true sees
    bi(d + 1, col) = -min(abs(left(:, x + d) - right), 0.2)' * 10;
  end
end
idx = reshape(1:n, H, W);
e1 = [reshape(idx(1:end-1, :), 1, []); reshape(idx(2:end, :), 1, [])];  % vertical
e2 = [reshape(idx(:, 1:end-1), 1, []); reshape(idx(:, 2:end), 1, [])];  % horizontal
edges = [e1, e2] - 1;
img = left(:, 1:W);
w = 2 + 2 * (abs(img(edges(1, :) + 1) - img(edges(2, :) + 1)) < 0.3);
clear e1 e2 idx left right img;
% First the iterations alone (no decoding), then the default run; the peak
% is the process's, so the second figure covers both.
runs = {{'Decode', false}, {}};
names = {'iterations only', 'default (decoding)'};
for r = 1:numel(runs)
  t0 = cputime;
  [labels, info] = QuorbelSolve(L * ones(1, n), edges, bi(:), w, 'Pairwise', 'linear', ...
                                'Truncation', 2, 'MaxIter', iters, 'GapStop', false, runs{r}{:});
  t = cputime - t0;
  status = fileread('/proc/self/status');
  peak = sscanf(status(strfind(status, 'VmHWM:') + 6:end), '%d', 1) / 1024;
  printf('512x512x64 truncated linear, %s: %d iterations, %.2f s processor time (%.3f s per iteration), peak %.0f MB, primal %.6g dual %.6g, stop %s\n', ...
         names{r}, info.Iterations, t, t / info.Iterations, peak, info.Primal, info.Dual, info.StopReason);
end
printf('labels: class %s, %.1f%% at the true disparity\n', class(labels), ...
       100 * mean(double(labels(:)') == kron(disp_true, ones(1, H))));
