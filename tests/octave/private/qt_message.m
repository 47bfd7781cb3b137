function text = qt_message(err)
% The message of a Quorbel error without the "Quorbel: " that Octave puts
% before the message of every MEX error.
text = regexprep(err.message, '^Quorbel: ', '');
end
