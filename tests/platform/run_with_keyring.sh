#!/bin/sh
# Runs a test binary against a private Secret Service: a fresh D-Bus session
# bus with its own gnome-keyring-daemon, whose keyring lives in a temporary
# home, so the person's real keyring is never touched.
# Usage: run_with_keyring.sh TEST_BINARY [ARGS...]
# Without ZV_KEYRING_PROMPTS=1 no display is kept, so no prompt can show.
set -eu

[ $# -ge 1 ] || { echo "usage: $0 TEST_BINARY [ARGS...]" >&2; exit 2; }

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
# its standard input, so no prompt is ever needed.
set +e
dbus-run-session -- sh -c '
  printf zv-test-password |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  ready=0
  deadline=$(( $(date +%s) + 20 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; then
      ready=1
      break
    fi
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
  done
  if [ "$ready" -ne 1 ]; then
    echo "gnome-keyring-daemon did not come up" >&2
    kill "$daemon" 2>/dev/null
    exit 1
  fi
  "$@"
  status=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit $status' sh "$@"
status=$?
set -e
exit $status
