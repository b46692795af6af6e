#!/usr/bin/env bash
# Shows that the certificate name of the success line reaches a terminal
# with its control bytes as \xNN, as the lines on standard error show names,
# so that an escape sequence in a file cannot drive the terminal; and that to
# a pipe or a file it goes byte for byte. The terminal is a pseudo-terminal
# in raw mode, so that what keystow writes is what is read.
#
# usage: terminal_name.sh <keystow>
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 <keystow>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2
command -v python3 >/dev/null || { echo "terminal_name: python3 is needed" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-terminal.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

# Runs keystow with standard output a terminal; its output to $2.
cat >"$tmp/on_terminal.py" <<'PY'
import os, pty, subprocess, sys, tty

out = sys.argv[1]
master, slave = pty.openpty()
tty.setraw(slave)
child = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=slave)
os.close(slave)
got = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:  # EIO: the terminal's last writer has gone
        break
    if not chunk:
        break
    got += chunk
status = child.wait()
with open(out, "wb") as f:
    f.write(got)
sys.exit(status)
PY

failed=0
run=0

# name | what a terminal shows of it
rows=(
    $'Dev 01|Dev 01'
    $'\e]0;owned\a|\\x1b]0;owned\\x07'
    $'a\e[2Jb\tc\x01d\x7f|a\\x1b[2Jb\\x09c\\x01d\\x7f'
    $'Ger\xc3\xa4t \xe2\x82\xac|Ger\xc3\xa4t \xe2\x82\xac'
)

for row in "${rows[@]}"; do
    name=${row%%|*}
    shown=${row#*|}
    run=$((run + 1))
    printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\One]\n"Name"="%s"\n' \
        "$name" >"$tmp/input.reg"
    VEXO_SIM_DIR=$tmp/state$run python3 "$tmp/on_terminal.py" "$tmp/terminal" "$keystow" "$tmp/input.reg"
    status=$?
    printf 'Certificate data for <%s> added successfully!\n' "$shown" >"$tmp/want_terminal"
    if ! cmp -s "$tmp/want_terminal" "$tmp/terminal" || [ "$status" != 0 ]; then
        echo "--- [$shown] to a terminal: status $status; expected, then got:"
        cat -v "$tmp/want_terminal" "$tmp/terminal"
        failed=1
    fi
    run=$((run + 1))
    VEXO_SIM_DIR=$tmp/state$run "$keystow" "$tmp/input.reg" </dev/null | cat >"$tmp/pipe"
    printf 'Certificate data for <%s> added successfully!\n' "$name" >"$tmp/want_pipe"
    if ! cmp -s "$tmp/want_pipe" "$tmp/pipe"; then
        echo "--- [$shown] to a pipe: expected, then got:"
        cat -v "$tmp/want_pipe" "$tmp/pipe"
        failed=1
    fi
done

if [ $failed -ne 0 ]; then
    echo "terminal name: FAILED"
    exit 1
fi
echo "terminal name: ok ($run runs)"
