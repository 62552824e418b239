#!/usr/bin/env bash
# The checks that need no test run, in seconds: clang-format (.clang-format)
# over every C++ file and shellcheck over every script; given a build tree,
# then clang-tidy (.clang-tidy at the root) over every source of ours in its
# compile_commands.json (a minute or more). Any finding fails.
# usage: scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -le 1 ] || { echo "usage: $0 [BUILD_DIR]" >&2; exit 2; }

echo "== format (clang-format, .clang-format)" >&2
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "== shellcheck" >&2
git ls-files -z '*.sh' '*.sh.in' | xargs -0 shellcheck -x
[ $# -eq 1 ] || exit 0

build=$1
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 2; }
# Our own sources that this build compiles; GoogleTest's are not ours.
mapfile -t sources < <(git ls-files '*.cpp' | while read -r f; do
  grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"
done)
echo "== clang-tidy (.clang-tidy) over ${#sources[@]} files of $build" >&2
# One file a run: clang-tidy 14's analyzer, given several, can carry state
# from one into the next and report what is not there.
# "N warnings generated." counts what was suppressed in headers not ours:
# not findings, so not shown.
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$build" --quiet \
    2> >(grep -vE '^[0-9]+ warnings? generated\.$' >&2)
