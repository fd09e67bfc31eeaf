# The vuzozor plugin SDK, found with find_package(vuzozor).
#
#   find_package(vuzozor REQUIRED)
#   vuzozor_add_plugin(hello hello.c)       # builds hello.so
#   vuzozor_add_plugin_test(hello_test SOURCES hello_test.c PLUGINS hello)
#
# Provides
#   vuzozor::plugin_api       INTERFACE target: the include directory that
#                             holds <vuzozor/plugin_api.h> and
#                             <vuzozor/plugin.h>
#   vuzozor::testkit          IMPORTED shared library: the plugin test kit,
#                             <vuzozor/testkit.h>
#   vuzozor_add_plugin()      see vuzozorPlugin.cmake
#   vuzozor_add_plugin_test() the same, for a plugin's tests on the kit
#   vuzozor_PLUGIN_DIR        <prefix>/bin/plugins, where the core loads from
#   vuzozor_PROTECTED_PLUGIN_DIR  <prefix>/bin/protected-plugins
#   vuzozor_CORE_EXECUTABLE, vuzozor_RODERE_EXECUTABLE,
#   vuzozor_INSPECT_EXECUTABLE    the installed programs
#
# A 32-bit plugin is configured with the toolchain file beside this file,
# -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/vuzozor/i386-linux-gnu.cmake,
# against a 32-bit SDK (the install of a build-i386 tree): the version file
# accepts only an SDK of the project's own pointer width.
#
# Everything is found relative to this file, so the prefix may be moved.
get_filename_component(_vuzozor_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.."
                       ABSOLUTE)

if(NOT TARGET vuzozor::plugin_api)
  add_library(vuzozor::plugin_api INTERFACE IMPORTED)
  set_target_properties(vuzozor::plugin_api PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_vuzozor_prefix}/include")
endif()

# The plugin test kit, for vuzozor_add_plugin_test().
include("${CMAKE_CURRENT_LIST_DIR}/vuzozorTestkit.cmake" OPTIONAL)

set(vuzozor_PLUGIN_DIR "${_vuzozor_prefix}/bin/plugins")
set(vuzozor_PROTECTED_PLUGIN_DIR "${_vuzozor_prefix}/bin/protected-plugins")
set(vuzozor_CORE_EXECUTABLE "${_vuzozor_prefix}/bin/vuzozor")
set(vuzozor_RODERE_EXECUTABLE "${_vuzozor_prefix}/bin/rodere")
set(vuzozor_INSPECT_EXECUTABLE "${_vuzozor_prefix}/bin/vuzozor-inspect")
unset(_vuzozor_prefix)

include("${CMAKE_CURRENT_LIST_DIR}/vuzozorPlugin.cmake")
