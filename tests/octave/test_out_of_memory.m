function cases = test_out_of_memory()
% The solver's allocations fail (address space capped by as_limit): the
% call ends with Quorbel:OutOfMemory, prints nothing, assigns nothing, and
% the same call succeeds once the memory is there.
cases = [
  qt_case('out of memory while building the solver', @() out_of_memory())
];
end

function out_of_memory()
qt_assert(exist('as_limit') == 3, 'as_limit.mex is not on the path (QUORBEL_PROBE_DIR)');
edges = 769;                              % 255-by-255 tables: 400 MB of edge potentials
args = {2, [255 255], repmat([0; 1], 1, edges), zeros(510, 1), zeros(edges * 65025, 1), 1};
as_limit(100e6);                          % the model's copy needs 400 MB more
try
  [labels, lines, err] = qt_call(args);
catch failure
  as_limit();
  rethrow(failure);
end
as_limit();
qt_assert(~isempty(err), 'accepted under the limit');
qt_assert(strcmp(err.identifier, 'Quorbel:OutOfMemory'), 'error %s (%s)', err.identifier, err.message);
qt_assert(isempty(lines), 'printed "%s"', strjoin(lines, ' | '));
qt_assert(ischar(labels), 'assigned an output');
qt_alive();
[labels, lines, err] = qt_call(args);
qt_assert(isempty(err) && numel(lines) == 1 && isequal(labels, uint8([0; 0])), ...
          'the same call without the limit did not run');
end
