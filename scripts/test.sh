#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test:
# the clang build that checks the lock and thread annotations, the normal
# build, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer, the 32-bit x86 build, the plugin header's 32-bit
# layout check, and the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

echo "== plugin header, 32-bit layout"
for compiler in "gcc -std=c99 -x c" "g++ -std=c++20 -x c++"; do
  for header in include/vuzozor/plugin_api.h include/vuzozor/plugin.h; do
    $compiler -m32 -Wall -Wextra -Werror -pedantic -fsyntax-only -Iinclude "$header"
  done
done

echo "== formatting (.clang-format)"
scripts/check-format.sh

echo "== clang build, lock and thread annotations checked"
scripts/build.sh tsa

run_suite() {
  local flavour=$1 dir=$2
  echo "== $flavour build"
  scripts/build.sh "$flavour"
  echo "== $flavour tests"
  rm -f "$dir/tests/e2e/soak_figures.txt"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300)
  # The soak's figures: ctest keeps the output of a test that passes.
  cat "$dir/tests/e2e/soak_figures.txt" 2>/dev/null || true
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite release build
run_suite asan build-asan
run_suite tsan build-tsan
# The 32-bit core with 32-bit plugins: everything in build-i386 is i386.
run_suite i386 build-i386

echo "== packages"
scripts/test-packages.sh

echo "== fuzz targets, ${VZ_FUZZ_SECONDS:-60} s each"
fuzz/run.sh "${VZ_FUZZ_SECONDS:-60}" build-fuzz
