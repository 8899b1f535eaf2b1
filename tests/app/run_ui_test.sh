#!/bin/sh
# The program under Xvfb and a private session bus, with a temporary home:
#   run_ui_test.sh PROGRAM SCREENSHOT-TOOL SCREENSHOT-OUT TRAY-WATCHER
# Never touches the person's home, keyring or display.
set -u
. "$(dirname "$0")/../cannot_run.sh"
program=$1
shooter=$2
shot_out=$3
watcher=$4

fail() { echo "FAIL: $*" >&2; [ -n "${log:-}" ] && [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2; exit 1; }

# Polls a command until it succeeds, for at most $1 seconds.
wait_for() {
  limit=$1; shift
  end=$(( $(date +%s) + limit ))
  while ! "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.1
  done
  return 0
}

# The program serves its loopback API on the fixed port 127.0.0.1:47821. The
# whole test runs in a private network namespace, so that this port is never
# taken on the host, where parallel runs of this test and a person's own copy
# of the program live. Where no namespace may be made, the test is skipped
# (under CI it fails).
if [ -z "${ZV_UI_PHASE:-}" ]; then
  export ZV_UI_PHASE=netns
  if unshare --net true 2>/dev/null; then
    exec unshare --net sh "$0" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn sh "$0" "$@"
  fi
  cannot_run "no private network namespace could be made (unshare --net refused)"
fi

if [ "${ZV_UI_PHASE:-}" = netns ]; then
  ip link set lo up || fail "could not bring up the namespace's loopback interface"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
  export XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  # Sanitizer builds: GTK and WebKit keep caches until exit, which is no leak of ours.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
  unset DBUS_SESSION_BUS_ADDRESS
  # Xvfb has no GPU: WebKit paints in software so the screenshot shows the page.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1

  # Without a display the start fails with code 101 and says why.
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" 2>&1); rc=$?
  [ "$rc" -eq 101 ] || fail "no display: exit code $rc, expected 101"
  echo "$out" | grep -q "^Tolvo Zovazedez could not start: no display was found" ||
    fail "no display: unexpected output: $out"

  export ZV_UI_PHASE=inner
  exec xvfb-run -a -s "-screen 0 1024x800x24" dbus-run-session -- sh "$0" "$@"
fi

log="$XDG_RUNTIME_DIR/first.log"
"$program" --minimized >/dev/null 2>"$log" &
first=$!

wait_for 60 grep -q "INFO app: Tolvo Zovazedez 0.1.11 started" "$log" || fail "no start line"
grep -q "a new install of Tolvo Zovazedez: starting over" "$log" || fail "first start did not reset"
# No tray host on this bus: the start says so (the bus is asked after the
# start line, so under load the answer can come a little later).
wait_for 60 grep -q "WARN app: the tray icon did not start: no status-notifier host" "$log" ||
  fail "a missing tray host was not reported"
# The icon is in the user's icon theme, where a tray host looks it up by name.
icon="$XDG_DATA_HOME/icons/hicolor/scalable/apps/one.tolvo.zovazizor.svg"
grep -q "<svg" "$icon" || fail "the icon was not put in the icon theme folder"
# The program's own D-Bus name is there once it runs as the single instance.
wait_for 30 gdbus call --session --dest one.tolvo.zovazizor --object-path /one/tolvo/zovazizor \
  --method org.gtk.Actions.List || fail "the program did not claim its bus name"
# The loopback API listens (in this namespace only) and refuses a caller
# without the web service's origin.
api_answer() {
  curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --max-time 5 \
    -H "Host: 127.0.0.1:47821" http://127.0.0.1:47821/status
}
api_refuses() { [ "$(api_answer)" = 403 ]; }
wait_for 30 api_refuses || fail "the loopback API did not answer 403 without an origin"

# The main windows (class tolvo-zovazedez); viewable ones count as shown.
shown_windows() {
  xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "Tolvo Zovazedez": ("tolvo-zovazedez".*/\1/p' |
    while read -r id; do
      xwininfo -id "$id" | grep -q "Map State: IsViewable" && echo "$id"
    done
}
has_shown_window() { [ -n "$(shown_windows)" ]; }

has_shown_window && fail "started with --minimized but a window is shown"
# Hidden with nothing to do, the program runs none of WebKit's processes: the
# web view is made when the window is first shown.
webkit_children() { ps -o comm= --ppid "$first" | grep -c '^WebKit'; }
[ "$(webkit_children)" -eq 0 ] || fail "WebKit's processes run although the window was never shown"
grep -q "the window's first get_state call" "$log" && fail "a page runs although the window was never shown"

# The second launch hands its URL to the first and ends by itself.
url="tolvo-companion://open?app=app-1&name=Hello"
timeout 30 "$program" "$url" >/dev/null 2>&1; rc=$?
[ "$rc" -eq 0 ] || fail "second launch ended with $rc"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"

wait_for 30 has_shown_window || fail "the second launch did not show the window"
for id in $(shown_windows); do
  xprop -id "$id" _NET_WM_ICON | grep -q "^_NET_WM_ICON(CARDINAL) = " || fail "the window has no icon"
done
wait_for 30 grep -q "INFO app: deep link: $url" "$log" || fail "the deep link was not handled"
wait_for 60 grep -q "the window's first get_state call was answered" "$log" ||
  fail "the page's get_state call did not come back through the bridge"
[ "$(webkit_children)" -gt 0 ] || fail "the shown window's page runs in no WebKit process"

# A fresh data folder: the welcome, whose title becomes the tray line.
wait_for 60 grep -q "the window's first set_status_line call was answered" "$log" ||
  fail "the page did not draw a screen"
"$shooter" "$shot_out" || fail "no screenshot"

# Quit, as the tray's menu item does it.
gdbus call --session --dest one.tolvo.zovazizor --object-path /one/tolvo/zovazizor \
  --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null || fail "could not ask to quit"
end=$(( $(date +%s) + 30 ))
while kill -0 "$first" 2>/dev/null; do
  [ "$(date +%s)" -ge "$end" ] && { kill "$first"; fail "Quit did not end the program"; }
  sleep 0.1
done
wait "$first"; rc=$?
[ "$rc" -eq 0 ] || fail "Quit ended the program with $rc"

# A tray host for the second start; its standard input stays open on fd 3.
mkfifo "$XDG_RUNTIME_DIR/watcher.in"
"$watcher" <"$XDG_RUNTIME_DIR/watcher.in" >"$XDG_RUNTIME_DIR/watcher.out" 2>&1 &
watcher_pid=$!
exec 3>"$XDG_RUNTIME_DIR/watcher.in"
wait_for 30 grep -q "^ready" "$XDG_RUNTIME_DIR/watcher.out" || fail "the tray host did not start"

# A second start of the same build resets nothing.
log="$XDG_RUNTIME_DIR/second.log"
"$program" --minimized >/dev/null 2>"$log" 3>&- &
again=$!
wait_for 60 grep -q "Tolvo Zovazedez 0.1.11 started" "$log" || fail "restart"
grep -q "starting over" "$log" && fail "a restart reset the data"
grep -q "the tray icon did not start" "$log" && fail "the tray failed although a host runs"
wait_for 30 grep -q "^item " "$XDG_RUNTIME_DIR/watcher.out" || fail "the tray icon did not register"
set -- $(sed -n 's/^item //p' "$XDG_RUNTIME_DIR/watcher.out" | head -n 1)
name=$(gdbus call --session --dest "$1" --object-path "$2" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName)
[ "$name" = "(<'one.tolvo.zovazizor'>,)" ] || fail "the tray shows the icon '$name'"
exec 3>&-
kill "$watcher_pid" 2>/dev/null
wait "$watcher_pid"
gdbus call --session --dest one.tolvo.zovazizor --object-path /one/tolvo/zovazizor \
  --method org.gtk.Actions.Activate quit '[]' '{}' >/dev/null
wait "$again"
echo "PASS (screenshot: $shot_out)"
