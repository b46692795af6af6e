#!/usr/bin/env bash
# The suite on a machine with the real client library installed, as a
# vendor installs it: a recording stand-in (vexo_sim/tests/standin/) in /usr/local/lib,
# libMoVexoDll.so -> libMoVexoDll.so.1 -> libMoVexoDll.so.1.0.0 with the
# soname libMoVexoDll.so.1, in the loader cache, and named in
# /etc/ld.so.preload so that the loader maps it into every program. There the
# release build's test suite and the ship checks run, and the stand-in's
# record must stay empty: nothing of the suite reached it.
#
# All of it happens in a private mount namespace: /usr/local/lib is a fresh
# tmpfs, /etc an overlay whose changes stay in a tmpfs, ldconfig's auxiliary
# cache a tmpfs and build/ an overlay (the ship checks reconfigure it). Before
# and after, outside the namespace, the check lists /usr/local/lib and
# checksums /etc/ld.so.cache and /etc/ld.so.preload; any difference fails it.
# A direct run of a client of the stand-in, inside, shows first that the
# stand-in answers where nothing keeps it away. Where no mount namespace can
# be made, or where it is not run as root, the check says so and exits with
# status 77, skipped.
#
# Run from anywhere after `cmake --workflow --preset default` has built build/.
set -euo pipefail
cd "$(dirname "$0")/.."
PATH=$PATH:/usr/sbin:/sbin  # ldconfig, mount and unshare
fail() { printf 'vendor_machine_check: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }

# What the machine holds that the check must leave as it was.
machine_state() {
  ls -la --time-style=full-iso /usr/local/lib 2>&1
  sha256sum /etc/ld.so.cache /etc/ld.so.preload 2>&1 || true
}

if [[ ${1:-} != --inside ]]; then
  [[ -x build/tests/keystow && -x build/vexo-sim ]] ||
    fail "build/ is not built: run 'cmake --workflow --preset default' first"
  # In a user namespace of an ordinary user the system's files belong to
  # no user of it, and vexo-sim exec trusts no directory of theirs.
  if ((EUID != 0)); then
    echo "vendor_machine_check: skipped: needs root, for a mount namespace in which the system's files keep their owner"
    exit 77
  fi
  namespace=(unshare -m)
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "vendor_machine_check: skipped: '${namespace[*]}' is not permitted here; run as root where mount namespaces are allowed"
    exit 77
  fi
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  trap 'rm -rf "$tmp"' EXIT
  before=$(machine_state)
  status=0
  "${namespace[@]}" bash "$0" --inside "$tmp" || status=$?
  after=$(machine_state)
  [[ $before == "$after" ]] ||
    fail "the machine's library or loader cache changed:"$'\n'"$before"$'\n'"---"$'\n'"$after"
  ok "/usr/local/lib, /etc/ld.so.cache and /etc/ld.so.preload are as they were"
  exit "$status"
fi

# --- inside the private mount namespace -------------------------------------
tmp=$2
record=$tmp/record
: >"$record"
chmod 666 "$record"
mount --make-rprivate /
mkdir "$tmp/layers"
mount -t tmpfs -o mode=755 keystow-layers "$tmp/layers"
# overlay <directory> <name>: the directory's changes stay in the namespace.
overlay() {
  mkdir -m 755 "$tmp/layers/$2" "$tmp/layers/$2-work"
  mount -t overlay "keystow-$2" \
    -o "lowerdir=$1,upperdir=$tmp/layers/$2,workdir=$tmp/layers/$2-work" "$1"
}
overlay "$PWD/build" build || fail "cannot put an overlay on build/"
overlay /etc etc || fail "cannot put an overlay on /etc"
if [[ -d /var/cache/ldconfig ]]; then
  mount -t tmpfs -o mode=700 keystow-ldconfig /var/cache/ldconfig
fi
mount -t tmpfs -o mode=755 keystow-usr-local-lib /usr/local/lib ||
  fail "cannot put a tmpfs on /usr/local/lib"
bash vexo_sim/tests/standin/build_standin.sh /usr/local/lib "$record" soname >"$tmp/standin.log" 2>&1 ||
  { cat "$tmp/standin.log"; fail "the stand-in does not build"; }
ldconfig -X -C /etc/ld.so.cache 2>"$tmp/ldconfig.err" ||
  { cat "$tmp/ldconfig.err"; fail "ldconfig cannot make the loader cache"; }
cc -o "$tmp/client" -Ivexo_client vexo_sim/tests/standin/client.c -lMoVexoDll ||
  fail "a client of the stand-in does not build"

# The stand-in answers a program that nothing keeps from it.
"$tmp/client" >/dev/null 2>&1 || true
[[ -s $record ]] || fail "a direct run of a client never reached the stand-in: the check would prove nothing"
: >"$record"
ok "the stand-in in /usr/local/lib, found through the loader cache, answers a direct run"

echo /usr/local/lib/libMoVexoDll.so.1 >/etc/ld.so.preload
ctest --test-dir build -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --output-on-failure >"$tmp/ctest.log" 2>&1 ||
  { grep -B3 -A20 "Failure\|FAIL" "$tmp/ctest.log" | head -n 150; fail "the release test suite failed"; }
ok "the release test suite passed: $(grep -o '[0-9]*% tests passed.*' "$tmp/ctest.log" | tail -n 1)"
bash tests/ship_checks.sh >"$tmp/ship.log" 2>&1 || { tail -n 30 "$tmp/ship.log"; fail "the ship checks failed"; }
ok "the ship checks passed"

[[ ! -s $record ]] || { cat "$record"; fail "the stand-in was called $(wc -l <"$record") times"; }
ok "with the stand-in installed the vendor way and in /etc/ld.so.preload: 0 calls"
