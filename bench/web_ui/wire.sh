#!/usr/bin/env bash
# What the interface costs a slow link: the bytes on the wire of the login
# page's first load and of its reload in headless Chromium, from a built
# zk-lumora-runtime on a temporary DATA_PATH/LOGS_PATH (its main HTTPS
# server), against the same pages fetched without compression and without
# the browser's cache in the same run (how the interface was served before
# it was compressed and cached). Goals: first load under 150 kB, reload
# under 10 kB. The last line gives every figure and the ratios.
#
#   bench/web_ui/wire.sh PATH/TO/zk-lumora-runtime
set -euo pipefail

runtime=${1:?usage: wire.sh PATH/TO/zk-lumora-runtime}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
runtime=$(realpath "$runtime")
bench_name="web ui wire bench"
# shellcheck source-path=SCRIPTDIR source=../lib/wrk.sh
source "$here/../lib/wrk.sh"

bench_require "chromium, curl, openssl, nodejs" chromium curl openssl node
[ -x /usr/bin/chromium ] || { echo "$bench_name skipped: /usr/bin/chromium not installed (Debian package: chromium)"; exit 0; }
browser_packages="$repo/tests/browser"
if [ ! -f "$browser_packages/node_modules/playwright-core/package.json" ]; then
  echo "$bench_name skipped: playwright-core is not installed (bash scripts/setup installs it)"
  exit 0
fi

bench_workdir web-ui-wire-bench
mkdir -p "$dir/data" "$dir/logs"
env -u ZK_LUMORA_PRIVILEGED_RPC_PORT -u ZK_LUMORA_PRIVILEGED_RPC_TOKEN -u RPC_PORT -u IS_DEVELOPMENT \
  DATA_PATH="$dir/data" LOGS_PATH="$dir/logs" \
  WEB_SERVER_PORT="$(bench_free_port)" LOCAL_WEB_SERVER_PORT="$(bench_free_port)" UDP_BROADCAST_PORT=0 \
  "$runtime" </dev/null >"$dir/runtime.log" 2>&1 &
pids+=($!)
runtime_port=$(bench_await_line "$dir/runtime.log" 'Starting web server \(TLS=true, local UI: http://localhost:[0-9]+' |
  grep -oE '[0-9]+$')
origin="https://127.0.0.1:$runtime_port"
bench_wait_ready "$origin/"

spki() { openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64; }
trusted="$(spki "$dir/data/cert.crt"),$(spki "$dir/data/ca.crt")"

read -r first reload ref_first ref_reload < <(
  LUMORA_BROWSER_TRUSTED_SPKI="$trusted" node "$here/wire.mjs" "$browser_packages" "$origin/login"
)
[ -n "${ref_reload:-}" ] || { echo "$bench_name: the bytes were not measured" >&2; exit 1; }
k() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1000 }'; }
r() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
echo "web ui wire: /login first load $(k "$first") kB, reload $(k "$reload") kB (goals < 150, < 10); uncompressed and uncached: first load $(k "$ref_first") kB, reload $(k "$ref_reload") kB; ratios $(r "$first" "$ref_first"), $(r "$reload" "$ref_reload")"
