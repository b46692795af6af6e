#!/usr/bin/env bash
# Runs tests/loader_cache_check.sh on machines that have a real client
# library where their loader finds it, each machine made for the occasion
# in a private mount namespace over tmpfs, so that the real machine keeps
# nothing. The "real" library is a recording stand-in (tests/standin/) in
# the vendor layout libMoVexoDll.so -> libMoVexoDll.so.1 ->
# libMoVexoDll.so.1.0.0, with the soname libMoVexoDll.so.1 or without one:
#
#   usr-local-lib    in /usr/local/lib, which the loader cache names (soname)
#   ld-so-conf-d     in a directory named by a file in /etc/ld.so.conf.d
#                    (no soname)
#   multiarch        in the multiarch directory of the loader's search path
#                    (soname)
#   ld-library-path  in a directory on LD_LIBRARY_PATH (no soname)
#
# In each, the check must pass, its list of the machine's libraries must name
# the planted one, every byte of that library and its links, and of the
# machine's loader cache and ldconfig's auxiliary cache, must stay as it was,
# and its record must stay empty. The cases run on a machine that already
# has a library in /usr/local/lib (another stand-in, put there first): each
# case takes what the loader could already find out of its machine, and that
# library too must stay as it was and receive no call.
#
# On the usr-local-lib machine, besides, what loads the library in other ways
# runs under `vexo-sim exec` (tests/standin/client.c, ctypes_client.py): a
# program that needs it, loads it by dlopen by soname or by path, through a
# wrapper library that needs it (also dlopened with RTLD_DEEPBIND), with it
# in LD_PRELOAD, and a Python ctypes load by find_library and by path; each
# makes its calls into the simulator (its journal) and none into the
# stand-in. Each kind that the loader would not audit is refused with status
# 127, one line and no call: a static program, a program of another ELF
# class, one with another program interpreter, a set-user-ID one, a user's
# LD_AUDIT, a #! script naming a static program, and vexo-sim itself started
# with real and effective user ids apart. Every one of them that can run
# here reaches the stand-in when run directly.
#
# Last, with the capability to make a mount namespace taken away (as in a
# container without CAP_SYS_ADMIN), the check must exit with status 77 and say
# it skipped, why and what to do.
#
# Needs root and mount namespaces; without them, it says so and exits with
# status 77, skipped. Run from anywhere after `cmake --workflow --preset default`.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { printf 'loader_cache_cases: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }
PATH=$PATH:/usr/sbin:/sbin
vexo_name=libMoVexoDll.so
cases=(usr-local-lib:soname ld-so-conf-d:no-soname multiarch:soname ld-library-path:no-soname)

