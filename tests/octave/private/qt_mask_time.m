function lines = qt_mask_time(lines)
% Progress lines with the seconds replaced by *; fails on a line that is
% not a progress line.
for i = 1:numel(lines)
  qt_assert(~isempty(regexp(lines{i}, '^Time (0|[0-9.]+(e[-+][0-9]+)?) Iter ', 'once')), ...
            'not a progress line: "%s"', lines{i});
end
lines = regexprep(lines, '^Time \S+ Iter ', 'Time * Iter ');
end
