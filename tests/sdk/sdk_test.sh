#!/usr/bin/env bash
# The SDK the way a plugin author meets it, out of tree:
#   tests/sdk/sdk_test.sh SOURCE_DIR BUILD_DIR
# 1. Runs every command of docs/guide.md, in order, in a scratch HOME, from a
#    copy of the source root made of links to SOURCE_DIR's files: it builds
#    the SDK alone (-DVZ_SDK_ONLY=ON) and installs it with cmake --install,
#    builds a C plugin against the installed CMake package and with
#    pkg-config, builds the example plugins (C++ and C) against the package,
#    inspects them, and runs them all in the installed core under rodere, on
#    a terminal (script); builds a core without tcmalloc and one with
#    AddressSanitizer and runs them through rodere --core, the first under
#    valgrind. It also builds the tutorial's test and the examples' tests
#    on the installed test kit and runs them with ctest.
# 2. Checks that valgrind and AddressSanitizer, run as the guide runs them,
#    fail on a faulty plugin, so that the guide's runs passing means something.
# 3. Builds C++ plugins with pkg-config as well and runs those with the
#    pkg-config build of the C plugin.
# 4. Checks that the installed programs carry no run path into a build tree
#    (the guide's or BUILD_DIR) and that the core runs when copied alone.
set -euo pipefail

# shellcheck source=tests/sdk/scratch.sh
. "$(dirname "$0")/scratch.sh" "$@"
export HOME=$scratch/home  # the guide works under ~
prefix=$HOME/vuzozor-sdk  # the guide's PREFIX
# The guide's builds write into the repository's root, ~/src/vuzozor: here a
# tree of links to the sources, without the build trees the sources may hold.
root=$HOME/src/vuzozor
mkdir -p "$HOME" "$root"
for entry in "$source_dir"/* "$source_dir"/.clang-format; do
  case "$(basename "$entry")" in
    build*) ;;
    *) [ -e "$entry" ] && ln -s "$entry" "$root/" ;;
  esac
done
# The guide's builds share the machine with the other tests.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

# On a terminal of its own, as a person at a console would run it.
on_terminal() {
  local log=$1
  shift
  script -qefc "$*" "$log" >/dev/null </dev/null ||
    { cat "$log"; fail "failed: $*"; }
  tr -d '\r' <"$log" >"$log.txt"
}

echo "== the guide's commands"
"$source_dir/tests/sdk/guide_commands.sh" "$source_dir/docs/guide.md" \
  >"$scratch/guide.sh"
(cd "$root" && on_terminal "$scratch/guide.log" bash -euxo pipefail "$scratch/guide.sh")
cat "$scratch/guide.log.txt"
expect "$scratch/guide.log.txt" \
  "hello.so: accepted" \
  "Core: Loaded plugin: hello.so" \
  "Core: Loaded plugin: console.so" \
  "console: report: 4 plugins loaded (console.so, echo.so, heartbeat.so, hello.so), 0 failed" \
  "echo: answered packet 1 (type 5, 20 bytes): ping" \
  "rodere: block of 20 bytes (length 20 target 0x01100000 type 5)" \
  "stopping core version" \
  "hello: heard " \
  'Filename="hello.so"' \
  "Test #1: hello_test" \
  "Heartbeat.CloseEndsTheWorkerAndTheBeats" \
  "4 plugins: 4 accepted, 0 rejected"
# The inspector's payload with blanks and a comma, quoted as the guide shows.
expect "$scratch/guide.log.txt" '22 bytes "one beat, with a comma"'
# The guide's gdb sample is what gdb printed here: the stop's wording up to
# the arguments, the line of hello.c it stopped at and that line's text.
stop=$(grep -m1 ' hit Breakpoint ' "$source_dir/docs/guide.md")
stop_line=$(grep -m1 -A1 ' hit Breakpoint ' "$source_dir/docs/guide.md" | tail -n 1)
expect "$scratch/guide.log.txt" "${stop%%(*}(" "$HOME/${stop##*/home/you/}" "$stop_line"
cmp "$source_dir/include/vuzozor/plugin_api.h" "$prefix/include/vuzozor/plugin_api.h"
cmp "$source_dir/include/vuzozor/testkit.h" "$prefix/include/vuzozor/testkit.h"
cmp "$source_dir/include/vuzozor/locking.h" "$prefix/include/vuzozor/locking.h"
cmp "$source_dir/include/vuzozor/xml_shape.h" "$prefix/include/vuzozor/xml_shape.h"
cmp "$source_dir/include/vuzozor/testkit_check.h" "$prefix/include/vuzozor/testkit_check.h"

echo "== the checkers find a faulty plugin"
# A write after free in Load, which the core calls first, or with -DLEAK a
# leak. (valgrind drops a load whose value goes unused: a read would pass.)
cat >"$scratch/faulty.c" <<'VZ_EOF'
#include <stdlib.h>
#include <vuzozor/plugin.h>

static vz_plugin plugin;

