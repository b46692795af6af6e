#!/usr/bin/env bash
# Runs the README's recipe for importing into many systems, as it is written
# there, on a list of net ids with what lists really hold: a UTF-8
# byte-order mark, Windows line ends, a blank and a tab after a net id, two
# empty lines, the same net id twice, a slash, and a last line without a
# line break. keystow is the test program, found first on PATH, so every run
# imports into simulated systems. Shows that every line of the list gets a
# log of its own with that run's whole output, that statuses.txt holds every
# run in the order of the list, that the failures are listed, and that the
# journal holds the imports of the good lines and nothing else. It runs in
# the C locale and, where there is one, in a UTF-8 locale. With a device
# file cut inside its certificate, the runs succeed with a warning, and the
# recipe lists them apart from clean imports.
#
# usage: many_systems.sh <keystow> <README.md>
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 <keystow> <README.md>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2
readme=$(realpath -- "$2") || exit 2
here=$(dirname -- "$(realpath -- "$0")")
examples=$(dirname -- "$readme")/examples

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-many.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

recipe=$(python3 "$here/../doc_examples.py" block "$readme" "xargs -d '\\n' -P 8") || exit 2
# The recipe must name keystow by its bare name, which PATH resolves below.
if ! grep -q '^    keystow -r "$id" device_cert.reg ' <<<"$recipe"; then
    echo "many_systems: the README's recipe no longer runs keystow -r \"\$id\" device_cert.reg:" >&2
    printf '%s\n' "$recipe" >&2
    exit 2
fi
printf '%s\n' "$recipe" >"$tmp/recipe.sh"
mkdir "$tmp/bin" && ln -s -- "$keystow" "$tmp/bin/keystow" || exit 2

# line of the list | log file | status
rows=(
    $'\xef\xbb\xbf5.23.1.7.1.1\r|0001-5.23.1.7.1.1.log|0'
    $'5.23.1.7.1.1 \r|0002-5.23.1.7.1.1_.log|252'
    $'5.23.1.7.1.1\t\r|0003-5.23.1.7.1.1_.log|252'
    $'\r|0004-.log|252'
    $'|0005-.log|252'
    $'5.23.1.7.1.2\r|0006-5.23.1.7.1.2.log|0'
    $'5.23.1.7.1.1/x\r|0007-5.23.1.7.1.1__.log|252'
    $'5.23.1.7.1.1|0008-5.23.1.7.1.1.log|0'
)

failed=0
fail() {
    echo "--- $*"
    failed=1
}

locales=(C)
utf8=$(locale -a 2>/dev/null | grep -i -m 1 -E '^(C|en_US)\.utf-?8$')
[ -n "$utf8" ] && locales+=("$utf8")

