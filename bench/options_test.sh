#!/usr/bin/env bash
# vzbench refuses a command line it cannot read exactly, before it starts
# anything: exit status 2, the reason naming the flag, the usage line.
#   bench/options_test.sh path/to/vzbench
set -uo pipefail
vzbench=$1
failed=0
refused() {  # refused <text the reason names> <arguments...>
  local expected=$1 output status
  shift
  output=$("$vzbench" "$@" 2>&1)
  status=$?
  if [ "$status" != 2 ] || ! grep -qF -- "$expected" <<<"$output" || ! grep -q "^usage: vzbench" <<<"$output"; then
    echo "vzbench $*: exit $status, wanted 2 with \"$expected\" and the usage line; it printed:" >&2
    echo "$output" >&2
    failed=1
  fi
}
refused 'unknown option "--event"' bus -P 1 -S 1 --event 100
refused 'unknown option "--plugin"' startup --plugin 10
refused 'unknown option "-S"' startup -S 4
refused 'unknown option "stray"' ipc --dir in stray
refused '--events: not a whole number: "100k"' bus --events 100k
refused '--size: not a whole number: "1.5"' ipc --size 1.5
refused '--count: not a whole number: ""' ipc --count ""
refused '--fill: "some" is neither all nor header' ipc --dir out --fill some
refused '--seconds: not a number: "2s"' idle --seconds 2s
refused '--seconds: inf is out of range' idle --seconds inf
refused '--plugins: 5000 is out of range [2, 2000]' startup --plugins 5000
refused '--qos: 2 is out of range [0, 1]' mqtt --qos 2
refused '--runs: 99999999999999999999 is out of range' startup --runs 99999999999999999999
refused '--payload: -1 is out of range' held --payload -1
refused 'option --runs needs a value' startup --runs
refused 'option -P given twice' bus -P 1 -P 2
refused '--dir: "sideways" is neither in nor out' ipc --dir sideways
refused 'unknown command "buss"' buss -P 1
[ "$failed" = 0 ] && echo "vzbench options: every bad command line refused"
exit "$failed"
