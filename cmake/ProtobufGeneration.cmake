# oxel_protobuf_library(<name> INCLUDE_PREFIX <dir> PROTOS <files...>): a static library of the C++ code
# that the system's protoc generates from <files> at build time. The schemas ask for the lite runtime
# (option optimize_for = LITE_RUNTIME), which the library links. Generated headers are included as
# "<dir>/<file>.pb.h".
find_package(Protobuf REQUIRED)

function(oxel_protobuf_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_PREFIX" "PROTOS" ${ARGN})
  set(_root ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(_out ${_root}/${ARG_INCLUDE_PREFIX})
  file(MAKE_DIRECTORY ${_out})
  set(_sources)
  foreach(_proto ${ARG_PROTOS})
    get_filename_component(_path ${_proto} ABSOLUTE)
    get_filename_component(_folder ${_path} DIRECTORY)
    get_filename_component(_stem ${_path} NAME_WE)
    add_custom_command(
      OUTPUT ${_out}/${_stem}.pb.cc ${_out}/${_stem}.pb.h
      COMMAND protobuf::protoc --proto_path=${_folder} --cpp_out=${_out} ${_path}
      DEPENDS ${_path} protobuf::protoc
      COMMENT "Generating C++ from ${_stem}.proto"
      VERBATIM)
    list(APPEND _sources ${_out}/${_stem}.pb.cc ${_out}/${_stem}.pb.h)
  endforeach()
  add_library(${name} STATIC ${_sources})
  # Generated code is the compiler's, not ours: its headers come in as system headers for our code.
  target_include_directories(${name} SYSTEM PUBLIC ${_root})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf-lite)
endfunction()
