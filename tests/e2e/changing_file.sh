#!/usr/bin/env bash
# Shows that a regular file that changes while keystow reads it is a read
# error, whatever way it changes: cut to half, a read that finds the end
# early, a line added during the read or right after its end, a file empty
# when opened and filled right after, the same number of other bytes written
# over it (also when its times are put back), a file that grows faster than
# it is read. So is a file that fstat cannot examine, at the start or at the
# end. Nothing is written then. A rename over its path and a new mode, owner
# or name change no byte, and the file imports whole, as
# does a file of a virtual file system, whose size is not its content. The
# changes and failures come from changing_read.c, preloaded, at a fixed
# moment of the read, so that no row depends on timing. The same file read
# unchanged, and read through a pipe (no size to hold it to), imports whole.
#
# usage: changing_file.sh <keystow> <changing_read.so>
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 <keystow> <changing_read.so>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2
interposer=$(realpath -- "$2") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-changing.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID KEYSTOW_TEST_CHANGE
# The sanitizer runtime would insist on being loaded before the interposer.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

# A certificate of 64 KiB of bytes in 80-column lines, then Flags: far more
# than the first block keystow reads, so that a change lands mid-file.
{
    printf 'Windows Registry Editor Version 5.00\n\n'
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates\\Device]\n'
    printf '"Name"="Dev"\n'
    printf '"Cert"=hex:00,\\\n'
    for ((i = 0; i < 2730; ++i)); do
        printf '  01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,\\\n'
    done
    printf '  ff\n'
    printf '"Flags"=dword:00000010\n'
} >"$tmp/input.reg"
size=$(stat -c %s -- "$tmp/input.reg")

# The same file with other bytes: another name and other certificate bytes.
sed -e 's/"Dev"/"De2"/' -e 's/01,02,03/a1,a2,a3/' "$tmp/input.reg" >"$tmp/other.reg"
[ "$(stat -c %s -- "$tmp/other.reg")" -eq "$size" ] || { echo "--- other.reg differs in size"; exit 2; }

changed=$'Error, couldn\'t read file: file changed as it was read\n'
io_error=$'Error, couldn\'t read file: Input/output error\n'
failed=0
run=0

# check <what> <change or ""> <expected status> [<expected stderr>]; a status
# of 0 expects the whole import, any other the read error, the stderr given
# (by default the line of a changed file) and no journal. Before the run,
# $prepare (if set) runs with the row's file as its argument.
check() {
    local what=$1 change=$2 want_status=$3 want_err=${4-$changed}
    run=$((run + 1))
    local state=$tmp/state$run file=$tmp/input$run.reg
    cp -- "$tmp/input.reg" "$file"
    [ -n "${prepare:-}" ] && $prepare "$file"
    local want_out
    if [ "$want_status" = 0 ]; then
        want_out=$'Certificate data for <Dev> added successfully!\n'
        want_err=
    else
        want_out="Error reading reg file <$file>! "$'\n'
    fi
    if [ "$what" = pipe ]; then
        cat -- "$file" | env VEXO_SIM_DIR="$state" LD_PRELOAD="$interposer" \
            KEYSTOW_TEST_FILE="$file" KEYSTOW_TEST_CHANGE=end-early \
            "$keystow" /dev/stdin >"$tmp/out" 2>"$tmp/err"
    else
        # The bound is generous: a run that ends takes milliseconds.
        env VEXO_SIM_DIR="$state" LD_PRELOAD="$interposer" KEYSTOW_TEST_FILE="$file" \
            KEYSTOW_TEST_CONTENT="$tmp/other.reg" ${change:+KEYSTOW_TEST_CHANGE=$change} \
            timeout 20 "$keystow" "$file" </dev/null >"$tmp/out" 2>"$tmp/err"
    fi
    local status=$?
    if ! printf '%s' "$want_out" | cmp -s - "$tmp/out"; then
        echo "--- $what: stdout differs (expected, then got):"
        printf '%s' "$want_out" | cat -A
        cat -A "$tmp/out" | head -n 20
        failed=1
    fi
    if ! printf '%s' "$want_err" | cmp -s - "$tmp/err"; then
        echo "--- $what: stderr differs (expected, then got):"
        printf '%s' "$want_err" | cat -A
        cat -A "$tmp/err" | head -n 20
        failed=1
    fi
    if [ "$status" != "$want_status" ]; then
        echo "--- $what: status $status, expected $want_status"
        failed=1
    fi
    if [ "$want_status" = 0 ]; then
        if [ "$(wc -l <"$state/journal" 2>/dev/null)" != 3 ]; then
            echo "--- $what: the journal does not hold the three values"
            failed=1
        fi
    elif [ -e "$state/journal" ]; then
        echo "--- $what: a journal was written, none was expected:"
        head -n 5 -- "$state/journal" | cut -c 1-100
        failed=1
    fi
}

