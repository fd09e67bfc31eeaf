#!/usr/bin/env bash
# scripts/build.sh with a cmake and scripts/package.sh with a
# dpkg-buildpackage that only record how they were called: each builds on
# CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set and on every CPU
# otherwise, and says its usage. Nothing is built.
#   tests/sdk/scripts_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vzscripts.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "scripts_test: $*" >&2
  exit 1
}

mkdir "$scratch/bin"
cat >"$scratch/bin/cmake" <<'FAKE'
#!/bin/sh
if [ "$1" = --build ]; then
  echo "build ${CMAKE_BUILD_PARALLEL_LEVEL:-unset} $*" >>"$VZ_CMAKE_CALLS"
fi
exit 0
FAKE
# dpkg-buildpackage: debhelper takes its jobs from DEB_BUILD_OPTIONS's
# parallel=N, the first one it finds.
cat >"$scratch/bin/dpkg-buildpackage" <<'FAKE'
#!/bin/sh
jobs=$(printf '%s\n' $DEB_BUILD_OPTIONS | sed -n 's/^parallel=//p' | head -n1)
echo "build ${jobs:-unset} $*" >>"$VZ_CMAKE_CALLS"
exit 0
FAKE
chmod +x "$scratch/bin/cmake" "$scratch/bin/dpkg-buildpackage"
export VZ_CMAKE_CALLS=$scratch/calls
fake_path=$scratch/bin:$PATH

# jobs_of LEVEL SCRIPT: the jobs SCRIPT's one cmake --build ran with, with
# CMAKE_BUILD_PARALLEL_LEVEL=LEVEL (unset when LEVEL is empty); it may give
# cmake no -j of its own.
jobs_of() {
  local level=$1 script=$2
  : >"$VZ_CMAKE_CALLS"
  (
    unset CMAKE_BUILD_PARALLEL_LEVEL DEB_BUILD_OPTIONS
    [ -z "$level" ] || export CMAKE_BUILD_PARALLEL_LEVEL=$level
    PATH=$fake_path "$script" "${@:3}" >/dev/null 2>&1 || true
  )
  local builds
  builds=$(grep -c '^build ' "$VZ_CMAKE_CALLS" || true)
  [ "$builds" = 1 ] || fail "$script ran cmake --build $builds times"
  if grep -q -- ' -j' "$VZ_CMAKE_CALLS"; then
    fail "$script gives cmake --build a -j of its own: $(cat "$VZ_CMAKE_CALLS")"
  fi
  cut -d' ' -f2 "$VZ_CMAKE_CALLS"
}

cpus=$(nproc)
for script in scripts/build.sh scripts/package.sh; do
  out=()
  [ "$script" = scripts/build.sh ] || out=("$scratch/out")
  got=$(jobs_of 3 "$source_dir/$script" "${out[@]}")
  [ "$got" = 3 ] || fail "$script built on $got jobs with CMAKE_BUILD_PARALLEL_LEVEL=3"
  got=$(jobs_of "" "$source_dir/$script" "${out[@]}")
  [ "$got" = "$cpus" ] || fail "$script built on $got jobs without CMAKE_BUILD_PARALLEL_LEVEL; $cpus CPUs"
done

# The usage lines, on --help and on arguments the scripts do not take.
check_usage() {
  local expected=$1 status
  shift
  PATH=$fake_path "$@" >"$scratch/help" 2>&1 && status=0 || status=$?
  grep -qF "$expected" "$scratch/help" ||
    fail "$* printed $(cat "$scratch/help"), not $expected"
  echo "$status"
}
package="usage: scripts/package.sh [OUT_DIR]"
[ "$(check_usage "$package" "$source_dir/scripts/package.sh" --help)" = 0 ] ||
  fail "package.sh --help failed"
[ "$(check_usage "$package" "$source_dir/scripts/package.sh" a b)" = 2 ] ||
  fail "package.sh with two arguments did not exit with 2"
# The packages' version, from a small tree of its own: the release at the
# commit tagged v<version>, a suffix that sorts after it elsewhere. The fake
# dpkg-buildpackage records the version of the copy's debian/changelog.
if command -v dpkg-parsechangelog >/dev/null && command -v git >/dev/null; then
  tree=$scratch/tree
  mkdir -p "$tree/scripts" "$tree/debian"
  cp "$source_dir/scripts/package.sh" "$tree/scripts/"
  cp "$source_dir/debian/control" "$source_dir/debian/changelog" "$tree/debian/"
  echo "project(vuzozor VERSION 7.1.2.3 LANGUAGES C CXX)" >"$tree/CMakeLists.txt"
  cat >"$scratch/bin/dpkg-buildpackage" <<'FAKE'
#!/bin/sh
dpkg-parsechangelog -S Version >"$VZ_CMAKE_CALLS"
FAKE
  # version_of: the version package.sh gives the tree as it stands.
  version_of() {
    PATH=$fake_path "$tree/scripts/package.sh" "$scratch/out" >/dev/null 2>&1 || true
    cat "$VZ_CMAKE_CALLS"
  }
  git=(git -C "$tree" -c user.name=t -c user.email=t@example.org)
  "${git[@]}" init -q
  "${git[@]}" add -A
  GIT_COMMITTER_DATE="2027-01-02T10:20:30Z" "${git[@]}" commit -qm one
  commit=$("${git[@]}" rev-parse --short=7 HEAD)
  [ "$(version_of)" = "7.1.2.3+git20270102102030.$commit" ] ||
    fail "an untagged commit is $(version_of)"
  "${git[@]}" tag v7.1.2.3
  [ "$(version_of)" = 7.1.2.3 ] || fail "the release's commit is $(version_of)"
  dpkg --compare-versions "7.1.2.3+git20270102102030.$commit" gt 7.1.2.3 ||
    fail "a commit's version does not sort after the release"
  echo "# changed" >>"$tree/CMakeLists.txt"
  dirty=$(version_of)
  case "$dirty" in
    7.1.2.3+git*."$commit".dirty) ;;
    *) fail "a changed tree is $dirty" ;;
  esac
  dpkg --compare-versions "$dirty" gt "7.1.2.3+git20270102102030.$commit" ||
    fail "a changed tree's version does not sort after its commit's"
  rm -rf "$tree/.git"
  case "$(version_of)" in
    7.1.2.3+nogit*) ;;
    *) fail "a tree without git is $(version_of)" ;;
  esac
  [ "$(VZ_DEB_VERSION=7.1.2.3+x1 version_of)" = 7.1.2.3+x1 ] ||
    fail "VZ_DEB_VERSION is not the version"
else
  echo "scripts_test: dpkg-parsechangelog or git is missing: the packages' version not checked"
fi

build="usage: scripts/build.sh [release|asan|tsan|tsa|i386]"
[ "$(check_usage "$build" "$source_dir/scripts/build.sh" --help)" = 0 ] ||
  fail "build.sh --help failed"
[ "$(check_usage "$build" "$source_dir/scripts/build.sh" nosuch)" = 2 ] ||
  fail "build.sh nosuch did not exit with 2"
echo "scripts_test: passed"
