#!/usr/bin/env bash
# Compiles entry_points.c as C99 and as C++ once per case: the good case must
# build, every other one must fail, with the compiler's message shown.
#   compile_checks.sh <c compiler> <c++ compiler> <include dir> <source>
set -uo pipefail
cc=$1 cxx=$2 include=$3 source=$4
# Each case with what the compiler's messages must match (an extended
# regular expression), so that a case failing for another reason is not
# taken for a pass.
format='format.{0,12}(expects|specifies)'
bad_cases="misspelt_entry:VZ_ENTRY_IS_load typed_blocks:Load
           one_parameter:Close wrong_result:Open extra_parameter:IOCTL
           static_entry:Read bad_format:$format bad_member_format:$format
           misspelt_export:VZ_ENTRY_IS_Seak"
flags=(-Wall -Wextra -Werror -pedantic -fsyntax-only -I"$include")
status=0

compile() {  # compile <language> <case>
  if [ "$1" = c ]; then
    $cc -std=c99 -x c "${flags[@]}" -DVZ_CASE_"$2" "$source" 2>&1
  else
    $cxx -std=c++17 -x c++ "${flags[@]}" -DVZ_CASE_"$2" "$source" 2>&1
  fi
}

for language in c c++; do
  if ! output=$(compile $language good); then
    echo "FAIL: $language good case does not compile:"
    echo "$output"
    status=1
  fi
  for entry in $bad_cases; do
    case=${entry%%:*} word=${entry#*:}
    if output=$(compile $language "$case"); then
      echo "FAIL: $language case $case compiled"
      status=1
      continue
    fi
    error=$(echo "$output" | grep -m1 'error')
    if ! [[ "$output" =~ $word ]]; then
      echo "FAIL: $language case $case refused for another reason:"
      echo "$output"
      status=1
    else
      echo "ok: $language case $case refused: $error"
    fi
  done
done
exit $status
