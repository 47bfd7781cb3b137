function q_refused(gateway, args, nout, id, message)
% Checks that gateway(args{:}) (a function handle), asked for nout outputs,
% refuses the call with the identifier id and exactly the message message,
% printing nothing and assigning no output.
[outs, lines, err] = q_call(gateway, args, nout);
qt_assert(~isempty(err), 'accepted; expected %s', id);
qt_assert(strcmp(err.identifier, id), 'error %s (%s); expected %s', err.identifier, err.message, id);
text = q_message(err, gateway);
qt_assert(strcmp(text, message), 'message "%s"; expected "%s"', text, message);
qt_assert(isempty(lines), 'printed "%s"', strjoin(lines, ' | '));
qt_assert(all(cellfun(@ischar, outs)), 'assigned an output');
end
