function text = qs_message(err)
% The message of a QuorbelSolve error without the "QuorbelSolve: " that
% Octave puts before the message of every MEX error.
text = regexprep(err.message, '^QuorbelSolve: ', '');
end
