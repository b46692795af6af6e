#!/usr/bin/env bash
# Shows that standard input, output or error closed when keystow starts
# stays closed to writes: a library that opens a file as it loads (preloaded
# here, open_at_load.c) gets a descriptor of its own, so the run's output
# never lands in that file, and the status is that of the run. keystow fills
# the closed descriptors from its .preinit_array, before any library's
# constructor runs.
#
# With standard input closed nothing is at stake (keystow neither reads nor
# writes it); the row shows that such a run goes on as usual.
#
# usage: closed_descriptors.sh <keystow> <open_at_load.so>
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 <keystow> <open_at_load.so>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2
library=$(realpath -- "$2") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-closed.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID
# The sanitizer runtime would insist on being loaded before the library.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
cd "$tmp" || exit 2

printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example]\n"Name"="Dev"\n' >dev.reg
added='Certificate data for <Dev> added successfully!'

failed=0
run=0
# check <what> <status> <stdout> <stderr> <closed> <args...>: runs keystow with
# the descriptors of <closed> (a list of 0, 1, 2) closed; the others go to
# files, and the library opens log$run.
check() {
    local what=$1 want_status=$2 want_out=$3 want_err=$4 closed=$5 status
    shift 5
    run=$((run + 1))
    local log=$tmp/log$run
    (
        export VEXO_SIM_DIR=$tmp/state$run KEYSTOW_TEST_OPEN_AT_LOAD=$log LD_PRELOAD=$library
        exec </dev/null >out$run 2>err$run
        case $closed in *0*) exec 0<&- ;; esac
        case $closed in *1*) exec 1>&- ;; esac
        case $closed in *2*) exec 2>&- ;; esac
        exec "$keystow" "$@"
    )
    status=$?
    if [ ! -e "$log" ]; then
        echo "--- $what: the library did not open its file: it was not loaded"
        failed=1
    elif [ -s "$log" ]; then
        echo "--- $what: the run's output landed in the library's file:"
        cat -A "$log"
        failed=1
    fi
    if [ "$status" != "$want_status" ]; then
        echo "--- $what: status $status, expected $want_status"
        failed=1
    fi
    if [ "$(cat out$run)" != "$want_out" ] || [ "$(cat err$run)" != "$want_err" ]; then
        echo "--- $what: output differs; standard output, then error:"
        cat -A out$run err$run
        failed=1
    fi
}

check "standard input closed" 0 "$added" "" 0 dev.reg
check "standard output closed" 251 "" "keystow: error writing standard output: Bad file descriptor" 1 dev.reg
# A run that reports an error: the message must not reach the library's file.
check "standard error closed" 254 "Error opening reg file <nope.reg>! " "" 2 nope.reg
check "all three closed" 251 "" "" 012 dev.reg

if [ $failed -ne 0 ]; then
    echo "closed descriptors: FAILED"
    exit 1
fi
echo "closed descriptors: ok ($run runs)"
