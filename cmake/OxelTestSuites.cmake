# Run after a suite executable is linked (cmake -P): lists its tests and writes a CTest file with one
# test per GoogleTest test suite, the suite's tests run in one process.
#   -D EXECUTABLE=<path> -D OUTPUT=<file.cmake> -D LABEL=<label> [-D COST=<seconds>]
#   -D TIMEOUT=<seconds per test> -D MAX_TIMEOUT=<seconds per process> [-D ALONE=<suite;...>]
#
# A process per test would start the program, with its sanitizers, once for each of ~1,400 tests, and
# that start (0.2-0.4 s under ASan) costs more than most tests. The suites named in ALONE hold tests
# that need a process of their own: each of their tests gets one.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE _listing ERROR_VARIABLE _errors RESULT_VARIABLE _result TIMEOUT 60)
if(NOT _result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${_result}):\n${_listing}${_errors}")
endif()

set(_content "")
macro(_oxel_add_ctest name filter)
  string(APPEND _content
    "add_test([==[${name}]==] \"${EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${_timeout}")
  if(COST)
    string(APPEND _content " COST ${COST}")
  endif()
  string(APPEND _content ")\n")
endmacro()

# The listing: "Suite." (or "Prefix/Suite." or "Suite/0.  # TypeParam = ...") then its tests indented,
# each "  Test" or "  Test/1  # GetParam() = ...".
string(REPLACE "\n" ";" _lines "${_listing}")
set(_suite "")
set(_tests "")
macro(_oxel_flush_suite)
  if(_suite AND _tests)
    list(LENGTH _tests _count)
    if(_suite IN_LIST ALONE)
      set(_timeout ${TIMEOUT})
      foreach(_test IN LISTS _tests)
        _oxel_add_ctest("${_suite}.${_test}" "${_suite}.${_test}")
      endforeach()
    else()
      # Each test keeps the time it would have on its own, up to the bound of one process.
      math(EXPR _timeout "${TIMEOUT} * ${_count}")
      if(_timeout GREATER MAX_TIMEOUT)
        set(_timeout ${MAX_TIMEOUT})
      endif()
      _oxel_add_ctest("${_suite}" "${_suite}.*")
    endif()
  endif()
endmacro()
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    _oxel_flush_suite()
    set(_suite "${CMAKE_MATCH_1}")
    set(_tests "")
  elseif(_line MATCHES "^  ([^ ]+)")
    list(APPEND _tests "${CMAKE_MATCH_1}")
  endif()
endforeach()
_oxel_flush_suite()
file(WRITE "${OUTPUT}" "${_content}")
