function [labels, info, lines, err] = qs_call(args, nout)
% Calls QuorbelSolve(args{:}) asking for nout outputs (0 to 3; default 2)
% and returns the labels and info it assigned (the string 'unassigned' for
% an output not assigned; with nout 0 labels is ans), the lines it printed
% (a cell row of strings, without newlines) and the error it raised ([] if
% none).
if nargin < 2
  nout = 2;
end
labels = 'unassigned';
info = 'unassigned';
err = [];
switch nout
  case 0
    out = evalc('try, QuorbelSolve(args{:}); catch err, end');
    if isempty(err) && exist('ans', 'var')
      labels = ans;
    end
  case 1
    out = evalc('try, labels = QuorbelSolve(args{:}); catch err, end');
  case 2
    out = evalc('try, [labels, info] = QuorbelSolve(args{:}); catch err, end');
  otherwise
    out = evalc('try, [labels, info, extra] = QuorbelSolve(args{:}); catch err, end');
end
lines = strsplit(out, "\n");
if isempty(lines{end})
  lines(end) = [];
end
end
