#!/usr/bin/env bash
# GET "/device" of a caller holding every capability the route admits, on a
# device with 10 interfaces and 100 stored list items, over HTTPS with
# keep-alive (wrk), against the same server's 404 reply in the same run.
# Goals: p50 under 2 ms, and at least 30 % of the 404 rate. The last line
# gives both figures; the latency also with one connection per server
# thread, where it is a request's own rather than the wait in line.
#
#   bench/device_status/run.sh PATH/TO/bench_device_status_server [seconds] [items]
#
# Builds nothing: pass the built server program (a Release build, e.g.
# build/bench/bench/device_status/bench_device_status_server).
set -euo pipefail

server_bin=${1:?usage: run.sh PATH/TO/bench_device_status_server [seconds] [items]}
duration=${2:-10}
items=${3:-100}
bench_name="device status bench"
# shellcheck source-path=SCRIPTDIR source=../lib/wrk.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/wrk.sh"

bench_require "wrk, curl" wrk curl

bench_split_cores
# Within the server's limit of connections from one peer address.
connections=32

bench_workdir device-status-bench

mkdir -p "$dir/data"
"${pin_server[@]}" "$server_bin" --serve --port "$(bench_free_port)" --data "$dir/data" --items "$items" \
  --io-threads "$workers" --handler-threads "$workers" >"$dir/server.log" 2>&1 &
pids+=($!)
bench_wait_file "$dir/data/port" "$dir/server.log"
port=$(cat "$dir/data/port")
cookie=$(cat "$dir/data/cookie")
curl_opts=(-s -k)
base="https://127.0.0.1:$port"
device_url="$base/device"
missing_url="$base/no-such-endpoint"

# The route is guarded, the caller sees every section, the other path is a 404.
status_of() { curl "${curl_opts[@]}" -o /dev/null -w '%{http_code}' "$@"; }
[ "$(status_of "$device_url")" = 401 ] || { echo "$bench_name: /device admits anonymous callers" >&2; exit 1; }
[ "$(status_of "$missing_url")" = 404 ] || { echo "$bench_name: $missing_url is not a 404" >&2; exit 1; }
reply=$(curl "${curl_opts[@]}" -H "Cookie: $cookie" "$device_url")
for section in buildTags device features general preferences firewallRdpGateways vpnNetworkInterfaces; do
  grep -q "\"$section\"" <<<"$reply" || { echo "$bench_name: the reply has no $section" >&2; exit 1; }
done
echo "== /device reply: ${#reply} bytes" >&2

echo "== GET /device, every capability: $device_url" >&2
read -r device_rps device_p50 device_p99 device_clean < <(bench_wrk "$connections" "$device_url" -H "Cookie: $cookie")
((device_clean)) || { echo "$bench_name: /device answered errors or dropped connections" >&2; exit 1; }
echo "== 404: $missing_url" >&2
read -r missing_rps missing_p50 missing_p99 _ < <(bench_wrk "$connections" "$missing_url")
# Under full load the latency is mostly the wait of 32 connections for the
# server's threads; one connection per server thread shows a request's own.
echo "== GET /device, $workers connections" >&2
read -r _ light_p50 light_p99 light_clean < <(bench_wrk "$workers" "$device_url" -H "Cookie: $cookie")
((light_clean)) || { echo "$bench_name: /device answered errors or dropped connections" >&2; exit 1; }

ratio=$(awk -v a="$device_rps" -v b="$missing_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "device status: /device ${device_rps} req/s p50 ${device_p50} ms p99 ${device_p99} ms (${connections} connections), p50 ${light_p50} ms p99 ${light_p99} ms (${workers}); 404 ${missing_rps} req/s p50 ${missing_p50} ms p99 ${missing_p99} ms; ratio ${ratio} (goals: p50 < 2 ms, ratio >= 0.30)"
