#!/usr/bin/env bash
# Imports a registration file, exports the simulated registry with
# "vexo-sim show", imports that export into a fresh simulated system and
# checks that both systems hold the same registry and received the same
# write records.
#
# usage: round_trip.sh <keystow> <vexo-sim> <reg file>

set -u

if [ $# -ne 3 ]; then
    echo "usage: $0 <keystow> <vexo-sim> <reg file>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2
vexo_sim=$(realpath -- "$2") || exit 2
input=$(realpath -- "$3") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-rt.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

fail() {
    echo "round trip of $(basename -- "$input"): $*"
    exit 1
}

# import <reg file> <state dir>: runs keystow on the file, which must succeed.
import() {
    local out
    out=$(cd "$tmp" && VEXO_SIM_DIR=$2 "$keystow" "$1" </dev/null 2>&1)
    local rc=$?
    if [ $rc -ne 0 ]; then
        printf '%s\n' "$out"
        fail "keystow $1 exited with $rc"
    fi
}

# show <state dir> <output>: exports the local system's registry.
show() {
    VEXO_SIM_DIR=$1 "$vexo_sim" show >"$2" </dev/null || fail "vexo-sim show failed"
}

cp -- "$input" "$tmp/first.reg"
import first.reg "$tmp/state1"
show "$tmp/state1" "$tmp/second.reg"
import second.reg "$tmp/state2"
show "$tmp/state2" "$tmp/third.reg"

if ! cmp -s "$tmp/second.reg" "$tmp/third.reg"; then
    diff -u --label "export after the first import" --label "export after the second import" \
        <(cat -A "$tmp/second.reg") <(cat -A "$tmp/third.reg") | head -n 100
    fail "the two exports differ"
fi

# The records, without the target's net id, in the order written.
records() { cut -d ' ' -f 2- -- "$1"; }
if ! cmp -s <(records "$tmp/state1/journal") <(records "$tmp/state2/journal"); then
    diff -u --label "records of the first import" --label "records of the second import" \
        <(records "$tmp/state1/journal") <(records "$tmp/state2/journal") | cut -c 1-200 | head -n 100
    fail "the two journals hold different records"
fi
[ -s "$tmp/state1/journal" ] || fail "the first import wrote nothing"

echo "round trip of $(basename -- "$input"): ok"
