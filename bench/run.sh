#!/usr/bin/env bash
# Builds the core and the benchmark in Release (build-bench/), builds the
# reference programs from ../shared/reference-bench (a copy), runs both side
# by side in alternating rounds and prints the medians, the ratios and the
# targets met. Raw result lines go to the results file.
#   bench/run.sh [results-file]
# Environment:
#   VZ_BENCH_FULL=1      the reference's event counts, 5 rounds, 11 start-ups
#                        a round, a 60 s idle sample (default: half the
#                        events of the matrix, 3 rounds, 7 start-ups a round,
#                        10 s idle)
#   VZ_BENCH_ROUNDS=n    rounds instead
#   VZ_BENCH_ONLY=list   some of: bus latency ipc startup idle scale held
#                        forward bystanders mqtt media (default all; mqtt
#                        where the MQTT bridge is built, media where the
#                        media plugins are)
#   VZ_BENCH_MEDIA_CAMERAS="1 4 16 64"  the media case's camera counts
#   VZ_BENCH_MEDIA_SECONDS=20  the media case's measured seconds a run
#   VZ_BENCH_REF=dir     the reference programs' sources; when there are none
#                        the core's cases run alone, without the comparison
#   VZ_BENCH_BUILD=dir   the build directory (default build-bench)
#   VZ_BENCH_VZBENCH=path  a vzbench already built: nothing is installed or
#                        built (the reference programs are, when there)
#   VZ_BENCH_CPUS=d,p    the bystander rows' dispatching thread on CPU d and
#                        the producer on p (default the last two CPUs;
#                        "none": where the scheduler puts them)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

full=${VZ_BENCH_FULL:-0}
if [ "$full" = 1 ]; then rounds=5; scale=1; starts=11; idle=60; else rounds=3; scale=2; starts=7; idle=10; fi
rounds=${VZ_BENCH_ROUNDS:-$rounds}
only=" ${VZ_BENCH_ONLY:-bus latency ipc startup idle scale held forward bystanders mqtt media} "
build=${VZ_BENCH_BUILD:-$root/build-bench}
ref_src=${VZ_BENCH_REF:-$root/../shared/reference-bench}
prebuilt=${VZ_BENCH_VZBENCH:-}
bystander_cpus=${VZ_BENCH_CPUS:-}
if [ -z "$bystander_cpus" ] && [ "$(nproc)" -ge 3 ]; then
  bystander_cpus="$(( $(nproc) - 2 )),$(( $(nproc) - 1 ))"
fi
[ "$bystander_cpus" != none ] || bystander_cpus=
have_ref=1
[ -f "$ref_src/Makefile" ] || have_ref=0

