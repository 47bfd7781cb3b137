function cases = test_help()
% help Quorbel shows the help text beside the MEX file, and its example
% prints and returns what the text says.
cases = [
  qt_case('help Quorbel shows the call', @() shows_call())
  qt_case('the example in the help does what it says', @() example_runs())
];
end

function shows_call()
text = evalc('help Quorbel');
qt_assert(~isempty(strfind(text, 'LABELS = QUORBEL(NODECNT, NODEDIM, EDGES, BI, BE, MAXITER)')), ...
          'help Quorbel lacks the call: %s', text);
end

% The example block: code lines, "prints", the printed lines, "and gives
% labels = [...]."
function example_runs()
text = strsplit(get_help_text('Quorbel'), "\n");
start = find(strncmp(strtrim(text), 'Example', 7), 1);
prints = find(strcmp(strtrim(text), 'prints'), 1);
gives = find(strncmp(strtrim(text), 'and gives labels =', 18), 1);
qt_assert(~isempty(start) && prints > start && gives > prints, 'no example block in the help');
code = strjoin(strtrim(text(start + 1:prints - 1)), "\n");
output = evalc([code ';']);
lines = strsplit(output, "\n");
lines = lines(strncmp(lines, 'Time ', 5));
expected = strtrim(text(prints + 1:gives - 1));
expected = expected(~cellfun(@isempty, expected));
qt_assert(isequal(qt_mask_time(lines), qt_mask_time(expected)), 'the example prints %s, the help says %s', ...
          strjoin(lines, ' | '), strjoin(expected, ' | '));
want = eval(regexprep(strtrim(text{gives}), '^and gives labels = (\[[^]]*\]).*$', '$1'));
qt_assert(isequal(labels, uint8(want)), 'the example gives %s, the help says %s', ...
          mat2str(labels), mat2str(want));
end
