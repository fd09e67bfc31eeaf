#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time from
# its seed corpus; fails on any crash, leak, timeout or sanitizer report.
#   fuzz/run.sh [seconds per target, default 60] [build dir, default build-fuzz]
# Inputs found during the run stay in <build dir>/corpus/<target>; a failing
# input is saved as <build dir>/artifacts/<target>-crash-... and belongs, once
# fixed, in fuzz/corpus/<target>/ where every test build replays it.
# VZ_FUZZ_TARGETS picks targets (default: all of them); VZ_FUZZ_FORK=N runs N
# fuzzing processes per target that share one corpus, for long runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
dir=${2:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)"

# Longest input per target: a whole 64 KiB packet plus framing for the
# reader; settings files are small.
declare -A max_len=([packet_reader]=70000 [xml_load]=16384 [split_fields]=4096)
# The MQTT bridge's settings file and documents, and its command messages.
max_len+=([bridge_config]=16384 [bridge_command]=4096)
max_len[event_entry]=4096
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
printf '%-14s %12s %10s %8s %10s\n' target executions exec/s new corpus
fork=${VZ_FUZZ_FORK:-0}
parallel=()
[ "$fork" -gt 0 ] && parallel=(-fork="$fork")
for target in ${VZ_FUZZ_TARGETS:-packet_reader xml_load split_fields bridge_config bridge_command event_entry}; do
  corpus=$dir/corpus/$target
  mkdir -p "$corpus" "$dir/artifacts"
  log=$dir/$target.log
  status=0
  before=$(find "$corpus" -type f | wc -l)
  started=$SECONDS
  "$dir/${target}_fuzzer" "${parallel[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len="${max_len[$target]}" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$target-" \
    "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  after=$(find "$corpus" -type f | wc -l)
  if [ "$fork" -gt 0 ]; then
    # The parent's progress lines count every child's executions.
    runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
    elapsed=$((SECONDS - started))
    printf '%-14s %12s %10s %8s %10s\n' "$target" "${runs:-0}" \
      "$(( ${runs:-0} / (elapsed > 0 ? elapsed : 1) ))" "$((after - before))" "$after"
  else
    figure() { sed -n "s/^stat::$1: *//p" "$log"; }
    printf '%-14s %12s %10s %8s %10s\n' "$target" "$(figure number_of_executed_units)" \
      "$(figure average_exec_per_sec)" "$(figure new_units_added)" "$after"
  fi
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $target failed (status $status):" >&2
    grep -E "ERROR|SUMMARY|Test unit written|runtime error" "$log" >&2 || tail -40 "$log" >&2
    failed=1
  fi
done
exit "$failed"
