function text = q_message(err, gateway)
% The message of an error of gateway (a function handle) without the
% "<name>: " that Octave puts before the message of every MEX error.
text = regexprep(err.message, ['^' regexprep(func2str(gateway), '^@', '') ': '], '');
end
