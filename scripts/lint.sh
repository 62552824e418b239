#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root) over every source of ours in a
# build tree's compile_commands.json; any finding fails.
# usage: scripts/lint.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$1
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 2; }
# Our own sources that this build compiles; GoogleTest's are not ours.
mapfile -t sources < <(git ls-files '*.cpp' | while read -r f; do
  grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"
done)
echo "clang-tidy over ${#sources[@]} files" >&2
# "N warnings generated." counts what was suppressed in headers not ours:
# not findings, so not shown.
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$build" --quiet \
    2> >(grep -vE '^[0-9]+ warnings? generated\.$' >&2)
