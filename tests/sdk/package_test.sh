#!/usr/bin/env bash
# The Debian packages, installed into a scratch root and used from there only:
#   tests/sdk/package_test.sh SOURCE_DIR BUILD_DIR
# 1. Builds vuzozor and vuzozor-dev from BUILD_DIR with scripts/package.sh and
#    checks their control fields: every library the programs need is a
#    dependency, vuzozor-dev needs vuzozor of its own version, and no file is
#    in both.
# 2. Unpacks both with dpkg -x, builds the example plugins from vuzozor-dev's
#    copy of their sources with find_package (CMAKE_PREFIX_PATH into the
#    scratch root) and the C one with pkg-config, runs their tests if they
#    have any, and inspects them with the packaged inspector.
# 3. Runs them in the packaged core under the packaged rodere, and checks that
#    the packaged programs carry no run path and that the core runs when
#    copied alone.
set -euo pipefail

# shellcheck source=tests/sdk/scratch.sh
. "$(dirname "$0")/scratch.sh" "$@"
root=$scratch/root
prefix=$root/opt/vuzozor

echo "== the packages"
"$source_dir/scripts/package.sh" "$build_dir" "$scratch/debs"
runtime_deb=$(ls "$scratch"/debs/vuzozor_*.deb)
dev_deb=$(ls "$scratch"/debs/vuzozor-dev_*.deb)
dpkg-deb -I "$runtime_deb"
dpkg-deb -I "$dev_deb"
version=$(dpkg-deb -f "$runtime_deb" Version)
[ "$(dpkg-deb -f "$dev_deb" Version)" = "$version" ] || fail "the packages' versions differ"
[ "$(dpkg-deb -f "$dev_deb" Architecture)" = "$(dpkg-deb -f "$runtime_deb" Architecture)" ] ||
  fail "the packages' architectures differ"
runtime_depends=$(dpkg-deb -f "$runtime_deb" Depends)
dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
case ", $dev_depends," in
  *", vuzozor (= $version),"*) ;;
  *) fail "vuzozor-dev does not depend on vuzozor (= $version): $dev_depends" ;;
esac
case ", $dev_depends," in
  *", gcc | c-compiler,"*) ;;
  *) fail "vuzozor-dev does not depend on a C compiler: $dev_depends" ;;
esac

# Listings, without the leading "./" and the trailing "/" of directories.
dpkg-deb --fsys-tarfile "$runtime_deb" | tar -t | sed 's|^\./||; s|/$||' | sort >"$scratch/runtime.list"
dpkg-deb --fsys-tarfile "$dev_deb" | tar -t | sed 's|^\./||; s|/$||' | sort >"$scratch/dev.list"
dpkg-deb -c "$runtime_deb" | grep -v '^d' | sed 's|.* \./||; s| -> .*||' | sort >"$scratch/runtime.files"
dpkg-deb -c "$dev_deb" | grep -v '^d' | sed 's|.* \./||; s| -> .*||' | sort >"$scratch/dev.files"
both=$(comm -12 "$scratch/runtime.files" "$scratch/dev.files")
[ -z "$both" ] || fail "in both packages: $both"
for path in opt/vuzozor/bin/vuzozor opt/vuzozor/bin/rodere opt/vuzozor/bin/vuzozor-inspect \
  opt/vuzozor/bin/plugins opt/vuzozor/bin/protected-plugins usr/bin/vuzozor usr/bin/rodere \
  usr/share/doc/vuzozor/copyright usr/share/doc/vuzozor/changelog.gz; do
  grep -qx "$path" "$scratch/runtime.list" || fail "not in vuzozor: $path"
done
for path in opt/vuzozor/include/vuzozor/plugin_api.h opt/vuzozor/lib/cmake/vuzozor/vuzozorConfig.cmake \
  opt/vuzozor/lib/pkgconfig/vuzozor-plugin.pc opt/vuzozor/share/vuzozor/examples/CMakeLists.txt \
  usr/share/doc/vuzozor-dev/copyright usr/share/doc/vuzozor-dev/changelog.gz; do
  grep -qx "$path" "$scratch/dev.list" || fail "not in vuzozor-dev: $path"
done
if dpkg-deb -c "$runtime_deb" "$dev_deb" | grep -v ' root/root '; then
  fail "files not owned by root"
fi
# The guide's apt line, simulated: both packages install together, their
# dependencies met. A simulation changes nothing, takes no lock and needs no
# root.
(cd "$scratch" && apt-get install -s ./debs/vuzozor_*.deb ./debs/vuzozor-dev_*.deb) \
  >"$scratch/apt.txt" 2>&1 || { cat "$scratch/apt.txt"; fail "apt cannot install the packages"; }
expect "$scratch/apt.txt" "Inst vuzozor " "Inst vuzozor-dev "

echo "== installed into $root"
dpkg -x "$runtime_deb" "$root"
dpkg -x "$dev_deb" "$root"
[ "$(readlink "$root/usr/bin/vuzozor")" = /opt/vuzozor/bin/vuzozor ] ||
  fail "/usr/bin/vuzozor does not point to /opt/vuzozor/bin/vuzozor"
