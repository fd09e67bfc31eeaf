# The layers of the core, enforced by the compiler.
#
# The table below is the one place that says which folder may include which.
# Each target gets a view of the tree (<build>/layers/<name>/) holding links
# to just the folders and files it may see, and that view, with the public
# include/ directory, is its whole include path: a wrong-way include such as
# "core/vuzozor.h" from events/ fails to build with "No such file or
# directory".
#
# vz_uses_<folder>: the folders a layer's sources may include besides its own.
# A layer links what it uses, and with it sees what that one sees: the
# layers only ever point down.
set(vz_uses_base "")
set(vz_uses_abi base)
set(vz_uses_log abi base)
set(vz_uses_xml base log)
set(vz_uses_ipc abi base log)
set(vz_uses_events abi base log)
set(vz_uses_plugins abi base log xml)
set(vz_uses_monitor base log)
set(vz_uses_settings abi base log xml)
set(vz_uses_service log base)
set(vz_uses_check plugins settings xml base)
set(vz_uses_crash abi base log)
set(vz_uses_core ipc events plugins monitor settings service check crash log
                 xml abi base)
# The plugin test kit uses the core's folders as core/ does; none sees it.
set(vz_uses_testkit events plugins settings ipc log xml abi base)

# vz_sees_<target>: what a test, tool or benchmark target sees of the tree
# besides the layers it links (folders, or single files where that is all it
# needs). vz_add_view(<target>) gives it that view.
set(vz_sees_vuzozor_testing base/child_start.h testing)
set(vz_sees_e2e_tests tests/e2e tests/faults tests/probe)
set(vz_sees_crash_tests tests/e2e)
set(vz_sees_entry_tests tests/entry)
set(vz_sees_stress_tests tests/stress)
set(vz_sees_mqtt_bridge_tests tests/e2e tests/mqtt tests/probe)
set(vz_sees_prometheus_exporter_tests tests/e2e tests/prometheus)
set(vz_sees_prometheus_exporter_kit_test tests/prometheus)
set(vz_sees_media_tests media tests/e2e tests/probe)
set(vz_sees_rodere_unit_tests tools/rodere)
set(vz_sees_inspector_unit_tests tools/inspector)
# rodere speaks the channel's packets and starts the core as the tests do;
# it knows nothing else of the core.
set(vz_sees_rodere base/child_start.h ipc/packet.h tools/rodere)
# The inspector builds the core's own plugin checks into itself.
set(vz_sees_vuzozor-inspect abi base ipc/packet.h ipc/packet_action.h
    plugins/plugin_file_trust.h plugins/plugin_paths.h tools/inspector
    tools/rodere/block_text.h)
set(vz_sees_vzbench abi/call_blocks.h bench)
set(vz_sees_fuzz_replay_bridge_config bridges/mqtt)
set(vz_sees_fuzz_replay_bridge_command bridges/mqtt)

# The fuzz targets, a project of their own (fuzz/CMakeLists.txt).
set(vz_sees_fuzzed_units abi base ipc log xml)
set(vz_sees_fuzzed_bridge bridges/mqtt)
set(vz_sees_fuzzed_kit testkit ${vz_uses_testkit})

set(vz_layer_includes_check ${CMAKE_CURRENT_LIST_DIR}/refuse_parent_includes.sh)
# The tree the views link to: the including project's, unless it says
# otherwise (the fuzz targets' project sits in fuzz/).
if(NOT DEFINED vz_tree)
  set(vz_tree ${PROJECT_SOURCE_DIR})
endif()

# Links <view>/<path> to the tree's <path> for each path, folders and files,
# and takes out the links of paths the table no longer names.
function(vz_fill_view view)
  foreach(path ${ARGN})
    if(NOT EXISTS ${vz_tree}/${path})
      message(FATAL_ERROR "cmake/Layers.cmake: ${view} names ${path}, "
                          "which is not in the tree")
    endif()
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${vz_tree}/${path} ${view}/${path} SYMBOLIC)
  endforeach()
  # Symbolic links to folders are listed, not followed.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${view} ${view}/*)
  foreach(entry ${entries})
    if(IS_SYMLINK ${view}/${entry} AND NOT entry IN_LIST ARGN)
      file(REMOVE ${view}/${entry})
    endif()
  endforeach()
endfunction()

