#!/usr/bin/env bash
# Builds keystow and runs every check: the release build's unit and end-to-end
# suites, the simulator built, tested and installed alone (vexo_sim/), the
# same suites under AddressSanitizer and UndefinedBehaviorSanitizer,
# the end-to-end cases under valgrind, a bounded run of each fuzz target, the
# installation and packaging checks, the release suite and those checks again
# on a machine that has a stand-in for the real client library installed the
# vendor way, and a build against that stand-in.
#
# Every step runs, whatever happened to the ones before; each is counted as
# passed, failed or skipped, and the closing line gives the three counts.
# A step that cannot run on this machine (a container without mount
# namespaces) ends with status 77 and a line that says why; it counts as
# skipped, and so does every CTest case that a step's suite skipped, each
# named with its reason. The status is non-zero when any step failed, or,
# with KEYSTOW_TESTS_STRICT=1 (as CI runs it), when anything was skipped.
# The end-to-end cases that set an address-space limit cannot run under the
# sanitizers or valgrind, whose own reservations exceed any such limit; they
# run in the release suite, and their skips in those steps are named as
# "not run by design", never counted.
#
# Run as root, it also builds and runs the release suite once as an
# unprivileged user (nobody, uid 65534), in a copy of the tree of its own,
# so that the rows that only a user other than root can run (a file the
# user may not read, a directory of another owner) run too. A case that
# skips there because it needs root ran in the release suite as root, and
# is named as "not run by design".
set -uo pipefail   # no -e: a step's failure is counted, not the end of the run
cd "$(dirname "$0")/.." || exit 1

fuzz_seconds=${KEYSTOW_FUZZ_SECONDS:-60}
jobs=$(nproc)
# The presets leave the job count to the machine: all of its processors.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs}
# The valgrind step runs as many cases at once as CTest runs tests.
valgrind_jobs=$CTEST_PARALLEL_LEVEL
[[ $valgrind_jobs =~ ^[1-9][0-9]*$ ]] || valgrind_jobs=$jobs
# --print-jobs: the job counts the steps would use, and nothing run.
if [[ ${1:-} == --print-jobs ]]; then
  printf 'build: %s\ntests: %s\nvalgrind: %s\n' "$CMAKE_BUILD_PARALLEL_LEVEL" "$CTEST_PARALLEL_LEVEL" "$valgrind_jobs"
  exit 0
fi

strict=${KEYSTOW_TESTS_STRICT:-0}
passed=()
failed=()
skipped=()     # "<step title>: <reason>" and "<step title>: <case>: <reason>"
by_design=()   # the same, for cases that this kind of step never runs
# The reason of a skip that is the design of the step, not a lack of the
# machine (tests/e2e/run_case.sh prints it).
design_skip='no address-space limit under sanitizers or valgrind'
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# The reason a skipped CTest case gave: the line of its output in a
# LastTest.log that mentions the skip (for GoogleTest, the line after its
# "Skipped"), else its first line.
ctest_skip_reason() {
  local name=$1 log
  shift
  for log; do
    awk -v test="$name" '
      $0 == "" { next }
      /^[0-9]+\/[0-9]+ Test: / { mine = ($3 == test); out = 0; next }
      mine && /^Output:$/ { out = 1; getline; next }
      mine && out && /^<end of output>$/ { if (first != "") print first; exit }
      mine && out && after_skipped { print; found = 1; exit }
      mine && out && /: Skipped$/ { after_skipped = 1; next }
      mine && out && /^\[  SKIPPED \]/ { next }
      mine && out && tolower($0) ~ /skip/ { print; found = 1; exit }
      mine && out && first == "" { first = $0 }
    ' "$log" | head -n 1
  done | head -n 1
}

