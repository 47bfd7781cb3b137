function cases = test_solve_help()
% help QuorbelSolve shows the help text beside the MEX file: the call forms,
% every option and every output field, and an example that prints what the
% text says.
cases = [
  qt_case('help QuorbelSolve names the calls, every option and output', @() documents_all())
  qt_case('the example in the help does what it says', @() example_runs())
];
end

function documents_all()
text = evalc('help QuorbelSolve');
needed = {'LABELS = QUORBELSOLVE(NODEDIM, EDGES, BI, BE)', '[LABELS, INFO] = QUORBELSOLVE(..., NAME, VALUE, ...)'};
options = {'MaxIter', 'Tol', 'GapStop', 'GapTol', 'RelGapTol', 'TimeLimit', 'Method', 'StepBias', ...
           'W', 'b', 'LambdaMax', 'Decode', 'Tighten', 'SearchSteps', 'SearchTime', 'Seed', 'Sense', ...
           'Verbose', 'IndexBase', 'Pairwise', 'Truncation', 'Weights'};
needed = [needed, strcat('''', options, '''')];
fields = {'Primal', 'Dual', 'Gap', 'Iterations', 'Time', 'StopReason', 'Feasible', 'Lambda', 'History', ...
          'Tightening'};
needed = [needed, strcat({'       '}, fields, ' ')];
needed = [needed, {'''optimal''', '''converged''', '''maxiter''', '''timelimit''', 'Example'}];
for k = 1:numel(needed)
  qt_assert(~isempty(strfind(text, needed{k})), 'help QuorbelSolve lacks "%s"', needed{k});
end
end

% The example block: its heading, the code (indented further), "prints",
% the printed lines (indented as the code).
function example_runs()
text = strsplit(get_help_text('QuorbelSolve'), "\n");
start = find(strncmp(strtrim(text), 'Example', 7), 1);
prints = find(strcmp(strtrim(text), 'prints'), 1);
qt_assert(~isempty(start) && prints > start, 'no example block in the help');
indent = @(line) numel(line) - numel(strtrim(line));
depth = indent(text{prints}) + 1;
block = text(start + 1:prints - 1);
code = strjoin(strtrim(block(cellfun(indent, block) > depth)), "\n");
last = prints;
while last < numel(text) && indent(text{last + 1}) > depth
  last = last + 1;
end
expected = strtrim(text(prints + 1:last));
lines = strsplit(evalc(code), "\n");
lines = lines(~cellfun(@isempty, lines));
qt_assert(~isempty(expected) && isequal(lines, expected), 'the example prints %s, the help says %s', ...
          strjoin(lines, ' | '), strjoin(expected, ' | '));
end
