#!/bin/sh
# The program's close-on-exec socket calls (src/main.cpp) take the place of the
# C library's for every library it loads:
#   socket_override_check.sh PROGRAM
# The program exports the four calls, and with every symbol bound as the
# libraries load, each library's reference to one of them binds to the
# program, none to the C library. The program is asked only for --help, in a
# temporary home, with no display.
set -u
program=$1
calls="socket socketpair accept accept4"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

exported=$(nm -D --defined-only "$program") || fail "nm could not read $program"
for call in $calls; do
  echo "$exported" | grep -Eq " T $call(@|\$)" || fail "$program does not export $call"
done

mkdir -p "$tmp/home"
env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" \
  XDG_CONFIG_HOME="$tmp/home/config" XDG_CACHE_HOME="$tmp/home/cache" \
  XDG_RUNTIME_DIR="$tmp/home" ASAN_OPTIONS=detect_leaks=0 \
  LD_BIND_NOW=1 LD_DEBUG=bindings LD_DEBUG_OUTPUT="$tmp/bindings" \
  timeout 60 "$program" --help >"$tmp/out" 2>&1
cat "$tmp"/bindings.* >"$tmp/all" 2>/dev/null || fail "the loader wrote no bindings"

# "binding file LIB [0] to DEFINER [0]: normal symbol `socket' [GLIBC_2.2.5]".
# The sanitizers' run-time (the test build) looks up the C library's own
# calls behind its interceptors: those lookups are its, not a library's use.
name=$(basename "$program")
for call in $calls; do
  grep "normal symbol \`$call'" "$tmp/all" | grep -v "binding file [^ ]*$name " |
    grep -v "binding file [^ ]*/lib[a-z]*san\.so" >"$tmp/$call"
  if grep -q " to [^ ]*libc\.so" "$tmp/$call"; then
    sed 's/^/  /' "$tmp/$call" >&2
    fail "a library's $call binds to the C library, not to the program"
  fi
done
# gio opens the program's D-Bus and network sockets: it must be among them.
grep -q "binding file [^ ]*libgio[^ ]* .* to [^ ]*$name \[0\]" "$tmp/socket" ||
  fail "no library's socket bound to the program; bindings of socket:
$(sed 's/^/  /' "$tmp/socket")"
echo "every loaded library's socket calls bind to the program"
