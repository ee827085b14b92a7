#!/usr/bin/env bash
# The embedded web interface, end to end, in two figures:
# - bundle size: the gzip size of the interface's entry module and of each
#   page chunk, beside a bare application on the same packages (bare/:
#   Vue, the router, the store, the message catalogues and the HTTP client,
#   one page) built with the same bundler from the same lock;
# - first contentful paint of /login: the median of cold loads (a fresh
#   browser context each: no cache, no connection, no TLS session) in
#   headless Chromium, from a built zk-lumora-runtime on a temporary
#   DATA_PATH/LOGS_PATH (its main HTTPS server, the embedded files) and from
#   nginx serving the same built files in the same run, with the runtime's
#   certificate, TLS versions, suites and security headers (the session
#   calls the login page makes before it shows, "/auth/*" and "/device",
#   nginx passes to the runtime). Both over HTTPS with HTTP/1.1 and without
#   compression (the runtime sends its files as they are, so nginx has gzip
#   off too). The browser trusts the runtime's certificate by its key (SPKI)
#   and nothing else. Beside the paint, the time by which every file
#   fetched before it had arrived shows the servers' own share: the rest is
#   the browser parsing and running the bundles, alike on both sides.
# Goals: entry at most 150 kB gzip; FCP ratio runtime/nginx at most 1.10
# and the runtime's under 600 ms. The last line gives every figure.
#
#   bench/web_ui/run.sh PATH/TO/zk-lumora-runtime [loads]
#
# Builds nothing but the bare application (into a temporary folder): pass
# the built runtime (e.g. build/release/bin/zk-lumora-runtime); the built
# interface it embeds is taken from the same build tree
# (src/webserver/web_ui/dist), or from LUMORA_WEB_UI_DIST.
set -euo pipefail

runtime=${1:?usage: run.sh PATH/TO/zk-lumora-runtime [loads]}
loads=${2:-10}
[[ $loads =~ ^[1-9][0-9]*$ ]] || { echo "usage: run.sh PATH/TO/zk-lumora-runtime [loads]" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
runtime=$(realpath "$runtime")
dist=${LUMORA_WEB_UI_DIST:-$(dirname "$runtime")/../src/webserver/web_ui/dist}
bench_name="web ui bench"
# shellcheck source-path=SCRIPTDIR source=../lib/wrk.sh
source "$here/../lib/wrk.sh"

bench_require "nginx-light, chromium, curl, openssl, nodejs" nginx chromium curl openssl node
# The browser driven is the system's own, never a downloaded one.
[ -x /usr/bin/chromium ] || { echo "$bench_name skipped: /usr/bin/chromium not installed (Debian package: chromium)"; exit 0; }
nginx_bin=$(command -v nginx)
web_modules="$repo/web/node_modules"
browser_packages="$repo/tests/browser"
if [ ! -f "$browser_packages/node_modules/playwright-core/package.json" ]; then
  echo "$bench_name skipped: playwright-core is not installed (bash scripts/setup installs it)"
  exit 0
fi
[ -f "$web_modules/vite/bin/vite.js" ] || { echo "$bench_name: $web_modules has no bundler (npm ci in web/)" >&2; exit 1; }
[ -f "$dist/index.html" ] || { echo "$bench_name: no built interface in $dist" >&2; exit 1; }
dist=$(realpath "$dist")

bench_workdir web-ui-bench

# --- bundle sizes
node "$web_modules/vite/bin/vite.js" build --config "$here/bare/vite.config.mjs" --outDir "$dir/bare" \
  --emptyOutDir --logLevel warn >"$dir/bare.log" 2>&1 || {
  echo "$bench_name: the bare application did not build" >&2
  cat "$dir/bare.log" >&2
  exit 1
}
read -r entry_gz bare_entry_gz first_gz bare_first_gz < <(node "$here/sizes.mjs" "$dist" "$dir/bare")
[ -n "${bare_first_gz:-}" ] || { echo "$bench_name: the bundle sizes were not measured" >&2; exit 1; }

# --- the runtime
mkdir -p "$dir/data" "$dir/logs"
env -u ZK_LUMORA_PRIVILEGED_RPC_PORT -u ZK_LUMORA_PRIVILEGED_RPC_TOKEN -u RPC_PORT -u IS_DEVELOPMENT \
  DATA_PATH="$dir/data" LOGS_PATH="$dir/logs" \
  WEB_SERVER_PORT="$(bench_free_port)" LOCAL_WEB_SERVER_PORT="$(bench_free_port)" UDP_BROADCAST_PORT=0 \
  "$runtime" </dev/null >"$dir/runtime.log" 2>&1 &
pids+=($!)
# The port it took (it moves to a free one when the asked one is taken).
runtime_port=$(bench_await_line "$dir/runtime.log" 'Starting web server \(TLS=true, local UI: http://localhost:[0-9]+' |
  grep -oE '[0-9]+$')
runtime_origin="https://127.0.0.1:$runtime_port"
bench_wait_ready "$runtime_origin/"

# The browser is told the keys of the runtime's certificate and its CA.
spki() { openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64; }
trusted="$(spki "$dir/data/cert.crt"),$(spki "$dir/data/ca.crt")"

# --- nginx on the same files, certificate and headers
nginx_port=$(bench_free_port)
mkdir -p "$dir/nginx/tmp"
cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
$(bench_nginx_temp_paths)
  gzip off;
  server_tokens off;
  # Kept-alive connections to the runtime: the hop adds no TLS handshake
  # per call to the nginx side's figure.
  upstream runtime {
    server 127.0.0.1:$runtime_port;
    keepalive 8;
  }
  server {
$(bench_nginx_tls "$nginx_port")
    root $dist;
    add_header X-Content-Type-Options nosniff always;
    add_header Referrer-Policy no-referrer always;
    add_header X-Frame-Options DENY always;
    location / {
      try_files \$uri /index.html;
    }
    # What the login page asks before it shows (its session state) comes
    # from the runtime, checked against the runtime's own CA.
    location ~ ^/(auth/|device\$) {
      proxy_pass https://runtime;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host 127.0.0.1:$runtime_port;
      proxy_ssl_trusted_certificate $dir/data/ca.crt;
      proxy_ssl_verify on;
      proxy_ssl_name localhost;
    }
  }
}
CONF
"$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" >"$dir/nginx.log" 2>&1 &
pids+=($!)
nginx_origin="https://127.0.0.1:$nginx_port"
bench_wait_ready "$nginx_origin/"