empty() { : >"$1"; }
# Times of long ago: writing over the file must move them, however coarse
# the file system's clock.
aged() { touch -d @946684800 -- "$1"; }

check "unchanged" "" 0
check "cut to half while it is read" truncate 254
check "a read that finds the end early" end-early 254
check "a line added while it is read" append 254
check "a line added once the end was read" append-at-end 254
prepare=empty check "empty when opened, filled before the first read" fill 254
prepare=aged check "the same number of other bytes written over it" rewrite 254
check "a block appended before every read" grow 254
check "fstat failing at the start, and a read that finds the end early" \
    fstat-at-open,end-early 254 "$io_error"
check "fstat failing at the end" fstat-at-end 254 "$io_error"
check pipe "" 0
# What changes only the bookkeeping of the file keystow opened reads on:
# a rename over its path (the safe hand-over), a new mode, owner or name.
# A same-size rewrite that puts both times back is still refused, by its
# change time.
check "renamed over its path while it is read" rename 0
renamed=$run
check "chmod-ed while it is read" chmod 0
chmoded=$run
check "given a second name while it is read" link 0
linked=$run
# An access time set looks as a rewrite that put the times back does once
# the file is read on (relatime moves the access time past the change time
# in both), so it is refused alike.
check "its access time set while it is read" touch-a 254
if [ "$(id -u)" = 0 ]; then
    check "chown-ed while it is read" chown 0
fi
prepare=aged check "other bytes written over it, its times put back" rewrite-keep-times 254
kept_times=$run
# A file of a virtual file system reports a size that is not its content,
# and is judged by what it holds: one of securityfs's type, and one of a type
# that no list names, on a file system without storage.
check "a file of securityfs, size 0" securityfs 0
check "a file of a file system without storage, size 0" storage-less 0

# The rows that changed the file must have changed it.
[ "$(stat -c %s -- "$tmp/input2.reg")" -eq $((size / 2)) ] || { echo "--- the file was not cut"; failed=1; }
[ "$(stat -c %s -- "$tmp/input3.reg")" -eq "$size" ] || { echo "--- the file changed"; failed=1; }
for n in 4 5 8; do
    [ "$(stat -c %s -- "$tmp/input$n.reg")" -gt "$size" ] || { echo "--- input$n.reg did not grow"; failed=1; }
done
for n in 6 7; do
    cmp -s -- "$tmp/other.reg" "$tmp/input$n.reg" || { echo "--- input$n.reg was not written over"; failed=1; }
done

cmp -s -- "$tmp/other.reg" "$tmp/input$renamed.reg" || { echo "--- no other file was renamed into place"; failed=1; }
[ "$(stat -c %a -- "$tmp/input$chmoded.reg")" = 400 ] || { echo "--- the file was not chmod-ed"; failed=1; }
[ -e "$tmp/input$linked.reg.second" ] || { echo "--- the file got no second name"; failed=1; }
cmp -s -- "$tmp/other.reg" "$tmp/input$kept_times.reg" || { echo "--- input$kept_times.reg was not written over"; failed=1; }
[ "$(stat -c %Y -- "$tmp/input$kept_times.reg")" = 946684800 ] || { echo "--- input$kept_times.reg did not get its time back"; failed=1; }

if [ $failed -ne 0 ]; then
    echo "changing file: FAILED"
    exit 1
fi
echo "changing file: ok ($run runs)"
