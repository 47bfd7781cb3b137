function qs_check_outputs(labels, info, m, base)
% The form of an accepted call's outputs for model m: labels uint8 N-by-1
% below the label counts (counting from base, default 0); info with exactly
% the documented fields, History arrays of one entry per iteration, times
% that never fall, a best primal that never falls, Gap = Dual - Primal, the
% last history entry equal to the result, and Feasible telling whether the
% labels (as returned) meet the constraints.
if nargin < 4
  base = 0;
end
N = numel(m.nodedim);
qt_assert(isa(labels, 'uint8') && isequal(size(labels), [N 1]), 'labels are %s %s, not uint8 %d-by-1', ...
          class(labels), mat2str(size(labels)), N);
x = double(labels) - base;
qt_assert(all(x >= 0 & x < m.nodedim(:)), 'a label is outside its node''s labels');
qt_assert(isstruct(info) && isscalar(info), 'info is not a scalar struct');
qt_assert(isequal(fieldnames(info), {'Primal'; 'Dual'; 'Gap'; 'Iterations'; 'Time'; 'StopReason'; ...
                                     'Feasible'; 'Lambda'; 'History'; 'Tightening'}), ...
          'info has the fields %s', strjoin(fieldnames(info).', ', '));
qt_assert(isequal(fieldnames(info.History), {'Primal'; 'Dual'; 'Time'}), ...
          'info.History has the fields %s', strjoin(fieldnames(info.History).', ', '));
t = info.Tightening;
qt_assert(isequal(fieldnames(t), {'Ran'; 'Clusters'; 'Skipped'; 'Rounds'; 'StartDual'}), ...
          'info.Tightening has the fields %s', strjoin(fieldnames(t).', ', '));
qt_assert(islogical(t.Ran) && isscalar(t.Ran) && t.Clusters >= 0 && t.Skipped >= 0 && t.Rounds >= 0, ...
          'info.Tightening is malformed');
if t.Ran
  % The stage never loosens the bound, in either sense.
  qt_assert(~(info.Gap > abs(t.StartDual - info.Primal) + 1e-9 * (1 + abs(t.StartDual))), ...
            'the tightened Dual %.17g is looser than the bound it started from, %.17g', info.Dual, t.StartDual);
else
  qt_assert(isnan(t.StartDual) && t.Clusters == 0 && t.Rounds == 0, 'a stage that did not run reports work');
end
k = info.Iterations;
qt_assert(isa(k, 'double') && k >= 0 && k == fix(k), 'Iterations is %s', mat2str(k));
for f = {'Primal', 'Dual', 'Time'}
  h = info.History.(f{1});
  qt_assert(isa(h, 'double') && isequal(size(h), [k 1]), 'History.%s is %s, not %d-by-1', ...
            f{1}, mat2str(size(h)), k);
end
qt_assert(any(strcmp(info.StopReason, {'optimal', 'converged', 'maxiter', 'timelimit'})), ...
          'StopReason is %s', info.StopReason);
qt_assert(isequaln(info.Gap, info.Dual - info.Primal), 'Gap is not Dual - Primal');
qt_assert(all(diff(info.History.Time) >= 0) && info.Time >= 0, 'time runs backwards');
p = info.History.Primal(~isnan(info.History.Primal));
qt_assert(all(p(2:end) >= p(1:end-1)), 'the best primal falls');
if k > 0
  qt_assert(isequaln(p(end), info.Primal) && isequaln(info.History.Dual(end), info.Dual) ...
            && info.History.Time(end) == info.Time, 'the last history entry is not the result');
end
M = size(m.W, 1);
qt_assert(isa(info.Lambda, 'double') && isequal(size(info.Lambda), [M 1]), 'Lambda is %s, not %d-by-1', ...
          mat2str(size(info.Lambda)), M);
% The constraints hold for the labels as returned. The solver tests its
% scaled rows: a labelling on a bound may go either way.
slack = m.b - m.W * double(labels);
near = 1e-9 * (1 + abs(m.b) + abs(m.W) * double(labels));
qt_assert(islogical(info.Feasible) && isscalar(info.Feasible), 'Feasible is not a logical scalar');
if info.Feasible
  qt_assert(all(slack >= -near), 'Feasible, but the labels break W*x <= b');
else
  qt_assert(any(slack < near), 'not Feasible, but the labels meet W*x <= b');
end
end
