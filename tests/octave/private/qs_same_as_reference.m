function [labels, info] = qs_same_as_reference(m, opts)
% QuorbelSolve on model m with the Name, Value options opts gives what the
% C++ library driven the same way gives: labels, every field of info but
% the times, and with Verbose the same lines (time masked). Without Verbose
% it gives the same and prints nothing.
if nargin < 2
  opts = {};
end
r = qs_reference(m, opts);
[labels, info, lines, err] = qs_call(qs_args(m, opts{:}, 'Verbose', true));
if ~isempty(err)
  error('qt:failed', 'refused: %s: %s', err.identifier, err.message);
end
lines = regexprep(lines, '^Time \S+ Iter ', 'Time * Iter ');
qt_assert(numel(lines) == numel(r.lines), '%d lines, the library prints %d', ...
          numel(lines), numel(r.lines));
for i = 1:numel(lines)
  qt_assert(strcmp(lines{i}, r.lines{i}), 'line %d is "%s", the library prints "%s"', ...
            i, lines{i}, r.lines{i});
end
qs_check_outputs(labels, info, m);
qt_assert(isequal(labels, uint8(r.labels)), 'labels %s, the library gives %s', ...
          mat2str(labels.'), mat2str(r.labels.'));
same = @(a, b) isequaln(a, b);
qt_assert(same(info.Primal, qs_bound(r.primal)), 'Primal %.17g, the library gives %.17g', info.Primal, r.primal);
qt_assert(same(info.Dual, qs_bound(r.dual)), 'Dual %.17g, the library gives %.17g', info.Dual, r.dual);
qt_assert(info.Iterations == r.iterations, 'Iterations %d, the library runs %d', info.Iterations, r.iterations);
qt_assert(strcmp(info.StopReason, r.stop), 'StopReason %s, the library gives %s', info.StopReason, r.stop);
qt_assert(info.Feasible == r.feasible, 'Feasible %d, the library gives %d', info.Feasible, r.feasible);
qt_assert(same(info.Lambda, r.lambda), 'Lambda %s, the library gives %s', ...
          mat2str(info.Lambda, 17), mat2str(r.lambda, 17));
qt_assert(same(info.History.Primal, qs_bound(r.histPrimal)), 'History.Primal differs from the library''s');
qt_assert(same(info.History.Dual, qs_bound(r.histDual)), 'History.Dual differs from the library''s');

[quiet, quietInfo, lines, err] = qs_call(qs_args(m, opts{:}));
qt_assert(isempty(err) && isempty(lines), 'without Verbose: %d lines printed', numel(lines));
info.Time = 0;
info.History.Time = [];
quietInfo.Time = 0;
quietInfo.History.Time = [];
qt_assert(isequal(quiet, labels) && isequaln(quietInfo, info), 'without Verbose the outputs differ');
end
