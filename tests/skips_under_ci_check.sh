#!/bin/sh
# A test that lacks a tool or a facility is skipped on a machine without it,
# and fails under CI (CI=true): the scripts that need a private network
# namespace, with an `unshare` that is refused, and a GoogleTest case that
# needs curl, with none on the PATH.
#   skips_under_ci_check.sh TEST_BASE
set -u
test_base=$1
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/out" ] && sed 's/^/  out: /' "$work/out" >&2; exit 1; }

mkdir "$work/bin"
printf '#!/bin/sh\necho "unshare: refused here" >&2\nexit 1\n' >"$work/bin/unshare"
chmod +x "$work/bin/unshare"
refused_path="$work/bin:$PATH"

for script in service/run_in_private_net.sh app/run_ui_test.sh; do
  env -u ZV_UI_PHASE PATH="$refused_path" CI= sh "$here/$script" true true true true \
    >"$work/out" 2>&1
  rc=$?
  [ "$rc" -eq 77 ] || fail "$script without a namespace, outside CI: exit $rc, expected 77"
  env -u ZV_UI_PHASE PATH="$refused_path" CI=true sh "$here/$script" true true true true \
    >"$work/out" 2>&1
  rc=$?
  [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] ||
    fail "$script without a namespace, under CI: exit $rc, expected a failure"
  grep -q "under CI" "$work/out" || fail "$script under CI did not say why it failed"
done

case_filter=--gtest_filter=HttpFakeServer.StandardClientAcceptsTheTestChain
PATH="$work/bin" CI= "$test_base" "$case_filter" >"$work/out" 2>&1
rc=$?
[ "$rc" -eq 0 ] && grep -q "SKIPPED" "$work/out" ||
  fail "a case without curl, outside CI: exit $rc, expected a skip"
PATH="$work/bin" CI=true "$test_base" "$case_filter" >"$work/out" 2>&1
rc=$?
[ "$rc" -ne 0 ] && grep -q "no curl tool; under CI" "$work/out" ||
  fail "a case without curl, under CI: exit $rc, expected a failure"
echo PASS
