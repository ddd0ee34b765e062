# dvrcore_add_plugin: one plugin of the core, built the way the core loads it.
#
#   dvrcore_add_plugin(<name> SOURCES <file>...
#                      [COMPILE_DEFINITIONS <definition>...]
#                      [COMPILE_OPTIONS <option>...]
#                      [LINK_LIBRARIES <library>...])
#
# A MODULE library <name>.so in the current binary folder: no "lib" prefix (the core loads the
# file by its name from its plugins/ folder), C11 without extensions, hidden visibility so that
# only the PLUGIN_EXPORT entries are seen, linked to dvrcore::plugin_abi. The project's own
# plugins get it from the top-level CMakeLists.txt; plugins built against the installed SDK get
# it from find_package(dvrcore-plugin).
function(dvrcore_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 PLUGIN ""
    "" "SOURCES;COMPILE_DEFINITIONS;COMPILE_OPTIONS;LINK_LIBRARIES")
  if(PLUGIN_UNPARSED_ARGUMENTS OR NOT PLUGIN_SOURCES)
    message(FATAL_ERROR "dvrcore_add_plugin(${name} SOURCES <file>... [COMPILE_DEFINITIONS ...] "
      "[COMPILE_OPTIONS ...] [LINK_LIBRARIES ...]): got ${ARGN}")
  endif()
  add_library(${name} MODULE ${PLUGIN_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_STANDARD 11
    C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
  if(PLUGIN_COMPILE_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${PLUGIN_COMPILE_DEFINITIONS})
  endif()
  if(PLUGIN_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${PLUGIN_COMPILE_OPTIONS})
  endif()
  target_link_libraries(${name} PRIVATE dvrcore::plugin_abi ${PLUGIN_LINK_LIBRARIES})
endfunction()
