function args = qt_example()
% The two-node model of Quorbel's help: node 1 prefers label 1 on its own,
% the edge makes (0, 0) best. Labels [0; 0], Primal and Dual 3.
T = [2 0; 0 2];
args = {2, [2 2], [0; 1], [1 0 0 0.5], reshape(T.', [], 1), 10};
end
