#!/usr/bin/env bash
# Shows what SIGINT, SIGTERM and SIGHUP do to a run:
#   - while the file is read, the run ends at once and nothing is written;
#   - during the transfer, the value in progress is written whole, then the
#     run stops, says how far it got, and ends by the signal (status 128 plus
#     its number), with no later value tried;
#   - during the last value, every value is written and the run still ends
#     by the signal;
#   - after the last write, while the output goes out, the run still tells
#     its outcome and ends by the signal;
#   - a write that waits and is then refused ends by the signal too;
#   - a signal while the listing waits for a slow pipe loses none of it;
#   - a second signal ends the run at once, even during a write that hangs,
#     and says how far the transfer got when it came between two writes;
#   - after the last write, while the output goes out, the run still tells
#     its outcome and ends by the signal;
#   - a write that waits and is then refused ends by the signal too;
#   - a signal while the listing waits for a slow pipe loses none of it;
#   - a second signal ends the run at once, even during a write that hangs,
#     and says how far the transfer got when it came between two writes;
#   - a signal that was ignored when keystow started stays ignored, and the
#     run imports every value.
# A signal comes at a known moment: while the file is read, keystow waits for
# the rest of a named pipe; during the transfer, the simulator's write of the
# first value waits for the journal's lock, which this script holds until
# the signal has been sent; while the output goes out, keystow waits for a
# pipe that this script keeps full. No row depends on timing.
#
# usage: stop_signals.sh <keystow>
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 <keystow>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2
command -v python3 >/dev/null || { echo "stop_signals: python3 is needed" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-signals.XXXXXX") || exit 2
holder_pid=
pipe_pid=
cleanup() {
    [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
    [ -n "$pipe_pid" ] && kill "$pipe_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

# Runs keystow with its output in out and err, and says how it ended:
# "exit N", or "signal N" for a process a signal ended, which a shell would
# report as 128 + N too. "default" starts it with the default action for the
# three signals (a shell script starts a job in the background with SIGINT
# ignored); "inherit" with what this launcher was given.
cat >"$tmp/launch.py" <<'EOF'
import os, signal, subprocess, sys

pid_file, out, err, dispositions = sys.argv[1:5]


def prepare():
    if dispositions == "default":
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)


with open(out, "wb") as o, open(err, "wb") as e:
    child = subprocess.Popen(sys.argv[5:], stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                             preexec_fn=prepare)
    with open(pid_file + ".new", "w") as f:
        f.write("%d\n" % child.pid)
    os.rename(pid_file + ".new", pid_file)
    code = child.wait()
print("signal %d" % -code if code < 0 else "exit %d" % code)
EOF

# A certificate of 64 KiB first, so that the value in progress is a large
# one, then two short values.
{
    printf 'Windows Registry Editor Version 5.00\n\n'
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates\\Device]\n'
    printf '"Cert"=hex:00,\\\n'
    for ((i = 0; i < 2730; ++i)); do
        printf '  01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,\\\n'
    done
    printf '  ff\n'
    printf '"Name"="Dev"\n'
    printf '"Flags"=dword:00000010\n'
} >"$tmp/three.reg"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\One]\n"Name"="Dev"\n' \
    >"$tmp/one.reg"

# The journal of each file imported without a signal: a stopped run must
# hold its first lines exactly.
for file in three one; do
    if ! VEXO_SIM_DIR=$tmp/reference-$file "$keystow" "$tmp/$file.reg" >/dev/null 2>&1; then
        echo "stop_signals: the reference import of $file.reg failed" >&2
        exit 2
    fi
done
VEXO_SIM_DIR=$tmp/reference-verbose "$keystow" -v "$tmp/three.reg" >"$tmp/reference-verbose.out" 2>&1 ||
    { echo "stop_signals: the reference verbose import failed" >&2; exit 2; }

failed=0
run=0

fail() {
    echo "--- $*"
    failed=1
}

