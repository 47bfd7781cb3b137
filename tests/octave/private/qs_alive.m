function qs_alive()
% A normal call after whatever the case did: QuorbelSolve still works in
% this process and returns what it should, printing nothing.
T = [2 0; 0 2];
[labels, info, lines, err] = qs_call({[2 2], [0; 1], [1 0 0 0.5], reshape(T.', [], 1)});
qt_assert(isempty(err), 'the normal call after it failed');
qt_assert(isequal(labels, uint8([0; 0])) && info.Primal == 3 && info.Dual == 3 && isempty(lines), ...
          'the normal call after it gave %s, Primal %g, Dual %g', mat2str(labels), info.Primal, info.Dual);
end
