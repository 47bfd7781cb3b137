function [labels, lines, err] = qt_call(args, nout)
% Calls Quorbel(args{:}) asking for nout outputs (1, or 0 to get ans), and
% returns its labels (the string 'unassigned' when nothing was assigned),
% the lines it printed (a cell row of strings, without newlines) and the
% error it raised ([] if none).
if nargin < 2
  nout = 1;
end
[outs, lines, err] = q_call(@Quorbel, args, nout);
labels = outs{1};
end
