# shellcheck shell=bash
# Sourced by the script checks: one case a call, counted.
# shellcheck disable=SC2034  # passed and failed are the caller's to report
passed=0 failed=0

check() {  # NAME COMMAND...: one case
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok    $name"
  else
    failed=$((failed + 1))
    echo "FAIL  $name"
  fi
}
