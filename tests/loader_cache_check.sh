#!/usr/bin/env bash
# Runs the release build's test suite and the ship checks on a machine whose
# dynamic loader would find a real client library by itself: a recording
# stand-in (tests/standin/) lies in /usr/local/lib and in a directory named by
# ld.so.conf, as the README suggests for /opt/morvane/lib, and the loader
# cache names it. Nothing may call it: the stand-in's record must stay empty.
#
# This happens in a private mount namespace (unshare -m as root, else
# unshare -rm), where /usr/local/lib is a directory of links to the real
# one's entries, build/ an overlay over the real one (the README's main
# command reconfigures it, and finds the stand-in) and /etc/ld.so.cache a
# cache made for the check (ldconfig -X: no links are made anywhere), so
# neither the machine nor build/ keeps anything of it. Where no such namespace can be
# made, the check fails and says so.
#
# Run from anywhere after `cmake --workflow --preset default` has built build/.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { printf 'loader_cache_check: FAIL: %s\n' "$*" >&2; exit 1; }
# ldconfig, mount and unshare live in /sbin, which a user's PATH may leave out.
PATH=$PATH:/usr/sbin:/sbin
ok() { printf 'ok - %s\n' "$*"; }

if [[ ${1:-} != --inside ]]; then
  [[ -x build/tests/keystow && -x build/vexo-sim ]] ||
    fail "build/ is not built: run 'cmake --workflow --preset default' first"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-loader-cache.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir "$tmp/vendor" "$tmp/control"
  # The stand-in, and a copy that records into a file of its own, for the
  # control run that shows the loader does find it.
  for kind in vendor control; do
    cc -std=c11 -Wall -Wextra -Werror -O2 -fPIC -shared -fvisibility=hidden -Ivexo_client \
      -DSTANDIN_RECORD="\"$tmp/$kind/record\"" -o "$tmp/$kind/libMoVexoDll.so" tests/standin/standin_vexo.c ||
      fail "the stand-in library does not build"
  done
  c++ -std=c++17 -O1 -Ivexo_client -o "$tmp/control/client" tests/sim/sim_client.cpp \
    -L"$tmp/control" -lMoVexoDll || fail "the control client does not build"
  if ((EUID == 0)); then namespace=(unshare -m); else namespace=(unshare -rm); fi
  "${namespace[@]}" true 2>"$tmp/unshare.err" ||
    fail "'${namespace[*]}' is not permitted here ($(cat "$tmp/unshare.err")): this check needs a private mount namespace and is not skipped"
  status=0
  "${namespace[@]}" bash "$0" --inside "$tmp" || status=$?
  ((status == 0)) || fail "the run with the stand-in in the loader cache failed (status $status)"
  if [[ -s $tmp/vendor/record ]]; then
    head -n 20 "$tmp/vendor/record"
    fail "$(wc -l <"$tmp/vendor/record") calls reached the stand-in in the loader cache"
  fi
  ok "the release test suite and the ship checks made no call into the library the loader cache names"
  exit 0
fi

# --- inside the private mount namespace ------------------------------------------------
tmp=$2
mount --make-rprivate /
mkdir "$tmp/layers"
mount -t tmpfs keystow-layers "$tmp/layers"
# overlay <directory> <name>: changes to the directory stay in the namespace.
overlay() {
  mkdir "$tmp/layers/$2" "$tmp/layers/$2.work"
  mount -t overlay "keystow-$2" \
    -o "lowerdir=$1,upperdir=$tmp/layers/$2,workdir=$tmp/layers/$2.work" "$1"
}
overlay "$PWD/build" build || fail "cannot put an overlay on build/"
# /usr/local/lib: a fresh directory that links to everything the real one
# holds, and gets the stand-in besides.
mkdir "$tmp/layers/usr-local-lib"
mount --bind /usr/local/lib "$tmp/layers/usr-local-lib"
mount -t tmpfs keystow-usr-local-lib /usr/local/lib || fail "cannot put a directory over /usr/local/lib"
for entry in "$tmp/layers/usr-local-lib"/*; do
  [[ -e $entry ]] && ln -s "$entry" /usr/local/lib/
done
cp "$tmp/vendor/libMoVexoDll.so" /usr/local/lib/
mkdir "$tmp/opt-lib"
cp "$tmp/vendor/libMoVexoDll.so" "$tmp/opt-lib/"
printf 'include /etc/ld.so.conf\n%s\n' "$tmp/opt-lib" >"$tmp/ld.so.conf"
[[ -e /etc/ld.so.cache ]] || fail "/etc/ld.so.cache is missing: nothing to put the check's cache over"
touch "$tmp/ld.so.cache"
mount --bind "$tmp/ld.so.cache" /etc/ld.so.cache
# Remakes the cache in place: ldconfig renames a new file into place, which
# the bind mount would not show.
make_cache() {
  ldconfig -X -f "$tmp/ld.so.conf" -C "$tmp/new.cache" 2>"$tmp/ldconfig.err" ||
    { cat "$tmp/ldconfig.err"; fail "ldconfig cannot make the loader cache"; }
  cat "$tmp/new.cache" >"$tmp/ld.so.cache"
}
make_cache
cached=$(ldconfig -p | awk '$1 == "libMoVexoDll.so" { print $NF }')
[[ $cached == /usr/local/lib/libMoVexoDll.so* || $cached == "$tmp/opt-lib/libMoVexoDll.so"* ]] ||
  fail "the loader cache does not name the stand-in: '$cached'"

# The control: a client without a search path of its own loads the stand-in.
cp "$tmp/control/libMoVexoDll.so" "$tmp/opt-lib/"
rm -f /usr/local/lib/libMoVexoDll.so
make_cache
VEXO_SIM_DIR=$tmp/control-state "$tmp/control/client" open close >/dev/null ||
  fail "the control client did not run against the stand-in"
[[ -s $tmp/control/record ]] || fail "the control client's calls were not recorded: the check would see nothing"
cp "$tmp/vendor/libMoVexoDll.so" /usr/local/lib/
cp "$tmp/vendor/libMoVexoDll.so" "$tmp/opt-lib/"
make_cache
ok "the loader cache names the stand-in ($(ldconfig -p | awk '$1 == "libMoVexoDll.so" { print $NF }' | paste -sd ' '))"

ctest --test-dir build -j "$(nproc)" --output-on-failure >"$tmp/ctest.log" 2>&1 ||
  { grep -E 'Failed|\*\*\*' "$tmp/ctest.log" | head -n 40; fail "the release test suite failed"; }
ok "the release test suite passed: $(sed -n 's/^100% tests passed, 0 tests failed out of //p' "$tmp/ctest.log") tests"
bash tests/ship_checks.sh >"$tmp/ship.log" 2>&1 || { tail -n 30 "$tmp/ship.log"; fail "the ship checks failed"; }
grep '^ok - the installed keystow' "$tmp/ship.log"
ok "the ship checks passed, the README's main command included"
