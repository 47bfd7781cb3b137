function cases = test_console()
% The progress lines go through mexPrintf (evalc sees them; it does not see
% std::cout), with std::cout's default format whatever it was set to, and
% std::cout gets its buffer and format back on every way out of a call.
cases = [
  qt_case('std::cout is given back after accepted and refused calls', @() given_back())
  qt_case('default format while std::cout is set otherwise', @() default_format())
];
end

function given_back()
qt_assert(exist('cout_probe') == 3, 'cout_probe.mex is not on the path (QUORBEL_PROBE_DIR)');
ex = qt_example();
calls = {ex, ex(1:5), [{-1}, ex(2:end)], [ex(1:5), {NaN}], [ex(1:5), {0}], {0, [], zeros(2, 0), [], [], 3}};
before = cout_probe();
for c = 1:numel(calls)
  qt_call(calls{c});
  after = cout_probe();
  qt_assert(isequal(before, after), 'call %d left std::cout at %s, it was %s', ...
            c, mat2str(after), mat2str(before));
end
end

function default_format()
cout_probe('scramble');
scrambled = cout_probe();
try
  rand('state', 21);
  randn('state', 21);
  for k = 1:5
    qt_same_as_reference(qt_random_model('graph', 8, 4, 'sentinel', 10));
  end
  qt_assert(isequal(cout_probe(), scrambled), 'std::cout''s own format was not given back');
catch err
  cout_probe('reset');
  rethrow(err);
end
cout_probe('reset');
end
