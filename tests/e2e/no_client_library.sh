#!/usr/bin/env bash
# Shows that keystow needs no client library until its transfer starts. In a
# private mount namespace where no libMoVexoDll can be found, the build-tree
# keystow and the one made for installing give their help, their version and
# every command-line, file and net id error with the usual status; an import
# gives status 127 and keystow's own line naming libMoVexoDll.so and what
# the loader said, and writes nothing. With a library that lacks a call
# (incomplete_client.c, which says when it is loaded) where each of them
# looks, nothing but the import loads it, and the import refuses it, naming
# the missing call. Under vexo-sim exec, the import loads the simulator and
# lands in its journal, with that library on LD_LIBRARY_PATH.
#
# The namespace hides every place the dynamic loader would search for the
# library by name: /usr/local/lib and the build-tree keystow's RUNPATH under
# empty tmpfs, the loader's cache and /etc/ld.so.preload under an empty
# file, and each libMoVexoDll* in the loader's default directories under an
# empty file too; LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT are unset. Only
# there, and under vexo-sim exec, is the product run. Where no such
# namespace can be made (unshare -m as root, else unshare -rm), the script
# says so and exits with status 77, skipped.
#
# usage: no_client_library.sh <keystow> <installed keystow> <vexo-sim> <incomplete_client.so> <name>
# where <name> is the one keystow loads the library by (libMoVexoDll.so, or
# the soname of the real library the build found).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

fail() { printf 'no_client_library: FAIL: %s\n' "$*" >&2; exit 1; }

if [[ ${1-} == --inside ]]; then
  inside=1
  shift
else
  inside=
