#!/usr/bin/env bash
# Shows that output which cannot be written never cuts an import short: with
# standard output on a full device, closed, or a pipe whose reader stops
# during the listing or during the transfer, every value is written, one line
# on standard error names the failure, and the status is 251 unless the run
# failed for another reason.
#
# usage: output_errors.sh <keystow>
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 <keystow>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-output.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID
cd "$tmp" || exit 2

# Three values, the middle one 64 KiB of bytes: the verbose run prints about
# 1 MB, far more than a pipe holds, both before and during the transfer.
{
    printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big]\n"Name"="Dev"\n'
    printf '"Cert"=hex:00'
    for ((i = 0; i < 4096; i++)); do
        printf ',\\\n  01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f'
    done
    printf '\n"Flags"=dword:00000010\n'
} >big.reg

# The journal of a run whose output is kept, for comparison.
VEXO_SIM_DIR=$tmp/whole "$keystow" -v big.reg >whole.out 2>whole.err </dev/null
whole_status=$?
if [ $whole_status -ne 0 ] || [ -s whole.err ] || [ "$(wc -l <whole/journal)" -ne 3 ]; then
    echo "the run with its output kept failed (status $whole_status):"
    cat whole.err
    exit 1
fi
# Where the transfer's own output starts; a reader that stops after it stops
# during the transfer.
listing_bytes=$(grep -a -b -m 1 '^Adding certificate data' whole.out | cut -d : -f 1)
if [ -z "$listing_bytes" ] || [ $((listing_bytes + 65536 * 4)) -gt "$(wc -c <whole.out)" ]; then
    echo "the verbose run prints too little after its listing (listing: ${listing_bytes:-?} bytes)"
    exit 1
fi

failed=0
run=0

# check <what> <expected status> <expected stderr> <expected journal: whole or none> <command...>
# The command runs with VEXO_SIM_DIR set to a fresh state directory.
check() {
    local what=$1 want_status=$2 want_err=$3 want_journal=$4
    shift 4
    run=$((run + 1))
    export VEXO_SIM_DIR=$tmp/state$run
    "$@" 2>err$run
    local status=$?
    if [ "$status" != "$want_status" ]; then
        echo "--- $what: status $status, expected $want_status"
        failed=1
    fi
    if ! printf '%s\n' "$want_err" | cmp -s - err$run; then
        echo "--- $what: stderr differs (expected, then got):"
        printf '%s\n' "$want_err" | cat -A
        cat -A err$run
        failed=1
    fi
    if [ "$want_journal" = whole ]; then
        if ! cmp -s whole/journal "$VEXO_SIM_DIR/journal"; then
            echo "--- $what: not every value was written; journal lines: $(wc -l <"$VEXO_SIM_DIR/journal" 2>&1)"
            failed=1
        fi
    elif [ -e "$VEXO_SIM_DIR/journal" ]; then
        echo "--- $what: a journal was written, none was expected"
        failed=1
    fi
}

# The status of keystow in a pipe, whatever the reader does.
piped() {
    local bytes=$1
    shift
    "$keystow" "$@" </dev/null | head -c "$bytes" >/dev/null
    return "${PIPESTATUS[0]}"
}
closed() { "$keystow" "$@" </dev/null >&-; }
full() { "$keystow" "$@" </dev/null >/dev/full; }

prefix='keystow: error writing standard output:'
check "a full device" 251 "$prefix No space left on device" whole full big.reg
check "a full device, verbose" 251 "$prefix No space left on device" whole full -v big.reg
check "a closed standard output" 251 "$prefix Bad file descriptor" whole closed big.reg
check "a reader that stops during the listing" 251 "$prefix Broken pipe" whole piped 1000 -v big.reg
check "a reader that stops during the transfer" 251 "$prefix Broken pipe" whole \
    piped $((listing_bytes + 100)) -v big.reg
# Any other failure keeps its own status. Its line on standard error comes
# first, and the output lost before it is named by its reason all the same.
check "a full device and an invalid net id" 252 \
    "keystow: field 6 of the net id, 300, is over 255"$'\n'"$prefix No space left on device" none \
    full -r 1.2.3.4.5.300 big.reg
check "a full device and an argument error" 255 \
    "keystow: keystow --help names every form of the command line"$'\n'"$prefix No space left on device" \
    none full
check "a full device and --help" 251 "$prefix No space left on device" none full --help

if [ $failed -ne 0 ]; then
    echo "output errors: FAILED"
    exit 1
fi
echo "output errors: ok ($run runs)"
