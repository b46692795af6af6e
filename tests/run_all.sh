#!/usr/bin/env bash
# Builds keystow and runs every check: the release build's unit and end-to-end
# suites, the same suites under AddressSanitizer and UndefinedBehaviorSanitizer,
# the end-to-end cases under valgrind, a bounded run of each fuzz target, the
# installation and packaging checks, the release suite and those checks again
# with a stand-in for the real client library preloaded and in the loader's
# cache, that check on machines made to hold a real library, and a build
# against that stand-in.
#
# Every step runs, whatever happened to the ones before; each is counted as
# passed or failed, the closing line gives both counts, and the status is
# non-zero when any step failed.
set -uo pipefail   # no -e: a step's failure is counted, not the end of the run
cd "$(dirname "$0")/.." || exit 1

fuzz_seconds=${KEYSTOW_FUZZ_SECONDS:-60}
jobs=$(nproc)
# The presets leave the job count to the machine: all of its processors.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs}

passed=()
failed=()
# step <title> <command...>: runs the command in a subshell that stops at its
# first failing command, and records the outcome.
step() {
  local title=$1 start=$SECONDS status
  shift
  printf '\n==== %s\n' "$title"
  (set -euo pipefail; "$@")
  status=$?
  if ((status == 0)); then
    passed+=("$title")
    printf -- '---- passed (%ds): %s\n' $((SECONDS - start)) "$title"
  else
    failed+=("$title")
    printf -- '---- FAILED with status %d (%ds): %s\n' "$status" $((SECONDS - start)) "$title"
  fi
}

# Every end-to-end case that valgrind can run, through tests/valgrind_keystow.sh.
valgrind_pass() {
  local keystow=$PWD/build/tests/keystow log=build/valgrind.log cases=() dir status=0 clean
  [[ -x $keystow ]] || { echo "$keystow is missing"; return 1; }
  export KEYSTOW_UNDER_VALGRIND=$keystow KEYSTOW_E2E_NO_RSS=1
  for dir in tests/cases/*/; do
    [[ -f $dir/note && ! -e $dir/no-valgrind ]] && cases+=("${dir%/}")
  done
  ((${#cases[@]})) || { echo "no end-to-end cases found"; return 1; }
  printf '%s\n' "${cases[@]}" |
    xargs -P "$jobs" -I{} bash tests/e2e/run_case.sh tests/valgrind_keystow.sh {} >"$log" 2>&1 || status=$?
  # grep -c exits 1 when it counts nothing; the count is still wanted.
  clean=$(grep -c ': ok$' "$log" || true)
  echo "$clean of ${#cases[@]} cases clean under valgrind"
  if ((status != 0 || clean != ${#cases[@]})); then
    grep -v ': ok$' "$log" || true
    return 1
  fi
}

# The fuzz targets: build, replay the corpus, then a bounded run of each.
fuzz_pass() {
  local target name corpus targets=0
  cmake --workflow --preset fuzz
  for target in build-fuzz/*_fuzz; do
    [[ -x $target ]] || continue
    targets=$((targets + 1))
    name=$(basename "$target")
    corpus=$(mktemp -d)
    cp fuzz/corpus/*/* "$corpus"/
    echo "-- $name"
    if ! "$target" -max_total_time="$fuzz_seconds" -dict=fuzz/reg.dict -max_len=4096 \
      -artifact_prefix=build-fuzz/"$name"- -print_final_stats=1 "$corpus" 2>build-fuzz/"$name".log; then
      tail -n 60 build-fuzz/"$name".log
      echo "$name found a fault"
      rm -rf "$corpus"
      return 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' build-fuzz/"$name".log || true
    rm -rf "$corpus"
  done
  # Each target has its replay program; none may be missing its fuzzing build.
  local replays=(build-fuzz/*_fuzz_replay)
  ((targets > 0 && targets == ${#replays[@]})) ||
    { echo "found $targets fuzz targets for ${#replays[@]} replay programs"; return 1; }
}

step "release build and test suite" cmake --workflow --preset default
step "AddressSanitizer + UndefinedBehaviorSanitizer build and test suite" cmake --workflow --preset asan
step "end-to-end cases under valgrind memcheck" valgrind_pass
step "fuzz targets: build, replay the corpus, then ${fuzz_seconds}s of fuzzing each" fuzz_pass
step "installation, man pages and Debian packages" bash tests/ship_checks.sh
step "release suite and ship checks with a real library in the loader cache (a recording stand-in)" \
  bash tests/loader_cache_check.sh
step "the loader-cache check on made machines with a real library (recording stand-ins), and without a mount namespace" \
  bash tests/loader_cache_cases.sh
step "build against a real client library (a recording stand-in at VEXO_LIBRARY)" bash tests/real_library_check.sh

printf '\n'
for title in "${failed[@]}"; do
  printf 'failed: %s\n' "$title"
done
echo "checks: ${#passed[@]} passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
