#!/bin/sh
# Runs a test command inside a private network namespace with only its own
# loopback up, so that a browser it starts cannot reach any other network:
#   run_in_private_net.sh COMMAND [ARG...]
# Exits 77 (skipped) where no namespace may be made, or fails under CI.
set -u
. "$(dirname "$0")/../cannot_run.sh"
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && ZV_PRIVATE_NET=1 exec "$@"' sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && ZV_PRIVATE_NET=1 exec "$@"' sh "$@"
fi
cannot_run "no private network namespace could be made (unshare --net refused)"
