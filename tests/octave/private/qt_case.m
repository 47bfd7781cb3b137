function c = qt_case(name, run)
% One test case for run_quorbel_tests: a name and a function that errors on failure.
c = struct('name', name, 'run', run);
end
