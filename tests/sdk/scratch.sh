# shellcheck shell=bash disable=SC2034  # the variables are for the sourcing script
# The opening the SDK's test scripts share, sourced with the script's own
# arguments:  . "$(dirname "$0")/scratch.sh" "$@"   (SOURCE_DIR BUILD_DIR)
# Sets source_dir and build_dir (absolute) and scratch, a new directory that
# goes when the script exits, and defines fail and expect, whose messages
# start with the script's name.

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
test_name=$(basename "$0" .sh)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/$test_name.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "$test_name: $*" >&2
  exit 1
}

# expect FILE TEXT...: each TEXT is in FILE.
expect() {
  local file=$1
  shift
  for text in "$@"; do
    grep -qF -- "$text" "$file" || fail "not in $(basename "$file"): $text"
  done
}
