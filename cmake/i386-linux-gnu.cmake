# 32-bit x86 build on a Debian amd64 host: the host's g++ with -m32 against
# the i386 multiarch packages (scripts/install-deps-i386.sh installs them).
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake
# Installed with the SDK's CMake package, for 32-bit plugins built against
# a 32-bit SDK:
#   cmake -S . -B build32 -DCMAKE_PREFIX_PATH=<prefix32> \
#     -DCMAKE_TOOLCHAIN_FILE=<prefix32>/lib/cmake/vuzozor/i386-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# Only -m32: what links wxBase (the core) gets its -D_FILE_OFFSET_BITS=64
# from wx-config, and the preloaded test shims must see both open and open64.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()

# Libraries, packages and pkg-config files come from the i386 tree only; the
# host's 64-bit ones must never be picked up.
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu
     /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(WX_CONFIG /usr/lib/i386-linux-gnu/wx/config/gtk3-unicode-3.2
    CACHE FILEPATH "wx-config of the i386 wxBase")
