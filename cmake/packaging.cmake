# Install layout, the plugin SDK and the Debian package.
#
#   <prefix>/lib/dvrcore/dvrcore                  the core                     (component core)
#   <prefix>/lib/dvrcore/plugins/                 empty: the plugins go here   (core)
#   <prefix>/lib/dvrcore/protected-plugins/       empty, likewise              (core)
#   <prefix>/include/dvrcore/plugins/plugin_abi.h the plugin interface         (sdk)
#   <prefix>/include/dvrcore/events/event_abi.h   its event records            (sdk)
#   <prefix>/include/dvrcore/plugins/parent_packet.h  the parent link's packet header (sdk)
#   <prefix>/include/dvrcore/examples/plugins/demo_formats.h  the example plugins' formats (sdk)
#   <prefix>/lib/pkgconfig/dvrcore-plugin.pc      pkg-config                   (sdk)
#   <prefix>/lib/cmake/dvrcore-plugin/            find_package(dvrcore-plugin) with
#                                                 dvrcore_add_plugin(), and the i386 toolchain
#                                                 file for plugins of the product (sdk)
#   <prefix>/bin/dvrcore-plugin-inspect           the plugin inspector         (sdk)
#   <prefix>/share/doc/dvrcore/                   writing-plugins.md, parent-protocol.md,
#                                                 operating.md (the crash line the guide cites),
#                                                 examples/minimal_plugin, and examples/plugins:
#                                                 the example plugins' sources with a project
#                                                 that builds them against the SDK (sdk)
#   <prefix>/lib/dvrcore/examples/                the example plugins          (examples)
#   <prefix>/bin/dvrcore-parent-sim               the parent simulator         (examples)
#
# The SDK is headers only, but it names the architecture of the core it is installed from: its
# CMake package refuses a project that compiles for another one, and its pkg-config file gives
# -m32 for the i386 core. Both define DVRCORE_PLUGIN_ARCH_*, which plugin_abi.h checks.
include(CMakePackageConfigHelpers)

set(DVRCORE_LIB_DIR lib/dvrcore)
set(DVRCORE_SDK_INCLUDE_DIR include/dvrcore)
set(DVRCORE_SDK_CMAKE_DIR lib/cmake/dvrcore-plugin)
set(DVRCORE_DOC_DIR share/doc/dvrcore)

# The architecture of this tree's core, which plugins built with its SDK must match. A native
# SDK for native plugins is possible on purpose: the native core is for development.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(DVRCORE_SDK_ARCH i386)
  set(DVRCORE_SDK_ARCH_DEFINE DVRCORE_PLUGIN_ARCH_I386)
  set(DVRCORE_SDK_PC_CFLAGS " -m32 -DDVRCORE_PLUGIN_ARCH_I386")
  set(DVRCORE_SDK_PC_LIBS "-m32")
else()
  set(DVRCORE_SDK_ARCH x86-64)
  set(DVRCORE_SDK_ARCH_DEFINE DVRCORE_PLUGIN_ARCH_X86_64)
  set(DVRCORE_SDK_PC_CFLAGS " -DDVRCORE_PLUGIN_ARCH_X86_64")
  set(DVRCORE_SDK_PC_LIBS "")
endif()

# The core, with its two plugin folders beside it (it looks for them beside its real path).
install(TARGETS dvrcore RUNTIME DESTINATION ${DVRCORE_LIB_DIR} COMPONENT core)
install(DIRECTORY DESTINATION ${DVRCORE_LIB_DIR}/plugins COMPONENT core)
install(DIRECTORY DESTINATION ${DVRCORE_LIB_DIR}/protected-plugins COMPONENT core)

# The plugin SDK. The headers keep their folders: plugin_abi.h includes "events/event_abi.h".
install(FILES plugins/plugin_abi.h plugins/parent_packet.h
  DESTINATION ${DVRCORE_SDK_INCLUDE_DIR}/plugins COMPONENT sdk)
