function v = qt_bad_value()
% A number at or beyond an edge of what the gateways accept.
pool = [NaN, Inf, -Inf, 1e300, -1e300, 2^31, -2^31 - 1, -1, 0, 1, 2, 256, 0.5, -0.5, 1e-300, 3];
v = pool(1 + floor(rand() * numel(pool)));
end
