#!/usr/bin/env bash
# Checks what scripts/package.sh made: each package holds exactly what it
# should, the .deb's dependencies were computed, and the programs run from
# the unpacked packages (the .deb through dpkg -x into a scratch root, the
# .exe files under Wine in a private prefix).
# usage: tests/packaging/check_packages.sh PACKAGE_DIR VERSION
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PACKAGE_DIR VERSION" >&2; exit 2; }
dir=$1 version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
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

zip_holds() {  # ZIP
  holds_exactly "$(cmake -E tar tf "$1" | grep -v '/$' | sort)" \
    bin/callback_tick_counter.exe bin/event_tick_counter.exe LICENSE README.md
}

deb=$(find "$dir" -maxdepth 1 -name "tick-counters_${version}_*.deb" | head -n 1)
deb_holds() {
  holds_exactly "$(dpkg-deb --fsys-tarfile "$deb" | tar t | grep -v '/$' | sort)" \
    ./usr/bin/callback_tick_counter ./usr/bin/event_tick_counter \
    ./usr/share/doc/tick-counters/LICENSE ./usr/share/doc/tick-counters/README.md
}

deb_depends_computed() {
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "  Depends: $depends"
  [[ $depends == *libc6* && $depends == *libstdc++6* ]]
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

deb_runs() {  # PROGRAM
  [ -d "$scratch/root" ] || dpkg -x "$deb" "$scratch/root"
  reports_ok "$scratch/root/usr/bin/$1"
}

exe_runs() {  # ZIP PROGRAM
  local unpacked
  unpacked=$scratch/$(basename "$1" .zip)
  if [ ! -d "$unpacked" ]; then
    mkdir -p "$unpacked"
    (cd "$unpacked" && cmake -E tar xf "$1")
  fi
  WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    DISPLAY='' reports_ok wine "$unpacked/bin/$2.exe"
}

for target in win32 win64; do
  zip=$(realpath "$dir/tick-counters-$version-$target.zip" 2>/dev/null)
  check "$target zip exists" test -f "$zip"
  check "$target zip holds both programs, README and licence" zip_holds "$zip"
  for program in callback_tick_counter event_tick_counter; do
    check "$target $program runs under Wine from the zip" exe_runs "$zip" "$program"
  done
done
check "deb exists" test -f "$deb"
check "deb holds the programs in /usr/bin, README and licence" deb_holds
check "deb dependencies computed" deb_depends_computed
for program in callback_tick_counter event_tick_counter; do
  check "$program runs from the unpacked deb" deb_runs "$program"
done
WINEPREFIX=$scratch/wineprefix wineserver -k 2>/dev/null
echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
