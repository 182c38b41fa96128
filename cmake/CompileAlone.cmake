# cmake -D BUILD=<build folder> -D OUTPUT=<file> -P cmake/CompileAlone.cmake
#
# A unity build (OXEL_UNITY) compiles sources several to a unit, where a source may lean on what an
# earlier source of its unit includes or declares; a build without OXEL_UNITY, or with other units,
# then fails on it. This writes to OUTPUT one shell command per line: each source of a unit in
# BUILD/compile_commands.json but the unit's first (which sees nothing of the others), compiled alone
# and syntax only (-fsyntax-only) with its unit's command, as a build without OXEL_UNITY compiles it
# (with the precompiled GoogleTest header of an unoptimised build). Sources the build compiles one by
# one are checked by the build itself.
cmake_minimum_required(VERSION 3.25)

file(READ "${BUILD}/compile_commands.json" _json)
string(JSON _count LENGTH "${_json}")
set(_lines "")
set(_sources 0)
if(_count GREATER 0)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE ${_last})
    string(JSON _unit GET "${_json}" ${_i} file)
    if(NOT _unit MATCHES "/Unity/unity_[0-9]+_cxx\\.cxx$")
      continue()
    endif()
    string(JSON _directory GET "${_json}" ${_i} directory)
    string(JSON _command GET "${_json}" ${_i} command)
    # The unit's command ends "-o <object> -c <unit>".
    string(REGEX REPLACE " -o [^ ]+ -c [^ ]+$" "" _command "${_command}")
    file(STRINGS "${_unit}" _includes REGEX "^#include \".*\"$")
    list(POP_FRONT _includes)
    foreach(_include IN LISTS _includes)
      string(REGEX REPLACE "^#include \"(.*)\"$" "\\1" _source "${_include}")
      string(APPEND _lines "cd '${_directory}' && ${_command} -fsyntax-only '${_source}'\n")
      math(EXPR _sources "${_sources} + 1")
    endforeach()
  endforeach()
endif()
file(WRITE "${OUTPUT}" "${_lines}")
message(STATUS "${_sources} sources of unity units after each unit's first")
