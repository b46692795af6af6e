#!/usr/bin/env bash
# Runs the release build's test suite and the ship checks where the dynamic
# loader would give a program a real client library by itself. A recording
# stand-in (tests/standin/) takes the real library's place, in the vendor
# layout libMoVexoDll.so -> libMoVexoDll.so.1 -> libMoVexoDll.so.1.0.0, with
# the soname libMoVexoDll.so.1 and, a second time, without one; nothing may
# call it: its record must stay empty.
#
#   1. The stand-in preloaded (LD_PRELOAD), for the test suite. The clients
#      of the shared simulator refuse to call it and their tests report a
#      skip.
#   2. The stand-in in /usr/local/lib, which the loader cache names before
#      any other directory (and LD_LIBRARY_PATH too, when the machine sets
#      one): the ship checks, whose run of the README's main command makes
#      the default build link the stand-in and dry-runs that keystow; then
#      that keystow is checked to need the stand-in's name and to get it from
#      the loader, and a dry run of it imports into the simulator. With the
#      soname, the test suite runs there too, and
#   3. again with /etc/ld.so.preload naming the stand-in, which the loader
#      then maps into every program.
#
# Parts 2 and 3 happen in a private mount namespace (unshare -m as root, else
# unshare -rm), one for each stand-in: /usr/local/lib is a fresh tmpfs that
# holds only the stand-in, build/ an overlay over the real one (the README's
# main command reconfigures it), /etc/ld.so.cache a cache made for the check,
# /etc/ld.so.preload a file of the check's (over an overlay of /etc where the
# machine has none) and ldconfig's auxiliary cache a tmpfs, so neither the
# machine nor build/ keeps anything of it. Where no such namespace can be
# made, the check says so and exits with status 77, skipped.
#
# Which library the loader would choose is found by inspection only: the
# loader's list mode on a program that needs the library maps the objects and
# runs nothing. Before and after, outside the namespace, every libMoVexoDll*
# that the machine's loader could find is checksummed; a file that changed,
# appeared or went is named, and fails the check.
#
# Run from anywhere after `cmake --workflow --preset default` has built build/.
# With --list, prints those files and their checksums, and does nothing else;
# with --compare FILE, compares them with such a list.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { printf 'loader_cache_check: FAIL: %s\n' "$*" >&2; exit 1; }
# ldconfig, mount and unshare live in /sbin, which a user's PATH may leave out.
PATH=$PATH:/usr/sbin:/sbin
ok() { printf 'ok - %s\n' "$*"; }
vexo_name=libMoVexoDll.so

