#!/usr/bin/env bash
# The MQTT wake-up link, inside a private network namespace of the bench
# program (needs root, mosquitto and mosquitto-clients):
# - latency: from a publish on "device/7/request" to the check-requests POST
#   reaching the test cloud, p50 and p95 over the messages, beside
#   mosquitto_sub receiving the same messages in the same run; goal: at most
#   10 ms more than mosquitto_sub at p50;
# - idle: broker and cloud down for the given seconds; goals: CPU under 1 % of
#   one core, resident memory within 1 MB of its start.
# The last line gives both figures.
#
#   bench/mqtt_wakeup/run.sh PATH/TO/bench_mqtt_wakeup [messages] [idle seconds]
#
# Builds nothing: pass the built program (e.g.
# build/bench/bench/mqtt_wakeup/bench_mqtt_wakeup). The idle period defaults
# to 600 s (10 minutes); pass a shorter one for a quick run.
set -euo pipefail

bin=${1:?usage: run.sh PATH/TO/bench_mqtt_wakeup [messages] [idle seconds]}
messages=${2:-100}
idle=${3:-600}
for tool in mosquitto mosquitto_sub mosquitto_passwd; do
  command -v "$tool" >/dev/null || { echo "mqtt wakeup bench: $tool is missing" >&2; exit 1; }
done
if [[ $(id -u) -ne 0 ]]; then
  echo "mqtt wakeup bench: needs root for its network namespace" >&2
  exit 1
fi

latency=$("$bin" latency --messages="$messages" | tail -n 1)
echo "$latency"
idle_line=$("$bin" idle --seconds="$idle" | tail -n 1)
echo "$idle_line"
echo "${latency#mqtt_wakeup: }; ${idle_line}"
