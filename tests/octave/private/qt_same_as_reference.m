function qt_same_as_reference(args)
% Quorbel(args{:}) prints the same lines (time masked) and returns the same
% labels as the C++ library driven the same way.
[labels, lines, err] = qt_call(args);
if ~isempty(err)
  error('qt:failed', 'refused: %s', err.message);
end
qt_check_output(labels, args);
[refLines, refLabels] = qt_reference(args);
lines = qt_mask_time(lines);
qt_assert(numel(lines) == numel(refLines), '%d lines, the library prints %d', ...
          numel(lines), numel(refLines));
for i = 1:numel(lines)
  qt_assert(strcmp(lines{i}, refLines{i}), 'line %d is "%s", the library prints "%s"', ...
            i, lines{i}, refLines{i});
end
qt_assert(isequal(labels, refLabels), 'labels %s, the library gives %s', ...
          mat2str(labels'), mat2str(refLabels'));
end

