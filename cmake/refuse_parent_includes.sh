#!/bin/sh
# Fails, naming each file and line, when a source or header includes a path
# that climbs out of its folder with "..": every folder reaches the others
# only through its view of the tree (cmake/Layers.cmake), and a relative path
# would reach around it. Touches <stamp> when all is well.
#   refuse_parent_includes.sh <stamp> <file>...
set -eu
stamp=$1
shift
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?\.\.[/">]'
if found=$(grep -nHE "$pattern" /dev/null "$@"); then
  printf '%s\n' "$found" | sed 's/^\([^:]*:[0-9]*\):[[:space:]]*\(.*\)$/\1: error: \2 climbs out of its folder; include "<folder>\/<file>" as its view of the tree allows (cmake\/Layers.cmake)/' >&2
  exit 1
fi
touch "$stamp"
