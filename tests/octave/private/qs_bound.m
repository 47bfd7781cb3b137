function v = qs_bound(v)
% The solver's +-1e20 sentinels as +-Inf, as QuorbelSolve reports them.
v(v >= 1e20) = Inf;
v(v <= -1e20) = -Inf;
end