install(FILES events/event_abi.h DESTINATION ${DVRCORE_SDK_INCLUDE_DIR}/events COMPONENT sdk)
# The example plugins include "examples/plugins/demo_formats.h": a plugin that reads their frames
# or answers their queries includes it the same way.
install(FILES examples/plugins/demo_formats.h
  DESTINATION ${DVRCORE_SDK_INCLUDE_DIR}/examples/plugins COMPONENT sdk)
configure_package_config_file(cmake/dvrcore-pluginConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/sdk/dvrcore-pluginConfig.cmake
  INSTALL_DESTINATION ${DVRCORE_SDK_CMAKE_DIR}
  PATH_VARS DVRCORE_SDK_INCLUDE_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/sdk/dvrcore-pluginConfigVersion.cmake
  VERSION ${DVRCORE_RELEASE} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
configure_file(cmake/dvrcore-plugin.pc.in ${CMAKE_CURRENT_BINARY_DIR}/sdk/dvrcore-plugin.pc @ONLY)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/sdk/dvrcore-pluginConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/sdk/dvrcore-pluginConfigVersion.cmake
    cmake/plugins.cmake
  DESTINATION ${DVRCORE_SDK_CMAKE_DIR} COMPONENT sdk)
# For plugins of the product: cmake --toolchain <prefix>/lib/cmake/dvrcore-plugin/toolchain-i386.cmake
install(FILES cmake/toolchain-i386.cmake DESTINATION ${DVRCORE_SDK_CMAKE_DIR} COMPONENT sdk)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sdk/dvrcore-plugin.pc
  DESTINATION lib/pkgconfig COMPONENT sdk)
install(PROGRAMS $<TARGET_FILE:plugin_inspect> DESTINATION bin
  RENAME dvrcore-plugin-inspect COMPONENT sdk)
# The guides, and the examples they point to, at the same relative places as in the source tree.
install(FILES docs/writing-plugins.md docs/parent-protocol.md docs/operating.md
  DESTINATION ${DVRCORE_DOC_DIR} COMPONENT sdk)
install(DIRECTORY examples/minimal_plugin DESTINATION ${DVRCORE_DOC_DIR}/examples COMPONENT sdk)
foreach(plugin camera_sim recorder log_tap status_responder)
  install(FILES examples/plugins/${plugin}/${plugin}.c
    DESTINATION ${DVRCORE_DOC_DIR}/examples/plugins/${plugin} COMPONENT sdk)
endforeach()
install(FILES examples/plugins/camera_sim/camera_sim.xml
  DESTINATION ${DVRCORE_DOC_DIR}/examples/plugins/camera_sim COMPONENT sdk)
install(FILES examples/plugins/demo_formats.h
  DESTINATION ${DVRCORE_DOC_DIR}/examples/plugins COMPONENT sdk)
install(FILES cmake/example_plugins_project.cmake
  DESTINATION ${DVRCORE_DOC_DIR}/examples/plugins RENAME CMakeLists.txt COMPONENT sdk)

# The example plugins and the parent simulator, the demo's pieces.
if(DVRCORE_EXAMPLES)
  install(TARGETS camera_sim recorder log_tap status_responder
    LIBRARY DESTINATION ${DVRCORE_LIB_DIR}/examples COMPONENT examples)
  install(FILES examples/plugins/camera_sim/camera_sim.xml
    DESTINATION ${DVRCORE_LIB_DIR}/examples COMPONENT examples)
  install(PROGRAMS $<TARGET_FILE:parent_sim> DESTINATION bin
    RENAME dvrcore-parent-sim COMPONENT examples)
endif()

# cpack -G DEB in a build tree: one package with every component. Built in the i386 tree it is
# the product's package, architecture i386.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dvrcore)
set(CPACK_PACKAGE_VERSION ${DVRCORE_RELEASE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "core process of a digital video recording server, with its plugin SDK")
set(CPACK_PACKAGE_CONTACT "dvrcore maintainers <dvrcore@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
include(CPack)
