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