# The dynamic loader of this machine's programs.
loader() { readelf -lW /bin/sh | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'; }

# conf_dirs <file> <depth>: the directories an ld.so.conf file names, with
# those of the files it includes.
conf_dirs() {
  local file=$1 depth=$2 line word included words
  [[ -r $file && $depth -lt 8 ]] || return 0
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line%%#*}
    read -ra words <<<"${line//[,:=]/ }"
    ((${#words[@]})) || continue
    if [[ ${words[0]} == include ]]; then
      for word in "${words[@]:1}"; do
        [[ $word == /* ]] || word=$(dirname -- "$file")/$word
        for included in $word; do conf_dirs "$included" $((depth + 1)); done
      done
    else
      for word in "${words[@]}"; do
        [[ $word == /* ]] && printf '%s\n' "$word"
      done
    fi
  done <"$file"
}

# Every libMoVexoDll* the machine's loader could find, one line each: the
# name, the file it resolves to and that file's sha256. Looked for in the
# loader's system search path, the directories of ld.so.conf, of
# LD_LIBRARY_PATH and of the cache's entries, and below each of them as deep
# as the loader's hardware-capability subdirectories go.
machine_libraries() {
  local dirs=() dir entry target
  mapfile -t dirs < <({
    "$(loader)" --help 2>/dev/null | sed -n 's/^ *\(\/[^ ]*\) (system search path)$/\1/p'
    printf '%s\n' /lib /usr/lib /lib64 /usr/lib64 /usr/local/lib
    conf_dirs /etc/ld.so.conf 0
    tr ':;' '\n\n' <<<"${LD_LIBRARY_PATH:-}"
    ldconfig -p | awk '/=> \// { print $NF }' | xargs -r dirname
  } | sort -u)
  for dir in "${dirs[@]}"; do
    if [[ $dir == /* && -d $dir ]]; then
      find -H "$dir" -maxdepth 3 -name 'libMoVexoDll*' ! -type d 2>/dev/null || true
    fi
  done | sort -u | while IFS= read -r entry; do
    if target=$(realpath -e -- "$entry" 2>/dev/null) && [[ -f $target ]]; then
      printf '%s -> %s %s\n' "$entry" "$target" "$(sha256sum <"$target" | cut -d ' ' -f 1)"
    else
      printf '%s -> %s\n' "$entry" "(not a file)"
    fi
  done
}

# compare_machine BEFORE: fails naming every library that changed, appeared
# or went since BEFORE, a list that machine_libraries wrote.
compare_machine() {
  local after
  after=$(machine_libraries)
  [[ $after == "$(<"$1")" ]] && return 0
  printf 'loader_cache_check: FAIL: the machine'"'"'s client libraries changed during the check:\n' >&2
  awk 'NR == FNR { before[$1] = $0; next }
       { after[$1] = $0 }
       END {
         for (name in before)
           if (!(name in after)) print "  went:     " before[name]
           else if (before[name] != after[name]) print "  changed:  " before[name] "\n      now:  " after[name]
         for (name in after)
           if (!(name in before)) print "  appeared: " after[name]
       }' "$1" <(printf '%s\n' "$after") >&2
  exit 1
}

if [[ ${1:-} == --list ]]; then
  machine_libraries
  exit 0
fi
# With --compare FILE, compares the machine's libraries with a list that
# --list wrote, as the check does before and after its runs.
if [[ ${1:-} == --compare ]]; then
  compare_machine "$2"
  exit 0
fi

kinds=(soname no-soname)
# The name a program linked against the stand-in of a kind needs.
needed_name() { if [[ $1 == soname ]]; then echo "$vexo_name.1"; else echo "$vexo_name"; fi; }

if [[ ${1:-} != --inside ]]; then
  [[ -x build/tests/keystow && -x build/vexo-sim ]] ||
    fail "build/ is not built: run 'cmake --workflow --preset default' first"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-loader-cache.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  machine_libraries >"$tmp/before"
  mkdir "$tmp/layers"
  printf 'int main(void) { return 0; }\n' >"$tmp/probe.c"
  for kind in "${kinds[@]}"; do
    bash tests/standin/build_standin.sh "$tmp/standin-$kind" "$tmp/standin-$kind/record" "$kind" ||
      fail "the stand-in library ($kind) does not build"
    # A program that needs the stand-in by the name a build against it
    # records, as keystow does, and calls nothing: only the loader's list
    # mode looks at it.
    cc -o "$tmp/probe-$kind" "$tmp/probe.c" -Wl,--no-as-needed -L"$tmp/standin-$kind" -lMoVexoDll ||
      fail "the probe program ($kind) does not build"
  done

  # no_calls <what>: fails when any stand-in recorded a call.
  no_calls() {
    local record
    for record in "$tmp"/standin-*/record; do
      [[ -s $record ]] || continue
      head -n 20 "$record"
      fail "$1: $(wc -l <"$record") calls reached the stand-in ($record)"
    done
  }

  # --- 1. preloaded -------------------------------------------------------------
  status=0
  LD_PRELOAD=$tmp/standin-soname/$vexo_name.1 ctest --test-dir build -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" \
    --output-on-failure >"$tmp/preload.log" 2>&1 || status=$?
  no_calls "the test suite with the stand-in preloaded"
  ((status == 0)) ||
    { grep -E 'Failed|\*\*\*' "$tmp/preload.log" | head -n 40; fail "the test suite failed with the stand-in preloaded"; }
  skipped=$(sed -n 's/^\t[0-9]* - \(.*\) (Skipped)$/\1/p' "$tmp/preload.log" | paste -sd ' ')
  ok "the release test suite made no call into a preloaded library (skipped: ${skipped:-none})"

  # --- 2. and 3. in the loader cache, in a private mount namespace -----------------
  if ((EUID == 0)); then namespace=(unshare -m); else namespace=(unshare -rm); fi
  if ! "${namespace[@]}" true 2>"$tmp/unshare.err"; then
    compare_machine "$tmp/before"
    # Only the remedies that this user can take: root has no use for user
    # namespaces, and another user needs one or to be root.
    if ((EUID == 0)); then
      remedy="run on a machine or in a container that permits mount namespaces (docker run --privileged, or with CAP_SYS_ADMIN)"
    else
      remedy="run as root on a machine or in a container that permits mount namespaces (docker run --privileged, or with CAP_SYS_ADMIN), or permit unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1)"
    fi
    printf 'loader_cache_check: skipped: %s\n' "'${namespace[*]}' is not permitted here ($(tr '\n' ' ' <"$tmp/unshare.err" |
      sed 's/ *$//')), so the stand-in cannot be put in the loader cache; $remedy"
    exit 77
  fi
  for kind in "${kinds[@]}"; do
    status=0
    "${namespace[@]}" bash "$0" --inside "$tmp" "$kind" || status=$?
    compare_machine "$tmp/before"
    ((status == 0)) || fail "the run with the stand-in ($kind) in the loader cache failed (status $status)"
    no_calls "the run with the stand-in ($kind) in the loader cache"
  done
  ok "the release test suite, the ship checks and the default build's dry run made no call into the library the loader cache or /etc/ld.so.preload names"
  ok "no libMoVexoDll* the machine's loader could find changed ($(wc -l <"$tmp/before") files)"
  exit 0
fi

# --- inside the private mount namespace ------------------------------------------------
tmp=$2 kind=$3
standin=$tmp/standin-$kind
needed=$(needed_name "$kind")
mount --make-rprivate /
mount -t tmpfs keystow-layers "$tmp/layers"
# overlay <directory> <name>: changes to the directory stay in the namespace.
overlay() {
  mkdir "$tmp/layers/$2" "$tmp/layers/$2.work"
  mount -t overlay "keystow-$2" \
    -o "lowerdir=$1,upperdir=$tmp/layers/$2,workdir=$tmp/layers/$2.work" "$1"
}
overlay "$PWD/build" build || fail "cannot put an overlay on build/"
# ldconfig writes its auxiliary cache (/var/cache/ldconfig/aux-cache) even
# when it is told where to put the cache itself.
if [[ -d /var/cache/ldconfig ]]; then
  mount -t tmpfs -o mode=700 keystow-ldconfig /var/cache/ldconfig
else
  overlay /var/cache var-cache || fail "cannot put an overlay on /var/cache for ldconfig's auxiliary cache"
fi
# Where the machine has no /etc/ld.so.preload, part 3 needs one to bind its
# own over: an overlay of /etc gets an empty one, which the loader takes for
# no preload at all.
if [[ $kind == soname && ! -e /etc/ld.so.preload ]]; then
  overlay /etc etc || fail "cannot put an overlay on /etc for an /etc/ld.so.preload"
  : >/etc/ld.so.preload
fi
# /usr/local/lib: a fresh tmpfs, which holds only what the check puts there:
# nothing in it is the machine's, so nothing written there reaches the machine.
mount -t tmpfs -o mode=755 keystow-usr-local-lib /usr/local/lib || fail "cannot put a tmpfs on /usr/local/lib"
(set -C && cat "$standin/$vexo_name.1.0.0" >"/usr/local/lib/$vexo_name.1.0.0") ||
  fail "cannot put the stand-in in /usr/local/lib"
chmod 755 "/usr/local/lib/$vexo_name.1.0.0"
ln -s "$vexo_name.1.0.0" "/usr/local/lib/$vexo_name.1"
ln -s "$vexo_name.1" "/usr/local/lib/$vexo_name"
# The check's own cache: /usr/local/lib first, so that its libMoVexoDll.so
# comes before any other directory's, then the machine's configuration.
printf '/usr/local/lib\ninclude /etc/ld.so.conf\n' >"$tmp/ld.so.conf"
[[ -f /etc/ld.so.cache ]] || fail "/etc/ld.so.cache is missing: nothing to put the check's cache over"
ldconfig -X -f "$tmp/ld.so.conf" -C "$tmp/ld.so.cache" 2>"$tmp/ldconfig.err" ||
  { cat "$tmp/ldconfig.err"; fail "ldconfig cannot make the loader cache"; }
mount --bind "$tmp/ld.so.cache" /etc/ld.so.cache
# A library directory the machine names on LD_LIBRARY_PATH comes before the
# cache; the stand-in's comes before it.
[[ -z ${LD_LIBRARY_PATH:-} ]] || export LD_LIBRARY_PATH=/usr/local/lib:$LD_LIBRARY_PATH

# The file the loader gives a program for the name it needs, with the
# environment of the check and without LD_LIBRARY_PATH.
chosen() {
  local program=$1 name=$2
  shift 2
  "$@" "$(loader)" --list "$program" | awk -v name="$name" '$1 == name { print $3 }'
}
for view in "" "env -u LD_LIBRARY_PATH"; do
  found=$(chosen "$tmp/probe-$kind" "$needed" $view)
  [[ $found == "/usr/local/lib/$needed" ]] ||
    fail "$kind: the loader would load '$found' for $needed${view:+ ($view)}, not the stand-in: calls into it would not be seen"
done
ok "$kind: the loader gives a program that needs $needed the stand-in (/usr/local/lib/$vexo_name -> $vexo_name.1 -> $vexo_name.1.0.0)"

# run_suite <what> <log>: the release test suite, which must pass.
run_suite() {
  ctest --test-dir build -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --output-on-failure >"$2" 2>&1 ||
    { grep -E 'Failed|\*\*\*' "$2" | head -n 40; fail "$kind: the release test suite failed $1"; }
  local skipped
  skipped=$(sed -n 's/^\t[0-9]* - \(.*\) (Skipped)$/\1/p' "$2" | paste -sd ' ')
  ok "$kind: the release test suite passed $1: $(sed -n 's/^100% tests passed, 0 tests failed out of //p' "$2") tests (skipped: ${skipped:-none})"
}
[[ $kind != soname ]] || run_suite "with the stand-in in the loader cache" "$tmp/ctest.log"

bash tests/ship_checks.sh >"$tmp/ship.log" 2>&1 || { tail -n 30 "$tmp/ship.log"; fail "$kind: the ship checks failed"; }
grep '^note - the installed keystow' "$tmp/ship.log" || true
ok "$kind: the ship checks passed, the README's main command included"

# The README's main command configured build/ as the default preset does:
# its keystow now loads the stand-in by name when an import starts, through
# its RUNPATH, /usr/local/lib, the directory the build found it in. The name
# is in a section of its own in the program.
keystow_loads=$(readelf -p keystow_client_library build/keystow 2>/dev/null | sed -n 's/^ *\[ *0\]  //p')
[[ $keystow_loads == "$needed" ]] || fail "$kind: the default build's keystow loads '$keystow_loads', not $needed"
! readelf -d build/keystow | grep -q 'NEEDED.*MoVexoDll' || fail "$kind: the default build's keystow needs a client library to start"
readelf -d build/keystow | grep -qF '(RUNPATH)            Library runpath: [/usr/local/lib]' ||
  fail "$kind: the default build's keystow does not search /usr/local/lib first: $(readelf -d build/keystow | grep PATH)"
[[ $(realpath -- "/usr/local/lib/$needed") == "/usr/local/lib/$vexo_name.1.0.0" ]] ||
  fail "$kind: /usr/local/lib/$needed is not the stand-in"
out=$(VEXO_SIM_DIR=$tmp/layers/dry-run build/vexo-sim exec build/keystow examples/device_cert.reg) ||
  fail "$kind: vexo-sim exec build/keystow examples/device_cert.reg ended with status $?"
[[ $out == 'Certificate data for <Device 01> added successfully!' ]] || fail "$kind: keystow printed: $out"
[[ $(wc -l <"$tmp/layers/dry-run/journal") == 3 ]] || fail "$kind: the dry run did not journal the example's three writes"
[[ ! -s $standin/record ]] || fail "$kind: the default build's dry run made $(wc -l <"$standin/record") calls into the stand-in"
ok "$kind: the default build loads the stand-in as $needed, and vexo-sim exec build/keystow imports the example into the simulator"
[[ $kind == soname ]] || exit 0

# --- 3. named by /etc/ld.so.preload --------------------------------------------------
printf '/usr/local/lib/%s\n' "$needed" >"$tmp/ld.so.preload"
mount --bind "$tmp/ld.so.preload" /etc/ld.so.preload
"$(loader)" --list /bin/true | grep -qF "/usr/local/lib/$needed (" ||
  fail "with /etc/ld.so.preload naming the stand-in, the loader does not map it into every program"
run_suite "with /etc/ld.so.preload naming the stand-in" "$tmp/ctest-ld-so-preload.log"
