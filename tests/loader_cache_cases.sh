#!/usr/bin/env bash
# Runs tests/loader_cache_check.sh on machines that have a real client
# library where their loader finds it, each machine made for the occasion
# in a private mount namespace over tmpfs, so that the real machine keeps
# nothing. The "real" library is a recording stand-in (tests/standin/) in
# the vendor layout libMoVexoDll.so -> libMoVexoDll.so.1 ->
# libMoVexoDll.so.1.0.0:
#
#   usr-local-lib    in /usr/local/lib, which the loader cache names
#   ld-so-conf-d     in a directory named by a file in /etc/ld.so.conf.d
#   multiarch        in the multiarch directory of the loader's search path
#   ld-library-path  in a directory on LD_LIBRARY_PATH
#
# In each, the check must pass, its list of the machine's libraries must name
# the planted one, every byte of that library and its links, and of the
# machine's loader cache and ldconfig's auxiliary cache, must stay as it was,
# and its record must stay empty. Last, with the capability to make a
# mount namespace taken away (as in a container without CAP_SYS_ADMIN), the
# check must exit with status 77 and say it skipped, why and what to do.
#
# Needs root and mount namespaces; without them, it says so and exits with
# status 77, skipped. Run from anywhere after `cmake --workflow --preset default`.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { printf 'loader_cache_cases: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }
PATH=$PATH:/usr/sbin:/sbin
vexo_name=libMoVexoDll.so
cases=(usr-local-lib ld-so-conf-d multiarch ld-library-path)

