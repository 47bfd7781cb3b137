function qt_alive()
% A normal call after whatever the case did: Quorbel still works in this
% process and prints and returns what it should.
args = qt_example();
[labels, lines, err] = qt_call(args);
qt_assert(isempty(err), 'the normal call after it failed');
qt_assert(isequal(labels, uint8([0; 0])), 'the normal call after it gave %s', mat2str(labels));
qt_assert(isequal(qt_mask_time(lines), {'Time * Iter 1 Primal 3 Dual 3 CDual 1e+20', ...
                                         'Time * Iter 2 Primal 3 Dual 3 CDual 1e+20'}), ...
          'the normal call after it printed %s', strjoin(lines, ' | '));
end
