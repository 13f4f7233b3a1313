# Sourced by the shell tests: count failed checks, and end on them.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Exits with status 1 when a check failed.
exit_if_failed() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
}
