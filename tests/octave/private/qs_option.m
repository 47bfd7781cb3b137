function v = qs_option(opts, name, default)
% The value of option name (any case, the last one given) in the Name,
% Value cell opts, or default.
v = default;
for k = 1:2:numel(opts) - 1
  if strcmpi(opts{k}, name)
    v = opts{k + 1};
  end
end
end
