function qt_check_output(labels, args)
% The output of an accepted call: uint8, N-by-1, every label below its
% node's label count.
n = fix(args{1});
qt_assert(isa(labels, 'uint8'), 'output is %s, not uint8', class(labels));
qt_assert(isequal(size(labels), [n 1]), 'output is %s, not %d-by-1', mat2str(size(labels)), n);
dims = fix(args{2}(:));
qt_assert(all(double(labels) < dims(1:n)), 'a label is not below its label count');
end
