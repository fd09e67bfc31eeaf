#!/usr/bin/env bash
# The layer check of cmake/Layers.cmake on a scratch tree of six folders
# with the real table, and a test of one of them: the clean tree builds, and
# each wrong-way include below fails the build, naming the file, until it is
# taken out again.
#   tests/layers/layer_check_test.sh SOURCE_DIR CXX_COMPILER
set -euo pipefail
source_dir=$1 compiler=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree build=$scratch/build

fail() {
  echo "layer_check_test: $*" >&2
  exit 1
}

cat >"$scratch/CMakeLists.txt.in" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(layer_check LANGUAGES CXX)
add_library(vuzozor_plugin_api INTERFACE)
add_library(vuzozor::plugin_api ALIAS vuzozor_plugin_api)
include($source_dir/cmake/Layers.cmake)
foreach(folder base abi log xml plugins events)
  vz_add_layer(\${folder} SOURCES \${folder}.cpp)
endforeach()
# A test of base/ alone, as tests/CMakeLists.txt makes them.
set(vz_sees_base_tests tests/base)
add_library(base_tests OBJECT tests/base/base_test.cpp)
target_link_libraries(base_tests PRIVATE vz_base)
vz_add_view(base_tests)
CMAKE
mkdir -p "$tree"
cp "$scratch/CMakeLists.txt.in" "$tree/CMakeLists.txt"
for folder in base abi log xml plugins events; do
  mkdir -p "$tree/$folder"
  printf '#pragma once\ninline int %s_value() { return 1; }\n' "$folder" >"$tree/$folder/$folder.h"
  printf '#include "%s/%s.h"\nint %s_call() { return %s_value(); }\n' \
    "$folder" "$folder" "$folder" "$folder" >"$tree/$folder/$folder.cpp"
done
mkdir -p "$tree/tests/base"
printf '#include "base/base.h"\nint test_call() { return base_value(); }\n' >"$tree/tests/base/base_test.cpp"
# A header that no source of its folder includes: only its own check sees it.
printf '#pragma once\nstruct Watch {};\n' >"$tree/base/watch.h"
printf '#pragma once\nstruct Queue {};\n' >"$tree/events/queue.h"

cmake -S "$tree" -B "$build" -DCMAKE_CXX_COMPILER="$compiler" >/dev/null ||
  fail "the scratch tree does not configure"
cmake --build "$build" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the clean scratch tree does not build"; }

# file | line added at its top | what the failed build says (an extended
# regular expression; g++ and clang word a missing header apart)
missing="fatal error: '?%s'?:? (No such file or directory|file not found)"
climbs='error: %s climbs out of its folder'
cases=(
  "base/watch.h|#include \"log/log.h\"|base/watch\.h:1:10: $(printf "$missing" 'log/log\.h')"
  "events/queue.h|#include \"plugins/plugins.h\"|events/queue\.h:1:10: $(printf "$missing" 'plugins/plugins\.h')"
  "events/events.cpp|#include \"../plugins/plugins.h\"|events/events\.cpp:1: $(printf "$climbs" '#include "\.\./plugins/plugins\.h"')"
  "tests/base/base_test.cpp|#include \"events/events.h\"|tests/base/base_test\.cpp:1:10: $(printf "$missing" 'events/events\.h')"
  "tests/base/base_test.cpp|#include \"../../events/events.h\"|tests/base/base_test\.cpp:1: $(printf "$climbs" '#include "\.\./\.\./events/events\.h"')"
  "events/queue.h|  #  include <./../plugins/plugins.h>|events/queue\.h:1: $(printf "$climbs" '#  include <\./\.\./plugins/plugins\.h>')"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$case"
  cp "$tree/$file" "$scratch/saved"
  { printf '%s\n' "$line"; cat "$scratch/saved"; } >"$tree/$file"
  if cmake --build "$build" >"$scratch/log" 2>&1; then
    fail "$file with '$line' builds"
  fi
  grep -qE -- "$expected" "$scratch/log" ||
    { cat "$scratch/log"; fail "$file with '$line': the build does not say '$expected'"; }
  echo "layer_check_test: refused: $file with '$line'"
  cp "$scratch/saved" "$tree/$file"
  cmake --build "$build" >"$scratch/log" 2>&1 ||
    { cat "$scratch/log"; fail "the scratch tree does not build once $file is restored"; }
done
echo "layer_check_test: passed"
