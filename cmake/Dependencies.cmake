# Every dependency comes from Debian's packages; each failure names its package.
find_package(Threads REQUIRED)
find_package(PkgConfig)

# Asio and System are headers only; Filesystem is the one library.
find_package(Boost 1.74 COMPONENTS filesystem)
if(NOT Boost_FOUND)
  message(FATAL_ERROR
    "Boost 1.74 (Asio, Filesystem, System) not found: "
    "apt-get install libboost-system-dev libboost-filesystem-dev")
endif()
add_library(vz::boost INTERFACE IMPORTED)
target_link_libraries(vz::boost INTERFACE Boost::headers Boost::filesystem)
target_compile_definitions(vz::boost INTERFACE BOOST_ASIO_NO_DEPRECATED)

# UTF-8 is read by utfcpp, headers only: nothing of it is linked.
find_path(VZ_UTF8CPP_INCLUDE_DIR NAMES utf8cpp/utf8.h)
if(NOT VZ_UTF8CPP_INCLUDE_DIR)
  message(FATAL_ERROR "utfcpp not found: apt-get install libutfcpp-dev")
endif()

if(PkgConfig_FOUND)
  pkg_check_modules(TINYXML IMPORTED_TARGET tinyxml)
endif()
if(NOT TINYXML_FOUND)
  message(FATAL_ERROR "TinyXML 2.6 not found: apt-get install libtinyxml-dev")
endif()
add_library(vz::tinyxml INTERFACE IMPORTED)
target_link_libraries(vz::tinyxml INTERFACE PkgConfig::TINYXML)
target_compile_definitions(vz::tinyxml INTERFACE TIXML_USE_STL)

if(VZ_WITH_TCMALLOC)
  if(PkgConfig_FOUND)
    pkg_check_modules(TCMALLOC IMPORTED_TARGET libtcmalloc)
  endif()
  if(NOT TCMALLOC_FOUND)
    message(FATAL_ERROR
      "tcmalloc not found: apt-get install libgoogle-perftools-dev "
      "(or configure with -DVZ_WITH_TCMALLOC=OFF)")
  endif()
  add_library(vz::tcmalloc INTERFACE IMPORTED)
  target_link_libraries(vz::tcmalloc INTERFACE PkgConfig::TCMALLOC)
endif()

find_program(WX_CONFIG wx-config)
if(NOT WX_CONFIG)
  message(FATAL_ERROR "wxBase 3.2 not found (no wx-config): apt-get install libwxgtk3.2-dev")
endif()
execute_process(COMMAND ${WX_CONFIG} --cxxflags base
                OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE wx_cxx_result)
execute_process(COMMAND ${WX_CONFIG} --libs base
                OUTPUT_VARIABLE WX_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE wx_libs_result)
if(NOT wx_cxx_result EQUAL 0 OR NOT wx_libs_result EQUAL 0)
  message(FATAL_ERROR "wx-config has no base library: apt-get install libwxgtk3.2-dev")
endif()
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_LIBS UNIX_COMMAND "${WX_LIBS}")
add_library(vz::wxbase INTERFACE IMPORTED)
target_compile_options(vz::wxbase INTERFACE ${WX_CXXFLAGS})
target_link_libraries(vz::wxbase INTERFACE ${WX_LIBS})