install_missing() {  # install_missing <package>...
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

if [ -z "$prebuilt" ]; then
  # The README's setup, then what only the benchmark needs: the reference
  # programs' libraries and the plots' matplotlib (bench/plot.py).
  scripts/install-deps.sh
  install_missing python3-matplotlib
  [ "$have_ref" = 0 ] || install_missing libzmq3-dev cppzmq-dev
  echo "building the core and the benchmark in $build (Release)"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target vzbench >/dev/null
  vzbench=$build/bench/vzbench
else
  vzbench=$prebuilt
fi
skipped="reference programs not found in $ref_src: the comparison with the reference is skipped, the core's cases run alone"
if [ "$have_ref" = 1 ]; then
  echo "building the reference programs in $build/reference"
  rm -rf "$build/reference"
  mkdir -p "$build"
  cp -r "$ref_src" "$build/reference"
  chmod -R u+w "$build/reference"
  make -s -C "$build/reference" -j"$(nproc)" all >/dev/null
else
  echo "$skipped"
fi

mkdir -p "$build/results"
out=${1:-$build/results/run-$(date +%Y%m%d-%H%M%S).txt}
mkdir -p "$(dirname "$out")"
model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
echo "# nproc=$(nproc) model=$model load=$(cut -d' ' -f1-3 /proc/loadavg) rounds=$rounds full=$full start=$(date -u +%FT%TZ) bystander_cpus=${bystander_cpus:-none}" > "$out"
[ "$have_ref" = 1 ] || echo "# $skipped" >> "$out"
"$vzbench" counters | tee -a "$out"

core() { "$vzbench" "$@" >> "$out"; }
ref() {
  [ "$have_ref" = 1 ] || return 0
  (cd "$build/reference" && "./$1" "${@:2}") >> "$out"
}
# All CPUs' clock ticks in /proc/stat (user to steal; guest time is inside
# user), and the part of them that was steal.
steal_ticks() { awk '/^cpu /{t=0; for (i = 2; i <= 9; i++) t += $i; print t, $9}' /proc/stat; }
wanted() { [[ "$only" == *" $1 "* ]]; }
# Round r runs the core first when r is odd, the reference first when even.
side_by_side() {  # side_by_side <round> <core args> -- <reference command>...
  local round=$1; shift
  local core_args=() refs=()
  while [ "$1" != "--" ]; do core_args+=("$1"); shift; done
  shift
  if (( round % 2 )); then core "${core_args[@]}"; fi
  while [ $# -gt 0 ]; do
    local cmd=()
    while [ $# -gt 0 ] && [ "$1" != ";" ]; do cmd+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    ref "${cmd[@]}"
  done
  if (( round % 2 == 0 )); then core "${core_args[@]}"; fi
}

if wanted startup && [ "$have_ref" = 1 ]; then
  for plugins in 100 500 1000; do
    "$vzbench" startup --plugins $plugins --runs 0 --folder "$build/startup-plugins/$plugins"
  done
fi
for round in $(seq "$rounds"); do
  echo "round $round of $rounds"
  if wanted bus; then
    for P in 1 4; do for S in 1 4 16; do for B in 0 64 4096 65536 1048576; do
      case $B in 65536) n=20000 ;; 1048576) n=2000 ;; *) n=$(( S == 16 ? 100000 : 200000 )) ;; esac
      n=$(( n / scale ))
      args=(-P $P -S $S --payload $B --events $n --window 1024)
      noreg=()
      [ "$full" = 1 ] && noreg=(";" baseline_bus "${args[@]}" --no-registry)
      side_by_side "$round" bus "${args[@]}" -- baseline_bus "${args[@]}" ";" zmq_bus "${args[@]}" "${noreg[@]}"
    done; done; done
    # Overload: open loop, the backlog unbounded.
    for B in 64 4096; do
      args=(-P 4 -S 16 --payload $B --events $(( 100000 / scale )))
      side_by_side "$round" bus "${args[@]}" -- baseline_bus "${args[@]}" ";" zmq_bus "${args[@]}"
    done
  fi
  if wanted latency; then
    # A p99 over half a second is the longest stall of the machine in it, so
    # each row runs a few times a round, and the time the host took from the
    # guest meanwhile (steal) goes into the results.
    read -r busy0 steal0 < <(steal_ticks)
    for (( k = 0; k < 3; k++ )); do
      for P in 1 4; do for S in 1 16; do for B in 64 65536; do
        args=(-P $P -S $S --payload $B --events $(( 10000 / scale )) --rate 20000)
        side_by_side $(( round + k )) bus "${args[@]}" -- baseline_bus "${args[@]}" ";" zmq_bus "${args[@]}"
      done; done; done
    done
    read -r busy1 steal1 < <(steal_ticks)
    echo "# paced round $round: steal $(( steal1 - steal0 )) of $(( busy1 - busy0 )) clock ticks of all CPUs" >> "$out"
  fi
  if wanted bystanders; then
    # One fast consumer's closed loop, its two threads left to the scheduler,
    # runs in one of two modes from one start to the next (about 3 or 10 to
    # 16 million events/s); with the dispatching thread and the producer
    # each on a CPU of its own it keeps the slower one (docs/performance.md,
    # "Two modes"). Many short starts, the plugin counts alternated.
    for (( k = 0; k < starts; k++ )); do
      counts="0 10 100 1000"; (( k % 2 )) && counts="1000 100 10 0"
      for N in $counts; do
        VZBENCH_CPUS=$bystander_cpus core bystanders --plugins $N --events $(( 2000000 / scale ))
      done
    done
  fi
  if wanted startup; then
    side_by_side "$round" startup --plugins 64 --runs $starts -- dlopen_limit --runs $starts
    # The bare loader on the very files the core loads.
    for plugins in 100 500 1000; do
      side_by_side "$round" startup --plugins $plugins --runs $starts -- \
        dlopen_limit --plugins "$build/startup-plugins/$plugins" --runs $starts
    done
  fi
  if wanted ipc; then
    for size in 16 1024 16384 65536; do
      case $size in 16|1024) n=300000 ;; 16384) n=100000 ;; *) n=30000 ;; esac
      n=$(( n / (scale == 1 ? 1 : 3) ))
      side_by_side "$round" ipc --dir in --size $size --count $n -- \
        seqpacket_limit --mode raw --size $size --count $n ";" \
        seqpacket_limit --mode asio-recv --size $size --count $n ";" \
        seqpacket_limit --mode asio-send --size $size --count $n
      core ipc --dir out --size $size --count $n
    done
  fi
  # The scaling cases, the core alone.
  if wanted scale; then
    for S in 1 4 16 64 256 1024; do
      # 0.1 to 0.5 s a run; at least 10,000 events.
      n=$(( 4000000 / S / scale )); (( n > 1000000 )) && n=1000000; (( n < 10000 )) && n=10000
      core subscribers -S $S --payload 64 --events $n --window 1024
      core subscribers -S $S --payload 64 --events $(( 4000 / scale )) --rate 2000 --window 0
      core calls -S $S --calls $(( 8000000 / scale ))
    done
    for plugins in 10 100 250 500 1000; do
      core startup --plugins $plugins --runs $starts
    done
  fi
  if wanted held; then
    for blocks in 0 1000 10000 100000 1000000; do
      core held --blocks $blocks --payload 64
    done
  fi
  if wanted forward; then
    for plugins in 1 10 100 1000; do
      core ipc --dir in --size 16 --count $(( 300000 / (scale == 1 ? 1 : 3) )) --plugins $plugins
    done
  fi
