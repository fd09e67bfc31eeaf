#!/usr/bin/env bash
# Prints the commands of a guide as one bash script, in the guide's order:
#   tests/sdk/guide_commands.sh docs/guide.md > guide.sh
# A fenced block right after "<!-- run -->" is run as it stands; one right
# after "<!-- file: PATH -->" is written to PATH. Every sh block must carry
# one of those markers or "<!-- not run here: why -->"; otherwise this fails,
# so that no command reaches the guide without a test running it.
set -euo pipefail

awk '
  function fail(why) { print FILENAME ":" FNR ": " why > "/dev/stderr"; bad = 1 }
  /^<!-- run -->$/ { marker = "run"; next }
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
