function build_quorbel()
%BUILD_QUORBEL  Build the Quorbel extension into the folder of this file.
%   BUILD_QUORBEL compiles Quorbel.cpp with Octave's mkoctfile --mex, or with
%   MATLAB's mex, as C++17 with -O2 and without fused multiply-add (so the
%   labels and bounds are the same bits as the C++ library's). Afterwards
%   Quorbel can be called from this folder, or from anywhere once the folder
%   is on the path:
%
%       cd path/to/quorbel/mex; build_quorbel; addpath(pwd)
%
%   See also QUORBEL.

here = fileparts(mfilename('fullpath'));
include = ['-I' fullfile(here, '..', 'include')];
source = fullfile(here, 'Quorbel.cpp');

if exist('OCTAVE_VERSION', 'builtin')
  % mkoctfile takes its compiler flags from the environment.
  saved = getenv('CXXFLAGS');
  setenv('CXXFLAGS', '-O2 -ffp-contract=off -std=c++17');
  [output, status] = mkoctfile('--mex', include, '-o', fullfile(here, 'Quorbel.mex'), source);
  if isempty(saved)
    unsetenv('CXXFLAGS');
  else
    setenv('CXXFLAGS', saved);
  end
  if status ~= 0
    error('build_quorbel:failed', 'mkoctfile failed:\n%s', output);
  end
elseif ispc
  % MSVC contracts no multiply-add under /fp:precise.
  mex('-O', 'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise', include, ...
      '-outdir', here, '-output', 'Quorbel', source);
else
  mex('-O', 'CXXFLAGS=$CXXFLAGS -std=c++17 -ffp-contract=off', 'CXXOPTIMFLAGS=-O2 -DNDEBUG', ...
      include, '-outdir', here, '-output', 'Quorbel', source);
end
end
