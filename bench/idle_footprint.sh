#!/bin/sh
# The idle program's footprint: PROGRAM --minimized under Xvfb with a private
# session bus, a temporary home and a private network namespace (its loopback
# API port is fixed), nothing else running. After SETTLE seconds it is watched
# for SECONDS: the resident memory of the program and of its child processes
# (WebKit's), their proportional share (shared pages counted once), and the
# CPU time all of them used.
#   idle_footprint.sh PROGRAM [SECONDS=60] [SETTLE=15]
# With --pid, watches a program that is already running (started by the
# caller, for example in the end-to-end benchmark's world) for SECONDS and
# leaves it running:
#   idle_footprint.sh --pid PID [SECONDS=60]
# Prints one JSON line; exit 0, or the reason and non-zero.
set -u
fail() { echo "$*" >&2; exit 1; }

# The program and every process below it.
tree() {
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}
# Clock ticks of user and system time of one process (fields 14 and 15).
ticks() { sed 's/^.*) //' /proc/"$1"/stat 2>/dev/null | awk '{ print $12 + $13 }'; }
sum_ticks() {
  total=0
  for p in $(tree "$pid"); do total=$(( total + $(ticks "$p" || echo 0) )); done
  echo "$total"
}
kib() { awk -v key="$2:" '$1 == key { print $2 }' /proc/"$1"/"$3" 2>/dev/null; }

# Watches $pid for $seconds and prints the JSON line.
measure() {
  kill -0 "$pid" 2>/dev/null || fail "the program ended while idle"
  before=$(sum_ticks)
  start=$(date +%s.%N)
  sleep "$seconds"
  kill -0 "$pid" 2>/dev/null || fail "the program ended while idle"
  after=$(sum_ticks)
  stop=$(date +%s.%N)
  hz=$(getconf CLK_TCK)

  program_rss=$(kib "$pid" VmRSS status)
  children_rss=0; total_pss=0; names=""
  for p in $(tree "$pid"); do
    pss=$(kib "$p" Pss smaps_rollup); total_pss=$(( total_pss + ${pss:-0} ))
    [ "$p" = "$pid" ] && continue
    rss=$(kib "$p" VmRSS status); children_rss=$(( children_rss + ${rss:-0} ))
    names="$names${names:+,}\"$(cat /proc/"$p"/comm)\""
  done

  awk -v prss="$program_rss" -v crss="$children_rss" -v pss="$total_pss" -v t="$((after - before))" \
    -v hz="$hz" -v a="$start" -v b="$stop" -v names="$names" 'BEGIN {
    printf "{\"program_rss_mb\":%.1f,\"children_rss_mb\":%.1f,\"total_rss_mb\":%.1f,", prss/1024, crss/1024, (prss+crss)/1024
    printf "\"total_pss_mb\":%.1f,\"cpu_percent_of_one_core\":%.2f,\"children\":[%s]}\n", pss/1024, 100*(t/hz)/(b-a), names
  }'
}

if [ "${1:-}" = --pid ]; then
  pid=${2:?"usage: idle_footprint.sh --pid PID [SECONDS]"}
  seconds=${3:-60}
  measure
  exit $?
fi

program=$1
seconds=${2:-60}
settle=${3:-15}

if [ -z "${ZV_FOOTPRINT_PHASE:-}" ]; then
  export ZV_FOOTPRINT_PHASE=netns
  if unshare --net true 2>/dev/null; then
    exec unshare --net sh "$0" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn sh "$0" "$@"
  fi
  fail "skipped: needs a private network namespace"
fi

if [ "$ZV_FOOTPRINT_PHASE" = netns ]; then
  ip link set lo up || fail "could not bring up the namespace's loopback interface"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
  export XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
  unset DBUS_SESSION_BUS_ADDRESS
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
  export ZV_FOOTPRINT_PHASE=inner
  xvfb-run -a -s "-screen 0 1024x800x24" dbus-run-session -- sh "$0" "$@"
  exit $?
fi

log="$XDG_RUNTIME_DIR/program.log"
"$program" --minimized >/dev/null 2>"$log" &
pid=$!

end=$(( $(date +%s) + 60 ))
until grep -q "started" "$log" 2>/dev/null; do
  [ "$(date +%s)" -ge "$end" ] && { kill "$pid"; fail "the program did not start"; }
  sleep 0.2
done
sleep "$settle"

measure_output=$(measure) || { cat "$log" >&2; kill "$pid"; exit 1; }

gdbus call --session --dest one.tolvo.zovazizor --object-path /one/tolvo/zovazizor \
  --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null 2>&1 || kill "$pid"
wait "$pid"
echo "$measure_output"
