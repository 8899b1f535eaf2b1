#!/bin/sh
# run_fuzz.sh BINARY SEEDS WORK [libFuzzer options...]
# Runs a fuzz target over the committed seeds with a fresh, empty folder in
# front for the inputs it finds, so the seeds are only ever read.
set -eu
bin=$1
seeds=$2
work=$3
shift 3
rm -rf "$work"
mkdir -p "$work"
# -timeout: an input that takes this long has hung (a fault, not slowness).
exec "$bin" -print_final_stats=1 -timeout=60 -rss_limit_mb=4096 "$@" "$work" "$seeds"
