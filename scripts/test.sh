#!/usr/bin/env bash
# Installs what the tests need (as root; otherwise prints the commands), then
# checks the format and the shell scripts, builds and runs every test through
# the workflow presets: natively with g++ (the load and valgrind tests
# included) and clang++ (then clang-tidy over the sources), under
# ThreadSanitizer and under AddressSanitizer with UndefinedBehaviorSanitizer,
# and the Windows builds under Wine; last it makes the packages (where Wine
# cannot be found, when it is installed) and checks them, lintian included,
# and runs scripts/bench.sh from another folder.
# Without Wine only what needs it is skipped. The end says what was skipped
# and names each test case that skipped itself, with its reason and presets.
# With CI=true nothing is skipped: a missing tool fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

# git: the linters list the files; procps: ps and pgrep, for the test that
# kills the benchmark; rt-tests, stress-ng, gnuplot-nox and jq: what
# scripts/bench.sh needs, whose check runs last, and the plot scripts' test.
linux_packages=("${build_packages[@]}" clang libclang-rt-dev googletest valgrind
                clang-format clang-tidy shellcheck dpkg-dev lintian git procps
                rt-tests stress-ng gnuplot-nox jq)
cross_packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64)
wine_packages=(wine wine64 wine32:i386)
skipped=()
ran_presets=()

# No fixed number of test jobs: the machine's cores, unless told.
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL

ensure_packages "${linux_packages[@]}"

# Format and scripts first: they fail in seconds.
scripts/lint.sh

for preset in gcc clang tsan asan; do
  echo "== $preset"
  cmake --workflow --preset "$preset"
  ran_presets+=("$preset")
done

scripts/lint.sh build/clang

wine_found=false
if ensure_packages "${cross_packages[@]}" "${wine_packages[@]}"; then
  wine_found=true
  for preset in windows-i686 windows-x64; do
    echo "== $preset"
    cmake --workflow --preset "$preset"
    ran_presets+=("$preset")
    # Wine's server lingers a few seconds after its last program; end it now.
    WINEPREFIX="$PWD/build/$preset/wineprefix" wineserver -k 2>/dev/null || true
  done
elif [ "${CI:-}" = "true" ]; then
  echo "the Windows tests need the packages above; failing, as CI never skips them" >&2
  exit 1
else
  skipped+=("the Windows tests under Wine (${wine_packages[*]} missing)")
fi

# The packages need only the cross compilers, never Wine: where Wine is
# installed they are made where it cannot be found.
if cross_missing=$(missing_packages "${cross_packages[@]}") && [ -z "$cross_missing" ]; then
  echo "== packages"
  if $wine_found && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    unshare -m tests/packaging/without_wine.sh
  elif $wine_found && [ "${CI:-}" = "true" ]; then
    echo "hiding wine needs root and unshare; failing, as CI never skips" >&2
    exit 1
  else
    scripts/package.sh
  fi
  version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
  tests/packaging/check_packages.sh build/packages "$version"
  $wine_found || skipped+=("running the packed Windows programs (no Wine)")
else
  skipped+=("the packages (${cross_packages[*]} missing)")
fi

# The benchmark script as a user runs it from another folder.
echo "== scripts/bench.sh"
tests/scripts/check_bench_script.sh

cases=$(scripts/skipped_tests.sh "${ran_presets[@]/#/build/}")
if [ ${#skipped[@]} -eq 0 ] && [ -z "$cases" ]; then
  echo "== all tests passed"
  exit 0
fi
echo "== all tests that ran passed"
if [ ${#skipped[@]} -gt 0 ]; then
  echo "skipped:"
  printf '   %s\n' "${skipped[@]}"
fi
if [ -n "$cases" ]; then
  echo "test cases that skipped themselves (presets): why"
  printf '%s\n' "$cases" | sed 's/^/   /'
fi
