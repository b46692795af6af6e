#!/usr/bin/env bash
# Runs keystow for one case folder and compares what it produced with what the
# folder expects: standard output, standard error, exit status and the
# simulator's journal, byte for byte.
#
# usage: run_case.sh <keystow> <case dir>
#
# Case folder:
#   note     one line, "shows that ..."
#   args     the arguments, one per line (empty file: no arguments)
#   stdout   expected standard output
#   stderr   expected standard error (absent: must be empty)
#   status   expected exit status 0..255 (absent: 0)
#   journal  expected $VEXO_SIM_DIR/journal (absent: the file must not exist)
#   combined optional: what a second run, in a state directory of its own,
#            writes with standard output and standard error into one file
#            (>log 2>&1), byte for byte: the order of the two streams' lines
#            in a log; its status must be the same (the journal of the second
#            run is not looked at, so a case whose setup prepares the state
#            directory has no such file)
#   env      optional NAME=value lines exported for the run
#   setup    optional shell script run in the work directory before keystow;
#            it may generate large inputs and also the expected stdout and
#            journal, which are then taken from the work directory
#   max_rss_kb  optional bound on keystow's peak resident memory, in KiB
#            (not checked when KEYSTOW_E2E_NO_RSS is set, as for sanitizer
#            and valgrind runs, whose memory use is their own)
#   vmem_kb  optional limit on keystow's address space, in KiB (ulimit -v),
#            to make allocations fail; sanitizers reserve far more address
#            space than any such limit, so when KEYSTOW_E2E_NO_RSS is set the
#            case is skipped, with a line saying so and status 77, which
#            CTest reports as skipped rather than passed
#   needs    optional paths of the system that the case reads, one per line;
#            when one is missing the case is skipped, with a line saying so
#            and status 77
#   timeout  optional CTest time limit in seconds, for a case whose fault
#            would make keystow run for ever (tests/e2e/CMakeLists.txt)
# Everything else (input files) is copied into the work directory with the
# rest of the folder, and keystow runs there, so relative names stay short.

set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 <keystow> <case dir>" >&2
    exit 2
fi

keystow=$(realpath -- "$1") || exit 2
case_dir=$(realpath -- "$2") || exit 2
name=$(basename -- "$case_dir")

if [ ! -x "$keystow" ]; then
    echo "$name: keystow binary '$keystow' is missing or not executable" >&2
    exit 2
fi
for f in args stdout; do
    if [ ! -f "$case_dir/$f" ]; then
        echo "$name: case has no '$f' file" >&2
        exit 2
    fi
done

if [ -f "$case_dir/needs" ]; then
    while IFS= read -r path; do
        if [ -n "$path" ] && [ ! -e "$path" ]; then
            echo "$name: skipped ($path is missing on this system)"
            exit 77
        fi
    done < "$case_dir/needs"
fi

vmem_limit=
if [ -f "$case_dir/vmem_kb" ]; then
    if [ -n "${KEYSTOW_E2E_NO_RSS:-}" ]; then
        echo "$name: skipped (no address-space limit under sanitizers or valgrind)"
        exit 77
    fi
    vmem_limit=$(tr -d ' \t\r\n' < "$case_dir/vmem_kb")
fi

# Runs keystow in the work directory, under the address-space limit if the
# case has one.
run_keystow() {
    (
        cd "$work" || exit 2
        if [ -n "$vmem_limit" ]; then
            ulimit -v "$vmem_limit" || exit 2
        fi
        exec "$@"
    )
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-e2e.XXXXXX") || exit 2
trap 'chmod -R u+rwx "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT

work=$tmp/work
mkdir "$work"
cp -a "$case_dir/." "$work/"

# A setup that imports the case generators leaves no bytecode in the source tree.
export PYTHONDONTWRITEBYTECODE=1

# The simulator reads its fault and net id settings from the environment; a
# case sees only the ones it sets itself.
unset VEXO_SIM_FAULT VEXO_SIM_NETID
export VEXO_SIM_DIR=$tmp/state

if [ -f "$case_dir/env" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
        [ -z "$line" ] && continue
        case $line in
            [A-Za-z_]*=*) export "$line" ;;
            *) echo "$name: bad env line: $line" >&2; exit 2 ;;
        esac
    done < "$case_dir/env"
