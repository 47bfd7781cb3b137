function qt_assert(ok, format, varargin)
% Fails the current case with the message sprintf(format, ...) unless ok.
if ~ok
  error('qt:failed', format, varargin{:});
end
end