fi
(($# == (inside ? 6 : 5))) || { echo "usage: $0 <keystow> <installed keystow> <vexo-sim> <incomplete_client.so> <name>" >&2; exit 2; }
keystow=$(realpath -- "$1")
installed=$(realpath -- "$2")
vexo_sim=$(realpath -- "$3")
incomplete=$(realpath -- "$4")
name=$5
unset VEXO_SIM_FAULT VEXO_SIM_NETID

# run <program> <args...>: runs it, with status, out and err set.
run() {
  status=0
  out=$("$@" 2>"$tmp/err") || status=$?
  err=$(<"$tmp/err")
}
# expect <what> <status> <stdout's first line> <stderr>: the two texts are
# patterns.
expect() {
  [[ $status == "$2" ]] || fail "$1: status $status, not $2 (standard error: $err)"
  # shellcheck disable=SC2053 # patterns on purpose
  [[ ${out%%$'\n'*} == $3 ]] || fail "$1: standard output begins '${out%%$'\n'*}', not '$3'"
  # shellcheck disable=SC2053
  [[ $err == $4 ]] || fail "$1: standard error '$err', not '$4'"
}

if [[ -z $inside ]]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-no-library.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  chmod 0755 "$tmp"
  # The dry run: vexo-sim exec's guard answers keystow's dlopen with the
  # simulator, whatever LD_LIBRARY_PATH names.
  mkdir -m 0755 "$tmp/incomplete"
  cp "$incomplete" "$tmp/incomplete/$name"
  for program in "$keystow" "$installed"; do
    rm -rf "$tmp/state"
    run env LD_LIBRARY_PATH="$tmp/incomplete" VEXO_SIM_DIR="$tmp/state" \
      "$vexo_sim" exec "$program" "$(dirname "$0")/../../examples/minimal.reg"
    # (The count of answered opens is the machine's where it preloads a client library.)
    expect "vexo-sim exec $program" 0 'Certificate data for <Dev> added successfully!' \
      "vexo-sim: dry run: 2 writes went to the simulated registry in $tmp/state, none to a Morvane system; *answered by the simulator"
    [[ $(wc -l <"$tmp/state/journal") == 2 ]] || fail "vexo-sim exec $program: the journal does not hold the two writes"
  done

  if ((EUID == 0)); then namespace=(unshare -m); else namespace=(unshare -rm); fi
  if ! "${namespace[@]}" true 2>"$tmp/unshare.err"; then
    echo "no_client_library: skipped: '${namespace[*]}' is not permitted here ($(tr '\n' ' ' <"$tmp/unshare.err"))"
    exit 77
  fi
  "${namespace[@]}" bash "$0" --inside "$@" "$tmp"
  echo "no_client_library: passed"
  exit 0
fi

# --- in the namespace -------------------------------------------------------------
tmp=${6:?}
mount --make-rprivate /
: >"$tmp/empty"
for file in /etc/ld.so.cache /etc/ld.so.preload; do
  [[ ! -e $file ]] || mount --bind "$tmp/empty" "$file"
done
[[ ! -d /usr/local/lib ]] || mount -t tmpfs -o mode=0755 none /usr/local/lib
# The loader's default directories, with their hardware-capability
# subdirectories; a trailing slash follows a directory that is a link.
while IFS= read -r -d '' found; do
  [[ ! -e $found ]] || mount --bind "$tmp/empty" "$found" || fail "cannot hide $found"
done < <(find /lib/ /usr/lib/ /lib64/ /usr/lib64/ -maxdepth 4 -name 'libMoVexoDll*' -print0 2>/dev/null)
runpath=$(readelf -dW "$keystow" | sed -n 's/.*(\(RUN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
[[ -n $runpath ]] || fail "$keystow has no RUNPATH: it is not the build-tree program"
IFS=: read -ra runpath_dirs <<<"$runpath"
for dir in "${runpath_dirs[@]}"; do
  [[ $dir == /* && $dir != *'$'* ]] || fail "cannot hide the RUNPATH entry '$dir'"
  [[ ! -d $dir ]] || mount -t tmpfs -o mode=0755 none "$dir"
done
[[ -z $(readelf -dW "$installed" | grep -E '\((RUN)?PATH\)') ]] || fail "$installed carries a search path"
unset LD_LIBRARY_PATH LD_PRELOAD LD_AUDIT
export VEXO_SIM_DIR=$tmp/state
rm -rf "$VEXO_SIM_DIR"

cd "$tmp"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example]\n"Name"="Dev"\n' >dev.reg
printf 'root:x:0:0:root:/root:/bin/bash\n' >passwd
not_loaded="keystow: cannot load the Vexo client library $name: $name: cannot open shared object file: *"
for program in "$keystow" "$installed"; do
  # what, status, standard output's first line, standard error, arguments
  while IFS='|' read -r what want_status want_out want_err args; do
    read -ra argv <<<"$args"
    run "$program" "${argv[@]}"
    expect "$program, $what" "$want_status" "$want_out" "$want_err"
  done <<EOF_ROWS
--help|0|Usage: keystow FILE||--help
--version|0|keystow [0-9]*||--version
a command-line error|255|Error: file name missing!|keystow: keystow --help names every form of the command line|-x
a file that is not there|254|Error opening reg file <none.reg>! |Error, couldn't open file: No such file or directory|none.reg
a file that is not a registration file|253|Reg file invalid!*|*|passwd
a net id that is not one|252|Format of zelm net id <5.23.1.7.1> is invalid!|*|-r 5.23.1.7.1 dev.reg
an import|127||$not_loaded|dev.reg
EOF_ROWS
  [[ $err != *$'\n'* ]] || fail "$program: the import's refusal is more than one line: $err"
  # In verbose mode the listing of what was read comes first, and nothing of the transfer.
  run "$program" -v dev.reg
  expect "$program, a verbose import" 127 '*' "$not_loaded"
  [[ $out == *'Name'* && $out != *'Adding certificate data'* ]] ||
    fail "$program -v: standard output is not the listing alone: $out"
done
[[ ! -e $VEXO_SIM_DIR ]] || fail "a run without the client library made $VEXO_SIM_DIR"

# The incomplete library where each program looks: the build tree's RUNPATH,
# and LD_LIBRARY_PATH for the one made for installing.
cp "$incomplete" "${runpath_dirs[0]}/$name"
refused="incomplete client library loaded
keystow: cannot load the Vexo client library $name: *$name: undefined symbol: VexoSyncWriteReqEx"
programs=("env LD_LIBRARY_PATH=$tmp/incomplete $installed")
# Under the sanitizers, dlopen goes through their runtime's interceptor, and
# the loader takes the runtime for the caller, whose RUNPATH it searches in
# place of keystow's: there the build tree's keystow does not find a
# library in its own RUNPATH.
[[ -n ${KEYSTOW_E2E_SANITIZED-} ]] || programs+=("$keystow")
for program in "${programs[@]}"; do
  read -ra command <<<"$program"
  run "${command[@]}" --help
  expect "$program --help, an incomplete library in reach" 0 'Usage: keystow FILE' ''
  run "${command[@]}" -r 5.23.1.7.1 dev.reg
  expect "$program, a net id error, an incomplete library in reach" 252 'Format of zelm net id*' '*'
  [[ $err != *'library loaded'* ]] || fail "$program: a net id error loaded the client library"
  run "${command[@]}" dev.reg
  expect "$program, an import, an incomplete library in reach" 127 '' "$refused"
done

# The loader's words hold the path it found the library at: a line break in
# it is shown as \x0a, and the refusal stays one line.
odd=$tmp/odd$'\n'dir
mkdir -m 0755 "$odd"
cp "$incomplete" "$odd/$name"
run env LD_LIBRARY_PATH="$odd" "$installed" dev.reg
expect "$installed, an incomplete library in a directory whose name holds a line break" 127 '' \
  "incomplete client library loaded
keystow: cannot load the Vexo client library $name: $tmp/odd\\\\x0adir/$name: undefined symbol: VexoSyncWriteReqEx"