loader() { readelf -lW /bin/sh | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'; }
needed_name() { if [[ $1 == soname ]]; then echo "$vexo_name.1"; else echo "$vexo_name"; fi; }
# The file the loader gives the program for the name it needs.
loader_finds() { "$(loader)" --list "$1" | awk -v name="$2" '$1 == name { print $3 }'; }

# The library in the directory and its links, byte for byte, and the made
# machine's loader cache and ldconfig's auxiliary cache: type, link target or
# checksum of each entry.
library_state() {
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

# put_library <from> <directory>: the stand-in built in <from>, copied into
# the directory in the vendor layout.
put_library() {
  (set -C && cat "$1/$vexo_name.1.0.0" >"$2/$vexo_name.1.0.0")
  chmod 755 "$2/$vexo_name.1.0.0"
  ln -s "$vexo_name.1.0.0" "$2/$vexo_name.1"
  ln -s "$vexo_name.1" "$2/$vexo_name"
}

# remake_cache <file>: the loader cache of the made machine, in the file,
# bound over the machine's; ldconfig's auxiliary cache on a tmpfs.
remake_cache() {
  mount -t tmpfs -o mode=700 keystow-ldconfig /var/cache/ldconfig
  ldconfig -X -C "$1" || fail "ldconfig cannot make the made machine's cache"
  mount --bind "$1" /etc/ld.so.cache
}

# --- what loads the library in other ways, under vexo-sim exec -------------------------
# dry_row <answered|refused|refused-unrun> <what> <reason> <command...>: with
# the assignments of row_env, and started through row_run, a direct run of the command reaches the stand-in
# (four calls; not for refused-unrun, which cannot run here at all); under
# vexo-sim exec it either makes its calls into the simulator (one write in its
# journal) or is refused with status 127 and one line holding the reason, and
# in both cases reaches the stand-in not at all.
dry_row() {
  local expect=$1 what=$2 reason=$3 state status err
  shift 3
  if [[ $expect != refused-unrun ]]; then
    rm -f "$record"
    env "${row_env[@]}" VEXO_SIM_DIR="$dry/direct-state" "${row_run[@]}" "$@" >/dev/null 2>"$dry/direct.err" ||
      { cat "$dry/direct.err"; fail "$what: the direct run failed: it would not show a call that vexo-sim let through"; }
    [[ $(wc -l <"$record") == 4 ]] || fail "$what: a direct run made $(wc -l <"$record") calls into the stand-in, not 4"
  fi
  rm -f "$record"
  state=$(mktemp -d "$dry/state.XXXXXX")
  status=0
  err=$(env "${row_env[@]}" VEXO_SIM_DIR="$state/sim" "${row_run[@]}" build/vexo-sim exec "$@" 2>&1 >/dev/null) ||
    status=$?
  if [[ $expect == answered ]]; then
    ((status == 0)) || fail "$what: under vexo-sim exec, status $status: $err"
    [[ -f $state/sim/journal && $(wc -l <"$state/sim/journal") == 1 ]] ||
      fail "$what: under vexo-sim exec, the write is not in the simulator's journal"
  else
    [[ $status == 127 && $err == "vexo-sim: "* && $err != *$'\n'* && $err == *"$reason"* ]] ||
      fail "$what: under vexo-sim exec, status $status and '$err', not 127 and one line saying '$reason'"
    [[ ! -e $state/sim/journal ]] || fail "$what: refused, yet the simulator's journal was written"
  fi
  [[ ! -s $record ]] || fail "$what: under vexo-sim exec, $(wc -l <"$record") calls reached the stand-in"
  ok "usr-local-lib: ${expect%-unrun} under vexo-sim exec, no call into the stand-in: $what"
}

dry_runs() {
  local row_env=() row_run=() py
  dry_row answered "a program that needs $vexo_name.1" "" "$dry/client"
  dry_row answered "dlopen by soname" "" "$dry/client-dlopen" "$vexo_name.1"
  dry_row answered "dlopen by path" "" "$dry/client-dlopen" "/usr/local/lib/$vexo_name.1"
  dry_row answered "a program that needs a library that needs $vexo_name.1" "" "$dry/client-wrapped"
  dry_row answered "dlopen with RTLD_DEEPBIND of a library that needs $vexo_name.1" "" \
    "$dry/client-dlopen" "$dry/libclientwrap.so" deep
  row_env=(LD_PRELOAD="/usr/local/lib/$vexo_name.1")
  dry_row answered "a program with /usr/local/lib/$vexo_name.1 in LD_PRELOAD" "" "$dry/client"
  row_env=()
  if py=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) && [[ -x $py ]]; then
    dry_row answered "Python ctypes, by ctypes.util.find_library" "" "$py" tests/standin/ctypes_client.py
    dry_row answered "Python ctypes, by path" "" "$py" tests/standin/ctypes_client.py "/usr/local/lib/$vexo_name.1"
  else
    printf 'note - no python3 here: the ctypes loads are not tried\n'
  fi
  dry_row refused "a static program" "is linked statically" "$dry/client-static"
  dry_row refused-unrun "a program of another ELF class" "$other_class_reason" "$dry/client-other-class"
  dry_row refused "a program whose interpreter is not the system's" "is run by the program interpreter $dry/x," \
    "$dry/client-foreign-interpreter"
  dry_row refused "a set-user-ID program" "is set-user-ID" "$dry/client-setuid"
  row_env=(LD_AUDIT="$dry/user-audit.so")
  dry_row refused "a program with an audit module of the user's" "is in LD_AUDIT" "$dry/client"
  row_env=()
  dry_row refused "a #! script naming a static program" "$dry/client-static: is linked statically" "$dry/static-script"
  row_run=(setpriv --ruid 65534)
  dry_row refused "vexo-sim started with real and effective user ids apart" "ids apart" "$dry/client"
  row_run=()
}

if [[ ${1:-} == --case ]]; then
  # --- one machine, inside its own mount namespace ----------------------------------
  name=$2 kind=$3 tmp=$4
  needed=$(needed_name "$kind")
  mount --make-rprivate /
  mount -t tmpfs keystow-machine "$tmp/machine"
  layers=$tmp/machine/layers
  mkdir "$layers"
  overlaid=()
  overlay() {
    local dir
    for dir in "${overlaid[@]}"; do [[ $dir != "$1" ]] || return 0; done
    mkdir -m 0755 "$layers/$2" "$layers/$2.work"   # the top's mode, whatever the umask
    mount -t overlay "keystow-$2" -o "lowerdir=$1,upperdir=$layers/$2,workdir=$layers/$2.work" "$1"
    overlaid+=("$1")
  }
  # What the loader could already find is taken out of the made machine (in
  # an overlay of its directory), so that the planted library is the one the
  # loader finds.
  hidden=0
  while read -r entry _; do
    overlay "$(dirname -- "$entry")" "hidden-$((hidden += 1))"
    rm -f -- "$entry"
  done < <(bash tests/loader_cache_check.sh --list)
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
  put_library "$tmp/real-$kind" "$dir"
  remake_cache "$tmp/machine/ld.so.cache"
  found=$(loader_finds "$tmp/probe-$kind" "$needed")
  [[ $(realpath -m -- "$(dirname -- "$found")") == "$dir" ]] ||
    fail "$name: the made machine's loader finds '$found', not $dir/$needed"

  bash tests/loader_cache_check.sh --list | grep -qF "$dir/$vexo_name.1.0.0 -> $dir/$vexo_name.1.0.0 " ||
    fail "$name: the check's list of the machine's libraries does not name $dir/$vexo_name.1.0.0"
  library_state "$dir" >"$tmp/planted.before"
  status=0
  bash tests/loader_cache_check.sh >"$tmp/check.log" 2>&1 || status=$?
  library_state "$dir" >"$tmp/planted.after"
  if ! cmp -s "$tmp/planted.before" "$tmp/planted.after"; then
    diff "$tmp/planted.before" "$tmp/planted.after" || true
    fail "$name: the check changed the machine's library or its caches"
  fi
  record=$tmp/real-$kind/record
  if [[ -s $record ]]; then
    head -n 20 "$record"
    fail "$name: $(wc -l <"$record") calls reached the machine's library"
  fi
  ((status == 0)) || { cat "$tmp/check.log"; fail "$name: the check failed (status $status)"; }
  ok "$name ($kind): the check passed, left the machine's library as it was and made no call into it"
  if [[ $name == usr-local-lib ]]; then
    dry=$tmp/dry other_class_reason=$(cat "$tmp/dry/other-class-reason")
    dry_runs
  fi
  # The check's comparison of the machine's libraries names one that changed,
  # here the made machine's own, which the case may change.
  bash tests/loader_cache_check.sh --list >"$tmp/list.before"
  printf 'x' >>"$dir/$vexo_name.1.0.0"
  status=0
  bash tests/loader_cache_check.sh --compare "$tmp/list.before" >"$tmp/compare.log" 2>&1 || status=$?
  [[ $status == 1 ]] && grep -qF "  changed:  $dir/$vexo_name" "$tmp/compare.log" ||
    { cat "$tmp/compare.log"; fail "$name: the check's comparison did not name the library that changed (status $status)"; }
  ok "$name ($kind): the check's comparison names the machine's library when it changes"
  exit 0
fi

if [[ ${1:-} == --machine ]]; then
  # --- the machine with a library of its own in /usr/local/lib ------------------------
  tmp=$2
  mount --make-rprivate /
  mount -t tmpfs -o mode=755 keystow-existing-lib /usr/local/lib
  put_library "$tmp/existing" /usr/local/lib
  remake_cache "$tmp/existing-ld.so.cache"
  [[ $(loader_finds "$tmp/probe-soname" "$vexo_name.1") == "/usr/local/lib/$vexo_name.1" ]] ||
    fail "the machine's own library in /usr/local/lib is not what its loader finds"
  library_state /usr/local/lib >"$tmp/existing.before"
  for entry in "${cases[@]}"; do
    mkdir "$tmp/machine"
    unshare -m bash "$0" --case "${entry%:*}" "${entry#*:}" "$tmp" || fail "case ${entry%:*}"
    rmdir "$tmp/machine"
  done

  # Without the capability to make a mount namespace.
  status=0
  out=$(setpriv --bounding-set -sys_admin bash tests/loader_cache_check.sh 2>&1) || status=$?
  [[ $status == 77 && $out == *"loader_cache_check: skipped: 'unshare -m' is not permitted here ("*"; run on a machine or in a container that permits mount namespaces (docker run --privileged, or with CAP_SYS_ADMIN)" &&
    $out != *"user namespaces"* ]] ||
    { printf '%s\n' "$out"; fail "without CAP_SYS_ADMIN the check ended with status $status, not a skip (77) with the remedies open to root"; }
  for record in "$tmp"/real-*/record; do
    [[ ! -s $record ]] || fail "calls reached the machine's library ($record)"
  done
  ok "without CAP_SYS_ADMIN the check skips with status 77 and names the reason and the remedy open to root"

  library_state /usr/local/lib >"$tmp/existing.after"
  cmp -s "$tmp/existing.before" "$tmp/existing.after" ||
    { diff "$tmp/existing.before" "$tmp/existing.after" || true; fail "the library already in /usr/local/lib changed"; }
  [[ ! -s $tmp/existing/record ]] ||
    fail "$(wc -l <"$tmp/existing/record") calls reached the library already in /usr/local/lib"
  ok "the library that was in /usr/local/lib before the cases stayed as it was and received no call"
  exit 0
fi

# skip <reason>: the remedy depends on whether root runs the cases.
skip() {
  local remedy="run on a machine or in a container that permits mount namespaces (docker run --privileged, or with CAP_SYS_ADMIN)"
  ((EUID == 0)) || remedy="run as root on a machine or in a container that permits mount namespaces (docker run --privileged, or with CAP_SYS_ADMIN)"
  printf 'loader_cache_cases: skipped: %s; %s\n' "$1" "$remedy"
  exit 77
}
((EUID == 0)) || skip "not run as root, which each case needs to make a machine of its own"
unshare -m true 2>/dev/null || skip "'unshare -m' is not permitted here"
[[ -x build/tests/keystow && -x build/vexo-sim ]] ||
  fail "build/ is not built: run 'cmake --workflow --preset default' first"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-loader-cases.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
printf 'int main(void) { return 0; }\n' >"$tmp/probe.c"
for kind in soname no-soname; do
  bash tests/standin/build_standin.sh "$tmp/real-$kind" "$tmp/real-$kind/record" "$kind" ||
    fail "the stand-in library ($kind) does not build"
  cc -o "$tmp/probe-$kind" "$tmp/probe.c" -Wl,--no-as-needed -L"$tmp/real-$kind" -lMoVexoDll ||
    fail "the probe ($kind) does not build"
done
bash tests/standin/build_standin.sh "$tmp/existing" "$tmp/existing/record" soname ||
  fail "the stand-in library for /usr/local/lib does not build"

# The programs of the usr-local-lib machine's dry runs, linked against its
# stand-in (the static one carries a copy that records in the same file).
dry=$tmp/dry
mkdir "$dry"
real=$tmp/real-soname
client() { cc -std=c11 -O1 -Wall -Wextra -Werror -Ivexo_client "$@" || fail "a client program does not build: cc $*"; }
client -o "$dry/client" tests/standin/client.c -L"$real" -lMoVexoDll
client -DCLIENT_DLOPEN -o "$dry/client-dlopen" tests/standin/client.c -ldl
client -DCLIENT_LIBRARY -shared -fPIC -fvisibility=hidden -o "$dry/libclientwrap.so" tests/standin/client.c \
  -Wl,--no-as-needed -L"$real" -lMoVexoDll
client -DCLIENT_USES_LIBRARY -o "$dry/client-wrapped" tests/standin/client.c -L"$dry" -lclientwrap \
  -Wl,-rpath,"$dry",-rpath-link,"$real"
client -static -DSTANDIN_RECORD="\"$real/record\"" -o "$dry/client-static" tests/standin/client.c \
  tests/standin/standin_vexo.c
# A program whose interpreter is a copy of the system's loader at another
# path: it runs directly, and the loader vexo-sim checks for is not it.
cp "$(loader)" "$dry/x"
client -Wl,--dynamic-linker="$dry/x" -o "$dry/client-foreign-interpreter" tests/standin/client.c -L"$real" -lMoVexoDll
cp "$dry/client" "$dry/client-setuid"
chmod u+s "$dry/client-setuid"
printf '#include <link.h>\nunsigned int la_version(unsigned int v) { return v; }\n' >"$dry/user-audit.c"
cc -shared -fPIC -o "$dry/user-audit.so" "$dry/user-audit.c" || fail "the user's audit module does not build"
printf '#!%s\n' "$dry/client-static" >"$dry/static-script"
chmod 755 "$dry/static-script"
# Another ELF class: a 32-bit build where the compiler makes one, else a
# hand-made 32-bit header with a program interpreter.
echo "is a 32-bit little-endian i386 program" >"$dry/other-class-reason"
if ! { [[ $(uname -m) == x86_64 ]] &&
  cc -m32 -Ivexo_client -o "$dry/client-other-class" tests/standin/client.c 2>/dev/null; }; then
  {
    # e_ident: ELFCLASS32, little-endian, version 1; ET_DYN, EM_386, one
    # program header at 52: PT_INTERP, at 84, of 19 bytes.
    printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'
    printf '\003\000\003\000\001\000\000\000\000\000\000\000\064\000\000\000\000\000\000\000\000\000\000\000'
    printf '\064\000\040\000\001\000\050\000\000\000\000\000'
    printf '\003\000\000\000\124\000\000\000\124\000\000\000\124\000\000\000\023\000\000\000\023\000\000\000'
    printf '\004\000\000\000\001\000\000\000/lib/ld-linux.so.2\000'
  } >"$dry/client-other-class"
  chmod 755 "$dry/client-other-class"
fi

unshare -m bash "$0" --machine "$tmp" || fail "the cases on a machine with a library in /usr/local/lib"
