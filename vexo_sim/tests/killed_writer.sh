#!/usr/bin/env bash
# A writer killed with SIGKILL in the middle of a large value leaves its line
# torn, without a line break, at the end of the journal. The next import must
# land whole all the same: its journal and what vexo-sim show prints equal
# those of the same writes into a state directory where nobody was killed;
# and so must an import after a vexo-sim reset made over the torn line.
#
# usage: killed_writer.sh <sim_client> <keystow> <vexo-sim> <input.reg>
set -u

if [ $# -ne 4 ]; then
    echo "usage: $0 <sim_client> <keystow> <vexo-sim> <input.reg>" >&2
    exit 2
fi
client=$1 keystow=$2 vexo_sim=$3 input=$4

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-killed.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

fail() {
    echo "killed_writer: $*"
    exit 1
}

refusal=$(VEXO_SIM_DIR=$tmp/probe "$client" 2>&1) || fail "$client did not start: $refusal"

last_byte() {
    tail -c 1 -- "$1" | od -An -tx1 | tr -d ' \n'
}

# The reference: a small value, then the import.
export VEXO_SIM_DIR=$tmp/reference
"$client" write 10 || fail "the first write failed"
"$keystow" "$input" >/dev/null || fail "the reference import failed"
"$vexo_sim" show >"$tmp/expected" 2>"$tmp/expected.err" || fail "vexo-sim show failed"

# Kills a writer while its line is in progress, in a fresh state directory
# after a first small write. A larger value leaves more time to catch it,
# should the machine be fast.
tear_a_line() {
    local bytes size pid
    for bytes in 33554432 134217728; do
        rm -rf -- "$VEXO_SIM_DIR"
        "$client" write 10 || fail "the first write failed"
        size=$(stat -c %s -- "$journal")
        "$client" write "$bytes" &
        pid=$!
        while [ "$(stat -c %s -- "$journal")" -eq "$size" ] && kill -0 "$pid" 2>/dev/null; do
            sleep 0.002
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        if [ "$(last_byte "$journal")" != 0a ]; then
            echo "killed a writer of $bytes bytes with $(stat -c %s -- "$journal") bytes of the journal written"
            return 0
        fi
    done
    fail "the writer finished every time before it was killed"
}

# The same with a writer killed in between.
export VEXO_SIM_DIR=$tmp/state
journal=$VEXO_SIM_DIR/journal
tear_a_line

"$keystow" "$input" >/dev/null || fail "the import after the killed writer failed"
"$vexo_sim" show >"$tmp/got" 2>"$tmp/got.err" || fail "vexo-sim show failed"

status=0
if ! cmp -s -- "$tmp/reference/journal" "$journal"; then
    echo "--- the journal differs from the reference (lengths $(stat -c %s -- "$tmp/reference/journal") and $(stat -c %s -- "$journal"))"
    status=1
fi
if ! cmp -s -- "$tmp/expected" "$tmp/got" || ! cmp -s -- "$tmp/expected.err" "$tmp/got.err"; then
    echo "--- vexo-sim show differs from the reference:"
    diff -u "$tmp/expected" "$tmp/got" | head -n 40
    diff -u "$tmp/expected.err" "$tmp/got.err" | head -n 20
    status=1
fi

# A reset after the killed writer forgets the first write, and the import
# after it shows whole, as after a reset where nobody was killed.
export VEXO_SIM_DIR=$tmp/reference-reset
"$client" write 10 || fail "the first write failed"
"$vexo_sim" reset || fail "vexo-sim reset failed"
"$keystow" "$input" >/dev/null || fail "the reference import after the reset failed"
"$vexo_sim" show >"$tmp/expected-reset" 2>&1 || fail "vexo-sim show failed"

export VEXO_SIM_DIR=$tmp/state-reset
journal=$VEXO_SIM_DIR/journal
tear_a_line
"$vexo_sim" reset || fail "vexo-sim reset after the killed writer failed"
"$keystow" "$input" >/dev/null || fail "the import after the reset failed"
"$vexo_sim" show >"$tmp/got-reset" 2>&1 || fail "vexo-sim show failed"
if ! cmp -s -- "$tmp/expected-reset" "$tmp/got-reset"; then
    echo "--- vexo-sim show after a reset that followed the killed writer differs:"
    diff -u "$tmp/expected-reset" "$tmp/got-reset" | head -n 40
    status=1
fi

[ $status -eq 0 ] && echo "killed_writer: ok"
exit $status
