#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [release|asan|tsan|tsa|i386]   (default: release)
# tsa is a clang Debug build that checks the lock and thread annotations;
# i386 is the 32-bit x86 core and plugins; it installs its packages first.
# It builds on CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set, else on
# every CPU.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/build.sh [release|asan|tsan|tsa|i386]"
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
esac
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
flavour=${1:-release}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
case "$flavour" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVZ_WITH_TCMALLOC=OFF -DVZ_SANITIZE=address,undefined) ;;
  tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVZ_WITH_TCMALLOC=OFF -DVZ_SANITIZE=thread) ;;
  tsa) dir=build-tsa; export CC=clang-14 CXX=clang++-14
       flags=(-DCMAKE_BUILD_TYPE=Debug -DVZ_WITH_TCMALLOC=OFF -DVZ_THREAD_SAFETY=ON) ;;
  i386) dir=build-i386; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386-linux-gnu.cmake")
        scripts/install-deps-i386.sh ;;
  *) echo "unknown flavour: $flavour" >&2; echo "$usage" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DVZ_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir"
