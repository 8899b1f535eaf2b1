#!/bin/sh
# Runs the story runner from a copy under /tmp, as from a checkout cloned
# there: the story's private /tmp must not hide the runner.
#   run_from_tmp.sh PYTHON E2E_DIR ARG...
set -eu
python=$1
e2e_dir=$2
shift 2
copy=$(mktemp -d /tmp/zv-e2e-copy.XXXXXX)
trap 'rm -rf "$copy"' EXIT
cp "$e2e_dir"/*.py "$copy"/
"$python" "$copy/e2e.py" "$@"
