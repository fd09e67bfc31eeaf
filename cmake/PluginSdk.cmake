# The plugin SDK: the target plugins build against, here and once installed.
#
# In this tree vuzozor::plugin_api carries include/ of the sources, where the
# public headers sit as <vuzozor/plugin_api.h> and <vuzozor/plugin.h>, just
# as they do under an installed prefix; plugins and vuzozor_add_plugin()
# look the same in both. It is the only include directory a plugin built here gets.
#
# cmake --install <build> --prefix <prefix> lays out (bin/ of the core and
# rodere is VZ_INSTALL_PROGRAMDIR, lib/ of the kit VZ_INSTALL_TESTKITDIR and
# lib/pkgconfig VZ_INSTALL_PKGCONFIGDIR, which the Debian packages change):
#   bin/vuzozor, bin/rodere, bin/vuzozor-inspect
#   bin/plugins/, bin/protected-plugins/  the core loads plugins beside itself
#   include/vuzozor/plugin_api.h, plugin.h (the helpers)
#   include/vuzozor/locking.h, xml_shape.h  C++ helpers of plugins
#   include/vuzozor/testkit.h, testkit_gtest.h, testkit_check.h  the plugin test kit
#   lib/libvuzozor-testkit.so              (testkit/)
#   lib/cmake/vuzozor/                    find_package(vuzozor), and
#                                         i386-linux-gnu.cmake, the toolchain
#                                         file of 32-bit plugins
#   lib/pkgconfig/vuzozor-plugin.pc       pkg-config vuzozor-plugin
#   share/vuzozor/examples/               the example plugins' sources
#   share/doc/vuzozor/guide.md
# The binaries and headers are installed by the CMakeLists.txt of their folders.
set(VZ_SDK_DIR ${PROJECT_BINARY_DIR}/sdk)

add_library(vuzozor_plugin_api INTERFACE)
target_include_directories(vuzozor_plugin_api INTERFACE ${PROJECT_SOURCE_DIR}/include)
install(FILES ${PROJECT_SOURCE_DIR}/include/vuzozor/plugin_api.h
              ${PROJECT_SOURCE_DIR}/include/vuzozor/plugin.h
              ${PROJECT_SOURCE_DIR}/include/vuzozor/locking.h
              ${PROJECT_SOURCE_DIR}/include/vuzozor/xml_shape.h
        DESTINATION include/vuzozor)
add_library(vuzozor::plugin_api ALIAS vuzozor_plugin_api)
include(${CMAKE_CURRENT_LIST_DIR}/vuzozorPlugin.cmake)

# Installed programs run on system libraries alone, with no run path into
# this build tree.
set(CMAKE_SKIP_INSTALL_RPATH ON)

install(DIRECTORY DESTINATION ${VZ_INSTALL_PROGRAMDIR}/plugins)
install(DIRECTORY DESTINATION ${VZ_INSTALL_PROGRAMDIR}/protected-plugins)

include(CMakePackageConfigHelpers)
# Not architecture-independent: the plugin blocks differ between 32 and 64 bits.
write_basic_package_version_file(${VZ_SDK_DIR}/vuzozorConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
# The toolchain file goes with every SDK: a plugin configured with it finds
# only a 32-bit SDK, which the version file of a 64-bit one turns down.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vuzozorConfig.cmake.in
               ${VZ_SDK_DIR}/vuzozorConfig.cmake @ONLY)
install(FILES ${VZ_SDK_DIR}/vuzozorConfig.cmake
              ${CMAKE_CURRENT_LIST_DIR}/vuzozorPlugin.cmake
              ${VZ_SDK_DIR}/vuzozorConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/i386-linux-gnu.cmake
        DESTINATION lib/cmake/vuzozor)

# The .pc file finds the prefix relative to itself.
file(RELATIVE_PATH VZ_PC_TO_PREFIX /prefix/${VZ_INSTALL_PKGCONFIGDIR} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vuzozor-plugin.pc.in
               ${VZ_SDK_DIR}/vuzozor-plugin.pc @ONLY)
install(FILES ${VZ_SDK_DIR}/vuzozor-plugin.pc DESTINATION ${VZ_INSTALL_PKGCONFIGDIR})

install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md DESTINATION share/doc/vuzozor)