# expect <what> <stdout, or - for any> <stderr> <status> <status got> <journal file> <lines of the reference>
expect() {
    local what=$1 want_out=$2 want_err=$3 want_status=$4 status=$5 journal=$6 reference=$7 lines=$8
    if [ "$want_out" != - ] && ! printf '%s' "$want_out" | cmp -s - "$tmp/out"; then
        fail "$what: stdout differs (expected, then got):"
        printf '%s' "$want_out" | cat -A
        cat -A "$tmp/out"
    fi
    if ! printf '%s' "$want_err" | cmp -s - "$tmp/err"; then
        fail "$what: stderr differs (expected, then got):"
        printf '%s' "$want_err" | cat -A
        cat -A "$tmp/err"
    fi
    [ "$status" = "$want_status" ] || fail "$what: ended with $status, expected $want_status"
    if [ "$lines" = 0 ]; then
        [ ! -s "$journal" ] || fail "$what: the journal holds $(wc -l <"$journal") lines, expected none"
    elif ! head -n "$lines" -- "$reference" | cmp -s - "$journal"; then
        fail "$what: the journal is not the first $lines lines of an import without a signal:"
        cut -c 1-100 -- "$journal"
    fi
}

# Holds the lock of the journal in state dir $1 until release_journal.
hold_journal() {
    mkdir -m 0700 "$1" && : >"$1/journal" && chmod 0600 "$1/journal" || exit 2
    mkfifo "$tmp/holder.in" "$tmp/holder.out" || exit 2
    python3 -c '
import fcntl, os, sys
journal = open(sys.argv[1], "r+")
fcntl.lockf(journal, fcntl.LOCK_EX)
with open(sys.argv[3], "w") as out:
    out.write("locked\n")
with open(sys.argv[2]) as release:
    command = release.read()
if command == "link":
    # The journal becomes a link before the lock goes: the waiting write is refused.
    os.unlink(sys.argv[1])
    os.symlink(sys.argv[1] + ".outside", sys.argv[1])
' "$1/journal" "$tmp/holder.in" "$tmp/holder.out" &
    holder_pid=$!
    local said
    read -r said <"$tmp/holder.out"
    [ "$said" = locked ] || { echo "stop_signals: the journal was not locked" >&2; exit 2; }
}

# release_journal [link]: with link, the journal is a symbolic link first.
release_journal() {
    printf '%s' "${1-}" >"$tmp/holder.in"
    wait "$holder_pid"
    holder_pid=
    rm -f "$tmp/holder.in" "$tmp/holder.out"
}

# Waits until process $1 waits for a lock, that of the journal: then it is
# inside the write of a value.
wait_for_lock_wait() {
    local pid=$1 i
    for ((i = 0; i < 1000; ++i)); do
        awk -v pid="$pid" '$2 == "->" && $6 == pid { found = 1 } END { exit !found }' /proc/locks &&
            return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.01
    done
    return 1
}

# start <state dir> <default or inherit> <argument>...: starts keystow in the
# background, its standard output into $out_path (by default $tmp/out); sets
# pid to keystow's process id.
start() {
    local state=$1 dispositions=$2
    shift 2
    rm -f "$tmp/pid"
    VEXO_SIM_DIR=$state python3 "$tmp/launch.py" "$tmp/pid" "${out_path:-$tmp/out}" "$tmp/err" \
        "$dispositions" "$keystow" "$@" >"$tmp/ended" &
    launcher=$!
    while [ ! -s "$tmp/pid" ]; do
        kill -0 "$launcher" 2>/dev/null || { echo "stop_signals: keystow did not start" >&2; exit 2; }
        sleep 0.01
    done
    pid=$(cat "$tmp/pid")
}

# finish: waits for the run started last; sets ended to how it ended.
finish() {
    wait "$launcher"
    ended=$(cat "$tmp/ended")
}

# during_transfer <what> <signal> <file> <ignored: yes/no> <stdout> <stderr> <how it ends> <journal lines>
during_transfer() {
    local what=$1 signal=$2 file=$3 ignored=$4
    run=$((run + 1))
    local state=$tmp/state$run
    hold_journal "$state"
    if [ "$ignored" = yes ]; then
        trap '' "$signal"
        start "$state" inherit "$tmp/$file.reg"
        trap - "$signal"
    else
        start "$state" default "$tmp/$file.reg"
    fi
    if ! wait_for_lock_wait "$pid"; then
        fail "$what: keystow never waited for the journal"
        release_journal
        finish
        return
    fi
    kill -s "$signal" "$pid"
    release_journal
    finish
    expect "$what" "$5" "$6" "$7" "$ended" "$state/journal" "$tmp/reference-$file/journal" "$8"
}

# The line of a first signal, and of a second.
interrupted() {
    printf 'keystow: interrupted by %s: stopping once the value in progress is done; a second signal stops at once\n' "$1"
}
again() {
    printf 'keystow: interrupted again, by %s: stopping at once\n' "$1"
}

