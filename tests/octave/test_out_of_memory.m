function cases = test_out_of_memory()
% The solver's allocations fail (address space capped by as_limit): the
% call ends with <gateway>:OutOfMemory, prints nothing, assigns nothing, and
% the same call succeeds once the memory is there. Both gateways, one table.
edges = 769;                              % 255-by-255 tables: 400 MB of edge potentials
model = {[255 255], repmat([0; 1], 1, edges), zeros(510, 1), zeros(edges * 65025, 1)};
cases = [
  qt_case('Quorbel: out of memory while building the solver', ...
          @() out_of_memory('Quorbel', [{2}, model, {1}], 1, @qt_alive))
  qt_case('QuorbelSolve: out of memory while building the solver', ...
          @() out_of_memory('QuorbelSolve', ...
                            [model, {'MaxIter', 1, 'Verbose', true, 'W', [1 1], 'b', 300}], ...
                            2, @qs_alive))
];
end

function out_of_memory(name, args, nout, alive)
qt_assert(exist('as_limit') == 3, 'as_limit.mex is not on the path (QUORBEL_PROBE_DIR)');
gateway = str2func(name);
as_limit(100e6);                          % the model's copy needs 400 MB more
try
  [outs, lines, err] = q_call(gateway, args, nout);
catch failure
  as_limit();
  rethrow(failure);
end
as_limit();
qt_assert(~isempty(err), 'accepted under the limit');
qt_assert(strcmp(err.identifier, [name ':OutOfMemory']), 'error %s (%s)', err.identifier, err.message);
qt_assert(isempty(lines), 'printed "%s"', strjoin(lines, ' | '));
qt_assert(all(cellfun(@ischar, outs)), 'assigned an output');
alive();
[outs, lines, err] = q_call(gateway, args, nout);
qt_assert(isempty(err) && numel(lines) == 1 && isequal(outs{1}, uint8([0; 0])), ...
          'the same call without the limit did not run');
qt_assert(nout < 2 || outs{2}.Iterations == 1, 'the same call without the limit did not run');
end
