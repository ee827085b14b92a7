#!/usr/bin/env bash
# The runtime under hostile input from the network, end to end: a built
# zk-lumora-runtime on its embedded defaults (temporary DATA_PATH and
# LOGS_PATH, both web servers on ports the system picks, a descriptor limit
# of 1024 like a service's default) and an on-demand privileged helper
# (-privilegedRpcServer), attacked in turn with an oversized header (plain,
# TLS, chunked trailer, local server), descriptor exhaustion, 200 slow-loris
# connections, large bodies, logins with random 60,000-byte user names, 8
# guest POST "/preferences" heads (a CSRF cookie and header of their own
# making) announcing 2 MiB bodies never sent, 3,000 anonymous GET "/device",
# 200 silent peers and 16 peers that send one byte and stall on the
# privileged RPC port (while a real client calls it every 100 ms), and last
# a flood of "/signaling" WebSockets by a user holding only
# file-transfer.read that never answers the device's offers, while a
# well-behaved client fetches the web interface every 20 ms. The administrator's password is set before
# the runtime starts (-reset-local-admin), so that the bench can make the
# user it signs in as.
#
#   bench/hostile/run.sh PATH/TO/zk-lumora-runtime [seconds per attack]
#
# LUMORA_HOSTILE_ONLY=text runs only the attacks whose name contains it (to
# measure the later attacks on a build that the first one ends).
#
# Runs inside a private network namespace (only loopback) when it can
# create one. The last line gives the well-behaved client's p99 latency
# (goal under 50 ms), whether the runtime stayed alive and its peak resident
# memory above idle (goal under 64 MB).
set -euo pipefail

runtime=${1:?usage: run.sh PATH/TO/zk-lumora-runtime [seconds per attack]}
seconds=${2:-8}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runtime=$(realpath "$runtime")

if [ -z "${LUMORA_HOSTILE_IN_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 &&
  unshare -n true 2>/dev/null; then
  export LUMORA_HOSTILE_IN_NETNS=1
  exec unshare -n bash "${BASH_SOURCE[0]}" "$runtime" "$seconds"
fi
if [ -n "${LUMORA_HOSTILE_IN_NETNS:-}" ]; then
  ip link set lo up
fi

bench_name="hostile bench"
# shellcheck source-path=SCRIPTDIR source=../lib/wrk.sh
source "$here/../lib/wrk.sh"
bench_workdir hostile-bench

clean_env=(env -u ZK_LUMORA_PRIVILEGED_RPC_PORT -u ZK_LUMORA_PRIVILEGED_RPC_TOKEN -u RPC_PORT -u IS_DEVELOPMENT)

# --- the runtime, with an administrator's password of the bench's making
mkdir -p "$dir/data" "$dir/logs"
(umask 077 && python3 -c 'import secrets; print("Hostile-" + secrets.token_hex(12) + "-9!")' >"$dir/admin-password")
if ! { cat "$dir/admin-password" "$dir/admin-password"; } |
  "${clean_env[@]}" DATA_PATH="$dir/data" LOGS_PATH="$dir/logs" "$runtime" -reset-local-admin >"$dir/reset.log" 2>&1; then
  echo "$bench_name: setting the administrator's password failed:" >&2
  tail -5 "$dir/reset.log" >&2
  exit 1
fi
(
  ulimit -n 1024
  exec "${clean_env[@]}" DATA_PATH="$dir/data" LOGS_PATH="$dir/logs" WEB_SERVER_PORT=0 LOCAL_WEB_SERVER_PORT=0 \
    UDP_BROADCAST_PORT=0 "$runtime" </dev/null >"$dir/runtime.log" 2>&1
) &
runtime_pid=$!
pids+=("$runtime_pid")
main_port=$(bench_await_line "$dir/runtime.log" 'Starting web server \(TLS=[a-z]+, local UI: http://localhost:[0-9]+' |
  grep -oE '[0-9]+$')
local_port=$(bench_await_line "$dir/runtime.log" 'Starting local web server \(TLS=[a-z]+, local UI: http://localhost:[0-9]+' |
  grep -oE '[0-9]+$')

# --- the privileged helper, with a token of its own
rpc_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$dir/helper/data" "$dir/helper/logs"
# The helper takes its token file away once read; the bench's real calls use
# a copy.
(umask 077 && python3 -c 'import secrets; print(secrets.token_hex(32))' >"$dir/rpc-token" &&
  cp "$dir/rpc-token" "$dir/helper/token")
(
  ulimit -n 1024
  exec "${clean_env[@]}" DATA_PATH="$dir/helper/data" LOGS_PATH="$dir/helper/logs" WEB_SERVER_PORT=0 \
    LOCAL_WEB_SERVER_PORT=0 ZK_LUMORA_PRIVILEGED_RPC_PORT="$rpc_port" ZK_LUMORA_PRIVILEGED_RPC_SCOPE=service \
    ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE="$dir/helper/token" "$runtime" -privilegedRpcServer </dev/null \
    >"$dir/helper.log" 2>&1
) &
helper_pid=$!
pids+=("$helper_pid")
bench_await_line "$dir/helper.log" "Privileged RPC helper listening on 127\.0\.0\.1:$rpc_port" >/dev/null

echo "runtime pid $runtime_pid: web server port $main_port, local web server port $local_port;" \
  "privileged helper pid $helper_pid on port $rpc_port; $seconds s per attack"
set +e
python3 "$here/attack.py" --pid "$runtime_pid" --main-port "$main_port" --local-port "$local_port" \
  --rpc-pid "$helper_pid" --rpc-port "$rpc_port" --rpc-token-file "$dir/rpc-token" \
  --admin-password-file "$dir/admin-password" --seconds "$seconds" --only "${LUMORA_HOSTILE_ONLY:-}" |
  tee "$dir/result.txt"
status=${PIPESTATUS[0]}
set -e
if ! kill -0 "$runtime_pid" 2>/dev/null; then
  echo "-- the runtime ended; its last lines:"
  tail -5 "$dir/runtime.log"
  tail -1 "$dir/result.txt"
fi
exit "$status"
