#!/usr/bin/env bash
# Checks what scripts/package.sh made: each package holds exactly what it
# should, the .deb's dependencies were computed, lintian finds nothing in
# it, and the programs and tick_bench run from the unpacked packages (the
# .deb through dpkg -x into a scratch root, the .exe files under Wine in a
# private prefix, where Wine is installed; without it those cases are
# skipped).
# usage: tests/packaging/check_packages.sh PACKAGE_DIR VERSION
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PACKAGE_DIR VERSION" >&2; exit 2; }
dir=$1 version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=tests/scripts/checks.sh
. "$(dirname "$0")/../scripts/checks.sh"

# Exactly the expected entries, in any order.
holds_exactly() {  # LISTING EXPECTED...
  local listing=$1
  shift
  local want
  want=$(printf '%s\n' "$@" | sort)
  if [ "$listing" != "$want" ]; then
    printf 'expected:\n%s\nfound:\n%s\n' "$want" "$listing" >&2
    return 1
  fi
}

zip_holds() {  # ZIP TARGET
  local top=tick-counters-$version-$2
  holds_exactly "$(cmake -E tar tf "$1" | grep -v '/$' | sort)" \
    "$top/bin/callback_tick_counter.exe" "$top/bin/event_tick_counter.exe" \
    "$top/bin/tick_bench.exe" "$top/LICENSE" "$top/README.txt"
}

deb=$(find "$dir" -maxdepth 1 -name "tick-counters_${version}_*.deb" | head -n 1)
deb_holds() {
  holds_exactly "$(dpkg-deb --fsys-tarfile "$deb" | tar t | grep -v '/$' | sort)" \
    ./usr/bin/callback_tick_counter ./usr/bin/event_tick_counter \
    ./usr/bin/tick_bench \
    ./usr/share/doc/tick-counters/README \
    ./usr/share/doc/tick-counters/changelog.gz \
    ./usr/share/doc/tick-counters/copyright \
    ./usr/share/man/man1/callback_tick_counter.1.gz \
    ./usr/share/man/man1/event_tick_counter.1.gz \
    ./usr/share/man/man1/tick_bench.1.gz \
    ./usr/share/tick-counters/plot_explain.sh \
    ./usr/share/tick-counters/plot_histogram.sh \
    ./usr/share/tick-counters/plot_options.sh \
    ./usr/share/tick-counters/plot_percentiles.sh
}

# Nothing at all from lintian, infos included (but its note that it runs
# as root, which is about the checker, not the package).
deb_lintian_clean() {
  local findings
  findings=$(lintian --info "$deb" 2>&1 | grep -v 'running with root privileges')
  [ -z "$findings" ] || { printf '%s\n' "$findings" >&2; return 1; }
}

deb_depends_computed() {
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "  Depends: $depends"
  [[ $depends == *libc6* && $depends == *libstdc++6* && $depends == *libgcc-s1* &&
     $depends == *libtracefs1* && $depends == *libtraceevent1* ]]
}

# The changelog's trailer names the package's maintainer.
deb_changelog_maintainer() {
  local maintainer trailer
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  trailer=$(dpkg-deb --fsys-tarfile "$deb" |
    tar xO ./usr/share/doc/tick-counters/changelog.gz | gzip -dc |
    sed -n 's/^ -- \(.*\)  [A-Z][a-z][a-z], .*$/\1/p' | head -n 1)
  echo "  Maintainer: $maintainer; changelog: $trailer"
  [ -n "$maintainer" ] && [ "$maintainer" = "$trailer" ]
}

# Five reports, newline-ended (CR LF from Windows), exit status 0.
reports_ok() {  # COMMAND...
  local output status
  output=$("$@" 2>/dev/null)
  status=$?
  [ "$status" -eq 0 ] || { echo "  exit status $status" >&2; return 1; }
  [ "$(printf '%s\n' "$output" | tr -d '\r' | grep -cE '^# ticks = [0-9]+$')" -eq 5 ] ||
    { printf '  output:\n%s\n' "$output" >&2; return 1; }
}

# The benchmark's shortest run, two profiles (one with its load, which it
# starts from its own file): exit status 0, a table with the floor and both
# routes in each, and the targets.
bench_ok() {  # COMMAND...
  local output status
  output=$("$@" --seconds 1 --profiles idle,full --quiet 2>&1)
  status=$?
  [ "$status" -eq 0 ] || { printf '  exit status %s:\n%s\n' "$status" "$output" >&2; return 1; }
  output=$(printf '%s\n' "$output" | tr -d '\r')
  local profile route
  for profile in idle full; do
    for route in floor callback event; do
      printf '%s\n' "$output" | grep -qE "^[a-z-]+ +$profile +$route +[0-9]+ +[0-9]+ " ||
        { printf '  no %s %s row in:\n%s\n' "$profile" "$route" "$output" >&2; return 1; }
    done
  done
  printf '%s\n' "$output" | grep -q '^targets:$' ||
    { printf '  no targets in:\n%s\n' "$output" >&2; return 1; }
}

deb_runs() {  # PROGRAM
  [ -d "$scratch/root" ] || dpkg -x "$deb" "$scratch/root"
  if [ "$1" = tick_bench ]; then
    bench_ok "$scratch/root/usr/bin/$1"
  else
    reports_ok "$scratch/root/usr/bin/$1"
  fi
}

exe_runs() {  # ZIP PROGRAM
  local unpacked check=reports_ok
  unpacked=$scratch/$(basename "$1" .zip)
  if [ ! -d "$unpacked" ]; then
    mkdir -p "$unpacked"
    (cd "$unpacked" && cmake -E tar xf "$1")
  fi
  [ "$2" = tick_bench ] && check=bench_ok
  WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    DISPLAY='' "$check" wine "$unpacked/$(basename "$1" .zip)/bin/$2.exe"
}

skipped=0
wine_found=false
command -v wine >/dev/null && wine_found=true

for target in win32 win64; do
  zip=$(realpath "$dir/tick-counters-$version-$target.zip" 2>/dev/null)
  check "$target zip exists" test -f "$zip"
  check "$target zip holds one folder: both programs, tick_bench, readme, licence" \
    zip_holds "$zip" "$target"
  for program in callback_tick_counter event_tick_counter tick_bench; do
    if $wine_found; then
      check "$target $program runs under Wine from the zip" exe_runs "$zip" "$program"
    else
      skipped=$((skipped + 1))
      echo "skip  $target $program under Wine: wine is not installed"
    fi
  done
done
check "deb exists" test -f "$deb"
check "deb holds the programs, man pages, readme, changelog and copyright" deb_holds
check "deb dependencies computed" deb_depends_computed
check "lintian finds nothing in the deb" deb_lintian_clean
check "the changelog names the deb's maintainer" deb_changelog_maintainer
for program in callback_tick_counter event_tick_counter tick_bench; do
  check "$program runs from the unpacked deb" deb_runs "$program"
done
$wine_found && WINEPREFIX=$scratch/wineprefix wineserver -k 2>/dev/null
echo "packages: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
