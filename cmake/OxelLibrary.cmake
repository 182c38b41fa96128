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

# oxel_test_suite(<label> DEPS <targets...>): one gtest executable per subsystem, from the folder's
# *_test.cpp files, registered with CTest under the subsystem's label.
function(oxel_test_suite label)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_target ${label}_tests)
  add_executable(${_target} ${_sources})
  target_link_libraries(${_target} PRIVATE ${ARG_DEPS} oxel_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${_target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
