# vuzozor_add_plugin(<name> <source>...)
#
# Builds the plugin <name>.so from C or C++ sources: a MODULE library without
# the "lib" prefix, with hidden symbols (export the entry points with
# VZ_EXPORT or VZ_ENTRY), linked against vuzozor::plugin_api for
# <vuzozor/plugin_api.h> and <vuzozor/plugin.h>.
# The same function serves this source tree and an installed SDK.
function(vuzozor_add_plugin name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE vuzozor::plugin_api)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# vuzozor_add_plugin_test(<name> SOURCES <source>... PLUGINS <plugin>...
#                         [GTEST] [LIBRARIES <library>...] [TIMEOUT <seconds>])
#
# Builds the test program <name> from C or C++ sources, linked with the
# plugin test kit (vuzozor::testkit, <vuzozor/testkit.h>) and, with GTEST,
# GoogleTest's main (each TEST is then a ctest test of its own). Each
# PLUGIN is a plugin target (built first) or a plugin file; the test gets
# them as VUZOZOR_TESTKIT_PLUGINS, where vzh_add_plugin(h, "echo") finds
# them. TIMEOUT (120 s) bounds each test. Call enable_testing() first.
function(vuzozor_add_plugin_test name)
  cmake_parse_arguments(VZT "GTEST" "TIMEOUT" "SOURCES;PLUGINS;LIBRARIES"
                        ${ARGN})
  if(NOT VZT_SOURCES)
    message(FATAL_ERROR "vuzozor_add_plugin_test(${name}): no SOURCES")
  endif()
  if(NOT TARGET vuzozor::testkit)
    message(FATAL_ERROR
      "vuzozor_add_plugin_test(${name}): the plugin test kit is not installed "
      "(no libvuzozor-testkit beside the vuzozor CMake package)")
  endif()
  # enable_testing() sets a variable, so a function cannot call it for its
  # caller's directory.
  if(NOT CMAKE_TESTING_ENABLED)
    message(WARNING "vuzozor_add_plugin_test(${name}): call enable_testing() "
                    "before it, or ctest will not find the test")
  endif()
  add_executable(${name} ${VZT_SOURCES})
  target_link_libraries(${name} PRIVATE vuzozor::testkit ${VZT_LIBRARIES})
  set(files "")
  foreach(plugin IN LISTS VZT_PLUGINS)
    if(TARGET ${plugin})
      list(APPEND files "$<TARGET_FILE:${plugin}>")
      add_dependencies(${name} ${plugin})
    else()
      get_filename_component(file "${plugin}" ABSOLUTE)
      list(APPEND files "${file}")
    endif()
  endforeach()
  list(JOIN files ":" files)
  set(environment "VUZOZOR_TESTKIT_PLUGINS=${files}")
  if(NOT VZT_TIMEOUT)
    set(VZT_TIMEOUT 120)
  endif()
  if(VZT_GTEST)
    if(NOT TARGET GTest::gtest_main)
      find_package(GTest REQUIRED)
    endif()
    include(GoogleTest)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "${environment}"
                                    TIMEOUT ${VZT_TIMEOUT})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}"
                                            TIMEOUT ${VZT_TIMEOUT})
  endif()
endfunction()
