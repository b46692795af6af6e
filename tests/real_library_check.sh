#!/usr/bin/env bash
# Shows what a build against a real client library does, with a stand-in for
# that library (tests/standin/) which records every call it receives. The
# stand-in comes in the vendor layout libMoVexoDll.so -> libMoVexoDll.so.1 ->
# libMoVexoDll.so.1.0.0, once with the soname libMoVexoDll.so.1 as vendor
# libraries have it (a full build, tests included) and once without a soname
# (keystow and the simulator only, tests off). For each:
#
#   - the product keystow needs no client library to start: it loads the
#     stand-in by name (its soname, or libMoVexoDll.so without one) with
#     dlopen when its transfer starts, through its RUNPATH, and a direct run
#     does reach it;
#   - `vexo-sim exec` turns the real-linked keystow, from the build tree and
#     from the Debian packages, into a dry run: the import lands in the
#     simulator's journal and the stand-in records nothing, with the
#     stand-in's directory on LD_LIBRARY_PATH and the stand-in in
#     LD_PRELOAD, also with a stand-in planted in lib/keystow/vexo-sim/
#     beside the build tree, for a program whose DT_RPATH names the
#     stand-in's directory, and for an installed vexo-sim whose prefix holds
#     `$LIB` and ':' (no path of it goes into a loader variable).
#
# With the soname, besides:
#   - the whole CTest suite runs against the simulator: its end-to-end cases
#     run and pass, and the stand-in records nothing, even with its directory
#     on LD_LIBRARY_PATH;
#   - the test programs need no libMoVexoDll.so: with the simulator library
#     removed from the build tree, they run against the simulator they carry,
#     or (the client of the shared simulator) do not start at all;
#   - a library constructor that opens a file while standard output is closed
#     gets a descriptor of its own: the file receives none of the run's output.
# And once: KEYSTOW_VEXO=system without a library fails at configure time.
#
# Run from anywhere; the builds go to build-real/ (or KEYSTOW_REAL_BUILD_DIR),
# one directory for each kind of stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."