cmp "$source_dir/include/vuzozor/plugin_api.h" "$prefix/include/vuzozor/plugin_api.h"

# Every library a packaged program needs comes from a package it depends on.
for program in vuzozor rodere vuzozor-inspect; do
  if readelf -d "$prefix/bin/$program" | grep -E 'RPATH|RUNPATH'; then
    fail "$program has a run path"
  fi
  ldd "$prefix/bin/$program" >"$scratch/ldd.txt"
  if grep -e "not found" -e "$build_dir" -e "$root" "$scratch/ldd.txt"; then
    fail "$program needs a library that is not a system library"
  fi
  for soname in $(readelf -d "$prefix/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    library=$(awk -v soname="$soname" '$1 == soname { print $3 }' "$scratch/ldd.txt")
    [ -n "$library" ] || continue  # the loader itself
    owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null || dpkg -S "$library") ||
      fail "no package holds $library"
    owner=${owner%%:*}
    case ", $runtime_depends" in
      *", $owner "* | *", $owner,"* | *", $owner") ;;
      *) fail "$program needs $soname from $owner, which vuzozor does not depend on" ;;
    esac
  done
done

echo "== plugins built against the installed files"
cmake -S "$prefix/share/vuzozor/examples" -B "$scratch/examples" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
found=$(sed -n 's/^vuzozor_DIR:PATH=//p' "$scratch/examples/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/vuzozor" ] || fail "find_package(vuzozor) found $found"
# Installed for real, the package is in /opt, where CMake looks by itself.
cmake -S "$prefix/share/vuzozor/examples" -B "$scratch/found-in-opt" \
  -DCMAKE_SYSTEM_PREFIX_PATH="$root/opt" >/dev/null
found=$(sed -n 's/^vuzozor_DIR:PATH=//p' "$scratch/found-in-opt/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/vuzozor" ] || fail "CMake's search of /opt found $found"
cmake --build "$scratch/examples"
# The plugin test kit: the examples' tests, built with vuzozor_add_plugin_test
# from the packaged kit, run here once the examples have them. A kit test of
# a plugin of this test's own, built against the unpacked vuzozor-dev alone,
# belongs here too.
(cd "$scratch/examples" && ctest --output-on-failure --no-tests=ignore)
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --variable=plugindir vuzozor-plugin)" -ef "$prefix/bin/plugins" ] ||
  fail "pkg-config names another plugin directory: $(pkg-config --variable=plugindir vuzozor-plugin)"
mkdir "$scratch/pkg-config"
# shellcheck disable=SC2046
cc -shared -fPIC -pthread -o "$scratch/pkg-config/echo.so" \
  "$prefix/share/vuzozor/examples/echo/echo.c" $(pkg-config --cflags vuzozor-plugin)
# Apart: the two builds of echo.so share an identifier.
for plugins in "$scratch/pkg-config/echo.so" "$scratch/examples/*.so"; do
  # shellcheck disable=SC2086
  "$prefix/bin/vuzozor-inspect" $plugins >"$scratch/inspect.txt" ||
    { cat "$scratch/inspect.txt"; fail "the inspector refused a plugin"; }
  cat "$scratch/inspect.txt"
done
expect "$scratch/inspect.txt" "echo.so: accepted" "console.so: accepted" "heartbeat.so: accepted"

echo "== the packaged core runs them"
cp "$scratch"/examples/console.so "$scratch"/examples/heartbeat.so \
  "$scratch/pkg-config/echo.so" "$prefix/bin/plugins/"
mkdir "$scratch/work"
# On a terminal of its own, as a person at a console would run it.
(cd "$scratch/work" &&
  script -qefc "'$prefix/bin/rodere' --delay 1000 --send 5:0x01100000:ping --stop-after 3" \
    "$scratch/rodere.log" >/dev/null </dev/null) ||
  { cat "$scratch/rodere.log"; fail "rodere failed"; }
tr -d '\r' <"$scratch/rodere.log" >"$scratch/rodere.txt"
cat "$scratch/rodere.txt"
expect "$scratch/rodere.txt" \
  "Core: Loaded plugin: console.so" \
  "Core: Loaded plugin: echo.so" \
  "Core: Loaded plugin: heartbeat.so" \
  "echo: answered packet 1 (type 5, 20 bytes): ping" \
  "stopping core version"
expect "$scratch/work/plugins.xml" 'Filename="echo.so"'

mkdir "$scratch/alone"
cp "$prefix/bin/vuzozor" "$scratch/alone/"
# grep reads to the end: with -q it could leave early, and pipefail would then
# count the core's SIGPIPE as a failure.
"$scratch/alone/vuzozor" -h 2>&1 | grep "^core version " >/dev/null ||
  fail "a lone copy of the packaged vuzozor does not run"
echo "package_test: passed"
