#!/usr/bin/env bash
# The MQTT bridge with a local broker, from a build tree:
#   bridges/mqtt/run_demo.sh BUILD_DIR [SECONDS [DEMO_DIR]]
# Starts a mosquitto broker of its own on a free loopback port and a
# mosquitto_sub that prints what arrives, lays out DEMO_DIR (default
# BUILD_DIR/demo-mqtt) like an installation with the example plugins and the
# bridge, and runs the core under rodere: the heartbeat's beats, log lines of
# level 25 and up and the memory-status document go to the broker, and a
# command sent with mosquitto_pub reaches the console example. With SECONDS
# rodere stops the core after that many seconds; without, Ctrl-C stops it.
# The broker and the subscriber are stopped on the way out.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=${2:-}
demo=${3:-$build/demo-mqtt}

rm -rf "$demo/bin" "$demo/work" "$demo/broker"
mkdir -p "$demo/bin/plugins" "$demo/bin/protected-plugins" "$demo/work" "$demo/broker"
cp "$build/vuzozor" "$build/rodere" "$demo/bin/"
cp "$build"/examples/*.so "$build/bridges/mqtt/mqtt_bridge.so" "$demo/bin/plugins/"

pids=()
cleanup() { [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true; }
trap cleanup EXIT

# A port of the range no ephemeral port comes from; the next one when taken.
broker=
for port in $(seq 18830 18879); do
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$demo/broker/mosquitto.conf"
  [ "$(id -u)" -ne 0 ] || echo "user root" >>"$demo/broker/mosquitto.conf"
  mosquitto -c "$demo/broker/mosquitto.conf" >"$demo/broker/mosquitto.log" 2>&1 &
  broker=$!
  sleep 0.3
  if kill -0 "$broker" 2>/dev/null; then break; fi
  broker=
done
[ -n "$broker" ] || { echo "demo: mosquitto did not start; see $demo/broker/mosquitto.log" >&2; exit 1; }
pids+=("$broker")
echo "demo: a broker on 127.0.0.1:$port; mosquitto_sub prints what the bridge publishes"
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'vuzozor/#' -v > >(sed -u 's/^/mosquitto_sub: /') &
pids+=($!)

cat >"$demo/work/mqtt-bridge.xml" <<XML
<MqttBridge>
    <Broker Host="127.0.0.1" Port="$port" />
    <Topics Prefix="vuzozor" Host="demo" />
    <Publish LogLevel="25">
        <Event Kinds="0x004" Class="0x00000100" />
        <Event Kinds="0x004" Class="0x01000010" />
    </Publish>
    <Commands>
        <Command Target="console" Kinds="0x004" Class="0x00000100" />
    </Commands>
</MqttBridge>
XML
# Two seconds in, a command for the console example, which prints it.
(sleep 2 && mosquitto_pub -h 127.0.0.1 -p "$port" -t vuzozor/demo/command/console \
  -m "hello from the broker" && echo "demo: mosquitto_pub sent a command") &
pids+=($!)

cd "$demo/work"
rodere=(../bin/rodere)
status=0
if [ -n "$seconds" ]; then
  rodere+=(--stop-after "$seconds")
  script -qefc "$(printf '%q ' "${rodere[@]}")" /dev/null || status=$?
else
  echo "demo: Ctrl-C stops the core"
  "${rodere[@]}" || status=$?
fi
sleep 0.5  # the last messages on their way to mosquitto_sub
echo "demo: the core exited with status $status"
exit "$status"
