# Shared steps of the end-to-end HTTPS benchmarks driven by wrk; sourced by
# their run.sh (bash). Each script sets `bench_name` (the prefix of its
# error lines) before sourcing.

# bench_split_cores: `workers` (half the cores, at least 1), and the
# commands that pin the servers to the first half of the cores and wrk to
# the other half (`pin_server`, `pin_client`; empty where taskset is
# missing or there is a single core).
bench_split_cores() {
  local cores
  cores=$(nproc)
  workers=$((cores >= 4 ? cores / 2 : 1))
  pin_server=()
  pin_client=()
  if command -v taskset >/dev/null 2>&1 && ((cores >= 2)); then
    pin_server=(taskset -c "0-$((workers - 1))")
    pin_client=(taskset -c "$workers-$((cores - 1))")
  fi
}

# bench_require PACKAGES PROGRAM...: exits the script (successfully, as a
# skipped benchmark) when one of the programs is missing; PACKAGES names
# the Debian packages that bring them.
bench_require() {
  local packages=$1 program
  shift
  local missing=()
  for program in "$@"; do
    command -v "$program" >/dev/null 2>&1 || missing+=("$program")
  done
  if ((${#missing[@]})); then
    echo "$bench_name skipped: ${missing[*]} not installed (Debian packages: $packages)"
    exit 0
  fi
}

# bench_workdir NAME: `dir`, a fresh directory removed on exit, and `pids`,
# the processes the script starts (killed and waited for on exit).
bench_workdir() {
  dir=$(mktemp -d "/tmp/lumora-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}

# bench_free_port: a loopback TCP port nobody answers on.
bench_free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "$bench_name: no free port found" >&2
  exit 1
}

# bench_wait_file FILE LOG: waits up to 60 s for FILE (a server writes it
# once serving); gives up with the server's LOG.
bench_wait_file() {
  local file=$1 log=$2
  for _ in $(seq 1 600); do
    [ -f "$file" ] && return 0
    sleep 0.1
  done
  echo "$bench_name: the server did not start" >&2
  cat "$log" >&2
  exit 1
}

# bench_await_line FILE PATTERN: waits up to 30 s for a line of FILE (a
# server's log) matching the extended regular expression PATTERN and prints
# the first match; gives up with the end of FILE.
bench_await_line() {
  local file=$1 pattern=$2
  for _ in $(seq 1 300); do
    if grep -qE "$pattern" "$file" 2>/dev/null; then
      grep -oE "$pattern" "$file" | head -1
      return 0
    fi
    sleep 0.1
  done
  echo "$bench_name: no line matching '$pattern' in $file" >&2
  tail -20 "$file" >&2
  exit 1
}

# bench_wait_ready URL: waits up to 30 s for URL to answer at all. Only a
# readiness probe (the certificate is not checked here): what is measured
# afterwards checks what it needs.
bench_wait_ready() {
  local url=$1
  for _ in $(seq 1 300); do
    curl -sk -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.1
  done
  echo "$bench_name: $url did not answer" >&2
  exit 1
}

# The nginx reference of the HTTPS benchmarks. Both print lines to paste
# into an nginx.conf written with a here-document (at the start of a line),
# so that every benchmark measures nginx under one configuration.
# bench_nginx_temp_paths: the temporary-file folders of the http block, all
# below $dir/nginx/tmp (which the script creates).
bench_nginx_temp_paths() {
  local kind
  for kind in client_body:body proxy:proxy fastcgi:fastcgi uwsgi:uwsgi scgi:scgi; do
    echo "  ${kind%%:*}_temp_path $dir/nginx/tmp/${kind#*:};"
  done
}
# bench_nginx_tls PORT: a server block's listening socket on loopback PORT
# with the runtime's certificate ($dir/data) and its TLS versions and suites.
bench_nginx_tls() {
  cat <<TLS
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $dir/data/cert.crt;
    ssl_certificate_key $dir/data/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers on;
TLS
}

# bench_wrk CONNECTIONS URL [wrk options...]: a 2 s warm-up, then a run of
# `duration` seconds with `workers` threads, its output on standard error.
# Prints "<requests/s> <p50 ms> <p99 ms> <clean>", clean being 0 when wrk
# saw replies other than 2xx/3xx or socket errors, else 1.
bench_wrk() {
  local conns=$1 url=$2 out clean=1
  shift 2
  "${pin_client[@]}" wrk -t"$workers" -c"$conns" -d2s "$@" "$url" >/dev/null
  out=$("${pin_client[@]}" wrk -t"$workers" -c"$conns" -d"${duration}s" --latency "$@" "$url")
  echo "$out" >&2
  grep -qE 'Non-2xx or 3xx responses|Socket errors' <<<"$out" && clean=0
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(bench_wrk_percentile 50% <<<"$out")
  p99=$(bench_wrk_percentile 99% <<<"$out")
  echo "$rps $p50 $p99 $clean"
}

# A latency percentile line of wrk --latency, in ms.
bench_wrk_percentile() {
  awk -v want="$1" '$1 == want {v = $2;
    if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v) }
    else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }
    printf "%.3f", v}'
}
