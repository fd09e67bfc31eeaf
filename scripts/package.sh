#!/usr/bin/env bash
# Builds the Debian packages vuzozor, vuzozor-dev and vuzozor-mqtt-bridge
# with debhelper (debian/), from a copy of this tree:
#   scripts/package.sh [OUT_DIR]      (default: build-package/)
# The .deb, .changes and .buildinfo files land in OUT_DIR. It builds on
# CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set, else on every CPU
# (DEB_BUILD_OPTIONS=parallel=N, unless DEB_BUILD_OPTIONS has one).
#
# The version is project(VERSION) of CMakeLists.txt. A commit tagged
# v<version> with no change beside it is a release and keeps it; any other
# tree gets a suffix that sorts after it and after every earlier commit's:
# +git<commit time, UTC>.<commit>, or +git<build time>.<commit>.dirty when
# files differ from the commit, or +nogit<build time> without git (times as
# YYYYMMDDHHMMSS, short enough for lintian's 80 characters of a file name). The copy's
# debian/changelog gets an entry of that version. VZ_DEB_VERSION sets the
# whole version instead.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "package: $*" >&2
  exit 1
}

usage="usage: scripts/package.sh [OUT_DIR]"
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
  -*) echo "$usage" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
out_dir=${1:-$source_dir/build-package}
for tool in dpkg-buildpackage dpkg-parsechangelog dh; do
  command -v "$tool" >/dev/null || fail "$tool is missing: apt-get install dpkg-dev debhelper"
done

upstream=$(sed -n 's/^project(vuzozor VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$upstream" ] || fail "no project(vuzozor VERSION ...) in CMakeLists.txt"
now=$(date -u +%Y%m%d%H%M%S)
git=(git -C "$source_dir")
if "${git[@]}" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  have_git=1
else
  have_git=0
fi
if [ -n "${VZ_DEB_VERSION:-}" ]; then
  version=$VZ_DEB_VERSION
elif [ "$have_git" = 1 ]; then
  dirty=$("${git[@]}" status --porcelain --untracked-files=normal)
  if [ -z "$dirty" ] && "${git[@]}" rev-parse -q --verify "refs/tags/v$upstream" >/dev/null &&
    [ "$("${git[@]}" rev-parse "v$upstream^{commit}")" = "$("${git[@]}" rev-parse HEAD)" ]; then
    version=$upstream
  else
    commit=$("${git[@]}" rev-parse --short=7 HEAD)
    if [ -z "$dirty" ]; then
      stamp=$(TZ=UTC "${git[@]}" log -1 --date=format-local:%Y%m%d%H%M%S --format=%cd)
      version=$upstream+git$stamp.$commit
    else
      version=$upstream+git$now.$commit.dirty
    fi
  fi
else
  version=$upstream+nogit$now
fi
case "$version" in
  "$upstream" | "$upstream"+*) ;;
  *) fail "the version $version does not begin with $upstream+ (CMakeLists.txt's)" ;;
esac

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vzpackage.XXXXXX")
trap 'rm -rf "$work"' EXIT
copy=$work/vuzozor-$version
mkdir "$copy"
# The tree's own files, not its build folders.
if [ "$have_git" = 1 ]; then
  (cd "$source_dir" && git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -xf - -C "$copy"
else
  (cd "$source_dir" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -xf - -C "$copy"
fi

changelog_version=$(dpkg-parsechangelog -l "$copy/debian/changelog" -S Version)
if [ "$changelog_version" != "$version" ]; then
  maintainer=$(sed -n 's/^Maintainer: //p' "$copy/debian/control")
  {
    printf 'vuzozor (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Built from %s.\n\n' \
      "$([ "$have_git" = 1 ] && "${git[@]}" rev-parse --short=7 HEAD || echo "a tree without git")"
    printf ' -- %s  %s\n\n' "$maintainer" "$(date -u -R)"
    cat "$copy/debian/changelog"
  } >"$work/changelog"
  mv "$work/changelog" "$copy/debian/changelog"
fi

# A parallel=N of DEB_BUILD_OPTIONS's own wins.
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" ;;
esac
(cd "$copy" && dpkg-buildpackage -b -us -uc)
for file in "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo; do
  [ -e "$file" ] && mv "$file" "$out_dir/"
done
ls "$out_dir"/*_"$version"_*.deb
