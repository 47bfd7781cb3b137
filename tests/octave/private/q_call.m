function [outs, lines, err] = q_call(gateway, args, nout)
% Calls gateway(args{:}) (a function handle) asking for nout outputs (0 to
% get ans) and returns them in outs (a cell row of max(nout, 1) entries; the
% string 'unassigned' for each output not assigned), the lines it printed (a
% cell row of strings, without newlines) and the error it raised ([] if none).
outs = repmat({'unassigned'}, 1, max(nout, 1));
err = [];
if nout == 0
  out = evalc('try, gateway(args{:}); catch err, end');
  if isempty(err) && exist('ans', 'var')
    outs{1} = ans;
  end
else
  got = cell(1, nout);
  out = evalc('try, [got{:}] = gateway(args{:}); catch err, end');
  if isempty(err)
    outs = got;
  end
end
lines = strsplit(out, "\n");
if isempty(lines{end})
  lines(end) = [];
end
end
