# Building MEX files with Octave's mkoctfile, shared by mex/ and tests/octave/.
#
#   QUORBEL_MKOCTFILE, QUORBEL_OCTAVE_CLI  the tools (empty when not found)
#   quorbel_add_octave_mex(<target> OUTPUT <file.mex> SOURCES <src>...
#                          [INCLUDES <dir>...] [DEPENDS <file>...])
#
# Flags (QUORBEL_MEX_FLAGS, also used for MATLAB's build in mex/; build_quorbel.m
# repeats them for builds from inside MATLAB or Octave): -O3 (the level at which g++ vectorises the sweep) and
# -ffp-contract=off (no fused multiply-add, so results are the same bits as
# the C++ library's), plus ASan/UBSan with QUORBEL_SANITIZE; such
# a MEX file only loads into an octave started with the sanitizer runtime
# preloaded (QUORBEL_OCTAVE_ENV holds the environment for that). Included by
# each folder that uses it: the variables are per folder.

find_program(QUORBEL_MKOCTFILE NAMES mkoctfile)
find_program(QUORBEL_OCTAVE_CLI NAMES octave-cli)

set(QUORBEL_MEX_FLAGS -O3 -ffp-contract=off -std=c++17 -Wall -Wextra)
set(QUORBEL_OCTAVE_ENV "")
if(QUORBEL_SANITIZE)
  # -O1 (the later -O wins): at -O3 the instrumented QuorbelSolve took over ten
  # minutes to compile, one file holding up the whole sanitizer build; the
  # results are the same bits at every level.
  list(APPEND QUORBEL_MEX_FLAGS
    -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _quorbel_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Octave leaks at exit, and its own code is not instrumented.
  set(QUORBEL_OCTAVE_ENV
    "LD_PRELOAD=${_quorbel_libasan}"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

function(quorbel_add_octave_mex target)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;INCLUDES;DEPENDS" ${ARGN})
  list(JOIN QUORBEL_MEX_FLAGS " " flags)
  set(includes "")
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND includes "-I${dir}")
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env "CXXFLAGS=${flags}"
            ${QUORBEL_MKOCTFILE} --mex ${includes} -o ${ARG_OUTPUT} ${ARG_SOURCES}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
    COMMENT "mkoctfile --mex ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
