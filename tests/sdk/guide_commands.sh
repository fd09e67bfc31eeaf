#!/usr/bin/env bash
# Prints the commands of a guide as one bash script, in the guide's order:
#   tests/sdk/guide_commands.sh docs/guide.md [32-bit] > guide.sh
# A fenced block right after "<!-- run -->" is run as it stands; one right
# after "<!-- file: PATH -->" is written to PATH. With "32-bit" the blocks
# after "<!-- run 32-bit -->" run instead of the others, those that need a
# 32-bit build (tests/sdk/sdk_i386_test.sh), with the same files. Every sh
# block must carry one of those markers or "<!-- not run here: why -->";
# otherwise this fails, so that no command reaches the guide without a test
# running it.
set -euo pipefail

awk -v width="${2:-native}" '
  function fail(why) { print FILENAME ":" FNR ": " why > "/dev/stderr"; bad = 1 }
  /^<!-- run -->$/ { marker = width == "native" ? "run" : "skip"; next }
  /^<!-- run 32-bit -->$/ { marker = width == "32-bit" ? "run" : "skip"; next }
  /^<!-- not run here: .* -->$/ { marker = "skip"; next }
  /^<!-- file: .* -->$/ {
    marker = "file"
    path = $0
    sub(/^<!-- file: /, "", path)
    sub(/ -->$/, "", path)
    next
  }
  /^```/ {
    if (!inside) {
      inside = 1
      kind = marker
      if (substr($0, 4) == "sh" && kind == "") fail("an sh block without a marker")
      if (kind == "file") {
        print "vz_file=" path
        print "mkdir -p \"$(dirname \"$vz_file\")\""
        print "cat > \"$vz_file\" <<'\''VZ_GUIDE_EOF'\''"
      }
    } else {
      inside = 0
      if (kind == "file") print "VZ_GUIDE_EOF"
      kind = ""
    }
    marker = ""
    next
  }
  inside && (kind == "run" || kind == "file") { print; next }
  !inside { marker = "" }
  END { if (inside) fail("an unclosed block"); exit bad }
' "$1"
