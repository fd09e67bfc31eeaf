#!/usr/bin/env bash
# Builds the Debian packages vuzozor and vuzozor-dev from one installation:
#   scripts/package.sh [BUILD_DIR [OUT_DIR]]
# BUILD_DIR is a build tree (a folder, such as build/) built already. Without
# it the script configures and builds build-package/ with only what the SDK
# installs (-DVZ_SDK_ONLY=ON), on CMAKE_BUILD_PARALLEL_LEVEL jobs when that is
# set, else on every CPU; OUT_DIR defaults to BUILD_DIR/packages.
#
# Everything BUILD_DIR installs goes under /opt/vuzozor, laid out exactly as
# cmake --install lays out a prefix (the core loads plugins from the
# directories beside its executable, and the CMake package and pkg-config
# file find the rest relative to themselves). The installation is split by
# path, so whatever the tree installs lands in one of the two:
#   vuzozor      bin/ (the programs, plugins/, protected-plugins/),
#                lib/vuzozor/ (plugins built here, to copy into plugins/) and
#                share/doc/vuzozor/, with the programs also in /usr/bin
#   vuzozor-dev  everything else: headers, CMake package, pkg-config file,
#                libraries, the examples' sources
# VZ_PACKAGE_STRIP=0 keeps the symbols and debug information of the binaries.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
prefix=/opt/vuzozor

fail() {
  echo "package: $*" >&2
  exit 1
}

usage="usage: scripts/package.sh [BUILD_DIR [OUT_DIR]]"
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
  -*) echo "$usage" >&2; exit 2 ;;
esac
[ $# -le 2 ] || { echo "$usage" >&2; exit 2; }

build_dir=${1:-$source_dir/build-package}
if [ $# -eq 0 ]; then
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVZ_SDK_ONLY=ON -DVZ_WERROR=ON >/dev/null
  cmake --build "$build_dir"
fi
[ -f "$build_dir/cmake_install.cmake" ] ||
  fail "$build_dir is not a configured build tree ($usage)"
build_dir=$(cd "$build_dir" && pwd)
out_dir=${2:-$build_dir/packages}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
for tool in dpkg-deb dpkg-shlibdeps readelf gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing: apt-get install dpkg-dev binutils"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vzpackage.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/install
DESTDIR=$stage cmake --install "$build_dir" --prefix "$prefix" >/dev/null
tree=$stage$prefix
[ -x "$tree/bin/vuzozor" ] || fail "the installation has no bin/vuzozor"

version=$(sed -n 's/^Version: *//p' "$tree/lib/pkgconfig/vuzozor-plugin.pc")
[ -n "$version" ] || fail "no version in vuzozor-plugin.pc"
case "$(readelf -h "$tree/bin/vuzozor" | sed -n 's/^ *Machine: *//p')" in
  *X86-64*) arch=amd64 ;;
  *80386*) arch=i386 ;;
  *) arch=$(dpkg --print-architecture) ;;
esac
# Set VZ_DEB_MAINTAINER to the packages' real maintainer.
maintainer=${VZ_DEB_MAINTAINER:-vuzozor developers <vuzozor@example.org>}
# The date of the changelog and of every file: the last commit's, so that a
# rebuild of the same tree gives the same packages; now outside a git checkout.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch  # dpkg-deb's timestamps too

# The package trees sit as in a Debian source tree, debian/PACKAGE, where
# dpkg-shlibdeps expects the files it looks at.
runtime=$work/debian/vuzozor
dev=$work/debian/vuzozor-dev
mkdir -p "$runtime$prefix" "$dev$prefix"
printf 'Source: vuzozor\n\nPackage: vuzozor\nArchitecture: any\n\nPackage: vuzozor-dev\nArchitecture: any\n' \
  >"$work/debian/control"
