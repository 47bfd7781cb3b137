function [labels, info, lines, err] = qs_call(args, nout)
% Calls QuorbelSolve(args{:}) asking for nout outputs (0 to 3; default 2)
% and returns the labels and info it assigned (the string 'unassigned' for
% an output not assigned; with nout 0 labels is ans), the lines it printed
% (a cell row of strings, without newlines) and the error it raised ([] if
% none).
if nargin < 2
  nout = 2;
end
[outs, lines, err] = q_call(@QuorbelSolve, args, nout);
labels = outs{1};
info = 'unassigned';
if numel(outs) >= 2
  info = outs{2};
end
end
