#!/usr/bin/env bash
# keystow-fleet on lists as Windows and spreadsheets write them. The imports
# run under vexo-sim exec with KEYSTOW naming the test program and a state
# directory of the script's own; the runs that only count or name keystow
# use a fake one, a script that never loads a client library.
#
#  - a list with a byte-order mark, CRLF, a blank line, a comment and a bad
#    net id is refused with the line's number before any import: nothing in
#    the simulated registries, no log directory;
#  - without the bad line, three systems imported, exit 0, one log each;
#  - one system's file cut inside its certificate is listed as imported with
#    a warning, one that is no registration file as failed with its status;
#  - every kind of bad line is refused with its number, and nothing runs;
#  - -j bounds the runs side by side; a stop signal starts no further run;
#  - keystow is KEYSTOW, else the one beside keystow-fleet, else PATH's.
#
# usage: fleet.sh <keystow> <vexo-sim> <keystow-fleet> <examples dir>
set -u

if [ $# -ne 4 ]; then
    echo "usage: $0 <keystow> <vexo-sim> <keystow-fleet> <examples dir>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2
vexo_sim=$(realpath -- "$2") || exit 2
fleet=$(realpath -- "$3") || exit 2
examples=$(realpath -- "$4") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-fleet-test.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID KEYSTOW

failed=0
fail() {
    echo "--- $*"
    failed=1
}
show_files() { for f in "$@"; do echo "== $f"; cat -A -- "$f" 2>&1; done; }

cd "$tmp" || exit 2
cp -- "$examples/device_cert.reg" device_cert.reg || exit 2
head -c 1500 -- device_cert.reg >cut.reg || exit 2
cp -- device_cert.reg 'my cert.reg' || exit 2
printf 'not a registration file\n' >notes.txt
export VEXO_SIM_DIR=$tmp/state

# fleet <stdout> <stderr> ARG...: keystow-fleet under vexo-sim exec with the
# test program as keystow; sets status.
fleet() {
    local out=$1 err=$2
    shift 2
    status=0
    KEYSTOW=$keystow "$vexo_sim" exec "$fleet" "$@" >"$out" 2>"$err" </dev/null || status=$?
    # vexo-sim's own end-of-run line is the dry run's (an outer guard, the
    # suite's, prints it instead); keystow-fleet's lines are checked.
    sed -i '/^vexo-sim: dry run: /d' "$err"
}
# registry_of <netid>: what vexo-sim show prints of the system.
registry_of() { "$vexo_sim" show "$1" 2>/dev/null; }
empty_registry=$(printf 'Windows Registry Editor Version 5.00\n')

# --- the list with a bad line, then without it -----------------------------------
good=(5.23.1.7.1.1 5.23.1.7.1.2 5.23.1.7.1.3)
printf '\xef\xbb\xbf# systems of hall 5\r\n%s\r\n\r\n5.23.1.300.1.1\r\n%s ; device_cert.reg # two\r\n%s,"my cert.reg"' \
    "${good[@]}" >bad-list.txt
fleet out err -o logs bad-list.txt device_cert.reg
what="a list with a bad net id on line 4"
[ "$status" = 2 ] || fail "$what: status $status, expected 2"
want='keystow-fleet: bad-list.txt:4: 5.23.1.300.1.1 is not a Zelm net id'
[ "$(cat err)" = "$want" ] || { fail "$what: standard error is not '$want':"; show_files err; }
[ ! -s out ] || { fail "$what: wrote on standard output:"; show_files out; }
[ ! -e logs ] || fail "$what: made the log directory"
[ ! -e state/journal ] || { fail "$what: the journal was written:"; show_files state/journal; }
for id in "${good[@]}"; do
    [ "$(registry_of "$id")" = "$empty_registry" ] || fail "$what: $id's registry is not empty"
done

grep -av '^5\.23\.1\.300' bad-list.txt >list.txt
fleet out err -o logs list.txt device_cert.reg
what="the list without its bad line"
[ "$status" = 0 ] || { fail "$what: status $status, expected 0"; show_files out err; }
[ ! -s err ] || { fail "$what: wrote on standard error:"; show_files err; }
{
    printf '%-23s  %-23s  %6s  %s\n' "NET ID" RESULT STATUS LOG
    for id in "${good[@]}"; do
        printf '%-23s  %-23s  %6s  %s\n' "$id" "imported cleanly" 0 "logs/$id.log"
    done
    echo "3 systems: 3 imported cleanly, 0 imported with a warning, 0 failed; logs in logs"
} >want-out
cmp -s want-out out || { fail "$what: the table differs (expected, then got):"; show_files want-out out; }
[ "$(ls logs | tr '\n' ' ')" = "5.23.1.7.1.1.log 5.23.1.7.1.2.log 5.23.1.7.1.3.log " ] ||
    { fail "$what: the logs are not one per system:"; ls -l logs; }
files=(device_cert.reg device_cert.reg 'my cert.reg')
for i in 0 1 2; do
    id=${good[i]}
    printf 'Certificate data for <Device 01> added successfully!\nkeystow-fleet: keystow -r %s %s ended with status 0\n' \
        "$id" "${files[i]}" >want-log
    cmp -s want-log "logs/$id.log" || { fail "$what: logs/$id.log differs:"; show_files want-log "logs/$id.log"; }
    registry_of "$id" | grep -qx '"Name"="Device 01"' || fail "$what: $id's registry lacks the import"
done
[ "$(wc -l <state/journal)" = 9 ] || fail "$what: the journal does not hold three imports of three values"

# --- a warning and a failure -----------------------------------------------------
printf '5.23.1.8.1.1\n5.23.1.8.1.2 cut.reg\n5.23.1.8.1.3 notes.txt\n' >mixed.txt
fleet out err -o mixed-logs mixed.txt device_cert.reg
what="a list with a cut file and a file that is no registration file"
[ "$status" = 1 ] || fail "$what: status $status, expected 1"
[ ! -s err ] || { fail "$what: wrote on standard error:"; show_files err; }
{
    printf '%-23s  %-23s  %6s  %s\n' "NET ID" RESULT STATUS LOG \
        5.23.1.8.1.1 "imported cleanly" 0 mixed-logs/5.23.1.8.1.1.log \
        5.23.1.8.1.2 "imported with a warning" 0 mixed-logs/5.23.1.8.1.2.log \
        5.23.1.8.1.3 "failed" 253 mixed-logs/5.23.1.8.1.3.log
    echo "3 systems: 1 imported cleanly, 1 imported with a warning, 1 failed; logs in mixed-logs"
} >want-out
cmp -s want-out out || { fail "$what: the table differs (expected, then got):"; show_files want-out out; }
grep -q '^keystow: cut.reg ends inside' mixed-logs/5.23.1.8.1.2.log ||
    { fail "$what: the cut file's log lacks keystow's warning:"; show_files mixed-logs/5.23.1.8.1.2.log; }
grep -qx 'keystow-fleet: keystow -r 5.23.1.8.1.3 notes.txt ended with status 253' mixed-logs/5.23.1.8.1.3.log ||
    { fail "$what: the failed run's log lacks its status:"; show_files mixed-logs/5.23.1.8.1.3.log; }

# --- bad lines, with a fake keystow that notes each run ---------------------------
mkdir fake || exit 2
cat >fake/keystow <<'EOF'
#!/usr/bin/env bash
# Stands in for keystow: notes its start and end in FAKE_EVENTS and the
# name it was found by in its output, and imports nothing.
[ -z "${FAKE_EVENTS:-}" ] || echo "+" >>"$FAKE_EVENTS"
echo "fake keystow $0 $*"
sleep "${FAKE_SLEEP:-0}"
[ -z "${FAKE_EVENTS:-}" ] || echo "-" >>"$FAKE_EVENTS"
exit 0
EOF
chmod 0755 fake/keystow
mkdir a-directory
# the line after a good first line | what keystow-fleet says about it
rows=(
    '5.23.1.7.1|5.23.1.7.1 is not a Zelm net id'
    '5.23.1.7.1.1.1|5.23.1.7.1.1.1 is not a Zelm net id'
    '5.23.1.7.1.256|5.23.1.7.1.256 is not a Zelm net id'
    '5.23.1.7.1.0001|5.23.1.7.1.0001 is not a Zelm net id'
    '5.23.1.7.1.x|5.23.1.7.1.x is not a Zelm net id'
    '5.23.1.7.1.1/x|5.23.1.7.1.1/x is not a Zelm net id'
    'device_cert.reg 5.23.1.7.1.2|device_cert.reg is not a Zelm net id'
    $'5.23.1.7.1.\e[2J|5.23.1.7.1.?[2J is not a Zelm net id'
    '5.23.1.007.1.1|5.23.1.007.1.1 is on line 1 already'
    '5.23.1.7.1.2 my cert.reg|more than a net id and a file (quote a file name that holds a blank, a comma or a semicolon)'
    '5.23.1.7.1.2 "my cert.reg|a quote is not closed'
    '5.23.1.7.1.2 missing.reg|missing.reg: no such file'
    '5.23.1.7.1.2 a-directory|a-directory: is a directory'
    '5.23.1.7.1.2|5.23.1.7.1.2 names no file, and no FILE is given'
)
for row in "${rows[@]}"; do
    line=${row%%|*}
    want="keystow-fleet: one-bad.txt:2: ${row#*|}"
    printf '5.23.1.7.1.1 device_cert.reg\r\n%s\r\n5.23.1.7.1.9 device_cert.reg\r\n' "$line" >one-bad.txt
    status=0
    KEYSTOW=$tmp/fake/keystow FAKE_EVENTS=$tmp/bad-events "$fleet" -o bad-logs one-bad.txt >out 2>err || status=$?
    what="the line '$line'"
    [ "$status" = 2 ] || fail "$what: status $status, expected 2"
    [ "$(cat err)" = "$want" ] || { fail "$what: standard error is not '$want':"; show_files err; }
    [ ! -e bad-events ] && [ ! -e bad-logs ] || { fail "$what: keystow ran"; rm -rf bad-events bad-logs; }
done

# --- -j, with runs of the fake that overlap unless -j keeps them apart ------------
# most_at_once <events file>: the most runs under way at one time.
most_at_once() { awk '$0 == "+" { if (++n > most) most = n } $0 == "-" { --n } END { print most + 0 }' "$1"; }
printf '5.23.1.9.1.%d\n' 1 2 3 4 5 6 >six.txt
for jobs in 1 3; do
    rm -f events
    status=0
    KEYSTOW=$tmp/fake/keystow FAKE_EVENTS=$tmp/events FAKE_SLEEP=0.3 \
        "$fleet" -j "$jobs" -o "j$jobs-logs" six.txt device_cert.reg >out 2>err || status=$?
    [ "$status" = 0 ] || { fail "-j $jobs: status $status"; show_files out err; }
    [ "$(grep -c '^+$' events)" = 6 ] || fail "-j $jobs: not six runs"
    most=$(most_at_once events)
    [ "$most" = "$jobs" ] || fail "-j $jobs: $most runs at once"
done

# A stop signal: the run under way ends, no other starts, the rest is
# listed as not run, and keystow-fleet ends by the signal.
rm -f events
KEYSTOW=$tmp/fake/keystow FAKE_EVENTS=$tmp/events FAKE_SLEEP=1 \
    "$fleet" -j 1 -o stop-logs six.txt device_cert.reg >out 2>err &
pid=$!
for _ in $(seq 50); do [ -s events ] && break; sleep 0.1; done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
what="SIGTERM during the first run"
[ "$status" = 143 ] || fail "$what: status $status, expected 143"
[ "$(cat events 2>/dev/null | tr -d '\n')" = "+-" ] || fail "$what: the runs were not one, whole"
grep -q '^5\.23\.1\.9\.1\.1  *imported cleanly  *0 ' out && [ "$(grep -c 'not run' out)" = 6 ] ||
    { fail "$what: the table does not list one import and five not run:"; show_files out; }

# --- which keystow runs ----------------------------------------------------------
mkdir beside on-path || exit 2
cp -- "$fleet" beside/keystow-fleet && ln -s -- "$tmp/fake/keystow" beside/keystow || exit 2
ln -s -- "$tmp/fake/keystow" on-path/keystow || exit 2
printf '5.23.1.7.1.1\n' >one.txt
# program to run | KEYSTOW | the keystow it must find
for row in "$tmp/beside/keystow-fleet||$tmp/beside/keystow" \
    "$fleet||$tmp/on-path/keystow" \
    "$tmp/beside/keystow-fleet|$tmp/fake/keystow|$tmp/fake/keystow"; do
    IFS='|' read -r program override want <<<"$row"
    rm -rf which-logs
    # PATH's keystow, where the lookup fails, is the fake too, and
    # vexo-sim exec keeps any other one away from a client library.
    (
        if [ -n "$override" ]; then export KEYSTOW=$override; fi
        PATH=$tmp/on-path:$PATH "$vexo_sim" exec "$program" -o which-logs one.txt device_cert.reg >out 2>err
    ) || { fail "$program with KEYSTOW='$override' failed"; show_files out err; }
    grep -qx "fake keystow $want -r 5.23.1.7.1.1 device_cert.reg" which-logs/5.23.1.7.1.1.log ||
        { fail "$program with KEYSTOW='$override' did not run $want:"; show_files which-logs/*; }
done

if [ $failed -ne 0 ]; then
    echo "keystow-fleet: FAILED"
    exit 1
fi
echo "keystow-fleet: ok (${#rows[@]} bad lines)"
