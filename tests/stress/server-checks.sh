# Shared by run-storm and soak: start kestrel_demo in the background and judge it afterwards.
# Sourced, not run.

# start_server BINARY STDOUT_FILE STDERR_FILE: sets server_pid.
start_server() {
  "$1" >"$2" 2>"$3" &
  server_pid=$!
}

# server_alive: the server process exists and is not a zombie.
server_alive() {
  local state
  state=$(awk '{ sub(/.*\) /, ""); print substr($0, 1, 1) }' "/proc/$server_pid/stat" 2>/dev/null) ||
    return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

# check_server_stderr FILE: no sanitizer report, and no fatal-error report other than
# "failed printing to stdout"; anything else on standard error is unexpected too.
check_server_stderr() {
  local file=$1
  if grep -qE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer' "$file"; then
    echo "server stderr holds a sanitizer report:" >&2
    head -n 60 "$file" >&2
    return 1
  fi
  # A fatal-error report is "thread 'NAME' failed at FILE:LINE:" and then its message.
  if ! awk '
      expect_message { if ($0 !~ /^failed printing to stdout: /) bad = 1; expect_message = 0; next }
      /^thread .* failed at .*:[0-9]+:$/ { expect_message = 1; next }
      { bad = 1 }
      END { exit (bad || expect_message) ? 1 : 0 }' "$file"; then
    echo "server stderr holds an unexpected report:" >&2
    head -n 60 "$file" >&2
    return 1
  fi
}