for locale in "${locales[@]}"; do
    work=$tmp/work-$locale
    mkdir "$work" || exit 2
    cp -- "$examples/device_cert.reg" "$work/" || exit 2
    : >"$work/netids.txt"
    : >"$tmp/want-statuses"
    : >"$tmp/want-failures"
    count=${#rows[@]}
    for ((i = 0; i < count; ++i)); do
        IFS='|' read -r line log status <<<"${rows[i]}"
        if ((i + 1 < count)); then
            printf '%s\n' "$line" >>"$work/netids.txt"
        else
            printf '%s' "$line" >>"$work/netids.txt"
        fi
        # The net id keystow is given: the line without the mark and the
        # carriage return.
        id=${line#$'\xef\xbb\xbf'}
        id=${id%$'\r'}
        printf '%s logs/%s %s\n' "$status" "$log" "$id" >>"$tmp/want-statuses"
        if [ "$status" = 0 ]; then
            printf 'Certificate data for <Device 01> added successfully!\n' >"$tmp/want-$log"
        else
            printf 'Format of zelm net id <%s> is invalid!\n' "$id" >"$tmp/want-$log"
            case $id in
                *' ') echo "keystow: the net id holds a blank after <${id% }>" ;;
                *$'\t') echo "keystow: the net id holds a tab (\\t) after <${id%$'\t'}>" ;;
                '') echo "keystow: the net id is empty; it is six numbers from 0 to 255 joined by dots" ;;
                */x) echo "keystow: field 6 of the net id, 1/x, holds /, which is not a digit" ;;
            esac >>"$tmp/want-$log"
            printf 'failed: %s (status %s, see logs/%s)\n' "$id" "$status" "$log" >>"$tmp/want-failures"
        fi
    done

    status=0
    (cd "$work" && env LC_ALL="$locale" PATH="$tmp/bin:$PATH" VEXO_SIM_DIR="$work/state" \
        bash "$tmp/recipe.sh" >"$tmp/out" 2>"$tmp/err") || status=$?
    what="the recipe ($locale locale)"
    [ "$status" = 1 ] || fail "$what: status $status, expected 1 (there were failed runs)"
    [ ! -s "$tmp/err" ] || { fail "$what: wrote on standard error:"; cat -A "$tmp/err"; }
    cmp -s "$tmp/want-failures" "$tmp/out" ||
        { fail "$what: the failures listed differ (expected, then got):"; cat -A "$tmp/want-failures" "$tmp/out"; }
    cmp -s "$tmp/want-statuses" "$work/statuses.txt" ||
        { fail "$what: statuses.txt differs (expected, then got):"; cat -A "$tmp/want-statuses" "$work/statuses.txt"; }
    logs=$(ls -- "$work/logs" | wc -l)
    [ "$logs" = "$count" ] || { fail "$what: $logs logs for $count lines:"; ls -- "$work/logs"; }
    for row in "${rows[@]}"; do
        IFS='|' read -r _ log _ <<<"$row"
        cmp -s "$tmp/want-$log" "$work/logs/$log" ||
            { fail "$what: logs/$log differs (expected, then got):"; cat -A "$tmp/want-$log" "$work/logs/$log" 2>&1; }
    done

    # The good lines' imports, each whole, and nothing else: the journal of
    # the same imports made one after the other, in any order.
    reference=$tmp/reference-$locale
    for id in 5.23.1.7.1.1 5.23.1.7.1.2 5.23.1.7.1.1; do
        VEXO_SIM_DIR=$reference "$keystow" -r "$id" "$work/device_cert.reg" >/dev/null 2>&1
    done
    cmp -s <(sort "$reference/journal") <(sort "$work/state/journal") ||
        fail "$what: the journal does not hold the three imports of the good lines, and only them"
done

# A device file cut inside its certificate: each run succeeds with a
# warning, which the recipe lists apart from clean imports.
work=$tmp/work-cut
mkdir "$work" || exit 2
head -c 1500 -- "$examples/device_cert.reg" >"$work/device_cert.reg" || exit 2
printf '5.23.1.7.1.1\n5.23.1.7.1.2\n' >"$work/netids.txt"
status=0
(cd "$work" && env LC_ALL=C PATH="$tmp/bin:$PATH" VEXO_SIM_DIR="$work/state" \
    bash "$tmp/recipe.sh" >"$tmp/out" 2>"$tmp/err") || status=$?
what="the recipe with a cut device file"
[ "$status" = 1 ] || fail "$what: status $status, expected 1 (the runs printed a warning)"
[ ! -s "$tmp/err" ] || { fail "$what: wrote on standard error:"; cat -A "$tmp/err"; }
printf 'warning: %s (see logs/%s)\n' 5.23.1.7.1.1 0001-5.23.1.7.1.1.log 5.23.1.7.1.2 \
    0002-5.23.1.7.1.2.log >"$tmp/want-warnings"
cmp -s "$tmp/want-warnings" "$tmp/out" ||
    { fail "$what: the runs listed differ (expected, then got):"; cat -A "$tmp/want-warnings" "$tmp/out"; }
printf '0 logs/%s %s\n' 0001-5.23.1.7.1.1.log 5.23.1.7.1.1 0002-5.23.1.7.1.2.log 5.23.1.7.1.2 \
    >"$tmp/want-statuses"
cmp -s "$tmp/want-statuses" "$work/statuses.txt" ||
    { fail "$what: statuses.txt differs (expected, then got):"; cat -A "$tmp/want-statuses" "$work/statuses.txt"; }

if [ $failed -ne 0 ]; then
    echo "many systems: FAILED"
    exit 1
fi
echo "many systems: ok (${#rows[@]} lines, locales: ${locales[*]})"