# Refuses, at build time, an #include that climbs out of its folder with "..":
# it would reach around the view. <name>_includes runs the check over the
# sources and headers of the given folders of the tree whenever one changes.
function(vz_refuse_parent_includes name)
  set(files "")
  foreach(folder ${ARGN})
    if(IS_DIRECTORY ${vz_tree}/${folder})
      file(GLOB found CONFIGURE_DEPENDS ${vz_tree}/${folder}/*.h
           ${vz_tree}/${folder}/*.c
           ${vz_tree}/${folder}/*.cpp)
      list(APPEND files ${found})
    endif()
  endforeach()
  set(stamp ${PROJECT_BINARY_DIR}/layers/${name}.includes)
  add_custom_command(OUTPUT ${stamp}
    COMMAND sh ${vz_layer_includes_check} ${stamp} ${files}
    DEPENDS ${vz_layer_includes_check} ${files}
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(${name}_includes DEPENDS ${stamp})
endfunction()

# vz_add_layer(<folder> [SOURCES <file>...] [LIBS <lib>...])
#
# Builds the static library vz_<folder> from sources in <folder>/, with the
# view of <folder>/ and the folders vz_uses_<folder> names. Every header of
# the folder is compiled on its own in that view too (vz_<folder>_headers,
# part of the default build), so a wrong-way include in a header that no
# source of the folder includes fails the build as well.
function(vz_add_layer folder)
  cmake_parse_arguments(LAYER "" "" "SOURCES;LIBS;USES" ${ARGN})
  if(NOT DEFINED vz_uses_${folder})
    message(FATAL_ERROR "cmake/Layers.cmake: the layer ${folder} has no "
                        "vz_uses_${folder} in the table")
  endif()
  if(LAYER_USES)
    message(FATAL_ERROR "cmake/Layers.cmake: ${folder}'s USES belongs in the "
                        "table as vz_uses_${folder}, not in ${folder}/")
  endif()
  set(uses ${vz_uses_${folder}})
  set(view ${PROJECT_BINARY_DIR}/layers/${folder})
  vz_fill_view(${view} ${folder} ${uses})
  list(TRANSFORM LAYER_SOURCES PREPEND ${vz_tree}/${folder}/)
  add_library(vz_${folder} STATIC ${LAYER_SOURCES})
  target_include_directories(vz_${folder} PUBLIC ${view})
  # One off_t for every file of the core and what links it (wxBase's flags
  # say the same): on 32-bit x86 a settings file may claim more than 2 GiB,
  # and struct stat must not differ between two folders.
  target_compile_definitions(vz_${folder} PUBLIC _FILE_OFFSET_BITS=64)
  target_link_libraries(vz_${folder} PUBLIC vuzozor::plugin_api)
  foreach(used ${uses})
    target_link_libraries(vz_${folder} PUBLIC vz_${used})
  endforeach()
  if(LAYER_LIBS)
    target_link_libraries(vz_${folder} PUBLIC ${LAYER_LIBS})
  endif()

  vz_refuse_parent_includes(vz_${folder} ${folder})
  add_dependencies(vz_${folder} vz_${folder}_includes)

  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${vz_tree}/${folder}
       ${vz_tree}/${folder}/*.h)
  if(headers)
    set(units "")
    foreach(header ${headers})
      string(REGEX REPLACE "\\.h$" ".cpp" unit ${header})
      set(unit ${PROJECT_BINARY_DIR}/layers/${folder}-headers/${unit})
      file(CONFIGURE OUTPUT ${unit}
           CONTENT "// ${folder}/${header} alone, in ${folder}'s view.\n#include \"${folder}/${header}\"\n")
      list(APPEND units ${unit})
    endforeach()
    add_library(vz_${folder}_headers OBJECT ${units})
    # The folder's whole view: what it links and its own private additions.
    target_link_libraries(vz_${folder}_headers PRIVATE vz_${folder})
    target_include_directories(vz_${folder}_headers PRIVATE
      $<TARGET_PROPERTY:vz_${folder},INCLUDE_DIRECTORIES>)
    target_compile_definitions(vz_${folder}_headers PRIVATE
      $<TARGET_PROPERTY:vz_${folder},COMPILE_DEFINITIONS>)
    add_dependencies(vz_${folder}_headers vz_${folder}_includes)
  endif()
endfunction()

# vz_add_view(<target> [PUBLIC|PRIVATE]) gives a target that is no layer
# (a test, a tool, the benchmark) the include path of vz_sees_<target>, and
# refuses "../" includes in the folders it names. PRIVATE by default; a
# library whose headers its users include says PUBLIC.
function(vz_add_view target)
  set(scope PRIVATE)
  if(ARGC GREATER 1)
    set(scope ${ARGV1})
  endif()
  if(NOT DEFINED vz_sees_${target})
    message(FATAL_ERROR "cmake/Layers.cmake: ${target} has no "
                        "vz_sees_${target} in the table")
  endif()
  set(view ${PROJECT_BINARY_DIR}/layers/${target})
  vz_fill_view(${view} ${vz_sees_${target}})
  target_include_directories(${target} ${scope} ${view})
  vz_refuse_parent_includes(${target} ${vz_sees_${target}})
  add_dependencies(${target} ${target}_includes)
endfunction()
