function v = qt_junk()
% A random value of a random class and shape, for malformed calls.
sz = floor(rand(1, 2) * 4);
switch floor(rand() * 15)
  case 0, v = [];
  case 1, v = zeros(2, 0);
  case 2, v = floor(rand(sz) * 6) - 1;
  case 3, v = single(rand(sz));
  case 4, v = int32(floor(rand(sz) * 4));
  case 5, v = uint8(floor(rand(sz) * 4));
  case 6, v = rand(sz) > 0.5;
  case 7, v = char(97 + floor(rand(sz) * 26));
  case 8, v = {1, 2};
  case 9, v = struct('a', 1);
  case 10, v = rand(sz) + 1i;
  case 11, v = sparse(floor(rand(sz) * 3));
  case 12, v = @sin;
  case 13, v = qt_bad_value() * ones(sz);
  case 14, v = 'subgradient';
end
end
