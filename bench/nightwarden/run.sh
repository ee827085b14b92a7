#!/usr/bin/env bash
# Idle cost of nightwarden with a daily reboot set, beside the program a
# user would pick instead: Debian's cron daemon (cron -f) with a crontab
# holding the same daily entry. Both run side by side for the same time in
# a private mount namespace (cron's spool, system crontab, cron.d and /run
# are private temporary ones there, and a stand-in lies over /sbin/reboot),
# with the daily time twelve hours away so that nothing fires.
#
# Figures: resident memory once warmed up (VmRSS; PSS, shared pages divided
# among their users; and USS, the pages of the process alone, from
# smaps_rollup), and wake-ups per hour: the context switches (voluntary and
# not) of all the process's threads over the run, scaled to an hour. The
# memory goal is on VmRSS.
# Goals: memory at most 1.5 times cron's, wake-ups no more than cron's.
#
#   bench/nightwarden/run.sh PATH/TO/nightwarden [seconds]
#
# Builds nothing: pass the built program (a Release build, e.g.
# build/bench/bin/nightwarden). Needs root (mount namespace); skipped
# otherwise, and when cron is missing.
set -euo pipefail

program=${1:?usage: run.sh PATH/TO/nightwarden [seconds]}
seconds=${2:-120}
warmup=5
bench_name="nightwarden bench"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$(realpath "$program")
# shellcheck source-path=SCRIPTDIR source=../lib/wrk.sh
source "$here/../lib/wrk.sh"

bench_require "cron, util-linux" cron unshare
if [ "$(id -u)" != 0 ]; then
  echo "$bench_name skipped: needs root for a private mount namespace"
  exit 0
fi
if [ -z "${LUMORA_NIGHTWARDEN_BENCH_IN_NS:-}" ]; then
  export LUMORA_NIGHTWARDEN_BENCH_IN_NS=1
  exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" "$program" "$seconds"
fi

bench_workdir nightwarden-bench
cron_bin=$(command -v cron)

# Nothing is ever rebooted, whatever happens.
printf '#!/bin/sh\nexit 0\n' >"$dir/reboot"
chmod 0755 "$dir/reboot"
mount --bind "$dir/reboot" "$(readlink -f /sbin/reboot)"

# The daily time: twelve hours from now.
hour=$((($(date +%-H) + 12) % 24))
minute=$(date +%-M)

# nightwarden as installed: a setup file beside it, the runtime's
# preferences in its data directory.
mkdir -p "$dir/bin" "$dir/data" "$dir/logs"
cp "$program" "$dir/bin/nightwarden"
printf 'DATA_PATH="%s"\nLOGS_PATH="%s"\n' "$dir/data" "$dir/logs" >"$dir/bin/.setup.env"
printf 'AUTO_REBOOT_ENABLED="true"\nAUTO_REBOOT_TIME="%02d:%02d"\n' "$hour" "$minute" >"$dir/data/.preferences.env"

# cron with the same entry and nothing else.
mkdir -p "$dir/spool" "$dir/cron.d" "$dir/run"
printf '%d %d * * * /bin/true\n' "$minute" "$hour" >"$dir/spool/root"
chmod 0600 "$dir/spool/root"
printf '# empty\n' >"$dir/crontab"
mount --bind "$dir/spool" /var/spool/cron/crontabs
mount --bind "$dir/cron.d" /etc/cron.d
mount --bind "$dir/crontab" /etc/crontab
mount --bind "$dir/run" /run

env -u DATA_PATH -u LOGS_PATH TZ="${TZ:-UTC}" "$dir/bin/nightwarden" </dev/null >"$dir/nightwarden.out" 2>"$dir/nightwarden.err" &
nw_pid=$!
pids+=("$nw_pid")
"$cron_bin" -f -L 0 </dev/null >"$dir/cron.out" 2>&1 &
cron_pid=$!
pids+=("$cron_pid")

bench_await_line "$dir/nightwarden.err" "Automatic reboot enabled. Executing every day at [0-9:]+" >/dev/null
sleep "$warmup"
for pid in "$nw_pid" "$cron_pid"; do
  kill -0 "$pid" 2>/dev/null || {
    echo "$bench_name: a program ended early" >&2
    cat "$dir"/*.out "$dir"/*.err >&2 || true
    exit 1
  }
done

# Context switches of all threads of a process.
switches() {
  local total=0 f n
  for f in /proc/"$1"/task/*/status; do
    n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s + 0 }' "$f" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
uss_kb() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

nw_before=$(switches "$nw_pid")
cron_before=$(switches "$cron_pid")
echo "== both idle for ${seconds} s" >&2
sleep "$seconds"
nw_after=$(switches "$nw_pid")
cron_after=$(switches "$cron_pid")

nw_rss=$(rss_kb "$nw_pid")
nw_pss=$(pss_kb "$nw_pid")
nw_uss=$(uss_kb "$nw_pid")
cron_rss=$(rss_kb "$cron_pid")
cron_pss=$(pss_kb "$cron_pid")
cron_uss=$(uss_kb "$cron_pid")
nw_threads=$(threads "$nw_pid")

per_hour() { awk -v d="$1" -v s="$seconds" 'BEGIN { printf "%.0f", d * 3600 / s }'; }
nw_wakeups=$(per_hour $((nw_after - nw_before)))
cron_wakeups=$(per_hour $((cron_after - cron_before)))
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "%s", (a > 0 ? "inf" : "0.00") }'; }

echo "nightwarden: rss ${nw_rss} kB, pss ${nw_pss} kB, uss ${nw_uss} kB, ${nw_threads} threads, ${nw_wakeups} wake-ups/h" >&2
echo "cron: rss ${cron_rss} kB, pss ${cron_pss} kB, uss ${cron_uss} kB, ${cron_wakeups} wake-ups/h" >&2
echo "nightwarden vs cron: rss ratio $(ratio "$nw_rss" "$cron_rss"), pss $(ratio "$nw_pss" "$cron_pss"), uss $(ratio "$nw_uss" "$cron_uss"), wake-up ratio $(ratio "$nw_wakeups" "$cron_wakeups") (goals: rss <= 1.50, wake-ups <= 1.00)"
