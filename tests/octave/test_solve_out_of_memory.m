function cases = test_solve_out_of_memory()
% The solver's allocations fail (address space capped by as_limit): the
% call ends with QuorbelSolve:OutOfMemory, prints nothing, assigns nothing,
% and the same call succeeds once the memory is there.
cases = [
  qt_case('out of memory while building the solver', @() out_of_memory())
];
end

function out_of_memory()
qt_assert(exist('as_limit') == 3, 'as_limit.mex is not on the path (QUORBEL_PROBE_DIR)');
edges = 769;                              % 255-by-255 tables: 400 MB of edge potentials
args = {[255 255], repmat([0; 1], 1, edges), zeros(510, 1), zeros(edges * 65025, 1), ...
        'MaxIter', 1, 'Verbose', true, 'W', [1 1], 'b', 300};
as_limit(100e6);                          % the model's copy needs 400 MB more
try
  [labels, info, lines, err] = qs_call(args);
catch failure
  as_limit();
  rethrow(failure);
end
as_limit();
qt_assert(~isempty(err), 'accepted under the limit');
qt_assert(strcmp(err.identifier, 'QuorbelSolve:OutOfMemory'), 'error %s (%s)', err.identifier, err.message);
qt_assert(isempty(lines), 'printed "%s"', strjoin(lines, ' | '));
qt_assert(ischar(labels) && ischar(info), 'assigned an output');
qs_alive();
[labels, info, lines, err] = qs_call(args);
qt_assert(isempty(err) && numel(lines) == 1 && isequal(labels, uint8([0; 0])) && info.Iterations == 1, ...
          'the same call without the limit did not run');
end
