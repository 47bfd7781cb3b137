function value = qs_objective(m, x)
% The objective of labelling x (from 0) of model m from its potentials:
% node terms in node order, then edge terms in edge order.
d = m.nodedim(:);
nodeStart = [0; cumsum(d(1:end-1))];
value = sum(m.bi(nodeStart + x(:) + 1));
u = m.edges(1, :).' + 1;
v = m.edges(2, :).' + 1;
if ~isempty(u)
  edgeStart = [0; cumsum(d(u(1:end-1)) .* d(v(1:end-1)))];
  value = value + sum(m.be(edgeStart + x(u) .* d(v) + x(v) + 1));
end
end
