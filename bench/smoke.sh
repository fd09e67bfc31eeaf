#!/usr/bin/env bash
# Runs every benchmark case once, tiny, and checks only that each prints a
# well-formed result line (the figures themselves are not judged here).
#   bench/smoke.sh path/to/vzbench
set -euo pipefail
vzbench=$1
number='[0-9]+(\.[0-9]+)?'
check() {  # check <regex> <command...>
  local pattern=$1 line
  shift
  line=$("$vzbench" "$@")
  echo "$line"
  if ! grep -Eq "^$pattern\$" <<<"$line"; then
    echo "malformed line from: vzbench $*" >&2
    exit 1
  fi
}
counted='(n/a|[0-9]+)'
counters="instr_per_ev=$counted cycles_per_ev=$counted instr_per_delivery=$counted cycles_per_delivery=$counted sleeps_per_kev=$number"
figures="sec=$number ev_s=$number MB_s=$number p50_us=$number p99_us=$number max_us=$number $counters"
check "bus impl=core P=2 S=3 payload=64 rate=0 window=1024 events=2000 $figures" \
  bus -P 2 -S 3 --payload 64 --events 2000 --window 1024
check "bus impl=core P=1 S=2 payload=0 rate=2000 window=0 events=200 $figures" \
  bus -P 1 -S 2 --payload 0 --events 200 --rate 2000
check "bystanders plugins=5 impl=core P=1 S=1 payload=0 rate=0 window=1024 events=2000 $figures" \
  bystanders --plugins 5 --events 2000
ipc="sec=$number pkt_s=$number MB_s=$number ns_per_pkt=$number"
check "ipc impl=core dir=in size=1024 count=2000 $ipc" ipc --dir in --size 1024 --count 2000
check "ipc impl=core dir=out size=16 count=2000 $ipc" ipc --dir out --size 16 --count 2000
check "startup impl=core plugins=4 runs=1 started_ms=$number started_one_ms=$number plugins_ms=-?$number exit_ms=$number exit_one_ms=$number console_started_ms=$number console_started_one_ms=$number console_plugins_ms=-?$number" \
  startup --plugins 4 --runs 1
check "startup impl=core plugins=101 runs=1 started_ms=$number started_one_ms=$number plugins_ms=-?$number exit_ms=$number exit_one_ms=$number console_started_ms=$number console_started_one_ms=$number console_plugins_ms=-?$number" \
  startup --plugins 101 --runs 1
check "subscribers impl=core P=1 S=130 payload=64 rate=0 window=1024 events=200 $figures ns_per_delivery=$number" \
  subscribers -S 130 --payload 64 --events 200 --window 1024
check "calls impl=bare S=130 calls=$number ns_per_call=$number" calls -S 130 --calls 2000
check "held impl=core blocks=3000 payload=64 hold_ns=$number release_ns=$number rss_kb=$number rss_bytes_per_block=-?$number heap_bytes_per_block=-?$number released_rss_kb=$number refused=0 exit_ms=$number exit_none_ms=$number report_ns=-?$number" \
  held --blocks 3000 --payload 64
check "forward plugins=120 impl=core dir=in size=16 count=2000 $ipc" \
  ipc --dir in --size 16 --count 2000 --plugins 120
check "# hardware counters: .+" counters
check "idle impl=core plugins=0 sec=$number cpu_ms_per_min=$number cpu_pct=$number rss_kb=$number" \
  idle --seconds 0.5

# Without the reference programs run.sh runs the core's cases alone, says so
# once, and its summary shows the core's figures.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
VZ_BENCH_REF="$scratch/no-reference" VZ_BENCH_VZBENCH="$vzbench" VZ_BENCH_BUILD="$scratch/build" \
  VZ_BENCH_ONLY=startup VZ_BENCH_ROUNDS=1 "$(dirname "$0")/run.sh" "$scratch/results.txt" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; echo "run.sh failed without the reference" >&2; exit 1; }
skipped="reference programs not found in $scratch/no-reference: the comparison with the reference is skipped, the core's cases run alone"
expect() {  # expect <what> <count> <fixed line>: that many times in the log
  if [ "$(grep -cxF -- "$3" "$scratch/log")" != "$2" ]; then
    cat "$scratch/log"
    echo "run.sh without the reference: $1 missing" >&2
    exit 1
  fi
}
expect "the skip line, first and last" 2 "$skipped"
expect "the summary's note" 1 "no reference lines in these results: the core's figures only, no ratios against the reference"
grep -q "^startup impl=core plugins=64 " "$scratch/results.txt" || { cat "$scratch/log"; echo "no start-up line" >&2; exit 1; }
if grep -v "^#" "$scratch/results.txt" | grep -vq "impl=core"; then
  echo "reference lines in a run without the reference" >&2
  exit 1
fi
# The MQTT bridge case, where the bridge is built.
usage=$("$vzbench" 2>&1 || true)
if grep -q "vzbench mqtt" <<<"$usage"; then
  mqtt="bus_alone_ev_s=$number bus_bridge_ev_s=$number write_ns=-?$number broker_ev_s=$number arrived=[0-9]+ message_bytes=[0-9]+ plain_ev_s=$number plain_arrived=[0-9]+ ratio=$number cpu_ns=-?$number plain_cpu_ns=$number"
  check "mqtt impl=core qos=1 payload=64 events=500 $mqtt" mqtt --qos 1 --events 500 --payload 64
fi
echo "bench smoke: every case printed its line"
