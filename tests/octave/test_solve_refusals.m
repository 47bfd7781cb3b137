function cases = test_solve_refusals()
% Every argument and option QuorbelSolve refuses, one table row each: the
% call, the error identifier, the exact message. A refused call prints
% nothing and assigns no output, and a normal call in the same process
% still works after it.

T = [2 0; 0 2];
ex = {[2 2], [0; 1], [1 0 0 0.5], reshape(T.', [], 1)};   % 2 nodes, edge (0, 1)
con = [ex, {'W', [1 1], 'b', 1}];                          % one constraint
con2 = [ex, {'W', [1 1; 1 -1], 'b', [1; 0]}];              % two
valid = ['valid options are MaxIter, Tol, GapStop, GapTol, RelGapTol, TimeLimit, Method, StepBias, W, b, ' ...
         'LambdaMax, Decode, Tighten, SearchSteps, SearchTime, Seed, Sense, Verbose, IndexBase, ' ...
         'Pairwise, Truncation, Weights, Threads'];
maxIter = 'must be a whole number from 0 to 2147483647, or Inf';
method = 'Method must be ''iterate'' or ''subgradient''';
sub = {'Method', 'subgradient', 'StepBias', 0.5};

rows = {
  % counts of inputs and outputs
  'no inputs',                {},                                 'inputs:tooFew',        'QuorbelSolve needs four inputs nodedim, edges, bi, be, then Name, Value options (it got 0)'
  'three inputs',             ex(1:3),                            'inputs:tooFew',        'QuorbelSolve needs four inputs nodedim, edges, bi, be, then Name, Value options (it got 3)'
  'three outputs',            ex,                                 'outputs:tooMany',      'QuorbelSolve gives two outputs, labels and info (3 were asked for)'
  % option names
  'a number for a name',      [ex, {5, 1}],                       'options:notText',      ['argument 5 must be an option name (it is double); ' valid]
  'a cell for a name',        [ex, {{'MaxIter'}, 1}],             'options:notText',      ['argument 5 must be an option name (it is cell); ' valid]
  'a 2-by-3 char name',       [ex, {['abc'; 'def'], 1}],          'options:notText',      ['argument 5 must be an option name (it is a 2-by-3 char array); ' valid]
  'an unknown name',          [ex, {'MaxIters', 1}],              'options:unknownName',  ['argument 5: unknown option ''MaxIters''; ' valid]
  'a prefix of a name',       [ex, {'Max', 1}],                   'options:unknownName',  ['argument 5: unknown option ''Max''; ' valid]
  'an empty name',            [ex, {'', 1}],                      'options:unknownName',  ['argument 5: unknown option ''''; ' valid]
  'a long name',              [ex, {repmat('ab', 1, 30), 1}],     'options:unknownName',  ['argument 5: unknown option ''' repmat('ab', 1, 19) 'a...''; ' valid]
  'a name without a value',   [ex, {'Tol'}],                      'options:noValue',      'option Tol (argument 5) has no value'
  'a value without a name',   [ex, {'MaxIter', 5, 7}],            'options:notText',      ['argument 7 must be an option name (it is double); ' valid]
  % MaxIter
  'MaxIter char',             [ex, {'MaxIter', 'x'}],             'MaxIter:notRealDouble', 'MaxIter must be a real, full double array (it is char)'
  'MaxIter int32',            [ex, {'MaxIter', int32(5)}],        'MaxIter:notRealDouble', 'MaxIter must be a real, full double array (it is int32)'
  'MaxIter empty',            [ex, {'MaxIter', []}],              'MaxIter:notScalar',    'MaxIter must be a scalar (it is 0-by-0)'
  'MaxIter 1-by-2',           [ex, {'MaxIter', [1 2]}],           'MaxIter:notScalar',    'MaxIter must be a scalar (it is 1-by-2)'
  'MaxIter -1',               [ex, {'MaxIter', -1}],              'MaxIter:outOfRange',   ['MaxIter = -1 ' maxIter]
  'MaxIter 2.5',              [ex, {'MaxIter', 2.5}],             'MaxIter:outOfRange',   ['MaxIter = 2.5 ' maxIter]
  'MaxIter NaN',              [ex, {'MaxIter', NaN}],             'MaxIter:outOfRange',   ['MaxIter = NaN ' maxIter]
  'MaxIter -Inf',             [ex, {'MaxIter', -Inf}],            'MaxIter:outOfRange',   ['MaxIter = -Inf ' maxIter]
  'MaxIter 2^31',             [ex, {'MaxIter', 2^31}],            'MaxIter:outOfRange',   ['MaxIter = 2147483648 ' maxIter]
  % Tol
  'Tol below 0',              [ex, {'Tol', -1e-9}],               'Tol:outOfRange',       'Tol = -1e-09 must be a finite number, 0 or more'
  'Tol Inf',                  [ex, {'Tol', Inf}],                 'Tol:outOfRange',       'Tol = Inf must be a finite number, 0 or more'
  'Tol NaN',                  [ex, {'Tol', NaN}],                 'Tol:outOfRange',       'Tol = NaN must be a finite number, 0 or more'
  'Tol single',               [ex, {'Tol', single(1)}],           'Tol:notRealDouble',    'Tol must be a real, full double array (it is single)'
  % TimeLimit
  'TimeLimit 0',              [ex, {'TimeLimit', 0}],             'TimeLimit:outOfRange', 'TimeLimit = 0 must be a positive number of seconds, or Inf'
  'TimeLimit -1',             [ex, {'TimeLimit', -1}],            'TimeLimit:outOfRange', 'TimeLimit = -1 must be a positive number of seconds, or Inf'
  'TimeLimit NaN',            [ex, {'TimeLimit', NaN}],           'TimeLimit:outOfRange', 'TimeLimit = NaN must be a positive number of seconds, or Inf'
  'TimeLimit logical',        [ex, {'TimeLimit', true}],          'TimeLimit:notRealDouble', 'TimeLimit must be a real, full double array (it is logical)'
  'TimeLimit complex',        [ex, {'TimeLimit', 1i}],            'TimeLimit:notRealDouble', 'TimeLimit must be a real, full double array (it is complex double)'
  % Method and StepBias
  'Method a number',          [ex, {'Method', 3}],                'Method:notText',       [method ' (it is double)']
  'Method 2-by-2 char',       [ex, {'Method', ['ab'; 'cd']}],     'Method:notText',       [method ' (it is a 2-by-2 char array)']
  'Method unknown',           [ex, {'Method', 'newton'}],         'Method:unknown',       [method ' (it is ''newton'')']
  'Method empty',             [ex, {'Method', ''}],               'Method:unknown',       [method ' (it is '''')']
  'Method a prefix',          [ex, {'Method', 'sub'}],            'Method:unknown',       [method ' (it is ''sub'')']
  'StepBias missing',         [ex, {'Method', 'subgradient'}],    'StepBias:missing',     'Method ''subgradient'' needs a StepBias: its step length is at least StepBias/2, in the units of the potentials'
  'StepBias NaN',             [ex, {'StepBias', NaN}],            'StepBias:notFinite',   'StepBias = NaN must be a finite number'
  'StepBias Inf',             [ex, sub, {'StepBias', Inf}],       'StepBias:notFinite',   'StepBias = Inf must be a finite number'
  'StepBias negative',        [ex, sub, {'StepBias', -1}],        'StepBias:outOfRange',  'StepBias = -1 must be 0 or more'
  'StepBias 1-by-2',          [ex, {'StepBias', [1 2]}],          'StepBias:notScalar',   'StepBias must be a scalar (it is 1-by-2)'
  % W and b
  'W char',                   [ex, {'W', 'ab', 'b', 1}],          'W:notRealDouble',      'W must be a real double array, full or sparse (it is char)'
  'W sparse logical',         [ex, {'W', sparse([true true]), 'b', 1}], 'W:notRealDouble', 'W must be a real double array, full or sparse (it is logical)'
  'W 1-by-2-by-2',            [ex, {'W', ones(1, 2, 2), 'b', 1}], 'W:notMatrix',          'W must be a matrix (it is 1-by-2-by-2)'
  'W with 3 columns for 2 nodes', [ex, {'W', [1 1 1], 'b', 1}],   'W:wrongSize',          'W must have one column per node, numel(nodedim) = 2 (it is 1-by-3)'
  'W transposed',             [ex, {'W', [1; 1], 'b', 1}],        'W:wrongSize',          'W must have one column per node, numel(nodedim) = 2 (it is 2-by-1)'
  'W NaN',                    [ex, {'W', [1 NaN], 'b', 1}],       'W:notFinite',          'W(1,2) = NaN is not a finite number'
  'W -Inf',                   [ex, {'W', [1 1; -Inf 1], 'b', [1; 1]}], 'W:notFinite',     'W(2,1) = -Inf is not a finite number'
  'W with a zero row',        [ex, {'W', [1 1; 0 0], 'b', [1; 1]}], 'W:zeroRow',          'W(2,:) has no non-zero coefficient; a constraint needs one'
  'W too large to scale',     [ex, {'W', [1e200 1], 'b', 1}],     'W:badScale',           'W(1,:) cannot be scaled to norm 25: the sum of its squares is Inf in doubles; divide the row and b(1) by a common factor'
  'W too small to scale',     [ex, {'W', [1e-170 0], 'b', 1}],    'W:badScale',           'W(1,:) cannot be scaled to norm 25: the sum of its squares is 0 in doubles; divide the row and b(1) by a common factor'
  'b beyond reach once scaled', [ex, {'W', [1 1], 'b', -1e300}],  'InvalidModel',         'CMRFBase: constraint row 0: its right-hand side -1.0000000000000001e+300 is -1.7677669529663688e+301 once the row has norm 25, beyond +-1e20: no labelling meets the row'
  'b missing',                [ex, {'W', [1 1]}],                 'b:missing',            'b is missing: W has M = 1 rows, and b needs a right-hand side for each'
  'b without W',              [ex, {'b', 1}],                     'b:wrongSize',          'b must be 0-by-1, one value per row of W (it is 1-by-1)'
  'b with 2 values for 1 row', [ex, {'W', [1 1], 'b', [1 2]}],    'b:wrongSize',          'b must be 1-by-1, one value per row of W (it is 1-by-2)'
  'b a 2-by-2 matrix for 4 rows', [ex, {'W', ones(4, 2), 'b', ones(2)}], 'b:wrongSize',   'b must be 4-by-1, one value per row of W (it is 2-by-2)'
  'b NaN',                    [ex, {'W', [1 1], 'b', NaN}],       'b:notFinite',          'b(1) = NaN is not a finite number'
  'b Inf',                    [con2(1:6), {'b', [1; Inf]}],       'b:notFinite',          'b(2) = Inf is not a finite number'
  'b int8',                   [ex, {'W', [1 1], 'b', int8(1)}],   'b:notRealDouble',      'b must be a real, full double array (it is int8)'
  % LambdaMax
  'LambdaMax -1',             [con, {'LambdaMax', -1}],           'LambdaMax:outOfRange', 'LambdaMax(1) = -1 must be 0 or more (Inf: no bound)'
  'LambdaMax NaN',            [con2, {'LambdaMax', [1; NaN]}],    'LambdaMax:outOfRange', 'LambdaMax(2) = NaN must be 0 or more (Inf: no bound)'
  'LambdaMax 3 values for 2 rows', [con2, {'LambdaMax', [1; 2; 3]}], 'LambdaMax:wrongSize', 'LambdaMax must be a scalar or 2-by-1, one bound per row of W (it is 3-by-1)'
  'LambdaMax 2 values, no rows', [ex, {'LambdaMax', [1 2]}],      'LambdaMax:wrongSize',  'LambdaMax must be a scalar or 0-by-1, one bound per row of W (it is 1-by-2)'
  'LambdaMax single',         [con, {'LambdaMax', single(1)}],    'LambdaMax:notRealDouble', 'LambdaMax must be a real, full double array (it is single)'
  % Decode and Verbose
  'Decode char',              [ex, {'Decode', 'yes'}],            'Decode:notLogical',    'Decode must be true or false (it is char)'
  'Decode int8',              [ex, {'Decode', int8(1)}],          'Decode:notLogical',    'Decode must be true or false (it is int8)'
  'Decode sparse',            [ex, {'Decode', sparse(true)}],     'Decode:notLogical',    'Decode must be true or false (it is sparse logical)'
  'Decode 2',                 [ex, {'Decode', 2}],                'Decode:outOfRange',    'Decode = 2 must be true or false (1 or 0)'
  'Decode NaN',               [ex, {'Decode', NaN}],              'Decode:outOfRange',    'Decode = NaN must be true or false (1 or 0)'
  'Decode [true false]',      [ex, {'Decode', [true false]}],     'Decode:notScalar',     'Decode must be a scalar (it is 1-by-2)'
  'Tighten 2',                [ex, {'Tighten', 2}],               'Tighten:outOfRange',   'Tighten = 2 must be true or false (1 or 0)'
  % the search
  'SearchSteps -1',           [ex, {'SearchSteps', -1}],          'SearchSteps:outOfRange', 'SearchSteps = -1 must be a whole number from 0 to 2^53'
  'SearchSteps 2.5',          [ex, {'SearchSteps', 2.5}],         'SearchSteps:outOfRange', 'SearchSteps = 2.5 must be a whole number from 0 to 2^53'
  'SearchSteps Inf',          [ex, {'SearchSteps', Inf}],         'SearchSteps:outOfRange', 'SearchSteps = Inf must be a whole number from 0 to 2^53'
  'SearchSteps int32',        [ex, {'SearchSteps', int32(5)}],    'SearchSteps:notRealDouble', 'SearchSteps must be a real, full double array (it is int32)'
  'SearchTime -0.5',          [ex, {'SearchTime', -0.5}],         'SearchTime:outOfRange', 'SearchTime = -0.5 must be a finite number of seconds, 0 or more'
  'SearchTime NaN',           [ex, {'SearchTime', NaN}],          'SearchTime:outOfRange', 'SearchTime = NaN must be a finite number of seconds, 0 or more'
  'SearchTime [1 2]',         [ex, {'SearchTime', [1 2]}],        'SearchTime:notScalar', 'SearchTime must be a scalar (it is 1-by-2)'
  'Seed 2^54',                [ex, {'Seed', 2^54}],               'Seed:outOfRange',      'Seed = 18014398509481984 must be a whole number from 0 to 2^53'
  'Verbose cell',             [ex, {'Verbose', {true}}],          'Verbose:notLogical',   'Verbose must be true or false (it is cell)'
  'Verbose empty',            [ex, {'Verbose', []}],              'Verbose:notScalar',    'Verbose must be a scalar (it is 0-by-0)'
  % IndexBase
  'IndexBase 2',              [ex, {'IndexBase', 2}],             'IndexBase:outOfRange', 'IndexBase = 2 must be 0 or 1'
  'IndexBase 0.5',            [ex, {'IndexBase', 0.5}],           'IndexBase:outOfRange', 'IndexBase = 0.5 must be 0 or 1'
  'IndexBase logical',        [ex, {'IndexBase', true}],          'IndexBase:notRealDouble', 'IndexBase must be a real, full double array (it is logical)'
  % Threads
  'Threads -1',               [ex, {'Threads', -1}],              'Threads:outOfRange',   'Threads = -1 must be a whole number from 0 (the cores available) to 2147483647'
  'Threads 1.5',              [ex, {'Threads', 1.5}],             'Threads:outOfRange',   'Threads = 1.5 must be a whole number from 0 (the cores available) to 2147483647'
  'Threads char',             [ex, {'Threads', 'all'}],           'Threads:notRealDouble', 'Threads must be a real, full double array (it is char)'
  'IndexBase 1, node 0',      [ex, {'IndexBase', 1}],             'edges:outOfRange',     'edges(1,1) = 0 is not a node index (1..2)'
  'IndexBase 1, node N+1',    [with(ex, 2, [1; 3]), {'IndexBase', 1}], 'edges:outOfRange', 'edges(2,1) = 3 is not a node index (1..2)'
  'IndexBase 1, a self-loop', [with(ex, 2, [1 2; 2 2.5]), {'IndexBase', 1}], 'edges:selfLoop', 'edges(:,2) joins node 2 to itself; an edge needs two different nodes'
  % nodedim
  'nodedim char',             with(ex, 1, 'ab'),                  'nodedim:notNumeric',   'nodedim must be a real, full numeric array (it is char)'
  'nodedim sparse',           with(ex, 1, sparse([2 2])),         'nodedim:notNumeric',   'nodedim must be a real, full numeric array (it is sparse double)'
  'nodedim cell',             with(ex, 1, {2, 2}),                'nodedim:notNumeric',   'nodedim must be a real, full numeric array (it is cell)'
  'nodedim 0',                with(ex, 1, [2 0]),                 'nodedim:outOfRange',   'nodedim(2) = 0 is not a label count (1..255)'
  'nodedim 256',              with(ex, 1, [256 2]),               'nodedim:outOfRange',   ['nodedim(1) = 256 is not a label count (1..255) for edge tables in be; ' ...
                                                                                          'a compact ''Pairwise'' form takes up to 65535 labels']
  'nodedim NaN',              with(ex, 1, [NaN 2]),               'nodedim:outOfRange',   'nodedim(1) = NaN is not a label count (1..255)'
  % edges
  'edges char',               with(ex, 2, ['a'; 'b']),            'edges:notNumeric',     'edges must be a real, full numeric array (it is char)'
  'edges complex',            with(ex, 2, [0; 1i]),               'edges:notNumeric',     'edges must be a real, full numeric array (it is complex double)'
  'edges 3-by-1',             with(ex, 2, [0; 1; 1]),             'edges:notTwoRows',     'edges must be 2-by-E, one column per edge (it is 3-by-1)'
  'edges 1-by-2',             with(ex, 2, [0 1]),                 'edges:notTwoRows',     'edges must be 2-by-E, one column per edge (it is 1-by-2)'
  'edges 2-by-1-by-2',        with(ex, 2, zeros(2, 1, 2)),        'edges:notTwoRows',     'edges must be 2-by-E, one column per edge (it is 2-by-1-by-2)'
  'edges -1',                 with(ex, 2, [0; -1]),               'edges:outOfRange',     'edges(2,1) = -1 is not a node index (0..1)'
  'edges N',                  with(ex, 2, [2; 1]),                'edges:outOfRange',     'edges(1,1) = 2 is not a node index (0..1)'
  'edges NaN',                with(ex, 2, [0; NaN]),              'edges:outOfRange',     'edges(2,1) = NaN is not a node index (0..1)'
  'edges joining a node to itself', with(ex, 2, [1; 1.5]),        'edges:selfLoop',       'edges(:,1) joins node 1 to itself; an edge needs two different nodes'
  'edges without nodes',      {[], [0; 1], [], []},               'edges:outOfRange',     'edges(1,1) = 0 is not a node index (the model has no nodes)'
  % bi and be: class, exact length, values
  'bi int32',                 with(ex, 3, int32([1 0 0 1])),      'bi:notRealFloat',      'bi must be a real, full double or single array (it is int32)'
  'bi complex',               with(ex, 3, [1 0 0 1i]),            'bi:notRealFloat',      'bi must be a real, full double or single array (it is complex double)'
  'bi short',                 with(ex, 3, [1 0 0]),               'bi:tooShort',          'bi has 3 values; the node table (the sum of nodedim) needs 4'
  'bi long',                  with(ex, 3, [1 0 0 0.5 9]),         'bi:tooLong',           'bi has 5 values; the node table (the sum of nodedim) holds 4'
  'be int16',                 with(ex, 4, int16([2 0 0 2])),      'be:notRealFloat',      'be must be a real, full double or single array (it is int16)'
  'bi Inf',                   with(ex, 3, [1 Inf 0 1]),           'bi:notFinite',         'bi(2) is Inf; a potential must be a number from -1e20 to 1e20 (-Inf: forbidden)'
  'bi beyond 1e20',           with(ex, 3, [1 0 -1e21 1]),         'bi:outOfRange',        'bi(3) = -1e+21 is beyond +-1e20, the solver''s infinity (-Inf: forbidden)'
  'be -Inf with Sense min',   [with(ex, 4, [2 -Inf 0 2]), {'Sense', 'min'}], 'be:notFinite', 'be(2) is -Inf; a potential must be a number from -1e20 to 1e20 (Inf: forbidden)'
  'be 1e300',                 with(ex, 4, [2 0 1e300 2]),         'be:outOfRange',        'be(3) = 1e+300 is beyond +-1e20, the solver''s infinity (-Inf: forbidden)'
  'be pages with Inf',        with(ex, 4, reshape([2 0 0 Inf], 2, 2)), 'be:notFinite',    'be(2,2,1) is Inf; a potential must be a number from -1e20 to 1e20 (-Inf: forbidden)'
  'be short',                 with(ex, 4, [2 0 0]),               'be:tooShort',          'be has 3 values; the edge table (the sum over edges of the two label counts'' product) needs 4'
  'be long',                  with(ex, 4, [2 0 0 2 0]),           'be:tooLong',           'be has 5 values; the edge table (the sum over edges of the two label counts'' product) holds 4'
  % the first fault in the fixed order is the one reported
  'an option before the arrays', [with(ex, 1, 'x'), {'MaxIter', -1}], 'MaxIter:outOfRange', ['MaxIter = -1 ' maxIter]
  'an array before W''s size',   [with(ex, 2, [0; 5]), {'W', [1 1 1], 'b', 1}], 'edges:outOfRange', 'edges(2,1) = 5 is not a node index (0..1)'
  'W before b',                  [ex, {'b', [1 2 3], 'W', [0 0]}], 'W:zeroRow',           'W(1,:) has no non-zero coefficient; a constraint needs one'
};

cases = struct('name', {}, 'run', {});
for r = 1:size(rows, 1)
  nout = 2 + strcmp(rows{r, 3}, 'outputs:tooMany');   % that row asks for three
  cases(end + 1) = qt_case(rows{r, 1}, @() check_refusal(rows{r, 2}, nout, ['QuorbelSolve:' rows{r, 3}], rows{r, 4}));
end
cases(end + 1) = qt_case('accepted at the limits', @() limits(ex));
end

function args = with(args, slot, value)
args{slot} = value;
end

function check_refusal(args, nout, id, message)
q_refused(@QuorbelSolve, args, nout, id, message);
qs_alive();
end

% Values at the edge of each range are taken.
function limits(ex)
calls = {
  [ex, {'MaxIter', 0, 'Tol', 0, 'TimeLimit', 1e-300, 'IndexBase', 0, 'Threads', 0}]
  [ex, {'MaxIter', 2^31 - 1, 'Decode', false, 'Verbose', false, 'Threads', 3}]
  [ex, {'Method', 'subgradient', 'StepBias', 0, 'MaxIter', 3}]
  [with(ex, 4, [2 Inf 0 2]), {'Sense', 'min'}]              % Inf forbids a costly pair
  [with(ex, 3, [1 -Inf 0 1e20])]                            % -Inf forbids a label
  [ex, {'W', [1 1], 'b', -1e18, 'LambdaMax', 0}]           % nothing is feasible
  [ex, {'W', [1 1], 'b', 1e18}]                             % everything is
  [ex, {'W', [2^26 1], 'b', 1, 'LambdaMax', Inf}]           % the widest spread of a row
  [ex, {'W', zeros(0, 2), 'b', [], 'LambdaMax', []}]
  [ex, {'W', [], 'LambdaMax', 7}]
  [with(ex, 1, [255 1]), {'W', [1 1], 'b', 300}]
};
ex255 = calls{end};
ex255{3} = [zeros(1, 254) 1 0];
ex255{4} = zeros(255, 1);
calls{end} = ex255;
for c = 1:numel(calls)
  [labels, info, lines, err] = qs_call(calls{c});
  qt_assert(isempty(err), 'call %d refused', c);
  qt_assert(isempty(lines) && isa(labels, 'uint8') && isstruct(info), 'call %d: outputs', c);
end
end
