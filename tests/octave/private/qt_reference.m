function [lines, labels] = qt_reference(args)
% The progress lines (time masked) and labels of the C++ library driven the
% way the gateway drives it (progress_reference), for the model that
% Quorbel(args{:}) describes: counts and indices truncated toward zero.
exe = getenv('QUORBEL_PROGRESS_REFERENCE');
qt_assert(~isempty(exe), 'QUORBEL_PROGRESS_REFERENCE is not set');
n = fix(args{1});
dims = fix(args{2}(:));
edges = fix(args{3});
file = [tempname() '.txt'];
fid = fopen(file, 'w');
fprintf(fid, '%d\n', n);
fprintf(fid, '%d ', dims(1:n));
fprintf(fid, '\n%d\n', size(edges, 2));
fprintf(fid, '%d %d\n', [edges(1, :); edges(2, :)]);
fprintf(fid, '%d\n', numel(args{4}));
fprintf(fid, '%.17g\n', args{4});
fprintf(fid, '%d\n', numel(args{5}));
fprintf(fid, '%.17g\n', args{5});
fprintf(fid, '%d\n', fix(args{6}));
fclose(fid);
[status, out] = system(sprintf('"%s" "%s"', exe, file));
delete(file);
qt_assert(status == 0, 'progress_reference failed (%d): %s', status, out);
lines = strsplit(out, "\n");
if isempty(lines{end})
  lines(end) = [];
end
qt_assert(strncmp(lines{end}, 'Labels', 6), 'progress_reference printed no labels');
labels = uint8(sscanf(lines{end}(7:end), '%d'));
labels = reshape(labels, [], 1);
lines = qt_mask_time(lines(1:end-1));
end
