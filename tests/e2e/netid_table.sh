#!/usr/bin/env bash
# Shows that keystow -r takes exactly six fields of one to three digits worth
# 0 to 255 each, and that any other net id is reported before anything is
# written, with values and without, and even before a key path that names no
# key: nothing is written then. A refused net id that holds a blank, a
# control character or any other byte outside printable ASCII gets one line
# on standard error that names it; any other gets one that names the field
# that is wrong and why, or how many fields it has. Each row runs against a fresh simulated
# system and checks standard output, standard error, the status and the
# journal, and a refused net id also the order of a log of both streams.
#
# usage: netid_table.sh <keystow>
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 <keystow>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-netid.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

header='Windows Registry Editor Version 5.00'
printf '%s\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates\\Device]\n"Name"="Dev"\n"Flags"=dword:00000010\n' \
    "$header" >"$tmp/values.reg"
printf '%s\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates\\Device]\n' "$header" >"$tmp/no_values.reg"
printf '%s\n\n[HKEY_LOCAL_MACHINE]\n"Name"="Dev"\n' "$header" >"$tmp/no_key.reg"

# The two records of values.reg, as the journal holds them after the net id.
records=(
    "10000 200 0 50 534f4654574152455c4578616d706c655c4365727469666963617465735c446576696365004e616d65000100000044657600"
    "10000 200 0 51 534f4654574152455c4578616d706c655c4365727469666963617465735c44657669636500466c616773000400000010000000"
)

# net id text | the net id the journal shows, or "-" for a text that is no net id
rows=(
    "5.23.1.7.1.1|5.23.1.7.1.1"
    "0.0.0.0.0.0|0.0.0.0.0.0"
    "255.255.255.255.255.255|255.255.255.255.255.255"
    "001.002.003.004.005.006|1.2.3.4.5.6"
    "9.10.99.100.199.200|9.10.99.100.199.200"
    "5.23.1.300.1.1|-"
    "5.23.1.7.1.256|-"
    "0001.0.0.0.0.0|-"
    "-1.2.3.4.5.6|-"
    "+1.2.3.4.5.6|-"
    "99999999999999999999.1.1.1.1.1|-"
    "1.2.3.4.5.6.7|-"
    "1.2.3.4.5|-"
    "1.2.3.4.5.6.|-"
    ".5.23.1.7.1|-"
    "5.23.1.7.1|-"
    "5.23.1.7.1.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0|-"
    "5.23.1.7.1.1234567890123456789012345678901234567890123456789012345678901234567890|-"
    " 5.23.1.7.1.1|-"
    "5. 23.1.7.1.1|-"
    "5.23.1.7.1.1 |-"
    "5.23.1.7.1.1/x|-"
    "5..1.7.1.1|-"
    "0x5.23.1.7.1.1|-"
    "|-"
    "not-a-netid|-"
    "%s%n.1.1.1.1.1|-"
    "5.23.1.7.1%n%s|-"
    $'5.23.1.7.1.1\r|-'
    $'5.23\t1.7.1.1|-'
    $'5.23.1.7.1.1\n|-'
    $'\x01.23.1.7.1.1|-'
    $'5.23.1.7.1\x7f|-'
    $'\xef\xbb\xbf5.23.1.7.1.1|-'
    $'5.23.1.7.1.1\xc2\xa0|-'
    $'5.23.1.7.1.1\xa0|-'
    $'5.23.1.7.1.\xc3\xa9|-'
    $'5.23.1.7.1.1\xef\xbb|-'
)

# What standard error says of every other refused text: which field is
# wrong and why, or how many fields it has.
declare -A field_hints=(
    ["5.23.1.300.1.1"]="keystow: field 4 of the net id, 300, is over 255"
    ["5.23.1.7.1.256"]="keystow: field 6 of the net id, 256, is over 255"
    ["0001.0.0.0.0.0"]="keystow: field 1 of the net id, 0001, has more than three digits"
    ["-1.2.3.4.5.6"]="keystow: field 1 of the net id, -1, holds -, which is not a digit"
    ["+1.2.3.4.5.6"]="keystow: field 1 of the net id, +1, holds +, which is not a digit"
    ["99999999999999999999.1.1.1.1.1"]="keystow: field 1 of the net id, 99999999999999999999, has more than three digits"
    ["1.2.3.4.5.6.7"]="keystow: the net id has 7 fields, where six are needed"
    ["1.2.3.4.5"]="keystow: the net id has 5 fields, where six are needed"
    ["1.2.3.4.5.6."]="keystow: field 7 of the net id is empty"
    ["5.23.1.7.1.1/x"]="keystow: field 6 of the net id, 1/x, holds /, which is not a digit"
    ["5..1.7.1.1"]="keystow: field 2 of the net id is empty"
    [".5.23.1.7.1"]="keystow: field 1 of the net id is empty"
    ["0x5.23.1.7.1.1"]="keystow: field 1 of the net id, 0x5, holds x, which is not a digit"
    ["not-a-netid"]="keystow: field 1 of the net id, not-a-netid, holds n, which is not a digit"
    ["%s%n.1.1.1.1.1"]="keystow: field 1 of the net id, %s%n, holds %, which is not a digit"
    ["5.23.1.7.1%n%s"]="keystow: field 5 of the net id, 1%n%s, holds %, which is not a digit"
    ["5.23.1.7.1"]="keystow: the net id has 5 fields, where six are needed"
    ["5.23.1.7.1.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"]="keystow: the net id has 102 fields, where six are needed"
    ["5.23.1.7.1.1234567890123456789012345678901234567890123456789012345678901234567890"]="keystow: field 6 of the net id, 1234567890123456789012345678901234567890123456789012345678901234..., has more than three digits"
)