done
# The MQTT bridge beside a plain libmosquitto publisher, once: the summary
# does not read these lines, so they are printed as they come.
usage=$("$vzbench" 2>&1 || true)
if wanted mqtt && grep -q "vzbench mqtt" <<<"$usage"; then
  echo "mqtt bridge and a plain publisher, one broker"
  for qos in 0 1; do
    for payload in 64 16384; do
      n=$(( payload == 64 ? 200000 / scale : 10000 / scale ))
      core mqtt --qos $qos --events $n --payload $payload
      tail -n 1 "$out"
    done
  done
fi
# The media plugins beside a bare GStreamer pipeline recording the same RTSP
# streams: each run of vzbench media runs both, the core first in odd
# rounds and the bare pipeline first in even ones.
if wanted media && grep -q "vzbench media" <<<"$usage"; then
  echo "media: the core's recording beside a bare pipeline, $rounds rounds"
  for round in $(seq "$rounds"); do
    first=core; (( round % 2 )) || first=bare
    for n in ${VZ_BENCH_MEDIA_CAMERAS:-1 4 16 64}; do
      core media --cameras "$n" --seconds "${VZ_BENCH_MEDIA_SECONDS:-20}" --first $first ||
        echo "# media --cameras $n failed in round $round" >> "$out"
      tail -n 1 "$out"
    done
  done
fi
if wanted idle; then
  echo "idle, ${idle} s"
  core idle --seconds $idle
fi
echo "# end=$(date -u +%FT%TZ)" >> "$out"

"$vzbench" summary "$out"
[ "$have_ref" = 1 ] || echo "$skipped"
echo "(raw lines: $out)"
