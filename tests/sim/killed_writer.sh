#!/usr/bin/env bash
# A writer killed with SIGKILL in the middle of a large value leaves its line
# torn, without a line break, at the end of the journal. The next import must
# land whole all the same: its journal and what vexo-sim show prints equal
# those of the same writes into a state directory where nobody was killed.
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

last_byte() {
    tail -c 1 -- "$1" | od -An -tx1 | tr -d ' \n'
}

# The reference: a small value, then the import.
export VEXO_SIM_DIR=$tmp/reference
"$client" write 10 || fail "the first write failed"
"$keystow" "$input" >/dev/null || fail "the reference import failed"
"$vexo_sim" show >"$tmp/expected" 2>"$tmp/expected.err" || fail "vexo-sim show failed"

# The same with a writer killed in between, while its line is in progress.
# A larger value leaves more time to catch it, should the machine be fast.
export VEXO_SIM_DIR=$tmp/state
journal=$VEXO_SIM_DIR/journal
torn=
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
        torn=$bytes
        break
    fi
done
[ -n "$torn" ] || fail "the writer finished every time before it was killed"
echo "killed a writer of $torn bytes with $(stat -c %s -- "$journal") bytes of the journal written"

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
[ $status -eq 0 ] && echo "killed_writer: ok"
exit $status
