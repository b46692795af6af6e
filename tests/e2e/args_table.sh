#!/usr/bin/env bash
# Shows that a wrong command line is refused with status 255 before any file
# is opened or anything written: standard output names what is wrong and
# shows the usage text, and one line on standard error says where every
# form is. Each row is one command line, next to a registration file that
# would import.
#
# usage: args_table.sh <keystow>
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 <keystow>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-args.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates\\Device]\n"Name"="Dev"\n' \
    >"$tmp/input.reg"

# the arguments, split at blanks | the first line of standard output
rows=(
    "|Error: invalid parameter count!"
    "-v -r 5.23.1.7.1.1 input.reg|Error: invalid parameter count!"
    "-v|Error: file name missing!"
    "--versionx|Error: file name missing!"
    "--help input.reg|Error: invalid parameter ordering!"
    "-r input.reg|Error: invalid parameter ordering!"
    "-x 5.23.1.7.1.1 input.reg|Error: invalid parameter!"
)

usage=$'USAGE: keystow [-v] <reg_file_name> \n -v: verbose output \n'
want_err=$'keystow: keystow --help names every form of the command line\n'
failed=0
run=0
for row in "${rows[@]}"; do
    run=$((run + 1))
    read -r -a args <<<"${row%%|*}"
    want_out=${row#*|}$'\n'$usage
    what="keystow ${row%%|*}"
    state=$tmp/state$run
    (cd "$tmp" && VEXO_SIM_DIR=$state "$keystow" "${args[@]}" </dev/null >out 2>err)
    status=$?
    if ! printf '%s' "$want_out" | cmp -s - "$tmp/out"; then
        echo "--- $what: stdout differs (expected, then got):"
        printf '%s' "$want_out" | cat -A
        cat -A "$tmp/out"
        failed=1
    fi
    if ! printf '%s' "$want_err" | cmp -s - "$tmp/err"; then
        echo "--- $what: stderr differs:"
        cat -A "$tmp/err"
        failed=1
    fi
    if [ "$status" != 255 ]; then
        echo "--- $what: status $status, expected 255"
        failed=1
    fi
    if [ -e "$state/journal" ]; then
        echo "--- $what: a journal was written"
        failed=1
    fi
done

if [ $failed -ne 0 ]; then
    echo "args table: FAILED"
    exit 1
fi
echo "args table: ok ($run runs)"
