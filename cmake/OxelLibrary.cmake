# oxel_library(<name> DEPS <targets...>): one static library per subsystem folder, built from the
# folder's src/*.cpp with its public headers under include/.
function(oxel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# GoogleTest's header is the costliest one the suites' sources read (about a second of each one's
# compile): in an unoptimised build it is precompiled once, by oxel_test_pch, and every suite reuses
# it. A precompiled header serves only sources compiled with its flags, so the owner has the suites'
# flags: position-independent as an executable (-fPIE) and GoogleTest's definitions; GCC's
# -Winvalid-pch would tell of a mismatch. Optimised builds read the header as it is: GCC 12's
# optimiser, given a precompiled header, warns of the standard library's code inlined into the tests
# (-Warray-bounds in std::string) as it does not when it reads the header.
function(_oxel_test_pch target)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Debug|)$")
    return()
  endif()
  if(NOT TARGET oxel_test_pch)
    set(_source ${CMAKE_BINARY_DIR}/oxel_test_pch.cpp)
    file(CONFIGURE OUTPUT ${_source} CONTENT "// The owner of the suites' precompiled GoogleTest header.\n")
    add_library(oxel_test_pch OBJECT ${_source})
    set_target_properties(oxel_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(oxel_test_pch PRIVATE -fPIE)
    target_link_libraries(oxel_test_pch PRIVATE GTest::gtest)
    target_precompile_headers(oxel_test_pch PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM oxel_test_pch)
endfunction()

# oxel_test_suite(<label> [COST <seconds>] [ALONE <suite>...] DEPS <targets...>): one gtest executable
# per subsystem, from the folder's *_test.cpp files, registered with CTest under the subsystem's label,
# one CTest test per GoogleTest test suite (cmake/OxelTestSuites.cmake). COST, about what one of the
# suite's tests takes, has a parallel ctest start them first instead of ending the run on them alone (a
# ctest that has run them before goes by the times it measured). The test suites named in ALONE get a
# process for each of their tests.
function(oxel_test_suite label)
  cmake_parse_arguments(ARG "" "COST" "DEPS;ALONE" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_target ${label}_tests)
  add_executable(${_target} ${_sources})
  target_link_libraries(${_target} PRIVATE ${ARG_DEPS} oxel_test_support GTest::gtest GTest::gtest_main)
  _oxel_test_pch(${_target})

  # The tests are listed once the executable is linked; a folder configured but not yet built has a
  # placeholder test that fails, as an unbuilt suite must not pass.
  set(_listed ${CMAKE_CURRENT_BINARY_DIR}/${_target}_suites.cmake)
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${_target}_include.cmake)
  add_custom_command(TARGET ${_target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${_target}> -D OUTPUT=${_listed}
            -D LABEL=${label} -D COST=${ARG_COST} -D TIMEOUT=300 -D MAX_TIMEOUT=1200
            "-D ALONE=${ARG_ALONE}" -P ${PROJECT_SOURCE_DIR}/cmake/OxelTestSuites.cmake
    BYPRODUCTS ${_listed} VERBATIM)
  file(WRITE ${_include}
    "if(EXISTS [==[${_listed}]==])\n"
    "  include([==[${_listed}]==])\n"
    "else()\n"
    "  add_test(${_target}_NOT_BUILT ${_target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
