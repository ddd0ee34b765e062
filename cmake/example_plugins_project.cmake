# The example plugins built against the installed dvrcore plugin SDK alone (installed as
# share/doc/dvrcore/examples/plugins/CMakeLists.txt, beside their sources):
#
#   cmake -S . -B build -DCMAKE_PREFIX_PATH=<SDK prefix>
#   cmake --build build          # build/camera_sim.so, recorder.so, log_tap.so, status_responder.so
#
# For the product's 32-bit core, add
#   --toolchain <SDK prefix>/lib/cmake/dvrcore-plugin/toolchain-i386.cmake
# camera_sim reads camera_sim.xml (beside its source) from the core's working directory.
cmake_minimum_required(VERSION 3.16)
project(dvrcore_example_plugins LANGUAGES C)

find_package(dvrcore-plugin 19 REQUIRED)
find_package(Threads REQUIRED)

foreach(plugin camera_sim recorder log_tap status_responder)
  dvrcore_add_plugin(${plugin} SOURCES ${plugin}/${plugin}.c
    COMPILE_OPTIONS -Wall -Wextra
    LINK_LIBRARIES Threads::Threads)
endforeach()
