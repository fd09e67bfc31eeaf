# The layers of the core, enforced by the compiler.
#
# vz_add_layer(<folder> [SOURCES <file>...] [USES <folder>...] [LIBS <lib>...])
#
# Builds the static library vz_<folder> from sources in <folder>/. Its sources
# see, through their include path, only <folder>/ itself, the folders it USES
# and the public include/ directory: each library gets a view of the tree
# (<build>/layers/<folder>/) holding links to just those folders, so a
# wrong-way include such as "core/vuzozor.h" from events/ fails to build with
# "No such file or directory". A library that uses another links it, and
# with it sees what that one sees: the layers only ever point down.
function(vz_add_layer folder)
  cmake_parse_arguments(LAYER "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(view ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${view})
  foreach(visible ${folder} ${LAYER_USES})
    if(NOT IS_SYMLINK ${view}/${visible})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${visible} ${view}/${visible}
           SYMBOLIC)
    endif()
  endforeach()
  list(TRANSFORM LAYER_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/${folder}/)
  add_library(vz_${folder} STATIC ${LAYER_SOURCES})
  target_include_directories(vz_${folder} PUBLIC ${view})
  # One off_t for every file of the core and what links it (wxBase's flags
  # say the same): on 32-bit x86 a settings file may claim more than 2 GiB,
  # and struct stat must not differ between two folders.
  target_compile_definitions(vz_${folder} PUBLIC _FILE_OFFSET_BITS=64)
  target_link_libraries(vz_${folder} PUBLIC vuzozor::plugin_api)
  foreach(used ${LAYER_USES})
    target_link_libraries(vz_${folder} PUBLIC vz_${used})
  endforeach()
  if(LAYER_LIBS)
    target_link_libraries(vz_${folder} PUBLIC ${LAYER_LIBS})
  endif()
endfunction()