# Both serve the same page and the same entry module?
page=$(curl -sk "$runtime_origin/login")
if [ "$page" != "$(curl -sk "$nginx_origin/login")" ]; then
  echo "$bench_name: the runtime and nginx answer /login differently (does the runtime embed $dist?)" >&2
  exit 1
fi
for path in /auth/config /auth/me; do
  a=$(curl -sk -o /dev/null -w '%{http_code}' "$runtime_origin$path")
  b=$(curl -sk -o /dev/null -w '%{http_code}' "$nginx_origin$path")
  [ "$a" = "$b" ] || { echo "$bench_name: $path answers $a from the runtime, $b through nginx" >&2; exit 1; }
done
entry_path=$(grep -oE '/assets/index-[A-Za-z0-9_-]+\.js' <<<"$page" | head -1)
[ -n "$entry_path" ] || { echo "$bench_name: /login names no entry module" >&2; exit 1; }
if ! cmp -s <(curl -sk "$runtime_origin$entry_path") "$dist$entry_path"; then
  echo "$bench_name: the runtime's $entry_path differs from $dist" >&2
  exit 1
fi

# --- first contentful paint
echo "== first contentful paint of /login, $loads cold loads each (runtime, nginx)" >&2
read -r fcp_runtime fcp_nginx rt_min rt_max ng_min ng_max served_runtime served_nginx < <(
  LUMORA_BROWSER_TRUSTED_SPKI="$trusted" node "$here/fcp.mjs" "$browser_packages" "$loads" \
    "$runtime_origin/login" "$nginx_origin/login"
)
[ -n "${served_nginx:-}" ] || { echo "$bench_name: the paint was not measured" >&2; exit 1; }

ratio=$(awk -v a="$fcp_runtime" -v b="$fcp_nginx" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
k() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1000 }'; }
echo "== FCP runtime ${rt_min}..${rt_max} ms, nginx ${ng_min}..${ng_max} ms" >&2
echo "== files before the paint all in by (median): runtime ${served_runtime} ms, nginx ${served_nginx} ms" >&2
echo "web ui: entry $(k "$entry_gz") kB gzip (bare app $(k "$bare_entry_gz") kB; goal <= 150), first load $(k "$first_gz") kB (bare $(k "$bare_first_gz") kB); FCP /login median of $loads: runtime ${fcp_runtime} ms, nginx ${fcp_nginx} ms, ratio runtime/nginx ${ratio} (goals: ratio <= 1.10, runtime < 600 ms)"
