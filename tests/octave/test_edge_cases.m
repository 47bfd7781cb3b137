function cases = test_edge_cases()
% The gateway's documented edge cases, one table row each: the call, then
% what it must do. Every accepted call is also compared line by line with the
% C++ library driven the same way, and its output checked (uint8, N-by-1,
% labels below their counts).

ex = qt_example();             % labels [0; 0] after iterating, [0; 1] before
nodes3 = [0 0 1 0 0 1];        % node tables (0), (0 1), (0 0 1): labels 0, 1, 2
count = 'Need six inputs nodecnt, nodedim, edges, bi, be, MaxIter';
ring = ring_model();           % a 4-cycle whose dual keeps moving

rows = {
  'five inputs',                 ex(1:5),                         refused('CQuorbel:InvalidNumverOfInputs', count)
  'seven inputs',                [ex, {1}],                       refused('CQuorbel:InvalidNumverOfInputs', count)
  'nodecnt 3.9 gives 3 nodes',   {3.9, [1 2 3], zeros(2, 0), nodes3, [], 0}, accepted('labels', [0; 1; 2], 'lines', 0)
  'nodecnt -0.5 gives 0 nodes',  {-0.5, [], zeros(2, 0), [], [], 1}, accepted('labels', zeros(0, 1), 'lines', 1)
  'nodecnt -1 is refused',       {-1, [], zeros(2, 0), [], [], 1}, ...
      refused('Quorbel:nodecnt:negative', 'Assertion failed: nodecnt >= 0, file Quorbel, line 40')
  'nodedim as a row',            with(ring, 2, [2 3 1 2]),        accepted()
  'nodedim as a column',         with(ring, 2, [2; 3; 1; 2]),     accepted()
  'nodedim as a 2-by-2 matrix',  with(ring, 2, [2 1; 3 2]),       accepted()
  'nodedim with N+1 elements',   with(ring, 2, [2 3 1 2 2]), ...
      refused('Quorbel:nodedim:wrongCount', ...
              'Assertion failed: mxGetM(prhs[1]) * mxGetN(prhs[1]) == nodecnt, file Quorbel, line 43')
  'nodedim 2.9 gives 2 labels',  {1, 2.9, zeros(2, 0), [0 1 5], [], 0}, accepted('labels', 1, 'lines', 0)
  'edges 0-by-0 is refused',     {1, 1, [], 0, [], 1}, ...
      refused('Quorbel:edges:notTwoRows', 'Assertion failed: mxGetM(prhs[2]) == 2, file Quorbel, line 46')
  'edges 2-by-0 has no edges',   {1, 1, zeros(2, 0), 0, [], 1},   accepted('labels', 0, 'lines', 1)
  'edges [a b; c d] is (a,c), (b,d)', {3, [2 2 2], [0 2; 1 1], [0 1 1 0 0 1], [3 0 0 3 0 0 0 3], 5}, ...
      accepted('labels', [1; 1; 1], 'lines', -1)
  'edges index 0 is the first node', {2, [2 3], [1; 0], [0 0 0 0 1], [0 0 5 0 0 0], 3}, ...
      accepted('labels', [0; 1], 'lines', -1)
  'MaxIter 0: initial labelling', with(ex, 6, 0),                 accepted('labels', [0; 1], 'lines', 0)
  'MaxIter -3: initial labelling', with(ex, 6, -3),               accepted('labels', [0; 1], 'lines', 0)
  'MaxIter 0.7: initial labelling', with(ex, 6, 0.7),             accepted('labels', [0; 1], 'lines', 0)
  'MaxIter 1: one line',         with(ex, 6, 1),                  accepted('labels', [0; 0], 'lines', 1)
  'MaxIter k with a moving dual: k lines', with(ring, 6, 3),      accepted('labels', [], 'lines', 3)
  'first iteration against 1e20: ends at once', {1, 1, zeros(2, 0), 1e20, [], 5}, ...
      accepted('labels', 0, 'lines', 1, 'last', 'Time * Iter 1 Primal 1e+20 Dual 1e+20 CDual 1e+20')
  'first iteration against 1e20: goes on', {1, 1, zeros(2, 0), 1e20 - 2^14, [], 5}, ...
      accepted('labels', 0, 'lines', 2)
  'a NaN potential is refused', {1, 1, zeros(2, 0), NaN, [], 4}, ...
      refused('Quorbel:bi:notFinite', 'bi(1) = NaN: potentials must be numbers from -1e20 to 1e20; -1e20 forbids a label')
  'N = 0: an empty uint8',       {0, [], zeros(2, 0), [], [], 3}, accepted('labels', zeros(0, 1), 'lines', 2)
  'zero outputs: still in the first slot', ex,                    accepted('labels', [0; 0], 'lines', 2, 'nout', 0)
};

cases = struct('name', {}, 'run', {});
for r = 1:size(rows, 1)
  cases(end + 1) = qt_case(rows{r, 1}, @() check_row(rows{r, 2}, rows{r, 3}));
end
end

function e = refused(id, message)
e = struct('id', id, 'message', message, 'nout', 1);
end

function e = accepted(varargin)
e = struct('id', '', 'labels', [], 'lines', -1, 'last', '', 'nout', 1);
for k = 1:2:numel(varargin)
  e.(varargin{k}) = varargin{k + 1};
end
end

function args = with(args, slot, value)
args{slot} = value;
end

% Four nodes on a cycle with frustrated tables: its bound moves in each of
% the first 3 iterations and settles in the 4th.
function args = ring_model()
dims = [2 3 1 2];
edges = [0 1 2 3; 1 2 3 0];
bi = [0.5 -1, 2 0 1, 0, -0.5 1];
be = [1 -2 0  -1 3 0.5, ...     % (0,1): 2-by-3
      0.5 -1 2, ...             % (1,2): 3-by-1
      -1 1, ...                 % (2,3): 1-by-2
      2 -1 -1.5 0.5];           % (3,0): 2-by-2
args = {4, dims, edges, bi, be, 50};
end

function check_row(args, expect)
if ~isempty(expect.id)
  q_refused(@Quorbel, args, expect.nout, expect.id, expect.message);
  return;
end
[labels, lines, err] = qt_call(args, expect.nout);
if ~isempty(err)
  error('qt:failed', 'refused: %s: %s', err.identifier, err.message);
end
qt_check_output(labels, args);
if ~isempty(expect.labels)
  qt_assert(isequal(labels, uint8(expect.labels)), 'labels %s; expected %s', ...
            mat2str(labels), mat2str(expect.labels));
end
if expect.lines >= 0
  qt_assert(numel(lines) == expect.lines, '%d lines; expected %d', numel(lines), expect.lines);
end
masked = qt_mask_time(lines);
for i = 1:numel(masked)
  qt_assert(~isempty(strfind(masked{i}, sprintf(' Iter %d ', i))), 'line %d is "%s"', i, masked{i});
end
if ~isempty(expect.last)
  qt_assert(strcmp(masked{end}, expect.last), 'last line "%s"; expected "%s"', masked{end}, expect.last);
end
if expect.nout == 1
  qt_same_as_reference(args);
end
end