# step <title> <command...>: runs the command in a subshell that stops at its
# first failing command, and records the outcome, and the CTest cases that
# it skipped.
step() {
  local title=$1 start=$SECONDS status log=$logs/step.log name reason logs_now
  shift
  printf '\n==== %s\n' "$title"
  touch "$logs/start"
  (set -euo pipefail; "$@") 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if ((status == 0)); then
    passed+=("$title")
    printf -- '---- passed (%ds): %s\n' $((SECONDS - start)) "$title"
  elif ((status == 77)); then
    reason=$(grep -i 'skip' "$log" | tail -n 1)
    skipped+=("$title: ${reason:-no reason given}")
    printf -- '---- skipped (%ds): %s\n' $((SECONDS - start)) "$title"
  else
    failed+=("$title")
    printf -- '---- FAILED with status %d (%ds): %s\n' "$status" $((SECONDS - start)) "$title"
  fi
  # The cases that passed as root, which an unprivileged run need not run.
  if ((EUID == 0)) && [[ $title != "$unprivileged_title" ]]; then
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* Passed .*/\1/p' "$log" >>"$logs/passed-as-root"
  fi
  # CTest's list of the cases that did not run: "  12 - e2e.name (Skipped)".
  mapfile -t logs_now < <(find build* "$logs/ctest" -path '*/Testing/Temporary/LastTest*.log' -newer "$logs/start" 2>/dev/null)
  while read -r name; do
    reason=$(ctest_skip_reason "$name" "${logs_now[@]}")
    reason=${reason#"${name#*.}: "}   # the case's own name, as run_case.sh begins its lines
    if [[ $reason == *"$design_skip"* ]]; then
      by_design+=("$title: $name: $reason")
    elif [[ $title == "$unprivileged_title" ]] && grep -qxF -- "$name" "$logs/passed-as-root"; then
      by_design+=("$title: $name: ${reason:-no reason given} (it passed as root above)")
    else
      skipped+=("$title: $name: ${reason:-no reason given}")
    fi
  done < <(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | sort -u)
}

# The release suite once more, as nobody: a copy of the tree that nobody
# owns, in a directory that everybody may enter (as the tests' refusals of
# group-writable trees need: below a directory that only its owner may
# enter they would be accepted), with a home and a temporary directory of
# its own. Its CTest log goes where step finds it.
unprivileged_title="release build and test suite as an unprivileged user (uid 65534), for the rows that skip as root"
# shellcheck disable=SC2317 # run through step
unprivileged_pass() {
  local dir uid=65534 status=0
  command -v setpriv >/dev/null ||
    { echo "skipped: setpriv (util-linux) is not installed, so the suite cannot run as another user"; return 77; }
  dir=$(mktemp -d)
  chmod 755 "$dir"
  if ! setpriv --reuid="$uid" --regid="$uid" --clear-groups test -x "$dir"; then
    echo "skipped: uid $uid cannot enter $dir; set TMPDIR to a directory that everybody may enter"
    rm -rf "$dir"
    return 77
  fi
  # Modes of their own, whatever the umask: the copy as a clone under umask
  # 022 has it, and a temporary directory that others may enter, as /tmp,
  # so that the refusals of writable directories below it stay refusals.
  mkdir -m 0755 "$dir/src" "$dir/tmp"
  mkdir -m 0700 "$dir/home"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
  else
    find . \( -path './build' -o -path './build-*' -o -path './.git' \) -prune -o ! -type d -print0
  fi | xargs -0 cp --parents -t "$dir/src"
  chmod -R u=rwX,go=rX "$dir/src"
  chown -R "$uid:$uid" "$dir/src" "$dir/home" "$dir/tmp"
  (cd "$dir/src" && setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    env HOME="$dir/home" TMPDIR="$dir/tmp" cmake --workflow --preset default) || status=$?
  mkdir -p "$logs/ctest"
  cp -r "$dir/src/build/Testing" "$logs/ctest/" 2>/dev/null || true
  rm -rf "$dir"
  return "$status"
}

# Whether every path that the case folder's needs file lists exists here.
# shellcheck disable=SC2317 # run through valgrind_pass
case_needs_met() {
  local path
  [[ -f $1/needs ]] || return 0
  while IFS= read -r path; do
    [[ -z $path || -e $path ]] || return 1
  done <"$1/needs"
}

# Every end-to-end case that valgrind can run, through tests/valgrind_keystow.sh.
# shellcheck disable=SC2317 # run through step
valgrind_pass() {
  local keystow=$PWD/build/tests/keystow log=build/valgrind.log cases=() dir status=0 clean
  [[ -x $keystow ]] || { echo "$keystow is missing"; return 1; }
  export KEYSTOW_UNDER_VALGRIND=$keystow KEYSTOW_E2E_NO_RSS=1
  for dir in tests/cases/*/; do
    [[ -f $dir/note && ! -e $dir/no-valgrind ]] || continue
    if ! case_needs_met "$dir"; then
      echo "${dir%/}: skipped, a path it needs is missing on this system"
      continue
    fi
    cases+=("${dir%/}")
  done
  ((${#cases[@]})) || { echo "no end-to-end cases found"; return 1; }
  printf '%s\n' "${cases[@]}" |
    xargs -P "$valgrind_jobs" -I{} bash tests/e2e/run_case.sh tests/valgrind_keystow.sh {} >"$log" 2>&1 || status=$?
  # grep -c exits 1 when it counts nothing; the count is still wanted.
  clean=$(grep -c ': ok$' "$log" || true)
  echo "$clean of ${#cases[@]} cases clean under valgrind"
  if ((status != 0 || clean != ${#cases[@]})); then
    grep -v ': ok$' "$log" || true
    return 1
  fi
}

# vexo_sim/ as a project of its own (vexo_sim/README.md): its build, its
# tests, and an installation whose vexo-sim runs.
# shellcheck disable=SC2317 # run through step
sim_alone_pass() {
  cmake -S vexo_sim -B build-sim -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  cmake --build build-sim
  ctest --test-dir build-sim --output-on-failure
  rm -rf build-sim/installed
  cmake --install build-sim --prefix "$PWD/build-sim/installed"
  build-sim/installed/bin/vexo-sim --version
}

# The fuzz targets: build, replay the corpus, then a bounded run of each.
# shellcheck disable=SC2317 # run through step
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
step "the simulator alone: vexo_sim/ configured, built, tested and installed as a project of its own" sim_alone_pass
if ((EUID == 0)); then
  step "$unprivileged_title" unprivileged_pass
fi
step "AddressSanitizer + UndefinedBehaviorSanitizer build and test suite" cmake --workflow --preset asan
step "end-to-end cases under valgrind memcheck" valgrind_pass
step "fuzz targets: build, replay the corpus, then ${fuzz_seconds}s of fuzzing each" fuzz_pass
step "install-deps.sh against stand-ins for dpkg-query, apt-get and sudo" bash tests/install_deps_check.sh
step "installation, man pages and Debian packages" bash tests/ship_checks.sh
step "fresh copies: the README's first command, installs and identical packages under umask 002, 022, 027 and 077, another user, a private group" \
  bash tests/fresh_copy_check.sh
step "the release suite and ship checks on a machine with a real library installed the vendor way, in the loader cache and /etc/ld.so.preload (a recording stand-in): 0 calls" \
  bash tests/vendor_machine_check.sh
step "build against a real client library (a recording stand-in at VEXO_LIBRARY)" bash tests/real_library_check.sh

printf '\n'
for title in "${failed[@]}"; do
  printf 'failed: %s\n' "$title"
done
for line in "${skipped[@]}"; do
  printf 'skipped: %s\n' "$line"
done
for line in "${by_design[@]}"; do
  printf 'not run by design: %s\n' "$line"
done
echo "checks: ${#passed[@]} passed, ${#failed[@]} failed, ${#skipped[@]} skipped"
((${#failed[@]} == 0)) || exit 1
if ((${#skipped[@]} > 0)) && [[ $strict == 1 ]]; then
  echo "KEYSTOW_TESTS_STRICT=1: a skipped check fails the run"
  exit 1
fi
exit 0
