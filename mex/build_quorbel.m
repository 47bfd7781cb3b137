function build_quorbel()
%BUILD_QUORBEL  Build the Quorbel extensions into the folder of this file.
%   BUILD_QUORBEL compiles Quorbel.cpp and QuorbelSolve.cpp with Octave's
%   mkoctfile --mex, or with MATLAB's mex, as C++17 with -O3 and without
%   fused multiply-add (so the labels and bounds are the same bits as the C++
%   library's). Afterwards Quorbel and QuorbelSolve can be called from this
%   folder, or from anywhere once the folder is on the path:
%
%       cd path/to/quorbel/mex; build_quorbel; addpath(pwd)
%
%   See also QUORBEL, QUORBELSOLVE.

here = fileparts(mfilename('fullpath'));
% The flags of the CMake build (QUORBEL_MEX_FLAGS in QuorbelOctave.cmake).
flags = '-O3 -ffp-contract=off -std=c++17';
include = ['-I' fullfile(here, '..', 'include')];

for name = {'Quorbel', 'QuorbelSolve'}
  source = fullfile(here, [name{1} '.cpp']);
  if exist('OCTAVE_VERSION', 'builtin')
    % mkoctfile takes its compiler flags from the environment.
    saved = getenv('CXXFLAGS');
    setenv('CXXFLAGS', flags);
    [output, status] = mkoctfile('--mex', include, '-o', fullfile(here, [name{1} '.mex']), source);
    if isempty(saved)
      unsetenv('CXXFLAGS');
    else
      setenv('CXXFLAGS', saved);
    end
    if status ~= 0
      error('build_quorbel:failed', 'mkoctfile failed on %s.cpp:\n%s', name{1}, output);
    end
  elseif ispc
    % MSVC contracts no multiply-add under /fp:precise.
    mex('-O', 'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise', include, ...
        '-outdir', here, '-output', name{1}, source);
  else
    mex('-O', ['CXXFLAGS=$CXXFLAGS ' flags], 'CXXOPTIMFLAGS=-O3 -DNDEBUG', ...
        include, '-outdir', here, '-output', name{1}, source);
  end
end
end
