#!/usr/bin/env bash
# Installs what is missing, builds, and runs the core with the example
# plugins on this console until Ctrl-C, or for N seconds: scripts/demo.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release

# An installation of its own: the core finds plugins beside its executable.
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/bin/plugins" "$demo/bin/protected-plugins" "$demo/work"
cp build/vuzozor "$demo/bin/"
cp build/examples/*.so "$demo/bin/plugins/"

cd "$demo/work"
if [ $# -gt 0 ]; then
  # script gives the core a terminal even when this one has none.
  exec script -qefc "timeout -s INT $1 ../bin/vuzozor" /dev/null
fi
echo "running the core from $demo; Ctrl-C stops it"
exec ../bin/vuzozor