loader() { readelf -lW /bin/sh | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'; }

# The planted library and its links, byte for byte, and the made machine's
# loader cache and ldconfig's auxiliary cache: type, link target or checksum
# of each entry.
planted_state() {
  local entry
  for entry in "$1/$vexo_name" "$1/$vexo_name.1" "$1/$vexo_name.1.0.0" /etc/ld.so.cache \
    /var/cache/ldconfig/aux-cache; do
    if [[ -L $entry ]]; then
      printf '%s link %s\n' "$entry" "$(readlink -- "$entry")"
    elif [[ -f $entry ]]; then
      printf '%s file %s %s\n' "$entry" "$(stat -c '%s %a' -- "$entry")" "$(sha256sum <"$entry" | cut -d ' ' -f 1)"
    else
      printf '%s missing\n' "$entry"
    fi
  done
}

if [[ ${1:-} == --case ]]; then
  # --- one machine, inside its own mount namespace ----------------------------------
  name=$2 tmp=$3
  mount --make-rprivate /
  mount -t tmpfs keystow-machine "$tmp/machine"
  layers=$tmp/machine/layers
  mkdir "$layers"
  overlay() {
    mkdir "$layers/$2" "$layers/$2.work"
    mount -t overlay "keystow-$2" -o "lowerdir=$1,upperdir=$layers/$2,workdir=$layers/$2.work" "$1"
  }
  case $name in
    usr-local-lib)
      dir=/usr/local/lib
      mount -t tmpfs -o mode=755 keystow-real-lib "$dir" ;;
    ld-so-conf-d)
      dir=$tmp/machine/morvane/lib
      mkdir -p "$dir"
      overlay /etc/ld.so.conf.d ld-so-conf-d
      printf '%s\n' "$dir" >/etc/ld.so.conf.d/morvane.conf ;;
    multiarch)
      dir=$(realpath -- "$("$(loader)" --help | sed -n 's/^ *\(\/[^ ]*\) (system search path)$/\1/p' | head -n 1)")
      [[ $dir == */*-linux-* ]] || fail "the loader's first system directory, '$dir', is not a multiarch one"
      overlay "$dir" multiarch ;;
    ld-library-path)
      dir=$tmp/machine/lib
      mkdir "$dir"
      export LD_LIBRARY_PATH=$dir ;;
  esac
  (set -C && cat "$tmp/real/$vexo_name.1.0.0" >"$dir/$vexo_name.1.0.0")
  chmod 755 "$dir/$vexo_name.1.0.0"
  ln -s "$vexo_name.1.0.0" "$dir/$vexo_name.1"
  ln -s "$vexo_name.1" "$dir/$vexo_name"
  # The machine's loader cache, remade with the planted library in it.
  mount -t tmpfs -o mode=700 keystow-ldconfig /var/cache/ldconfig
  ldconfig -X -C "$tmp/machine/ld.so.cache" || fail "ldconfig cannot make the machine's cache"
  mount --bind "$tmp/machine/ld.so.cache" /etc/ld.so.cache
  found=$("$(loader)" --list "$tmp/probe" | awk -v name="$vexo_name" '$1 == name { print $3 }')
  [[ $(realpath -m -- "$(dirname -- "$found")") == "$dir" ]] ||
    fail "$name: the made machine's loader finds '$found', not $dir/$vexo_name"

  bash tests/loader_cache_check.sh --list | grep -qF "$dir/$vexo_name.1.0.0 -> $dir/$vexo_name.1.0.0 " ||
    fail "$name: the check's list of the machine's libraries does not name $dir/$vexo_name.1.0.0"
  planted_state "$dir" >"$tmp/planted.before"
  status=0
  bash tests/loader_cache_check.sh >"$tmp/check.log" 2>&1 || status=$?
  planted_state "$dir" >"$tmp/planted.after"
  if ! cmp -s "$tmp/planted.before" "$tmp/planted.after"; then
    diff "$tmp/planted.before" "$tmp/planted.after" || true
    fail "$name: the check changed the machine's library or its caches"
  fi
  if [[ -s $tmp/real/record ]]; then
    head -n 20 "$tmp/real/record"
    fail "$name: $(wc -l <"$tmp/real/record") calls reached the machine's library"
  fi
  ((status == 0)) || { cat "$tmp/check.log"; fail "$name: the check failed (status $status)"; }
  exit 0
fi

skip() {
  printf 'loader_cache_cases: skipped: %s; run as root on a machine or in a container that permits mount namespaces (docker run --privileged, or with CAP_SYS_ADMIN)\n' "$1"
  exit 77
}
((EUID == 0)) || skip "not run as root, which each case needs to make a machine of its own"
unshare -m true 2>/dev/null || skip "'unshare -m' is not permitted here"
[[ -x build/tests/keystow && -x build/vexo-sim ]] ||
  fail "build/ is not built: run 'cmake --workflow --preset default' first"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-loader-cases.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/real" "$tmp/link"
cc -std=c11 -Wall -Wextra -Werror -O2 -fPIC -shared -fvisibility=hidden -Ivexo_client \
  -DSTANDIN_RECORD="\"$tmp/real/record\"" -o "$tmp/real/$vexo_name.1.0.0" tests/standin/standin_vexo.c ||
  fail "the stand-in library does not build"
ln -s "$tmp/real/$vexo_name.1.0.0" "$tmp/link/$vexo_name"
printf 'int main(void) { return 0; }\n' >"$tmp/probe.c"
cc -o "$tmp/probe" "$tmp/probe.c" -Wl,--no-as-needed -L"$tmp/link" -lMoVexoDll || fail "the probe does not build"

for name in "${cases[@]}"; do
  mkdir "$tmp/machine"
  unshare -m bash "$0" --case "$name" "$tmp" || fail "case $name"
  rmdir "$tmp/machine"
  ok "$name: the check passed, left the machine's library as it was and made no call into it"
done

# Without the capability to make a mount namespace.
status=0
out=$(setpriv --bounding-set -sys_admin bash tests/loader_cache_check.sh 2>&1) || status=$?
[[ $status == 77 && $out == *"loader_cache_check: skipped: 'unshare -m' is not permitted here ("*"; run as root on a machine or in a container that permits mount namespaces"* ]] ||
  { printf '%s\n' "$out"; fail "without CAP_SYS_ADMIN the check ended with status $status, not a skip (77)"; }
[[ ! -s $tmp/real/record ]] || fail "calls reached the machine's library"
ok "without CAP_SYS_ADMIN the check skips with status 77 and names the reason and the remedy"
