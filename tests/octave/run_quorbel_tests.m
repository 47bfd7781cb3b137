function run_quorbel_tests(varargin)
%RUN_QUORBEL_TESTS  Run the Octave tests of the Quorbel MEX files and exit.
%   RUN_QUORBEL_TESTS runs every test_*.m group beside this file (those of
%   QuorbelSolve are test_solve_*.m); RUN_QUORBEL_TESTS('test_refusals', ...)
%   runs the groups named. Prints one line per case, then "N passed, N
%   failed", and exits octave with status 0 only if every case passed.
%
%   Environment: QUORBEL_MEX_DIR, the folder of Quorbel.mex and
%   QuorbelSolve.mex (required); QUORBEL_PROGRESS_REFERENCE and
%   QUORBEL_SOLVE_REFERENCE, the progress_reference and solve_reference
%   programs, and QUORBEL_PROBE_DIR, the folder of cout_probe.mex (groups
%   that need them fail without them).

here = fileparts(mfilename('fullpath'));
mexdir = getenv('QUORBEL_MEX_DIR');
if isempty(mexdir) || ~exist(fullfile(mexdir, 'Quorbel.mex'), 'file')
  fprintf('QUORBEL_MEX_DIR must name the folder of Quorbel.mex (it is "%s")\n', mexdir);
  fprintf('0 passed, 1 failed\n');
  exit(1);
end
addpath(mexdir);
addpath(here);
if ~isempty(getenv('QUORBEL_PROBE_DIR'))
  addpath(getenv('QUORBEL_PROBE_DIR'));
end

groups = varargin;
if isempty(groups)
  files = dir(fullfile(here, 'test_*.m'));
  groups = sort(cellfun(@(f) f(1:end-2), {files.name}, 'UniformOutput', false));
end

passed = 0;
failed = 0;
for g = 1:numel(groups)
  try
    cases = feval(groups{g});
  catch err
    fprintf('FAIL %s: cannot list its cases: %s\n', groups{g}, err.message);
    failed = failed + 1;
    continue;
  end
  for c = 1:numel(cases)
    name = sprintf('%s/%s', groups{g}, cases(c).name);
    try
      cases(c).run();
      fprintf('ok   %s\n', name);
      passed = passed + 1;
    catch err
      fprintf('FAIL %s: %s\n', name, err.message);
      failed = failed + 1;
    end
  end
end
fprintf('%d passed, %d failed\n', passed, failed);
exit(failed > 0);
end
