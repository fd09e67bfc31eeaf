#!/usr/bin/env bash
# One version: project(VERSION) of CMakeLists.txt, as every place says it.
#   tests/sdk/version_test.sh SOURCE_DIR BUILD_DIR VERSION
# debian/changelog's version begins with it (a build of a commit that is not
# the release adds "+..."), and the core, rodere, the pkg-config file and the
# CMake package of the build print it.
set -euo pipefail
source_dir=$1 build_dir=$2 version=$3

fail() {
  echo "version_test: $*" >&2
  exit 1
}

if command -v dpkg-parsechangelog >/dev/null; then
  changelog=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
  case "$changelog" in
    "$version" | "$version"+*) ;;
    *) fail "debian/changelog is at $changelog, CMakeLists.txt at $version" ;;
  esac
else
  echo "version_test: dpkg-parsechangelog is missing (dpkg-dev): debian/changelog not checked"
fi
[ "$("$build_dir/vuzozor" --version)" = "core version $version" ] ||
  fail "vuzozor --version says $("$build_dir/vuzozor" --version)"
[ "$("$build_dir/rodere" --version)" = "rodere version $version" ] ||
  fail "rodere --version says $("$build_dir/rodere" --version)"
grep -qx "Version: $version" "$build_dir/sdk/vuzozor-plugin.pc" ||
  fail "vuzozor-plugin.pc has another version"
grep -q "set(PACKAGE_VERSION \"$version\")" "$build_dir/sdk/vuzozorConfigVersion.cmake" ||
  fail "vuzozorConfigVersion.cmake has another version"
echo "version_test: passed ($version)"
