#!/usr/bin/env bash
# Runs the README's command for importing into many systems, as it is
# written there, on a list of net ids with what lists really hold: a UTF-8
# byte-order mark, Windows line ends, a blank and a tab after a net id, two
# empty lines, and a last line without a line break. keystow-fleet is found
# on PATH, keystow is the test program (KEYSTOW), and the command runs under
# vexo-sim exec, so every run imports into simulated systems. Shows that
# every system gets a log of its own with that run's whole output, that the
# table lists every system in the order of the list, and that the journal
# holds the imports of the list and nothing else. It runs in the C locale
# and, where there is one, in a UTF-8 locale. With a device file cut inside
# its certificate, the runs succeed with a warning, which the table lists
# apart from clean imports, and the status is 1.
#
# usage: many_systems.sh <keystow> <vexo-sim> <keystow-fleet> <README.md>
set -u

if [ $# -ne 4 ]; then
    echo "usage: $0 <keystow> <vexo-sim> <keystow-fleet> <README.md>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2
vexo_sim=$(realpath -- "$2") || exit 2
fleet=$(realpath -- "$3") || exit 2
readme=$(realpath -- "$4") || exit 2
here=$(dirname -- "$(realpath -- "$0")")
examples=$(dirname -- "$readme")/examples

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-many.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

command=$(python3 "$here/../doc_examples.py" block "$readme" "keystow-fleet ") || exit 2
if [ "$command" != "keystow-fleet netids.txt device_cert.reg" ]; then
    echo "many_systems: the README's command is no longer keystow-fleet netids.txt device_cert.reg:" >&2
    printf '%s\n' "$command" >&2
    exit 2
fi
printf '%s\n' "$command" >"$tmp/command.sh"
mkdir "$tmp/bin" && ln -s -- "$fleet" "$tmp/bin/keystow-fleet" || exit 2

# line of the list | the net id it names
rows=(
    $'\xef\xbb\xbf5.23.1.7.1.1\r|5.23.1.7.1.1'
    $'5.23.1.7.1.2 \r|5.23.1.7.1.2'
    $'5.23.1.7.1.3\t\r|5.23.1.7.1.3'
    $'\r|'
    $'|'
    $'5.23.1.7.1.4\r|5.23.1.7.1.4'
    $'5.23.1.7.1.5|5.23.1.7.1.5'
)
ids=()
for row in "${rows[@]}"; do
    [ -z "${row#*|}" ] || ids+=("${row#*|}")
done

# run <work dir> <locale>: the README's command in the work directory,
# standard output in $tmp/out; sets status.
run() {
    status=0
    (cd "$1" && env LC_ALL="$2" PATH="$tmp/bin:$PATH" KEYSTOW="$keystow" VEXO_SIM_DIR="$1/state" \
        "$vexo_sim" exec bash "$tmp/command.sh" >"$tmp/out" 2>"$tmp/err") || status=$?
    # vexo-sim's own end-of-run line is the dry run's (an outer guard, the
    # suite's, prints it instead); the imports' lines are checked.
    sed -i '/^vexo-sim: dry run: /d' "$tmp/err"
}
# table_row <net id> <result> <status> <log>: a line of the table.
table_row() { printf '%-23s  %-23s  %6s  %s\n' "$@"; }

failed=0
fail() {
    echo "--- $*"
    failed=1
}

locales=(C)
utf8=$(locale -a 2>/dev/null | grep -i -m 1 -E '^(C|en_US)\.utf-?8$')
[ -n "$utf8" ] && locales+=("$utf8")

# logs_of <work dir>: the one log directory the command made there, in logs.
logs_of() {
    local made=("$1"/keystow-fleet-*)
    logs=
    if [ ${#made[@]} != 1 ] || [ ! -d "${made[0]}" ]; then
        fail "$what: not one log directory: ${made[*]}"
        return 1
    fi
    logs=${made[0]##*/}
}

for locale in "${locales[@]}"; do
    work=$tmp/work-$locale
    mkdir "$work" || exit 2
    cp -- "$examples/device_cert.reg" "$work/" || exit 2
    : >"$work/netids.txt"
    count=${#rows[@]}
    for ((i = 0; i < count; ++i)); do
        if ((i + 1 < count)); then
            printf '%s\n' "${rows[i]%|*}" >>"$work/netids.txt"
        else
            printf '%s' "${rows[i]%|*}" >>"$work/netids.txt"
        fi
    done

    run "$work" "$locale"
    what="the README's command ($locale locale)"
    [ "$status" = 0 ] || fail "$what: status $status, expected 0"
    [ ! -s "$tmp/err" ] || { fail "$what: wrote on standard error:"; cat -A "$tmp/err"; }
    logs_of "$work" || continue
    {
        table_row "NET ID" RESULT STATUS LOG
        for id in "${ids[@]}"; do
            table_row "$id" "imported cleanly" 0 "$logs/$id.log"
        done
        echo "${#ids[@]} systems: ${#ids[@]} imported cleanly, 0 imported with a warning, 0 failed; logs in $logs"
    } >"$tmp/want-out"
    cmp -s "$tmp/want-out" "$tmp/out" ||
        { fail "$what: the table differs (expected, then got):"; cat -A "$tmp/want-out" "$tmp/out"; }
    found=$(ls -- "$work/$logs" | wc -l)
    [ "$found" = ${#ids[@]} ] || { fail "$what: $found logs for ${#ids[@]} systems:"; ls -- "$work/$logs"; }
    for id in "${ids[@]}"; do
        printf 'Certificate data for <Device 01> added successfully!\nkeystow-fleet: keystow -r %s device_cert.reg ended with status 0\n' \
            "$id" >"$tmp/want-log"
        cmp -s "$tmp/want-log" "$work/$logs/$id.log" ||
            { fail "$what: $id's log differs (expected, then got):"; cat -A "$tmp/want-log" "$work/$logs/$id.log" 2>&1; }
    done

    # The list's imports, each whole, and nothing else: the journal of the
    # same imports made one after the other, in any order.
    reference=$tmp/reference-$locale
    for id in "${ids[@]}"; do
        VEXO_SIM_DIR=$reference "$keystow" -r "$id" "$work/device_cert.reg" >/dev/null 2>&1
    done
    cmp -s <(sort "$reference/journal") <(sort "$work/state/journal") ||
        fail "$what: the journal does not hold the imports of the list, and only them"
done

# A device file cut inside its certificate: each run succeeds with a
# warning, which the table lists apart from clean imports.
work=$tmp/work-cut
mkdir "$work" || exit 2
head -c 1500 -- "$examples/device_cert.reg" >"$work/device_cert.reg" || exit 2
printf '5.23.1.7.1.1\n5.23.1.7.1.2\n' >"$work/netids.txt"
run "$work" C
what="the README's command with a cut device file"
[ "$status" = 1 ] || fail "$what: status $status, expected 1 (the runs printed a warning)"
[ ! -s "$tmp/err" ] || { fail "$what: wrote on standard error:"; cat -A "$tmp/err"; }
if logs_of "$work"; then
    {
        table_row "NET ID" RESULT STATUS LOG
        table_row 5.23.1.7.1.1 "imported with a warning" 0 "$logs/5.23.1.7.1.1.log"
        table_row 5.23.1.7.1.2 "imported with a warning" 0 "$logs/5.23.1.7.1.2.log"
        echo "2 systems: 0 imported cleanly, 2 imported with a warning, 0 failed; logs in $logs"
    } >"$tmp/want-out"
    cmp -s "$tmp/want-out" "$tmp/out" ||
        { fail "$what: the table differs (expected, then got):"; cat -A "$tmp/want-out" "$tmp/out"; }
fi

if [ $failed -ne 0 ]; then
    echo "many systems: FAILED"
    exit 1
fi
echo "many systems: ok (${#rows[@]} lines, locales: ${locales[*]})"
