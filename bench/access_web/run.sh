#!/usr/bin/env bash
# What access control costs a request, measured in one run over HTTPS with
# keep-alive (wrk), against our own web server and LocalAccess:
#  - a small JSON route behind authorize with a session cookie, against the
#    same route without the wrapper (goal: at least 85 % of its rate), and
#    against the same route run on the network threads (the inline route:
#    what the hand-off to the handler threads costs);
#  - POST "/auth/login" per second, against bare argon2id verifications per
#    second of the store's password component on as many threads as the
#    server has handler threads (goal: at least 80 %).
# The last lines give both figures and their ratios.
#
#   bench/access_web/run.sh PATH/TO/bench_access_web_server [seconds]
#
# Builds nothing: pass the built server program (a Release build, e.g.
# build/release/bench/access_web/bench_access_web_server).
set -euo pipefail

server_bin=${1:?usage: run.sh PATH/TO/bench_access_web_server [seconds]}
duration=${2:-10}
bench_name="access web bench"
# shellcheck source-path=SCRIPTDIR source=../lib/wrk.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/wrk.sh"

bench_require "wrk, curl" wrk curl

bench_split_cores
# Within the server's limit of connections from one peer address (32).
connections=32
login_connections=8

bench_workdir access-web-bench

mkdir -p "$dir/data"
"${pin_server[@]}" "$server_bin" --serve --port "$(bench_free_port)" --data "$dir/data" \
  --io-threads "$workers" --handler-threads "$workers" >"$dir/server.log" 2>&1 &
pids+=($!)
bench_wait_file "$dir/data/port" "$dir/server.log"
port=$(cat "$dir/data/port")
cookie=$(cat "$dir/data/cookie")
curl_opts=(-s --cacert "$dir/data/ca.crt" --resolve "localhost:$port:127.0.0.1")
base="https://localhost:$port"

# The wrapper is in force, and both routes answer the same body.
status_of() { curl "${curl_opts[@]}" -o /dev/null -w '%{http_code}' "$@"; }
[ "$(status_of "$base/api/status")" = 401 ] || { echo "access web bench: the wrapped route admits anonymous callers" >&2; exit 1; }
wrapped_body=$(curl "${curl_opts[@]}" -H "Cookie: $cookie" "$base/api/status")
open_body=$(curl "${curl_opts[@]}" "$base/api/status-open")
inline_body=$(curl "${curl_opts[@]}" "$base/api/status-inline")
if [ -z "$wrapped_body" ] || [ "$wrapped_body" != "$open_body" ] || [ "$wrapped_body" != "$inline_body" ]; then
  echo "access web bench: the two routes answer differently" >&2
  exit 1
fi
[ "$(status_of -X POST -H 'Content-Type: application/json' --data-binary "@$dir/data/login.json" "$base/auth/login")" = 200 ] ||
  { echo "access web bench: the login does not succeed" >&2; exit 1; }

# The login request for wrk (the body as a Lua long string).
{
  echo 'wrk.method = "POST"'
  echo 'wrk.headers["Content-Type"] = "application/json"'
  printf 'wrk.body = [==[%s]==]\n' "$(cat "$dir/data/login.json")"
} >"$dir/login.lua"
chmod 600 "$dir/login.lua"

# Requests per second; fails on any reply that is not 2xx and on any
# connection error.
measure() {
  local url=$2 rps clean
  read -r rps _ _ clean < <(bench_wrk "$@")
  if ((!clean)); then
    echo "access web bench: $url answered errors or dropped connections" >&2
    exit 1
  fi
  echo "$rps"
}

echo "== authorize, session cookie: $base/api/status" >&2
wrapped_rps=$(measure "$connections" "$base/api/status" -H "Cookie: $cookie")
echo "== no wrapper: $base/api/status-open" >&2
open_rps=$(measure "$connections" "$base/api/status-open")
echo "== no wrapper, inline: $base/api/status-inline" >&2
inline_rps=$(measure "$connections" "$base/api/status-inline")
echo "== POST /auth/login ($login_connections connections)" >&2
login_rps=$(measure "$login_connections" "$base/auth/login" -s "$dir/login.lua")
echo "== bare argon2id verifications ($workers threads)" >&2
argon2_rps=$("${pin_server[@]}" "$server_bin" --argon2 "$duration" "$workers" | awk '/^argon2id verifications\/s:/ {print $3}')

wrapped_ratio=$(awk -v a="$wrapped_rps" -v b="$open_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
inline_ratio=$(awk -v a="$wrapped_rps" -v b="$inline_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
login_ratio=$(awk -v a="$login_rps" -v b="$argon2_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "access web authorize: wrapped ${wrapped_rps} req/s; unwrapped ${open_rps} req/s; ratio ${wrapped_ratio} (goal 0.85)"
echo "access web hand-off: wrapped ${wrapped_rps} req/s; inline route ${inline_rps} req/s; ratio ${inline_ratio}"
echo "access web login: ${login_rps} logins/s; bare argon2id ${argon2_rps} verifications/s; ratio ${login_ratio} (goal 0.80)"
