#!/usr/bin/env bash
# Lists the test cases that skipped themselves in each build tree's last
# ctest run through a test preset (which writes ctest-results.xml there):
# one line a case, with the trees it skipped in and the reason it gave.
# usage: scripts/skipped_tests.sh BUILD_DIR...
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
files=()
for build in "$@"; do
  [ -f "$build/ctest-results.xml" ] || { echo "no $build/ctest-results.xml" >&2; exit 2; }
  files+=("$build/ctest-results.xml")
done

# A skipped case's reason is what GoogleTest printed between its
# "FILE:LINE: Skipped" line and its "[  SKIPPED ]" line.
awk '
  function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
    return s
  }
  { sub(/\r$/, "") }
  FNR == 1 { tree = FILENAME; sub(/\/[^\/]*$/, "", tree); sub(/.*\//, "", tree) }
  /<testcase / {
    match($0, /name="[^"]*"/)
    name = substr($0, RSTART + 6, RLENGTH - 7)
    skipped = 0; in_reason = 0; reason = ""
  }
  /<skipped/ { skipped = 1 }
  skipped && /\[  SKIPPED \]/ { in_reason = 0 }
  skipped && in_reason { reason = reason (reason == "" ? "" : " ") $0 }
  skipped && /: Skipped$/ { in_reason = 1 }
  /<\/testcase>/ && skipped {
    print unescape(name) "\t" (reason == "" ? "no reason given" : unescape(reason)) "\t" tree
    skipped = 0
  }' "${files[@]}" |
  awk -F '\t' '
    {
      key = $1 "\t" $2
      if (!(key in trees)) { order[++n] = key; trees[key] = $3 }
      else trees[key] = trees[key] ", " $3
    }
    END {
      for (i = 1; i <= n; i++) {
        split(order[i], f, "\t")
        print f[1] " (" trees[order[i]] "): " f[2]
      }
    }'
