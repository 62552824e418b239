#!/usr/bin/env bash
# The checks that need no test run, in seconds: clang-format (.clang-format)
# over every C++ file and shellcheck over every script; given a build tree,
# then clang-tidy (.clang-tidy at the root) over every source of ours in its
# compile_commands.json (a minute or more). Any finding fails. The files
# are the tracked ones and the new ones git does not ignore, so a file not
# yet added is checked too. BUILD_DIR is relative to where you stand.
# usage: scripts/lint.sh [BUILD_DIR]
set -euo pipefail
[ $# -le 1 ] || { echo "usage: $0 [BUILD_DIR]" >&2; exit 2; }
build=""
[ $# -eq 0 ] || build=$(realpath -m -- "$1")
cd "$(dirname "$0")/.."

# our_files PATTERN...: NUL-separated, tracked or untracked but not ignored,
# and present (a deletion not yet committed is no file to check).
our_files() {
  local f
  git ls-files -z --cached --others --exclude-standard -- "$@" |
    while IFS= read -r -d '' f; do
      if [ -e "$f" ]; then printf '%s\0' "$f"; fi
    done
}

echo "== format (clang-format, .clang-format)" >&2
our_files '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror
echo "== shellcheck" >&2
our_files '*.sh' '*.sh.in' | xargs -0 -r shellcheck -x
[ -n "$build" ] || exit 0

[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 2; }
# Our own sources that this build compiles; GoogleTest's are not ours.
mapfile -d '' -t sources < <(our_files '*.cpp' | while IFS= read -r -d '' f; do
  if grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json"; then printf '%s\0' "$f"; fi
done)
echo "== clang-tidy (.clang-tidy) over ${#sources[@]} files of $build" >&2
# One file a run: clang-tidy 14's analyzer, given several, can carry state
# from one into the next and report what is not there.
# "N warnings generated." counts what was suppressed in headers not ours:
# not findings, so not shown.
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$build" --quiet \
    2> >(grep -vE '^[0-9]+ warnings? generated\.$' >&2)
