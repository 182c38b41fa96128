# OXEL_SANITIZE=address,undefined or OXEL_SANITIZE=thread instruments the whole build.
if(OXEL_SANITIZE)
  set(_oxel_sanitize_flags -fsanitize=${OXEL_SANITIZE} -fno-omit-frame-pointer)
  if(OXEL_SANITIZE MATCHES "undefined")
    list(APPEND _oxel_sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_oxel_sanitize_flags})
  add_link_options(${_oxel_sanitize_flags})
endif()
