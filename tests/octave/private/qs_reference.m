function r = qs_reference(m, opts)
% What the C++ library driven the way QuorbelSolve drives it
% (solve_reference) gives for model m (see qs_model; edges from 0, W and b
% for labels from IndexBase) and the Name, Value options opts: a struct with the printed lines (time masked), labels (from
% 0), primal, dual, iterations, stop, feasible, lambda, histPrimal and
% histDual, the bounds with the solver's 1e20 sentinels.
exe = getenv('QUORBEL_SOLVE_REFERENCE');
qt_assert(~isempty(exe), 'QUORBEL_SOLVE_REFERENCE is not set');
N = numel(m.nodedim);
M = size(m.W, 1);
lambdaMax = qs_option(opts, 'LambdaMax', Inf);
if isscalar(lambdaMax)
  lambdaMax = repmat(lambdaMax, M, 1);
end
file = [tempname() '.txt'];
fid = fopen(file, 'w');
fprintf(fid, '%d\n', N);
fprintf(fid, '%d ', fix(m.nodedim));
fprintf(fid, '\n%d\n', size(m.edges, 2));
fprintf(fid, '%d %d\n', fix(m.edges));
fprintf(fid, '%d\n', numel(m.bi));
fprintf(fid, '%.17g\n', m.bi);
fprintf(fid, '%d\n', numel(m.be));
fprintf(fid, '%.17g\n', m.be);
fprintf(fid, '%d\n', M);
fprintf(fid, '%.17g\n', m.W.');
fprintf(fid, '%.17g\n', m.b);
fprintf(fid, '%.17g\n', lambdaMax);
fprintf(fid, '%d %.17g %d %.17g %d %d\n', min(qs_option(opts, 'MaxIter', 1000), 2^31 - 1), ...
        qs_option(opts, 'Tol', 1e-6), strcmpi(qs_option(opts, 'Method', 'iterate'), 'subgradient'), ...
        qs_option(opts, 'StepBias', 0), logical(qs_option(opts, 'Decode', true)), ...
        qs_option(opts, 'IndexBase', 0));
fprintf(fid, '%d %.17g %.17g %d\n', logical(qs_option(opts, 'GapStop', true)), ...
        qs_option(opts, 'GapTol', 1e-9), qs_option(opts, 'RelGapTol', 1e-6), ...
        strcmpi(qs_option(opts, 'Sense', 'max'), 'min'));
fclose(fid);
[status, out] = system(sprintf('"%s" "%s"', exe, file));
delete(file);
qt_assert(status == 0, 'solve_reference failed (%d): %s', status, out);
lines = strsplit(out, "\n");
if isempty(lines{end})
  lines(end) = [];
end
at = find(strncmp(lines, 'Labels', 6), 1);
qt_assert(~isempty(at) && numel(lines) == at + 8, 'solve_reference printed no outputs');
r.lines = regexprep(lines(1:at - 1), '^Time \S+ Iter ', 'Time * Iter ');
field = @(k) strsplit(strtrim(lines{at + k}));
values = @(k) reshape(str2double(field(k)(2:end)), [], 1);
r.labels = values(0);
r.primal = values(1);
r.dual = values(2);
r.iterations = values(3);
r.stop = field(4){2};
r.feasible = values(5) == 1;
r.lambda = values(6);
r.histPrimal = values(7);
r.histDual = values(8);
end
