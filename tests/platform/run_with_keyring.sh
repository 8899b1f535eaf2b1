#!/bin/sh
# Runs a test binary against a private Secret Service: a fresh D-Bus session
# bus with its own gnome-keyring-daemon, whose keyring lives in a temporary
# home, so the person's real keyring is never touched.
# Usage: run_with_keyring.sh [--relocked] TEST_BINARY [ARGS...]
# With --relocked the binary runs twice: first with the keyring open
# (ZV_KEYRING_PHASE=open), then after the daemon was started again without
# the password, so that the login keyring is locked as it was read from disk,
# as after an automatic login (ZV_KEYRING_PHASE=locked).
# Without ZV_KEYRING_PROMPTS=1 no display is kept, so no prompt can show.
set -eu

relocked=0
if [ "${1:-}" = "--relocked" ]; then
  relocked=1
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--relocked] TEST_BINARY [ARGS...]" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/run" "$tmp/home"

# With ZV_KEYRING_PROMPTS=1 the display stays (a private Xvfb of the caller's):
# the keyring's unlock prompts then show there, and wait for an answer.
if [ "${ZV_KEYRING_PROMPTS:-}" = 1 ]; then
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
else
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
fi
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
export ZV_REAL_KEYRING=1

# The daemon stays in the foreground so that this script owns it and stops it
# by its pid; it creates and unlocks the login keyring with the password on
# its standard input, so no prompt is ever needed. Started again without the
# password, it finds that keyring on disk and leaves it locked.
set +e
dbus-run-session -- sh -c '
  relocked=$1
  shift
  on_bus() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"
  }
  # Waits (at most 20 s) until the name is owned ($1 = 1) or not ($1 = 0).
  wait_bus() {
    deadline=$(( $(date +%s) + 20 ))
    while [ "$(date +%s)" -lt "$deadline" ]; do
      if on_bus; then [ "$1" -eq 1 ] && return 0; else [ "$1" -eq 0 ] && return 0; fi
      sleep 0.05
    done
    return 1
  }
  start_daemon() {
    if [ "$1" = open ]; then
      printf zv-test-password |
        gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    else
      gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
    fi
    daemon=$!
    if ! wait_bus 1; then
      echo "gnome-keyring-daemon did not come up" >&2
      kill "$daemon" 2>/dev/null
      exit 1
    fi
  }
  stop_daemon() {
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
  }
  start_daemon open
  ZV_KEYRING_PHASE=open "$@"
  status=$?
  if [ "$relocked" -eq 1 ] && [ "$status" -eq 0 ]; then
    stop_daemon
    wait_bus 0 || { echo "gnome-keyring-daemon did not leave the bus" >&2; exit 1; }
    start_daemon locked
    ZV_KEYRING_PHASE=locked "$@"
    status=$?
  fi
  stop_daemon
  exit $status' sh "$relocked" "$@"
status=$?
set -e
exit $status