# The split: bin/, lib/vuzozor/ and share/doc/vuzozor/ to vuzozor, the rest
# to vuzozor-dev.
(cd "$tree" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n') |
  while IFS= read -r path; do
    case "$path" in
      bin/* | lib/vuzozor/* | share/doc/vuzozor/*) to=$runtime ;;
      *) to=$dev ;;
    esac
    mkdir -p "$(dirname "$to$prefix/$path")"
    cp -a "$tree/$path" "$to$prefix/$path"
  done
# Empty directories (the plugin directories) go with the files beside them.
(cd "$tree" && find . -mindepth 1 -type d -empty -printf '%P\n') |
  while IFS= read -r path; do
    case "$path" in
      bin/* | lib/vuzozor/* | share/doc/vuzozor/*) mkdir -p "$runtime$prefix/$path" ;;
      *) mkdir -p "$dev$prefix/$path" ;;
    esac
  done
mkdir -p "$runtime/usr/bin"
for program in "$runtime$prefix"/bin/*; do
  if [ ! -f "$program" ] || [ ! -x "$program" ]; then continue; fi
  # The programs find the plugin directories and each other through
  # /proc/self/exe, which names the file the link points to.
  ln -s "$prefix/bin/$(basename "$program")" "$runtime/usr/bin/$(basename "$program")"
done

# elf_files ROOT TYPE...: the ELF files under ROOT whose type is one of TYPE
# (EXEC, DYN, REL).
elf_files() {
  local root=$1
  shift
  find "$root" -type f -print0 | while IFS= read -r -d '' file; do
    local type
    type=$(readelf -h "$file" 2>/dev/null | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p' | head -n1) || true
    for wanted in "$@"; do
      if [ "$type" = "$wanted" ]; then
        printf '%s\n' "$file"
        break
      fi
    done
  done
}

# Nothing packaged may lead back into the trees it was built from: no run
# path of a binary, no link.
for root in "$runtime" "$dev"; do
  while IFS= read -r file; do
    if readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)' | grep -qF -e "$build_dir" -e "$source_dir"; then
      fail "${file#"$root"} has a run path into $build_dir or $source_dir"
    fi
  done < <(elf_files "$root" EXEC DYN)
  while IFS= read -r link; do
    case "$(readlink "$link")" in
      "$build_dir"* | "$source_dir"*) fail "${link#"$root"} points into the build or source tree" ;;
    esac
  done < <(find "$root" -type l)
done

if [ "${VZ_PACKAGE_STRIP:-1}" != 0 ]; then
  for root in "$runtime" "$dev"; do
    elf_files "$root" EXEC DYN | while IFS= read -r file; do
      strip --strip-unneeded --remove-section=.comment --remove-section=.note "$file"
    done
    # Static libraries keep their symbols, which linking needs.
    find "$root" -type f -name '*.a' -exec strip --strip-debug {} +
  done
fi

# shlibdeps PACKAGE ROOT: the Depends entries of the shared libraries the ELF
# files under ROOT need, as dpkg-shlibdeps finds them in the packages that
# provide them.
shlibdeps() {
  local package=$1 root=$2 files=()
  mapfile -t files < <(elf_files "$root" EXEC DYN)
  [ ${#files[@]} -gt 0 ] || return 0
  mkdir -p "$root/DEBIAN"  # how dpkg-shlibdeps tells a package's root
  local args=()
  for file in "${files[@]}"; do args+=("-e${file#"$work"/}"); done
  (cd "$work" && dpkg-shlibdeps -O -xvuzozor "${args[@]}") |
    sed -n 's/^shlibs:Depends=//p'
}

# debian_docs PACKAGE ROOT: the copyright file and the changelog Debian asks
# every package for.
debian_docs() {
  local package=$1 root=$2
  local doc=$root/usr/share/doc/$package
  mkdir -p "$doc"
  sed "s/@YEAR@/$(date -u +%Y -d "@$epoch")/" "$source_dir/scripts/debian/copyright" \
    >"$doc/copyright"
  {
    printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$version"
    printf '  * Built from the vuzozor source tree by scripts/package.sh.\n\n'
    printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$epoch")"
  } | gzip -9n >"$doc/changelog.gz"
}

# write_control PACKAGE ROOT DEPENDS RECOMMENDS SUMMARY DESCRIPTION
write_control() {
  local package=$1 root=$2 depends=$3 recommends=$4 summary=$5 description=$6
  mkdir -p "$root/DEBIAN"
  # md5sums of the files, as dpkg --verify and debsums read them.
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
    LC_ALL=C sort -z | xargs -0r md5sum) >"$root/DEBIAN/md5sums"
  local size
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  {
    printf 'Package: %s\n' "$package"
    printf 'Version: %s\n' "$version"
    printf 'Architecture: %s\n' "$arch"
    printf 'Maintainer: %s\n' "$maintainer"
    printf 'Installed-Size: %s\n' "$size"
    [ -z "$depends" ] || printf 'Depends: %s\n' "$depends"
    [ -z "$recommends" ] || printf 'Recommends: %s\n' "$recommends"
    printf 'Section: video\n'
    printf 'Priority: optional\n'
    printf 'Description: %s\n' "$summary"
    printf '%s\n' "$description" | sed 's/^$/./; s/^/ /'
  } >"$root/DEBIAN/control"
}

# build_deb ROOT: the .deb in OUT_DIR, owned by root whoever builds it.
build_deb() {
  local root=$1
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f ! -perm -u+x -exec chmod 0644 {} +
  find "$root" -type f -perm -u+x -exec chmod 0755 {} +
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  find "$root" -exec touch -h -d "@$epoch" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out_dir" >/dev/null
}

debian_docs vuzozor "$runtime"
mkdir -p "$runtime/usr/share/lintian/overrides"
cp "$source_dir/scripts/debian/vuzozor.lintian-overrides" \
  "$runtime/usr/share/lintian/overrides/vuzozor"
write_control vuzozor "$runtime" "$(shlibdeps vuzozor "$runtime")" "" \
  "core process of a video-recording server, with its supervisor" \
  "The vuzozor core loads plugins from $prefix/bin/plugins and
$prefix/bin/protected-plugins, gives them threads, carries events
between them and relays packets between them and its supervisor.

This package holds the core (vuzozor), the supervisor that starts it and
talks to it (rodere), the plugin inspector (vuzozor-inspect) and the user
guide."
build_deb "$runtime"

# Building a plugin takes a C (or C++) compiler and the C library's headers,
# and CMake or pkg-config to find the SDK; libraries of the SDK add what they
# link to.
dev_depends="vuzozor (= $version), gcc | c-compiler, libc6-dev | libc-dev"
dev_libs=$(shlibdeps vuzozor-dev "$dev")
[ -z "$dev_libs" ] || dev_depends="$dev_depends, $dev_libs"
dev_recommends="cmake (>= 3.25), pkgconf | pkg-config, g++ | c++-compiler"
# The SDK's libraries (the plugin test kit's) come with their dependencies
# above; a header for GoogleTest tests wants GoogleTest too.
if grep -rqs 'gtest/gtest.h' "$dev$prefix/include"; then
  dev_recommends="$dev_recommends, libgtest-dev"
fi
debian_docs vuzozor-dev "$dev"
mkdir -p "$dev/usr/share/lintian/overrides"
cp "$source_dir/scripts/debian/vuzozor-dev.lintian-overrides" \
  "$dev/usr/share/lintian/overrides/vuzozor-dev"
write_control vuzozor-dev "$dev" "$dev_depends" "$dev_recommends" \
  "plugin SDK of the vuzozor video-recording server core" \
  "The header plugins build against (<vuzozor/plugin_api.h>), the CMake
package (find_package(vuzozor) finds it in $prefix), the pkg-config
file ($prefix/lib/pkgconfig/vuzozor-plugin.pc) and the example
plugins' sources, with a CMakeLists.txt that builds them against this SDK."
build_deb "$dev"

ls "$out_dir"/vuzozor_"$version"_"$arch".deb "$out_dir"/vuzozor-dev_"$version"_"$arch".deb
