function args = qs_args(m, varargin)
% The QuorbelSolve call for model m (see qs_model), then the options given:
% W and b only when m has constraints.
args = {m.nodedim, m.edges, m.bi, m.be};
if ~isempty(m.W)
  args = [args, {'W', m.W, 'b', m.b}];
end
args = [args, varargin];
end