VZ_ENTRY(Load)(void *in, void *out) {
#ifdef LEAK
  static void *volatile lost;
  lost = malloc(64);
  lost = 0;
#else
  volatile char *block = malloc(16);
  free((void *)block);
  block[0] = 1;
#endif
  return vz_plugin_load(&plugin, in, out, 0x00210000u);
}
VZ_EOF
# faulty NAME CORE CFLAGS...: the faulty plugin, built with CFLAGS, alone
# beside a copy of CORE in $scratch/NAME.
faulty() {
  local dir=$scratch/$1 core=$2
  shift 2
  mkdir -p "$dir/plugins" "$dir/work"
  cp "$core" "$dir/vuzozor"
  cc -g -shared -fPIC "$@" -o "$dir/plugins/faulty.so" "$scratch/faulty.c" \
    -I"$prefix/include"
}
# run_status LOG COMMAND...: COMMAND's status; its output goes to LOG.
run_status() {
  local log=$1 status=0
  shift
  "$@" >"$log" 2>&1 || status=$?
  echo "$status"
}
faulty valgrind "$prefix/bin/vuzozor-plain"
faulty leak "$prefix/bin/vuzozor-plain" -DLEAK
for check in "valgrind:Invalid write of size 1" "leak:definitely lost"; do
  name=${check%%:*}
  status=$(cd "$scratch/$name/work" && run_status "$scratch/$name.log" \
    "$prefix/bin/rodere" --stop-after 1 --core "valgrind -q --leak-check=full \
--keep-debuginfo=yes --errors-for-leak-kinds=definite --error-exitcode=99 \
--suppressions=$HOME/vuzozor.supp $scratch/$name/vuzozor")
  [ "$status" = 99 ] || { cat "$scratch/$name.log"; fail "$name under valgrind: status $status"; }
  expect "$scratch/$name.log" "${check#*:}" "Load (faulty.c:"
done
for check in "valgrind:Invalid write of size 1" "leak:definitely lost"; do
  name=${check%%:*}
  status=$(run_status "$scratch/inspect-$name.log" valgrind -q --leak-check=full \
    --error-exitcode=99 "$prefix/bin/vuzozor-inspect" \
    --lifecycle "$scratch/$name/plugins/faulty.so")
  [ "$status" = 1 ] || { cat "$scratch/inspect-$name.log"; fail "$name under valgrind's inspector: status $status"; }
  expect "$scratch/inspect-$name.log" "${check#*:}" "faulty.so: accepted" \
    "faulty.so: the process that inspected it exited with status 99 after its report"
done
# A leak's stack names no function: the plugin is unloaded by then.
expect "$scratch/inspect-valgrind.log" "Load (faulty.c:"
faulty asan "$HOME/asan/vuzozor" -fsanitize=address,undefined -fno-omit-frame-pointer
status=$(cd "$scratch/asan/work" && run_status "$scratch/asan.log" \
  "$prefix/bin/rodere" --stop-after 1 --core "$scratch/asan/vuzozor")
[ "$status" != 0 ] || { cat "$scratch/asan.log"; fail "the AddressSanitizer core passed"; }
expect "$scratch/asan.log" "ERROR: AddressSanitizer: heap-use-after-free" " in Load "

echo "== C++ and C plugins built with pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
examples=$prefix/share/vuzozor/examples
flags=$(pkg-config --cflags vuzozor-plugin)
plugins=$(pkg-config --variable=plugindir vuzozor-plugin)
rm -f "$plugins"/*.so
for example in console heartbeat; do
  # shellcheck disable=SC2086
  c++ -std=c++17 -shared -fPIC -pthread -o "$plugins/$example.so" \
    "$examples/$example/$example.cpp" $flags
done
cp "$HOME/hello/hello.so" "$plugins/"  # the guide's pkg-config build
(cd "$HOME/work" &&
  on_terminal "$scratch/pkg-config.log" "$prefix/bin/rodere" --stop-after 4)
cat "$scratch/pkg-config.log.txt"
expect "$scratch/pkg-config.log.txt" \
  "console: report: 3 plugins loaded (console.so, heartbeat.so, hello.so), 0 failed" \
  "console: event from heartbeat (kind 0x004, class 0x00000100): beat 1" \
  "hello: heard "

echo "== installed programs"
for program in vuzozor rodere vuzozor-inspect; do
  if readelf -d "$prefix/bin/$program" | grep -E 'RPATH|RUNPATH'; then
    fail "$program has a run path"
  fi
  if ldd "$prefix/bin/$program" | grep -e "not found" -e "$build_dir" -e "$root"; then
    fail "$program needs a library that is not a system library"
  fi
done
# The test kit too, and it exports its C interface only (no symbol of the
# core inside it, not even the bus's entry).
kit=$prefix/lib/libvuzozor-testkit.so
if readelf -d "$kit" | grep -E 'RPATH|RUNPATH'; then
  fail "the test kit has a run path"
fi
if ldd "$kit" | grep -e "not found" -e "$build_dir"; then
  fail "the test kit needs a library that is not a system library"
fi
if nm -D --defined-only "$kit" | awk '{ print $3 }' | grep -v '^vzh_'; then
  fail "the test kit exports more than its C interface"
fi
mkdir "$scratch/alone"
cp "$prefix/bin/vuzozor" "$scratch/alone/"
# grep reads to the end: with -q it could leave early, and pipefail would then
# count the core's SIGPIPE as a failure.
"$scratch/alone/vuzozor" -h 2>&1 | grep "^core version " >/dev/null ||
  fail "a lone copy of vuzozor does not run"
echo "sdk_test: passed"
