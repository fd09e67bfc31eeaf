#!/usr/bin/env bash
# The 32-bit SDK the way docs/guide.md section 11 uses it:
#   tests/sdk/sdk_i386_test.sh SOURCE_DIR BUILD_DIR     (BUILD_DIR: 32-bit)
# Runs the guide's "run 32-bit" commands, with its files, in a scratch HOME,
# from a copy of the source root made of links to SOURCE_DIR's files in
# which build-i386 is BUILD_DIR: installs that build as the 32-bit SDK,
# builds the guide's plugin and its test with the installed toolchain file
# and runs the test on the 32-bit kit, builds it with pkg-config and -m32,
# inspects both and runs the plugin in the installed 32-bit core.
set -euo pipefail

# shellcheck source=tests/sdk/scratch.sh
. "$(dirname "$0")/scratch.sh" "$@"
export HOME=$scratch/home
root=$HOME/src/vuzozor
mkdir -p "$HOME" "$root"
for entry in "$source_dir"/* "$source_dir"/.clang-format; do
  case "$(basename "$entry")" in
    build*) ;;
    *) [ -e "$entry" ] && ln -s "$entry" "$root/" ;;
  esac
done
ln -s "$build_dir" "$root/build-i386"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

"$source_dir/tests/sdk/guide_commands.sh" "$source_dir/docs/guide.md" 32-bit \
  >"$scratch/guide.sh"
(cd "$root" && script -qefc "bash -euxo pipefail $scratch/guide.sh" \
  "$scratch/guide.log" >/dev/null </dev/null) ||
  { cat "$scratch/guide.log"; fail "the guide's 32-bit commands failed"; }
tr -d '\r' <"$scratch/guide.log" >"$scratch/guide.txt"
cat "$scratch/guide.txt"
prefix=$HOME/vuzozor-sdk32
expect "$scratch/guide.txt" \
  "ELF 32-bit LSB pie executable, Intel 80386" \
  "Test #1: hello_test " \
  "build32/hello.so: ELF 32-bit LSB shared object, Intel 80386" \
  "hello.so: accepted" \
  "hello32.so: accepted" \
  "Core: Loaded plugin: hello.so" \
  "hello: heard 0 beats"
grep -qE "libvuzozor-testkit.so: +ELF 32-bit LSB shared object, Intel 80386" \
  "$scratch/guide.txt" || fail "the installed test kit is not 32-bit"
[ -f "$prefix/lib/cmake/vuzozor/i386-linux-gnu.cmake" ] ||
  fail "the toolchain file is not installed with the CMake package"
echo "sdk_i386_test: passed"