build_root=$(realpath -m -- "${KEYSTOW_REAL_BUILD_DIR:-build-real}")
jobs=$(nproc)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-real-lib.XXXXXX")
planted=
moved_library=
build=
cleanup() {
  [[ -z $moved_library ]] || mv -f "$moved_library" "$build/vexo_sim/libMoVexoDll.so"
  [[ -z $planted ]] || rm -rf "$planted"
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { printf 'real_library_check: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }

# The name a program loads the client library by, which it keeps in a section of its own.
load_name() { readelf -p keystow_client_library "$1" 2>/dev/null | sed -n 's/^ *\[ *0\]  //p'; }
# Number of calls the stand-in has recorded.
recorded() { if [[ -f $record ]]; then wc -l <"$record"; else echo 0; fi; }
# no_calls <what>: fails when the stand-in recorded any call.
no_calls() { [[ $(recorded) == 0 ]] || { head -n 20 "$record"; fail "$1: $(recorded) calls reached the stand-in"; }; }

# dry_run <vexo-sim> <keystow> <what>: the import lands in a fresh simulated
# system and nothing reaches the stand-in, though the loader is pointed at it.
dry_run() {
  local vexo_sim=$1 keystow=$2 what=$3 state out
  state=$(mktemp -d "$tmp/state.XXXXXX")
  rm -f "$record"
  out=$(LD_LIBRARY_PATH=$vendor LD_PRELOAD=$vendor/$needed VEXO_SIM_DIR=$state/sim \
    "$vexo_sim" exec "$keystow" examples/minimal.reg) || fail "$what: vexo-sim exec keystow ended with status $?"
  [[ $out == "Certificate data for <Dev> added successfully!" ]] || fail "$what: keystow printed: $out"
  [[ $(wc -l <"$state/sim/journal") == 2 ]] || fail "$what: the simulator's journal does not hold the two writes"
  VEXO_SIM_DIR=$state/sim "$vexo_sim" show | grep -qx '"Name"="Dev"' ||
    fail "$what: vexo-sim show does not give back the imported value"
  [[ $(recorded) == 0 ]] || { cat "$record"; fail "$what: the dry run reached the real library"; }
}

for kind in soname no-soname; do
  # --- the stand-in, and a build against it ---------------------------------------
  build=$build_root/$kind
  vendor=$build_root/standin-$kind
  record=$vendor/record
  if [[ $kind == soname ]]; then
    soname=libMoVexoDll.so.1 needed=libMoVexoDll.so.1 tests=ON
  else
    soname='' needed=libMoVexoDll.so tests=OFF
  fi
  rm -rf "$vendor"
  bash tests/standin/build_standin.sh "$vendor" "$record" "$kind" || fail "the stand-in library ($kind) does not build"
  [[ $(readelf -d "$vendor/libMoVexoDll.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p') == "$soname" ]] ||
    fail "the stand-in ($kind) does not have the soname '$soname'"
  cmake -S . -B "$build" -DKEYSTOW_VEXO=system -DVEXO_LIBRARY="$vendor/libMoVexoDll.so" \
    -DKEYSTOW_BUILD_TESTS=$tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "$kind: configure with KEYSTOW_VEXO=system failed"; }
  grep -qF "keystow: using the Vexo client library $vendor/libMoVexoDll.so" "$tmp/configure.log" ||
    { cat "$tmp/configure.log"; fail "$kind: the configure output does not name the real library"; }
  cmake --build "$build" -j "$jobs" >"$tmp/build.log" 2>&1 ||
    { tail -n 60 "$tmp/build.log"; fail "$kind: the build against the real library failed"; }

  # --- the product loads the real library by name when its transfer starts ----------------
  dynamic=$(readelf -dW --dyn-syms "$build/keystow")
  found=$(sed -n 's/.*(NEEDED).*\[\(.*MoVexo[^]]*\)\]/\1/p' <<<"$dynamic")
  [[ -z $found ]] || fail "$kind: keystow needs '$found' to start"
  grep -Eq ' UND dlopen(@|$)' <<<"$dynamic" || fail "$kind: keystow does not call dlopen"
  [[ $(load_name "$build/keystow") == "$needed" ]] ||
    fail "$kind: keystow loads the library by the name '$(load_name "$build/keystow")', not $needed"
  grep -q '(RPATH)' <<<"$dynamic" && fail "$kind: keystow carries a DT_RPATH, which LD_LIBRARY_PATH cannot override"
  grep -qF "(RUNPATH)            Library runpath: [$vendor]" <<<"$dynamic" ||
    fail "$kind: keystow's RUNPATH is not the stand-in's directory: $(grep PATH <<<"$dynamic")"
  # The direct runs here are meant to reach the stand-in: with LD_LIBRARY_PATH
  # unset, dlopen searches keystow's RUNPATH, the stand-in's directory, before
  # the loader's cache and default directories; nothing preloaded may answer
  # them instead.
  [[ -e $vendor/$needed ]] || fail "$kind: the stand-in has no $needed for keystow's RUNPATH to find"
  [[ ! -s /etc/ld.so.preload ]] ||
    fail "/etc/ld.so.preload names libraries, which the direct runs would load: $(paste -sd ' ' /etc/ld.so.preload)"
  rm -f "$record"
  out=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD VEXO_SIM_DIR="$tmp/direct-state" "$build/keystow" examples/minimal.reg) ||
    fail "$kind: keystow against the stand-in failed"
  [[ $out == "Certificate data for <Dev> added successfully!" ]] || fail "$kind: keystow printed: $out"
  [[ $(grep -c '^VexoSyncWriteReqEx ' "$record") == 2 ]] ||
    { cat "$record"; fail "$kind: a direct run did not send its two writes to the stand-in"; }
  [[ ! -e $tmp/direct-state/journal ]] || fail "$kind: a direct run of the real-linked keystow wrote a simulator journal"
  rm -f "$record"
  ok "$kind: keystow needs no client library to start, loads $needed by name through its RUNPATH, and a direct run reaches the stand-in"

  # --- the whole suite runs against the simulator ---------------------------------------
  if [[ $tests == ON ]]; then
    e2e_total=$(ctest --test-dir "$build" -N -L e2e | sed -n 's/^Total Tests: //p')
    cases=$(find tests/cases -mindepth 2 -maxdepth 2 -name note | wc -l)
    ((e2e_total >= cases && cases > 50)) ||
      fail "ctest knows $e2e_total end-to-end tests for $cases case folders"
    LD_LIBRARY_PATH=$vendor ctest --test-dir "$build" -j "$jobs" --output-on-failure >"$tmp/ctest.log" 2>&1 ||
      { grep -E 'Failed|\*\*\*' "$tmp/ctest.log" | head -n 40; fail "the test suite failed in the real-library build"; }
    e2e_passed=$(grep -cE 'Test +#[0-9]+: e2e\.[^ ]+ \.+ +Passed' "$tmp/ctest.log" || true)
    [[ $e2e_passed == "$e2e_total" ]] || fail "only $e2e_passed of $e2e_total end-to-end tests passed"
    no_calls "the test suite"
    ok "$kind: $(sed -n 's/^100% tests passed, 0 tests failed out of //p' "$tmp/ctest.log") tests passed ($e2e_passed end-to-end) and the real library received no call"
  fi

  # --- dry runs with vexo-sim exec --------------------------------------------------------
  dry_run "$build/vexo-sim" "$build/keystow" "$kind, build tree"
  ok "$kind: vexo-sim exec runs the real-linked build-tree keystow against the simulator"

  rm -rf "$tmp/pkg" "$tmp/root"
  (cd "$build" && cpack -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "$kind: cpack failed"; }
  for package in keystow keystow-sim; do
    debs=("$tmp"/pkg/"${package}"_*.deb)
    [[ -f ${debs[0]} ]] || fail "$kind: cpack made no ${package}_*.deb"
    dpkg-deb -x "${debs[0]}" "$tmp/root"
  done
  installed=$tmp/root/usr/bin/keystow
  ! readelf -d "$installed" | grep -Eq '\((RUN)?PATH\)' || fail "$kind: the packaged keystow carries a search path"
  ! readelf -d "$installed" | grep -q 'NEEDED.*MoVexo' || fail "$kind: the packaged keystow needs a client library to start"
  [[ $(load_name "$installed") == "$needed" ]] ||
    fail "$kind: the packaged keystow loads the library by the name '$(load_name "$installed")', not $needed"
  dry_run "$tmp/root/usr/bin/vexo-sim" "$installed" "$kind, packages"
  ok "$kind: the packaged vexo-sim exec runs the packaged keystow against its private simulator"

  # --- a library planted beside the build tree ----------------------------------------
  # An installed vexo-sim looks in ../lib/keystow/vexo-sim/; the build tree's must
  # not, or anyone who can create that directory beside a build tree (any user,
  # for a build directly under /tmp) would have its files loaded.
  planted_dir=$(dirname -- "$build")/lib/keystow/vexo-sim
  [[ ! -e $(dirname -- "$build")/lib ]] || fail "$(dirname -- "$build")/lib exists; cannot plant a library there"
  planted=$(dirname -- "$build")/lib
  mkdir -p "$planted_dir"
  cp "$vendor/libMoVexoDll.so.1.0.0" "$planted_dir/libMoVexoDll.so"
  cp "$vendor/libMoVexoDll.so.1.0.0" "$planted_dir/vexo-sim-audit.so"
  dry_run "$build/vexo-sim" "$build/keystow" "$kind, a library planted in $planted_dir"
  rm -rf "$planted"
  planted=
  ok "$kind: the build tree's vexo-sim exec ignores a library planted in lib/keystow/vexo-sim/ beside the build tree"

  # --- a program with a DT_RPATH to the real library -----------------------------------
  # The loader searches DT_RPATH before LD_LIBRARY_PATH and the cache; the
  # audit module answers before any of them is searched.
  rpath_client=$tmp/rpath_client-$kind
  c++ -std=c++17 -O1 -Ivexo_client -o "$rpath_client" tests/sim/sim_client.cpp -L"$vendor" -lMoVexoDll \
    -Wl,--disable-new-dtags,-rpath,"$vendor" || fail "$kind: the DT_RPATH client does not build"
  readelf -d "$rpath_client" | grep -qF "(RPATH)              Library rpath: [$vendor]" ||
    fail "$kind: the client carries no DT_RPATH to the stand-in"
  rm -f "$record"
  env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$rpath_client" | grep -qF "$needed => $vendor/$needed" ||
    fail "$kind: the DT_RPATH client does not load the stand-in"
  env -u LD_LIBRARY_PATH -u LD_PRELOAD VEXO_SIM_DIR="$tmp/rpath-direct" "$rpath_client" write 10 ||
    fail "$kind: the DT_RPATH client failed against the stand-in"
  [[ $(recorded) == 4 ]] || fail "$kind: a direct run of the DT_RPATH client made $(recorded) calls, not 4"
  rm -f "$record"
  rm -rf "$tmp/rpath-state"
  VEXO_SIM_DIR=$tmp/rpath-state "$build/vexo-sim" exec "$rpath_client" write 10 ||
    fail "$kind: vexo-sim exec of the DT_RPATH client failed"
  [[ $(wc -l <"$tmp/rpath-state/journal") == 1 ]] || fail "$kind: the DT_RPATH client's write is not in the journal"
  no_calls "$kind: vexo-sim exec of a DT_RPATH program"
  ok "$kind: vexo-sim exec answers a program whose DT_RPATH names the real library's directory"

  # --- an install prefix holding $LIB and ':' ------------------------------------------------
  # The loader would expand $LIB and split at ':' in its variables; vexo-sim
  # hands it descriptors, never this path.
  odd_prefix=$tmp/opt-$kind\$LIB:x
  for component in keystow keystow-sim; do
    cmake --install "$build" --prefix "$odd_prefix" --component "$component" >/dev/null ||
      fail "$kind: cmake --install into $odd_prefix failed"
  done
  dry_run "$odd_prefix/bin/vexo-sim" "$odd_prefix/bin/keystow" "$kind, a prefix holding \$LIB and ':'"
  ok "$kind: an installed vexo-sim below a prefix holding \$LIB and ':' runs keystow against its simulator"
  [[ $tests == ON ]] || continue

  # --- the test programs without the simulator library ---------------------------------------
  # They carry the simulator; the client of the shared one needs its mark and
  # does not start against the stand-in.
  moved_library=$tmp/moved-libMoVexoDll.so
  mv "$build/vexo_sim/libMoVexoDll.so" "$moved_library"
  export LD_LIBRARY_PATH=$vendor
  rm -f "$record"
  out=$(VEXO_SIM_DIR=$tmp/pinned-state "$build/tests/keystow" examples/minimal.reg) ||
    fail "build/tests/keystow failed without the simulator library"
  [[ $out == "Certificate data for <Dev> added successfully!" && $(wc -l <"$tmp/pinned-state/journal") == 2 ]] ||
    fail "build/tests/keystow did not import into the simulator it carries: $out"
  "$build/keystow_unit_tests" --gtest_brief=1 >"$tmp/unit.log" 2>&1 ||
    { tail -n 30 "$tmp/unit.log"; fail "the unit tests failed without the simulator library"; }
  for replay in parser_fuzz_replay run_fuzz_replay; do
    "$build/$replay" fuzz/corpus tests/cases >"$tmp/$replay.log" 2>&1 ||
      { tail -n 30 "$tmp/$replay.log"; fail "$replay failed without the simulator library"; }
  done
  "$build/vexo_sim_test" --gtest_brief=1 --gtest_filter='vexo_sim_library.*:-*ports_left_open_at_exit' \
    >"$tmp/sim.log" 2>&1 || { tail -n 30 "$tmp/sim.log"; fail "the simulator tests failed without the library"; }
  "$build/sim_client_control" open close || fail "sim_client_control failed without the simulator library"
  status=0
  err=$(VEXO_SIM_DIR=$tmp/client-state "$build/sim_client" write 10 2>&1) || status=$?
  [[ $status == 127 && $err == *"undefined symbol: vexo_sim_library_mark"* ]] ||
    fail "sim_client against the stand-in: status $status, '$err'"
  unset LD_LIBRARY_PATH
  mv "$moved_library" "$build/vexo_sim/libMoVexoDll.so"
  moved_library=
  no_calls "the test programs without the simulator library"
  ok "$kind: without the simulator library, the test programs run on the simulator inside them and sim_client does not start"

  # --- a library constructor while standard output is closed ------------------------------------
  # The stand-in opens a file as it loads. Standard output closed before the
  # run must not be that file's descriptor: the run's output would land in it.
  opener=$tmp/opener
  bash tests/standin/build_standin.sh "$opener" "$opener/record" "$kind" -DSTANDIN_OPEN_AT_LOAD="\"$opener/log\"" ||
    fail "the opening stand-in does not build"
  status=0
  LD_LIBRARY_PATH=$opener "$build/keystow" examples/minimal.reg >&- 2>"$tmp/closed.err" || status=$?
  [[ $status == 251 ]] || fail "keystow with standard output closed ended with status $status, not 251"
  [[ -f $opener/log && ! -s $opener/log ]] ||
    fail "the library's file received the run's output: '$(cat "$opener/log" 2>/dev/null)'"
  grep -qx 'keystow: error writing standard output: Bad file descriptor' "$tmp/closed.err" ||
    fail "keystow did not report the closed output: $(cat "$tmp/closed.err")"
  ok "$kind: with standard output closed, a library that opens a file while it loads gets a descriptor of its own (status 251)"
done

# --- configure fails clearly without the library --------------------------------------
if cmake -S . -B "$tmp/missing" -DKEYSTOW_VEXO=system -DVEXO_LIBRARY="$tmp/none/libMoVexoDll.so" \
  -DKEYSTOW_BUILD_TESTS=OFF >"$tmp/missing.log" 2>&1; then
  fail "KEYSTOW_VEXO=system configured without a library"
fi
grep -q "libMoVexoDll.so was not found" "$tmp/missing.log" ||
  { cat "$tmp/missing.log"; fail "the missing library is not reported"; }
ok "KEYSTOW_VEXO=system without a library fails at configure time and says why"

echo "real-library checks passed"
