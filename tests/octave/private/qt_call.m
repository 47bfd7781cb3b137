function [labels, lines, err] = qt_call(args, nout)
% Calls Quorbel(args{:}) asking for nout outputs (1, or 0 to get ans), and
% returns its labels (the string 'unassigned' when nothing was assigned),
% the lines it printed (a cell row of strings, without newlines) and the
% error it raised ([] if none).
if nargin < 2
  nout = 1;
end
labels = 'unassigned';
err = [];
if nout == 1
  out = evalc('try, labels = Quorbel(args{:}); catch err, end');
else
  out = evalc('try, Quorbel(args{:}); catch err, end');
  if isempty(err) && exist('ans', 'var')
    labels = ans;
  end
end
lines = strsplit(out, "\n");
if isempty(lines{end})
  lines(end) = [];
end
end
