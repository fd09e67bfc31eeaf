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
figures="sec=$number ev_s=$number MB_s=$number p50_us=$number p99_us=$number max_us=$number"
check "bus impl=core P=2 S=3 payload=64 rate=0 window=1024 events=2000 $figures" \
  bus -P 2 -S 3 --payload 64 --events 2000 --window 1024
check "bus impl=core P=1 S=2 payload=0 rate=2000 window=0 events=200 $figures" \
  bus -P 1 -S 2 --payload 0 --events 200 --rate 2000
ipc="sec=$number pkt_s=$number MB_s=$number ns_per_pkt=$number"
check "ipc impl=core dir=in size=1024 count=2000 $ipc" ipc --dir in --size 1024 --count 2000
check "ipc impl=core dir=out size=16 count=2000 $ipc" ipc --dir out --size 16 --count 2000
check "startup impl=core plugins=4 runs=1 started_ms=$number started_one_ms=$number plugins_ms=-?$number exit_ms=$number exit_one_ms=$number console_started_ms=$number console_started_one_ms=$number console_plugins_ms=-?$number" \
  startup --plugins 4 --runs 1
check "idle impl=core plugins=0 sec=$number cpu_ms_per_min=$number cpu_pct=$number rss_kb=$number" \
  idle --seconds 0.5
# The MQTT bridge case, where the bridge is built.
usage=$("$vzbench" 2>&1 || true)
if grep -q "vzbench mqtt" <<<"$usage"; then
  mqtt="bus_alone_ev_s=$number bus_bridge_ev_s=$number write_ns=-?$number broker_ev_s=$number arrived=[0-9]+"
  check "mqtt impl=core qos=1 payload=64 events=500 $mqtt" mqtt --qos 1 --events 500 --payload 64
fi
echo "bench smoke: every case printed its line"
