#!/usr/bin/env bash
# Builds keystow and runs every check: the release build's unit and end-to-end
# suites, the same suites under AddressSanitizer and UndefinedBehaviorSanitizer,
# the end-to-end cases under valgrind, a bounded run of each fuzz target, and
# the installation and packaging checks, and a build against a stand-in for
# the real client library.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${KEYSTOW_FUZZ_SECONDS:-60}
jobs=$(nproc)

# Every step that starts has passed the one before it: a failing step ends the script.
steps=0
step() {
  printf '\n==== %s\n' "$*"
  steps=$((steps + 1))
}

step "release build and test suite"
cmake --workflow --preset default

step "AddressSanitizer + UndefinedBehaviorSanitizer build and test suite"
cmake --workflow --preset asan

step "end-to-end cases under valgrind memcheck"
export KEYSTOW_UNDER_VALGRIND=$PWD/build/keystow KEYSTOW_E2E_NO_RSS=1
failures=0
cases=()
for dir in tests/cases/*/; do
  [[ -f $dir/note && ! -e $dir/no-valgrind ]] && cases+=("${dir%/}")
done
printf '%s\n' "${cases[@]}" |
  xargs -P "$jobs" -I{} bash tests/e2e/run_case.sh tests/valgrind_keystow.sh {} >build/valgrind.log 2>&1 ||
  failures=1
grep -c ': ok$' build/valgrind.log | sed 's/$/ cases clean under valgrind/'
if ((failures)); then
  grep -v ': ok$' build/valgrind.log
  echo "valgrind pass failed"
  exit 1
fi

step "fuzz targets: build, replay the corpus, then ${fuzz_seconds}s of fuzzing each"
cmake --workflow --preset fuzz
for target in build-fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp fuzz/corpus/*/* "$corpus"/
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -dict=fuzz/reg.dict -max_len=4096 \
    -artifact_prefix=build-fuzz/"$name"- -print_final_stats=1 "$corpus" 2>build-fuzz/"$name".log || {
    tail -n 60 build-fuzz/"$name".log
    echo "$name found a fault"
    exit 1
  }
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' build-fuzz/"$name".log || true
  rm -rf "$corpus"
done

if [[ -x tests/ship_checks.sh ]]; then
  step "installation, man page and Debian package"
  tests/ship_checks.sh
fi

step "build against a real client library (a stand-in at VEXO_LIBRARY)"
tests/real_library_check.sh

printf '\n==== all checks passed\n'
echo "checks: $steps passed, 0 failed"