stopped=$'keystow: 1 of 3 values were written; <Name> and the values after it were not\n'
during_transfer "SIGINT during the first of three values" INT three no \
    "" "$(interrupted SIGINT)"$'\n'"$stopped" "signal 2" 1
during_transfer "SIGTERM during the first of three values" TERM three no \
    "" "$(interrupted SIGTERM)"$'\n'"$stopped" "signal 15" 1
during_transfer "SIGHUP during the first of three values" HUP three no \
    "" "$(interrupted SIGHUP)"$'\n'"$stopped" "signal 1" 1
during_transfer "SIGINT during the only value" INT one no \
    $'Certificate data for <Dev> added successfully!\n' "$(interrupted SIGINT)"$'\n' "signal 2" 1
for signal in INT TERM HUP; do
    during_transfer "SIG$signal ignored at start, sent during the first value" "$signal" three yes \
        $'Certificate data for <Dev> added successfully!\n' "" "exit 0" 3
done

# A named pipe that this script reads, in one of three ways: "full" keeps it
# full until drain_pipe, so that keystow's first write to it waits; "marker
# TEXT" reads until TEXT has come, then no more until drain_pipe; "marker_full
# TEXT" reads until TEXT has come, then fills the pipe, so that keystow's
# next write to it waits. What keystow wrote, without the filling, ends up in
# $tmp/out (or the file named).
cat >"$tmp/pipe.py" <<'EOF'
import os, sys, time

fifo, out, status, drain, mode = sys.argv[1:6]
marker = sys.argv[6].encode() if mode in ("marker", "marker_full") else b""


def say(word):
    with open(status + ".new", "w") as f:
        f.write(word + "\n")
    os.rename(status + ".new", status)


rd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
filler = 0
wr = None
if mode == "full":
    wr = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            filler += os.write(wr, b"f" * 4096)
    except BlockingIOError:
        pass
say("ready")
os.set_blocking(rd, True)
got = b""
while marker and marker not in got:
    chunk = os.read(rd, 4096)
    if not chunk:
        time.sleep(0.01)  # no writer yet
    got += chunk
before = b""
if mode == "marker_full":
    before, got = got, b""
    wr = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            filler += os.write(wr, b"f" * 4096)
    except BlockingIOError:
        pass
if marker:
    say("seen")
while not os.path.exists(drain):
    time.sleep(0.01)
if wr is not None:
    os.close(wr)
while True:
    chunk = os.read(rd, 65536)
    if not chunk:
        break
    got += chunk
with open(out, "wb") as f:
    f.write(before + got[filler:])
EOF

# slow_pipe full | slow_pipe marker TEXT: makes $tmp/slow, read as above.
slow_pipe() {
    rm -f "$tmp/slow" "$tmp/pipe.status" "$tmp/pipe.drain"
    mkfifo "$tmp/slow" || exit 2
    python3 "$tmp/pipe.py" "$tmp/slow" "$tmp/out" "$tmp/pipe.status" "$tmp/pipe.drain" "$@" &
    pipe_pid=$!
    pipe_says ready || { echo "stop_signals: the pipe's reader did not start" >&2; exit 2; }
}

pipe_says() {
    local i
    for ((i = 0; i < 1000; ++i)); do
        [ "$(cat "$tmp/pipe.status" 2>/dev/null)" = "$1" ] && return 0
        sleep 0.01
    done
    return 1
}

drain_pipe() {
    : >"$tmp/pipe.drain"
    wait "$pipe_pid"
    pipe_pid=
}

# The number of the write system call here, which /proc/PID/syscall shows
# first while a process waits in it.
case $(uname -m) in
    x86_64) write_call=1 ;;
    aarch64 | riscv64) write_call=64 ;;
    i?86 | arm*) write_call=4 ;;
    *) write_call= ;;
esac

# Waits until process $1 waits in a write to its standard output.
wait_for_stdout_write() {
    local pid=$1 i call fd
    for ((i = 0; i < 1000; ++i)); do
        read -r call fd _ <"/proc/$pid/syscall" 2>/dev/null || return 1
        [ "$call" = "$write_call" ] && [ "$fd" = 0x1 ] && return 0
        sleep 0.01
    done
    return 1
}

# Waits until $tmp/err holds text $1, or process $2 has ended.
wait_for_err() {
    local i
    for ((i = 0; i < 1000; ++i)); do
        grep -qF -- "$1" "$tmp/err" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.01
    done
    return 1
}

