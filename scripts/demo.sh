#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example plugins in the core
# under the rodere supervisor on this console until Ctrl-C, or for N seconds:
#   scripts/demo.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release
exec examples/run_demo.sh build "$@"
