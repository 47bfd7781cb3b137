function [best, x, unconstrained] = qs_brute_force(m)
% The optimum of model m over the labellings that meet W*x <= b, one of
% its labellings (from 0), and the optimum without the constraints, by
% enumerating every labelling. best is -Inf if none is feasible.
d = m.nodedim(:);
N = numel(d);
total = prod(d);
all = zeros(N, total);
stride = 1;
for j = 1:N
  all(j, :) = mod(floor((0:total - 1) / stride), d(j));
  stride = stride * d(j);
end
values = zeros(1, total);
for k = 1:total
  values(k) = qs_objective(m, all(:, k));
end
unconstrained = max(values);
if ~isempty(m.W)
  values(any(m.W * all > m.b, 1)) = -Inf;
end
[best, k] = max(values);
x = all(:, k);
end