# Waits up to three seconds for process $1 to end.
ended_soon() {
    local i
    for ((i = 0; i < 300; ++i)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.01
    done
    return 1
}

if [ -n "$write_call" ]; then
    # After the last write: every value is in the journal, and keystow waits
    # to write its success line. It still tells it, then the signal's line,
    # and ends by the signal.
    for signal in INT TERM HUP; do
        run=$((run + 1))
        state=$tmp/state$run
        slow_pipe full
        out_path=$tmp/slow start "$state" default "$tmp/three.reg"
        wait_for_stdout_write "$pid" || fail "SIG$signal after the last write: keystow never wrote"
        kill -s "$signal" "$pid"
        drain_pipe
        finish
        expect "SIG$signal after the last write" $'Certificate data for <Dev> added successfully!\n' \
            "$(interrupted "SIG$signal")"$'\n' "signal $(kill -l "$signal")" "$ended" \
            "$state/journal" "$tmp/reference-three/journal" 3
    done

    # The listing into a pipe that is read slowly: a signal while keystow
    # waits to write the dump of the first value loses no byte of it.
    run=$((run + 1))
    state=$tmp/state$run
    slow_pipe marker "Writing registry value <Cert>"
    out_path=$tmp/slow start "$state" default -v "$tmp/three.reg"
    pipe_says seen || fail "verbose into a slow pipe: no dump came"
    wait_for_stdout_write "$pid" || fail "verbose into a slow pipe: keystow never waited to write"
    kill -s INT "$pid"
    drain_pipe
    finish
    listing=$(python3 -c '
import sys
text = open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(text[:text.index(b"Writing registry value <Name>")] + b"|")
' "$tmp/reference-verbose.out")
    listing=${listing%|}
    expect "SIGINT while the listing waits for a slow pipe" "$listing" \
        "$(interrupted SIGINT)"$'\n'"$stopped" "signal 2" "$ended" "$state/journal" \
        "$tmp/reference-three/journal" 1

    # A second signal between two writes, while the dump of the first value
    # waits for the pipe: the run ends at once, and says how far it got.
    run=$((run + 1))
    state=$tmp/state$run
    slow_pipe marker "Writing registry value <Cert>"
    out_path=$tmp/slow start "$state" default -v "$tmp/three.reg"
    what="SIGTERM after SIGINT while the listing waits for a slow pipe"
    pipe_says seen || fail "$what: no dump came"
    wait_for_stdout_write "$pid" || fail "$what: keystow never waited to write"
    kill -s INT "$pid"
    wait_for_err "interrupted by SIGINT" "$pid" || fail "$what: no line for the first signal"
    kill -s TERM "$pid"
    ended_soon "$pid" || { fail "$what: keystow did not end"; kill -s KILL "$pid"; }
    drain_pipe
    finish
    expect "$what" - "$(interrupted SIGINT)"$'\n'"$(again SIGTERM)"$'\n'"keystow: 0 of 3 values were written; <Cert> and the values after it were not"$'\n' \
        "signal 15" "$ended" "$state/journal" /dev/null 0

    # A second signal while the line of how far the transfer got is being
    # written, to a standard error that waits: the line is written whole,
    # and the line of the second signal comes after it, not inside it.
    run=$((run + 1))
    state=$tmp/state$run
    slow_pipe marker "Writing registry value <Cert>"
    rm -f "$tmp/errpipe" "$tmp/errpipe.status" "$tmp/errpipe.drain"
    mkfifo "$tmp/errpipe" || exit 2
    python3 "$tmp/pipe.py" "$tmp/errpipe" "$tmp/err.got" "$tmp/errpipe.status" "$tmp/errpipe.drain" \
        marker_full "interrupted by SIGINT" &
    err_pipe_pid=$!
    for ((i = 0; i < 1000; ++i)); do
        [ "$(cat "$tmp/errpipe.status" 2>/dev/null)" = ready ] && break
        sleep 0.01
    done
    what="SIGTERM while the count line after SIGINT waits for standard error"
    rm -f "$tmp/pid"
    VEXO_SIM_DIR=$state python3 "$tmp/launch.py" "$tmp/pid" "$tmp/slow" "$tmp/errpipe" default \
        "$keystow" -v "$tmp/three.reg" >"$tmp/ended" &
    launcher=$!
    while [ ! -s "$tmp/pid" ]; do sleep 0.01; done
    pid=$(cat "$tmp/pid")
    pipe_says seen || fail "$what: no dump came"
    wait_for_stdout_write "$pid" || fail "$what: keystow never waited to write"
    kill -s INT "$pid"
    for ((i = 0; i < 1000; ++i)); do
        [ "$(cat "$tmp/errpipe.status" 2>/dev/null)" = seen ] && break
        sleep 0.01
    done
    # The dump goes on; after the value, the count line waits for standard
    # error. The pipe's reader ends only with keystow, so it is not waited for.
    : >"$tmp/pipe.drain"
    waited=no
    for ((i = 0; i < 1000; ++i)); do
        read -r call fd _ <"/proc/$pid/syscall" 2>/dev/null || break
        if [ "$call" = "$write_call" ] && [ "$fd" = 0x2 ]; then
            waited=yes
            break
        fi
        sleep 0.01
    done
    [ "$waited" = yes ] || fail "$what: keystow never waited to write to standard error"
    kill -s TERM "$pid"
    sleep 0.2
    : >"$tmp/errpipe.drain"
    ended_soon "$pid" || { fail "$what: keystow did not end"; kill -s KILL "$pid"; }
    wait "$err_pipe_pid"
    wait "$pipe_pid"
    pipe_pid=
    finish
    cp "$tmp/err.got" "$tmp/err"
    expect "$what" - "$(interrupted SIGINT)"$'\n'"$stopped$(again SIGTERM)"$'\n' \
        "signal 15" "$ended" "$state/journal" "$tmp/reference-three/journal" 1
else
    echo "stop_signals: no rows with a slow pipe on $(uname -m), whose write call this script does not know"
fi

# A second signal while a write hangs ends the run at once, by that signal,
# with nothing more written.
for pair in "INT TERM" "INT INT" "HUP INT"; do
    read -r first second <<<"$pair"
    run=$((run + 1))
    state=$tmp/state$run
    hold_journal "$state"
    start "$state" default "$tmp/three.reg"
    what="SIG$second after SIG$first during a write that hangs"
    if wait_for_lock_wait "$pid"; then
        kill -s "$first" "$pid"
        wait_for_err "interrupted by SIG$first" "$pid" || fail "$what: no line for the first signal"
        kill -s "$second" "$pid"
        ended_soon "$pid" || { fail "$what: keystow did not end"; kill -s KILL "$pid"; }
    else
        fail "$what: keystow never waited for the journal"
    fi
    finish
    release_journal
    expect "$what" "" "$(interrupted "SIG$first")"$'\n'"$(again "SIG$second")"$'\n' \
        "signal $(kill -l "$second")" "$ended" "$state/journal" /dev/null 0
done

# A signal while a write waits, and that write then refused: the run ends by
# the signal all the same, after the refusal and how far it got.
run=$((run + 1))
state=$tmp/state$run
hold_journal "$state"
: >"$state/journal.outside"
start "$state" default "$tmp/three.reg"
if wait_for_lock_wait "$pid"; then
    kill -s INT "$pid"
    wait_for_err "interrupted by SIGINT" "$pid" || fail "a refused write: no line for the signal"
else
    fail "a refused write: keystow never waited for the journal"
fi
release_journal link
finish
refused="libMoVexoDll (Vexo simulator): $state/journal: is a symbolic link; every write is refused"
expect "SIGINT during a write that is then refused" $'VexoSyncWriteReq failed with 0x750\n' \
    "$(interrupted SIGINT)"$'\n'"$refused"$'\n'"keystow: 0 of 3 values were written; <Cert> and the values after it were not"$'\n' \
    "signal 2" "$ended" "$state/journal" /dev/null 0

# While the file is read: keystow has opened the pipe once the writer's open
# returns, and cannot reach the transfer before the pipe is closed.
for signal in INT TERM HUP; do
    run=$((run + 1))
    state=$tmp/state$run
    mkfifo "$tmp/pipe$run.reg" || exit 2
    start "$state" default "$tmp/pipe$run.reg"
    exec 3>"$tmp/pipe$run.reg"
    head -n 4 -- "$tmp/three.reg" >&3
    kill -s "$signal" "$pid"
    finish
    exec 3>&-
    expect "SIG$signal while the file is read" "" "" "signal $(kill -l "$signal")" "$ended" \
        "$state/journal" /dev/null 0
    [ ! -e "$state" ] || fail "SIG$signal while the file is read: the state directory was made"
done

if [ $failed -ne 0 ]; then
    echo "stop signals: FAILED"
    exit 1
fi
echo "stop signals: ok ($run runs)"
