# Third-party libraries, found for the target architecture (native or i386).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system filesystem)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)

# wxWidgets base: only wxInitialize/wxUninitialize. The flags come from the architecture's own
# wx-config, which lives under the multiarch library folder.
find_program(WX_CONFIG gtk3-unicode-3.2
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/wx/config NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --cxxflags base OUTPUT_VARIABLE WX_CXXFLAGS
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
find_library(WX_BASE_LIBRARY wx_baseu-3.2 REQUIRED)
add_library(wxbase INTERFACE)
foreach(flag IN LISTS WX_CXXFLAGS)
  if(flag MATCHES "^-I(.*)")
    target_include_directories(wxbase SYSTEM INTERFACE ${CMAKE_MATCH_1})
  elseif(flag MATCHES "^-D(.*)")
    target_compile_definitions(wxbase INTERFACE ${CMAKE_MATCH_1})
  endif()
endforeach()
target_link_libraries(wxbase INTERFACE ${WX_BASE_LIBRARY})

# The allocator whose statistics the memory monitor reads. Sanitizers bring their own malloc.
set(DVRCORE_ALLOCATOR "")
if(NOT CORE_SANITIZE)
  find_library(TCMALLOC_MINIMAL_LIBRARY tcmalloc_minimal REQUIRED)
  set(DVRCORE_ALLOCATOR ${TCMALLOC_MINIMAL_LIBRARY})
endif()
