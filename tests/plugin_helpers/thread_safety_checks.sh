#!/usr/bin/env bash
# Compiles locking_cases.cpp once per case with clang's thread-safety
# analysis: the good case must build, every other one must fail on its
# annotation; and <vuzozor/locking.h> must refuse to build as C.
#   thread_safety_checks.sh <clang++> <c compiler> <include dir> <source>
set -uo pipefail
clang=$1 cc=$2 include=$3 source=$4
if ! command -v "$clang" >/dev/null; then
  echo "skipped: $clang is not installed (apt-get install clang-14)"
  exit 77
fi
# Each case with what clang's message must match.
bad_cases="unguarded_write:requires.holding.mutex
           requires_unheld:requires.holding.mutex
           held_twice:already.held
           never_released:still.held"
flags=(-std=c++20 -Wthread-safety -Werror -fsyntax-only -I"$include")
status=0

if ! output=$("$clang" "${flags[@]}" -DVZ_CASE_good "$source" 2>&1); then
  echo "FAIL: the good case does not compile:"
  echo "$output"
  status=1
fi
for entry in $bad_cases; do
  case=${entry%%:*} word=${entry#*:}
  if output=$("$clang" "${flags[@]}" -DVZ_CASE_"$case" "$source" 2>&1); then
    echo "FAIL: case $case compiled"
    status=1
  elif ! [[ "$output" =~ $word ]]; then
    echo "FAIL: case $case refused for another reason:"
    echo "$output"
    status=1
  else
    echo "ok: case $case refused: $(echo "$output" | grep -m1 error)"
  fi
done
for header in locking.h xml_shape.h; do
  if output=$(echo "#include <vuzozor/$header>" |
    "$cc" -x c -fsyntax-only -I"$include" - 2>&1); then
    echo "FAIL: <vuzozor/$header> compiled as C"
    status=1
  elif ! [[ "$output" =~ "is C++ only" ]]; then
    echo "FAIL: <vuzozor/$header> as C refused for another reason:"
    echo "$output"
    status=1
  fi
done
exit $status
