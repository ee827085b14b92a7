#!/usr/bin/env bash
# Requests per second and p99 latency of a small JSON reply over HTTPS with
# keep-alive: our web server against nginx serving the same body with the
# same certificate and TLS settings, measured with the same wrk settings in
# the same run. The last line gives both figures and their ratio.
#
#   bench/webserver/run.sh PATH/TO/bench_webserver_server [seconds]
#
# Builds nothing: pass the built server program (a Release build, e.g.
# build/bench/bench/webserver/bench_webserver_server).
set -euo pipefail

server_bin=${1:?usage: run.sh PATH/TO/bench_webserver_server [seconds]}
duration=${2:-10}
bench_name="webserver bench"
# shellcheck source-path=SCRIPTDIR source=../lib/wrk.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/wrk.sh"

bench_require "wrk, nginx-light, curl" wrk nginx curl
nginx_bin=$(command -v nginx)

bench_split_cores
connections=64
body='{"status":"ok","version":"2.2.174","uptime":12345}'

bench_workdir webserver-bench

# --- our server (it makes the certificate both servers use)
mkdir -p "$dir/data"
"${pin_server[@]}" "$server_bin" --serve --port "$(bench_free_port)" --data "$dir/data" \
  --io-threads "$workers" --handler-threads "$workers" --body "$body" >"$dir/ours.log" 2>&1 &
pids+=($!)
bench_wait_file "$dir/data/port" "$dir/ours.log"
ours_port=$(cat "$dir/data/port")
ours_url="https://127.0.0.1:$ours_port/api/status"
bench_wait_ready "$ours_url"

# --- nginx with the same certificate, suites and headers
nginx_port=$(bench_free_port)
mkdir -p "$dir/nginx/tmp"
cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
$(bench_nginx_temp_paths)
  keepalive_timeout 15s;
  keepalive_requests 1000000;
  server {
$(bench_nginx_tls "$nginx_port")
    location = /api/status {
      default_type application/json;
      add_header X-Content-Type-Options nosniff always;
      add_header Referrer-Policy no-referrer always;
      add_header X-Frame-Options DENY always;
      return 200 '$body';
    }
  }
}
CONF
"${pin_server[@]}" "$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" \
  >"$dir/nginx.log" 2>&1 &
pids+=($!)
nginx_url="https://127.0.0.1:$nginx_port/api/status"
bench_wait_ready "$nginx_url"

# Same body from both?
if [ "$(curl -sk "$ours_url")" != "$(curl -sk "$nginx_url")" ]; then
  echo "webserver bench: the two servers answer differently" >&2
  exit 1
fi

echo "== ours: $ours_url ($workers io threads, $workers handler threads)" >&2
read -r ours_rps _ ours_p99 _ < <(bench_wrk "$connections" "$ours_url")
echo "== nginx: $nginx_url ($workers workers)" >&2
read -r nginx_rps _ nginx_p99 _ < <(bench_wrk "$connections" "$nginx_url")

ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "webserver https json keep-alive: ours ${ours_rps} req/s p99 ${ours_p99} ms; nginx ${nginx_rps} req/s p99 ${nginx_p99} ms; ratio ours/nginx ${ratio}"
