#!/usr/bin/env bash
# Shows what a build against a real client library does, with a stand-in for
# that library (vexo_sim/tests/standin/) which records every call it receives. The
# stand-in comes in the vendor layout libMoVexoDll.so -> libMoVexoDll.so.1 ->
# libMoVexoDll.so.1.0.0, once with the soname libMoVexoDll.so.1 as vendor
# libraries have it and once without a soname (keystow and the simulator,
# tests off). For each:
#
#   - the product keystow needs no client library to start: it loads the
#     stand-in by name (its soname, or libMoVexoDll.so without one) with
#     dlopen when its transfer starts, through its RUNPATH, and a direct run
#     does reach it;
#   - `vexo-sim exec` turns the real-linked keystow, from the build tree and
#     from the Debian packages, into a dry run: the import lands in the
#     simulator's journal and the stand-in records nothing, also with a
#     stand-in planted in lib/keystow/vexo-sim/ beside the build tree, which
#     the build tree's vexo-sim never takes for the simulator;
#   - with the soname, a library constructor that opens a file while standard
#     output is closed gets a descriptor of its own: the file receives none
#     of the run's output.
# Every way a program may reach a client library (search paths, preloading,
# dlopen, links and copies) is vexo-sim exec's guard's, and tested with it
# (vexo_sim/tests); the suite's own runs are tests/vendor_machine_check.sh's.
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
build=
cleanup() {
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
    soname=libMoVexoDll.so.1 needed=libMoVexoDll.so.1
  else
    soname='' needed=libMoVexoDll.so
  fi
  rm -rf "$vendor"
  bash vexo_sim/tests/standin/build_standin.sh "$vendor" "$record" "$kind" || fail "the stand-in library ($kind) does not build"
  [[ $(readelf -d "$vendor/libMoVexoDll.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p') == "$soname" ]] ||
    fail "the stand-in ($kind) does not have the soname '$soname'"
  cmake -S . -B "$build" -DKEYSTOW_VEXO=system -DVEXO_LIBRARY="$vendor/libMoVexoDll.so" \
    -DKEYSTOW_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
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
  dry_run "$build/vexo-sim" "$build/keystow" "$kind, a library planted in $planted_dir"
  rm -rf "$planted"
  planted=
  ok "$kind: the build tree's vexo-sim exec ignores a library planted in lib/keystow/vexo-sim/ beside the build tree"

  [[ $kind == soname ]] || continue

  # --- a library constructor while standard output is closed ------------------------------------
  # The stand-in opens a file as it loads. Standard output closed before the
  # run must not be that file's descriptor: the run's output would land in it.
  opener=$tmp/opener
  bash vexo_sim/tests/standin/build_standin.sh "$opener" "$opener/record" "$kind" -DSTANDIN_OPEN_AT_LOAD="\"$opener/log\"" ||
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