fi

args=()
mapfile -t args < "$case_dir/args"

if [ -f "$case_dir/setup" ]; then
    if ! (cd "$work" && bash "$case_dir/setup") >"$tmp/setup.log" 2>&1; then
        echo "$name: setup failed:" >&2
        cat "$tmp/setup.log" >&2
        exit 2
    fi
fi

# Expected results come from the work directory: the case's own files, or
# what its setup generated.
expect=$work

rss_limit=
if [ -f "$expect/max_rss_kb" ] && [ -z "${KEYSTOW_E2E_NO_RSS:-}" ]; then
    rss_limit=$(tr -d ' \t\r\n' < "$expect/max_rss_kb")
    run_keystow /usr/bin/time -f %M -o "$tmp/rss" "$keystow" "${args[@]}" \
        </dev/null >"$tmp/stdout" 2>"$tmp/stderr"
    status=$?
else
    run_keystow "$keystow" "${args[@]}" </dev/null >"$tmp/stdout" 2>"$tmp/stderr"
    status=$?
fi

failed=0

# Shows a difference with every byte visible: ^M for a carriage return, ^I
# for a tab, $ at each line end, M- for bytes above 0x7f.
show_diff() {
    local what=$1 expected=$2 got=$3
    echo "--- $name: $what differs (expected vs. got; cat -A notation)"
    diff -u --label "expected $what" --label "got $what" \
        <(cat -A -- "$expected") <(cat -A -- "$got") | head -n 200
    failed=1
}

if ! cmp -s -- "$expect/stdout" "$tmp/stdout"; then
    show_diff stdout "$expect/stdout" "$tmp/stdout"
fi

expected_stderr=/dev/null
[ -f "$expect/stderr" ] && expected_stderr=$expect/stderr
if ! cmp -s -- "$expected_stderr" "$tmp/stderr"; then
    show_diff stderr "$expected_stderr" "$tmp/stderr"
fi

expected_status=0
if [ -f "$expect/status" ]; then
    expected_status=$(tr -d ' \t\r\n' < "$expect/status")
fi
if [ "$status" != "$expected_status" ]; then
    echo "--- $name: exit status $status, expected $expected_status"
    failed=1
fi

journal=$VEXO_SIM_DIR/journal
if [ -f "$expect/journal" ]; then
    if [ ! -f "$journal" ]; then
        echo "--- $name: no journal was written, one was expected"
        failed=1
    elif ! cmp -s -- "$expect/journal" "$journal"; then
        show_diff journal "$expect/journal" "$journal"
    fi
elif [ -e "$journal" ]; then
    echo "--- $name: a journal was written, none was expected:"
    head -n 20 -- "$journal"
    failed=1
fi

if [ -f "$expect/combined" ]; then
    VEXO_SIM_DIR=$tmp/state-combined run_keystow "$keystow" "${args[@]}" </dev/null >"$tmp/combined" 2>&1
    combined_status=$?
    if ! cmp -s -- "$expect/combined" "$tmp/combined"; then
        show_diff "combined output (>log 2>&1)" "$expect/combined" "$tmp/combined"
    fi
    if [ "$combined_status" != "$expected_status" ]; then
        echo "--- $name: exit status $combined_status with >log 2>&1, expected $expected_status"
        failed=1
    fi
fi

if [ -n "$rss_limit" ]; then
    rss=$(tail -n 1 "$tmp/rss")
    echo "$name: peak memory ${rss} KiB (bound ${rss_limit} KiB)"
    if [ "$rss" -gt "$rss_limit" ]; then
        echo "--- $name: peak memory ${rss} KiB, the bound is ${rss_limit} KiB"
        failed=1
    fi
fi

if [ $failed -ne 0 ]; then
    echo "$name: FAILED ($(head -n 1 "$case_dir/note" 2>/dev/null))"
    exit 1
fi
echo "$name: ok"
exit 0
