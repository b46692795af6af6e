#!/usr/bin/env bash
# Shows that a file whose first line is not the header "Windows Registry
# Editor Version 5.00" is refused with status 253 and "Reg file invalid! "
# before anything is listed or written, even with -v, and that the one line
# on standard error says what kind of file it is and how to make of it one
# that keystow reads: UTF-16 behind a byte-order mark or without one (either
# byte order), the header behind a UTF-8 byte-order mark, a REGEDIT4 file,
# or else the line a registration file begins with and the first line of
# this one. The certificate files given by mistake are the cases header_der
# and header_pem, whose fixtures are real certificates.
#
# usage: header_table.sh <keystow>
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 <keystow>" >&2
    exit 2
fi
keystow=$(realpath -- "$1") || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-header.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
unset VEXO_SIM_FAULT VEXO_SIM_NETID

key='[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Example\Certificates\Device]'
body=$key$'\n"Name"="Dev"\n"Flags"=dword:00000010\n'

# The text as UTF-16 of the byte order (LE or BE), CRLF line breaks.
utf16() {
    printf '%s' "$2" | sed 's/$/\r/' | iconv -f UTF-8 -t "UTF-16$1"
}

# what | the options before the file name | the stderr line after "keystow: input.reg "
rows=(
    "UTF-16 behind a byte-order mark||is UTF-16 encoded; convert it first: iconv -f UTF-16 -t UTF-8 input.reg > NEW"
    "UTF-16LE without a byte-order mark||is UTF-16 encoded, little-endian without a byte-order mark; convert it first: iconv -f UTF-16LE -t UTF-8 input.reg > NEW"
    "UTF-16BE without a byte-order mark||is UTF-16 encoded, big-endian without a byte-order mark; convert it first: iconv -f UTF-16BE -t UTF-8 input.reg > NEW"
    "a UTF-8 byte-order mark before the header|-v|starts with a UTF-8 byte-order mark; strip it first: sed '1s/^\\xEF\\xBB\\xBF//' input.reg > NEW"
    "REGEDIT4||is a REGEDIT4 file, and keystow reads only files that begin with the version 5.00 header; give it that header first: sed '1s/^REGEDIT4/Windows Registry Editor Version 5.00/' input.reg > NEW"
    "a header without its final .00|-v|"
)

# The file of each row.
make_file() {
    local header='Windows Registry Editor Version 5.00'
    case $1 in
    "UTF-16 behind a byte-order mark") { printf '\xff\xfe'; utf16 LE "$header"$'\n\n'"$body"; } ;;
    "UTF-16LE without a byte-order mark") utf16 LE "$header"$'\n\n'"$body" ;;
    "UTF-16BE without a byte-order mark") utf16 BE "$header"$'\n\n'"$body" ;;
    "a UTF-8 byte-order mark before the header") printf '\xef\xbb\xbf%s\n\n%s' "$header" "$body" ;;
    "REGEDIT4") printf 'REGEDIT4\n\n%s' "$body" ;;
    "a header without its final .00") printf 'Windows Registry Editor Version 5\n\n%s' "$body" ;;
    esac
}

failed=0
run=0
for row in "${rows[@]}"; do
    IFS='|' read -r what options line <<<"$row"
    run=$((run + 1))
    dir=$tmp/run$run
    mkdir -p "$dir/state"
    make_file "$what" >"$dir/input.reg"
    if [ -z "$line" ]; then
        want_err="keystow: a registration file begins with the line Windows Registry Editor Version 5.00; input.reg begins with <Windows Registry Editor Version 5>"
    else
        want_err="keystow: input.reg $line"
    fi
    # shellcheck disable=SC2086
    (cd "$dir" && VEXO_SIM_DIR=$dir/state "$keystow" $options input.reg </dev/null >out 2>err)
    status=$?
    if ! printf 'Reg file invalid! \n' | cmp -s - "$dir/out"; then
        echo "--- $what: stdout differs:"
        cat -A "$dir/out"
        failed=1
    fi
    if ! printf '%s\n' "$want_err" | cmp -s - "$dir/err"; then
        echo "--- $what: stderr differs (expected, then got):"
        printf '%s\n' "$want_err" | cat -A
        cat -A "$dir/err"
        failed=1
    fi
    if [ "$status" != 253 ]; then
        echo "--- $what: status $status, expected 253"
        failed=1
    fi
    if [ -e "$dir/state/journal" ]; then
        echo "--- $what: a journal was written"
        failed=1
    fi
done

if [ $failed -ne 0 ]; then
    echo "header table: FAILED"
    exit 1
fi
echo "header table: ok ($run runs)"