# What standard error says of a net id that holds a blank or a control
# character.
declare -A hints=(
    [" 5.23.1.7.1.1"]="keystow: the net id holds a blank at its start"
    ["5. 23.1.7.1.1"]="keystow: the net id holds a blank after <5.>"
    ["5.23.1.7.1.1 "]="keystow: the net id holds a blank after <5.23.1.7.1.1>"
    [$'5.23.1.7.1.1\r']="keystow: the net id holds a carriage return (\\r) after <5.23.1.7.1.1>; a list written on Windows ends each line with one: strip them with tr -d '\\r'"
    [$'5.23\t1.7.1.1']="keystow: the net id holds a tab (\\t) after <5.23>"
    [$'5.23.1.7.1.1\n']="keystow: the net id holds a line break (\\n) after <5.23.1.7.1.1>"
    [$'\x01.23.1.7.1.1']="keystow: the net id holds the control character \\x01 at its start"
    [$'5.23.1.7.1\x7f']="keystow: the net id holds the control character \\x7f after <5.23.1.7.1>"
    [$'\xef\xbb\xbf5.23.1.7.1.1']="keystow: the net id holds a UTF-8 byte-order mark (EF BB BF) at its start; a list saved as UTF-8 with a byte-order mark starts with one: strip it with sed '1s/^\\xEF\\xBB\\xBF//'"
    [$'5.23.1.7.1.1\xc2\xa0']="keystow: the net id holds a no-break space (C2 A0) after <5.23.1.7.1.1>"
    [$'5.23.1.7.1.1\xa0']="keystow: the net id holds a no-break space (A0) after <5.23.1.7.1.1>"
    [$'5.23.1.7.1.\xc3\xa9']="keystow: the net id holds the non-ASCII byte \\xc3 after <5.23.1.7.1.>"
    [$'5.23.1.7.1.1\xef\xbb']="keystow: the net id holds the non-ASCII byte \\xef after <5.23.1.7.1.1>"
)

failed=0
run=0

# check <net id text> <file> <expected stdout> <expected status> <expected journal file or "">
check() {
    local text=$1 file=$2 want_out=$3 want_status=$4 want_journal=$5
    run=$((run + 1))
    local state=$tmp/state$run
    VEXO_SIM_DIR=$state "$keystow" -r "$text" "$tmp/$file" </dev/null \
        >"$tmp/out" 2>"$tmp/err"
    local status=$?
    local what="-r [$text] $file"
    if ! printf '%s' "$want_out" | cmp -s - "$tmp/out"; then
        echo "--- $what: stdout differs (expected, then got):"
        printf '%s' "$want_out" | cat -A
        cat -A "$tmp/out"
        failed=1
    fi
    local want_err=
    if [ "$shown" = - ]; then
        if [ -z "$text" ]; then
            want_err=$'keystow: the net id is empty; it is six numbers from 0 to 255 joined by dots\n'
        elif [ -n "${hints[$text]+set}" ]; then
            want_err=${hints[$text]}$'\n'
        elif [ -n "${field_hints[$text]+set}" ]; then
            want_err=${field_hints[$text]}$'\n'
        else
            want_err="(no line of standard error known for this net id)"
        fi
    fi
    if ! printf '%s' "$want_err" | cmp -s - "$tmp/err"; then
        echo "--- $what: stderr differs (expected, then got):"
        printf '%s' "$want_err" | cat -A
        cat -A "$tmp/err"
        failed=1
    fi
    if [ "$status" != "$want_status" ]; then
        echo "--- $what: status $status, expected $want_status"
        failed=1
    fi
    # A log of both streams (>log 2>&1) reads as the run went: the refusal,
    # then the line that says why.
    if [ -n "$want_err" ] && [ "$file" = values.reg ]; then
        VEXO_SIM_DIR=$state-combined "$keystow" -r "$text" "$tmp/$file" </dev/null >"$tmp/combined" 2>&1
        if ! printf '%s%s' "$want_out" "$want_err" | cmp -s - "$tmp/combined"; then
            echo "--- $what: the log of both streams differs (expected, then got):"
            printf '%s%s' "$want_out" "$want_err" | cat -A
            cat -A "$tmp/combined"
            failed=1
        fi
    fi
    if [ -n "$want_journal" ]; then
        if ! cmp -s "$want_journal" "$state/journal"; then
            echo "--- $what: journal differs (expected, then got):"
            cat "$want_journal"
            cat "$state/journal" 2>&1
            failed=1
        fi
    elif [ -e "$state/journal" ]; then
        echo "--- $what: a journal was written, none was expected:"
        cut -c 1-120 "$state/journal"
        failed=1
    fi
}

for row in "${rows[@]}"; do
    text=${row%|*}
    shown=${row##*|}
    if [ "$shown" = "-" ]; then
        refused=$(printf 'Format of zelm net id <%s> is invalid!\n_' "$text")
        refused=${refused%_}
        check "$text" values.reg "$refused" 252 ""
        check "$text" no_values.reg "$refused" 252 ""
        check "$text" no_key.reg "$refused" 252 ""
        continue
    fi
    for record in "${records[@]}"; do
        printf '%s %s\n' "$shown" "$record"
    done >"$tmp/expected_journal"
    check "$text" values.reg $'Certificate data for <Dev> added successfully!\n' 0 "$tmp/expected_journal"
    check "$text" no_values.reg $'Certificate data for <> added successfully!\n' 0 ""
    check "$text" no_key.reg $'Key path <HKEY_LOCAL_MACHINE> names no key below its hive!\n' 252 ""
done

if [ $failed -ne 0 ]; then
    echo "net id table: FAILED"
    exit 1
fi
echo "net id table: ok ($run runs)"
