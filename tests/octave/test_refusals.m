function cases = test_refusals()
% Every call the gateway refuses, one table row each: the call, the error
% identifier, the exact message. A refused call prints nothing and assigns
% no output, and a normal call in the same process still works after it.

ex = qt_example();              % 2 nodes with 2 labels, edge (0, 1)
range = 'is outside the 32-bit signed range (-2147483648..2147483647)';
bigNodes = 8421505;             % 255 labels each: 2147483775 node-table values
bigEdges = 33026;               % (0, 1) with 255 labels each: 65025 values apiece

rows = {
  % the input count
  'no inputs',                {},                              'CQuorbel:InvalidNumverOfInputs', 'Need six inputs nodecnt, nodedim, edges, bi, be, MaxIter'
  % nodecnt: class, assertion, values
  'nodecnt char',             with(ex, 1, 'a'),                'Quorbel:nodecnt:notRealDouble', 'nodecnt must be a real, full double array (it is char)'
  'nodecnt int32',            with(ex, 1, int32(2)),           'Quorbel:nodecnt:notRealDouble', 'nodecnt must be a real, full double array (it is int32)'
  'nodecnt single',           with(ex, 1, single(2)),          'Quorbel:nodecnt:notRealDouble', 'nodecnt must be a real, full double array (it is single)'
  'nodecnt logical',          with(ex, 1, true),               'Quorbel:nodecnt:notRealDouble', 'nodecnt must be a real, full double array (it is logical)'
  'nodecnt complex',          with(ex, 1, 2 + 1i),             'Quorbel:nodecnt:notRealDouble', 'nodecnt must be a real, full double array (it is complex double)'
  'nodecnt sparse',           with(ex, 1, sparse(2)),          'Quorbel:nodecnt:notRealDouble', 'nodecnt must be a real, full double array (it is sparse double)'
  'nodecnt cell',             with(ex, 1, {2}),                'Quorbel:nodecnt:notRealDouble', 'nodecnt must be a real, full double array (it is cell)'
  'nodecnt struct',           with(ex, 1, struct('n', 2)),     'Quorbel:nodecnt:notRealDouble', 'nodecnt must be a real, full double array (it is struct)'
  'nodecnt empty',            with(ex, 1, []),                 'Quorbel:nodecnt:notScalar',     'nodecnt must be a scalar (it is 0-by-0)'
  'nodecnt 1-by-2',           with(ex, 1, [2 2]),              'Quorbel:nodecnt:notScalar',     'nodecnt must be a scalar (it is 1-by-2)'
  'nodecnt -Inf',             with(ex, 1, -Inf),               'Quorbel:nodecnt:negative',      'Assertion failed: nodecnt >= 0, file Quorbel, line 40'
  'nodecnt -2^40',            with(ex, 1, -2^40),              'Quorbel:nodecnt:negative',      'Assertion failed: nodecnt >= 0, file Quorbel, line 40'
  'nodecnt NaN',              with(ex, 1, NaN),                'Quorbel:nodecnt:notFinite',     'nodecnt is NaN; it must be a number'
  'nodecnt Inf',              with(ex, 1, Inf),                'Quorbel:nodecnt:outOfRange',    ['nodecnt = Inf ' range]
  'nodecnt 2^31',             with(ex, 1, 2^31),               'Quorbel:nodecnt:outOfRange',    ['nodecnt = 2147483648 ' range]
  % nodedim: assertion (shape only, so before the class), class, values
  'nodedim int32, 3 for 2',   with(ex, 2, int32([2 2 2])),     'Quorbel:nodedim:wrongCount',    'Assertion failed: mxGetM(prhs[1]) * mxGetN(prhs[1]) == nodecnt, file Quorbel, line 43'
  'nodedim empty for 2',      with(ex, 2, []),                 'Quorbel:nodedim:wrongCount',    'Assertion failed: mxGetM(prhs[1]) * mxGetN(prhs[1]) == nodecnt, file Quorbel, line 43'
  'nodedim int32',            with(ex, 2, int32([2 2])),       'Quorbel:nodedim:notRealDouble', 'nodedim must be a real, full double array (it is int32)'
  'nodedim uint8',            with(ex, 2, uint8([2 2])),       'Quorbel:nodedim:notRealDouble', 'nodedim must be a real, full double array (it is uint8)'
  'nodedim sparse',           with(ex, 2, sparse([2 2])),      'Quorbel:nodedim:notRealDouble', 'nodedim must be a real, full double array (it is sparse double)'
  'nodedim complex',          with(ex, 2, [2 2 + 1i]),         'Quorbel:nodedim:notRealDouble', 'nodedim must be a real, full double array (it is complex double)'
  'nodedim 0',                with(ex, 2, [2 0]),              'Quorbel:nodedim:outOfRange',    'nodedim(2) = 0 is not a label count (1..255)'
  'nodedim 0.999',            with(ex, 2, [0.999 2]),          'Quorbel:nodedim:outOfRange',    'nodedim(1) = 0.999 is not a label count (1..255)'
  'nodedim 256',              with(ex, 2, [256 2]),            'Quorbel:nodedim:outOfRange',    'nodedim(1) = 256 is not a label count (1..255)'
  'nodedim -1',               with(ex, 2, [2 -1]),             'Quorbel:nodedim:outOfRange',    'nodedim(2) = -1 is not a label count (1..255)'
  'nodedim NaN',              with(ex, 2, [NaN 2]),            'Quorbel:nodedim:outOfRange',    'nodedim(1) = NaN is not a label count (1..255)'
  'nodedim Inf',              with(ex, 2, [2 Inf]),            'Quorbel:nodedim:outOfRange',    'nodedim(2) = Inf is not a label count (1..255)'
  'node table beyond 32 bits', {bigNodes, repmat(255, bigNodes, 1), zeros(2, 0), [], [], 1}, ...
                                                               'Quorbel:nodedim:tooLarge',      'the node table (the sum of nodedim) would hold 2147483775 values, more than 2147483647'
  % edges: assertion (shape only), class, values
  'edges 3-by-1',             with(ex, 3, [0; 1; 1]),          'Quorbel:edges:notTwoRows',      'Assertion failed: mxGetM(prhs[2]) == 2, file Quorbel, line 46'
  'edges 1-by-2',             with(ex, 3, [0 1]),              'Quorbel:edges:notTwoRows',      'Assertion failed: mxGetM(prhs[2]) == 2, file Quorbel, line 46'
  'edges int32 3-by-1',       with(ex, 3, int32([0; 1; 1])),   'Quorbel:edges:notTwoRows',      'Assertion failed: mxGetM(prhs[2]) == 2, file Quorbel, line 46'
  'edges int32',              with(ex, 3, int32([0; 1])),      'Quorbel:edges:notRealDouble',   'edges must be a real, full double array (it is int32)'
  'edges sparse',             with(ex, 3, sparse([0; 1])),     'Quorbel:edges:notRealDouble',   'edges must be a real, full double array (it is sparse double)'
  'edges complex',            with(ex, 3, [0; 1 + 1i]),        'Quorbel:edges:notRealDouble',   'edges must be a real, full double array (it is complex double)'
  'edges NaN',                with(ex, 3, [NaN; 1]),           'Quorbel:edges:outOfRange',      'edges(1,1) = NaN is not a node index (0..1)'
  'edges -1',                 with(ex, 3, [0 1; 1 -1]),        'Quorbel:edges:outOfRange',      'edges(2,2) = -1 is not a node index (0..1)'
  'edges N',                  with(ex, 3, [0; 2]),             'Quorbel:edges:outOfRange',      'edges(2,1) = 2 is not a node index (0..1)'
  'edges Inf',                with(ex, 3, [Inf; 1]),           'Quorbel:edges:outOfRange',      'edges(1,1) = Inf is not a node index (0..1)'
  'edges without nodes',      {0, [], [0; 1], [], [], 1},      'Quorbel:edges:outOfRange',      'edges(1,1) = 0 is not a node index (the model has no nodes)'
  'edges joining a node to itself', with(ex, 3, [0 1.2; 1 1.7]), 'Quorbel:edges:selfLoop',      'edges(:,2) joins node 1 to itself; an edge needs two different nodes'
  'edge table beyond 32 bits', {2, [255 255], repmat([0; 1], 1, bigEdges), zeros(510, 1), [], 1}, ...
                                                               'Quorbel:edges:tooLarge',        'the edge table would hold more than 2147483647 values (reached at edges(:,33026))'
  % bi and be: class, length
  'bi int32',                 with(ex, 4, int32([1 0 0 1])),   'Quorbel:bi:notRealDouble',      'bi must be a real, full double array (it is int32)'
  'bi sparse',                with(ex, 4, sparse([1 0 0 1])),  'Quorbel:bi:notRealDouble',      'bi must be a real, full double array (it is sparse double)'
  'bi cell',                  with(ex, 4, {1 0 0 1}),          'Quorbel:bi:notRealDouble',      'bi must be a real, full double array (it is cell)'
  'bi short',                 with(ex, 4, [1 0 0]),            'Quorbel:bi:tooShort',           'bi has 3 values; the node table (the sum of nodedim) needs 4'
  'bi empty',                 with(ex, 4, []),                 'Quorbel:bi:tooShort',           'bi has 0 values; the node table (the sum of nodedim) needs 4'
  'bi NaN',                   with(ex, 4, [1 0 NaN 1]),        'Quorbel:bi:notFinite',          'bi(3) = NaN: potentials must be numbers from -1e20 to 1e20; -1e20 forbids a label'
  'bi -Inf',                  with(ex, 4, [1 -Inf 0 1]),       'Quorbel:bi:notFinite',          'bi(2) = -Inf: potentials must be numbers from -1e20 to 1e20; -1e20 forbids a label'
  'be Inf',                   with(ex, 5, [2 0 Inf 2]),        'Quorbel:be:notFinite',          'be(3) = Inf: potentials must be numbers from -1e20 to 1e20; -1e20 forbids a label'
  'be beyond 1e20',           with(ex, 5, [2 0 0 1e300]),      'Quorbel:be:outOfRange',         'be(4) = 1e+300 is beyond +-1e20, the solver''s infinity; -1e20 forbids a label'
  'be single',                with(ex, 5, single([2 0 0 2])),  'Quorbel:be:notRealDouble',      'be must be a real, full double array (it is single)'
  'be complex',               with(ex, 5, [2 0 0 2i]),         'Quorbel:be:notRealDouble',      'be must be a real, full double array (it is complex double)'
  'be short',                 with(ex, 5, [2 0 0]),            'Quorbel:be:tooShort',           'be has 3 values; the edge table (the sum over edges of the two label counts'' product) needs 4'
  % MaxIter: class, values
  'MaxIter char',             with(ex, 6, 'x'),                'Quorbel:MaxIter:notRealDouble', 'MaxIter must be a real, full double array (it is char)'
  'MaxIter int8',             with(ex, 6, int8(5)),            'Quorbel:MaxIter:notRealDouble', 'MaxIter must be a real, full double array (it is int8)'
  'MaxIter empty',            with(ex, 6, []),                 'Quorbel:MaxIter:notScalar',     'MaxIter must be a scalar (it is 0-by-0)'
  'MaxIter 2-by-1-by-2',      with(ex, 6, ones(2, 1, 2)),      'Quorbel:MaxIter:notScalar',     'MaxIter must be a scalar (it is 2-by-1-by-2)'
  'MaxIter NaN',              with(ex, 6, NaN),                'Quorbel:MaxIter:notFinite',     'MaxIter is NaN; it must be a number'
  'MaxIter Inf',              with(ex, 6, Inf),                'Quorbel:MaxIter:outOfRange',    ['MaxIter = Inf ' range]
  'MaxIter -Inf',             with(ex, 6, -Inf),               'Quorbel:MaxIter:outOfRange',    ['MaxIter = -Inf ' range]
  'MaxIter 2^31',             with(ex, 6, 2^31),               'Quorbel:MaxIter:outOfRange',    ['MaxIter = 2147483648 ' range]
  'MaxIter -2^31-1',          with(ex, 6, -2^31 - 1),          'Quorbel:MaxIter:outOfRange',    ['MaxIter = -2147483649 ' range]
  % the first fault in argument order is the one reported
  'all six wrong',            {NaN, 'x', [], {}, {}, NaN},     'Quorbel:nodecnt:notFinite',     'nodecnt is NaN; it must be a number'
  'nodedim and edges wrong',  {2, [2 2 2], [], {}, {}, NaN},   'Quorbel:nodedim:wrongCount',    'Assertion failed: mxGetM(prhs[1]) * mxGetN(prhs[1]) == nodecnt, file Quorbel, line 43'
  'edges and MaxIter wrong',  {2, [2 2], [0; 0], [], [], NaN}, 'Quorbel:edges:selfLoop',        'edges(:,1) joins node 0 to itself; an edge needs two different nodes'
};

cases = struct('name', {}, 'run', {});
for r = 1:size(rows, 1)
  cases(end + 1) = qt_case(rows{r, 1}, @() check_refusal(rows{r, 2:4}));
end
% The limits themselves are accepted.
cases(end + 1) = qt_case('accepted at the limits', @() limits(ex));
end

function args = with(args, slot, value)
args{slot} = value;
end

function check_refusal(args, id, message)
q_refused(@Quorbel, args, 1, id, message);
qt_alive();
end

function limits(ex)
qt_same_as_reference(with(with(with(ex, 2, [255 1]), 4, [zeros(1, 254) 1 0]), 5, zeros(255, 1)));  % 255 labels
qt_same_as_reference(with(ex, 6, -2^31));                                   % no iteration
qt_same_as_reference(with(ex, 3, [-0.9; 1.9]));                             % (0, 1)
qt_same_as_reference({2, [2 2], repmat([0; 1], 1, 3), [1 0 0 1], zeros(12, 1), 2^31 - 1});
end
