#!/usr/bin/env bash
# The media case of the benchmark alone: the core with camera.so and
# recorder.so beside a bare GStreamer pipeline, 1, 4, 16 and 64 cameras,
# alternated rounds (vzbench media, run by bench/run.sh).
#   bench/media.sh [results-file]
# Environment: as bench/run.sh (VZ_BENCH_ROUNDS, VZ_BENCH_MEDIA_CAMERAS,
# VZ_BENCH_MEDIA_SECONDS, VZ_BENCH_VZBENCH, ...).
set -euo pipefail
VZ_BENCH_ONLY=media exec "$(dirname "$0")/run.sh" "$@"
