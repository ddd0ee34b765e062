# CORE_SANITIZE=address,undefined (i386 or native) or thread (native only).
set(CORE_SANITIZE "" CACHE STRING "sanitizers to build with: address,undefined or thread")
if(CORE_SANITIZE)
  add_compile_options(-fsanitize=${CORE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CORE_SANITIZE})
  if(CORE_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Boost.Asio's headers use std::atomic_thread_fence, which GCC warns about under TSan.
    add_compile_options(-Wno-tsan)
  endif()
endif()
