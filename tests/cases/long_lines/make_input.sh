#!/usr/bin/env bash
# Writes input.reg: a binary value of 1100 bytes on a single line and a string
# of 1100 characters that holds a key line exactly where a read of 1023 bytes
# would cut its line, then a Name value.
set -e
cd "$(dirname "$0")"
{
    printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Long]\n'
    printf '"Big"=hex:'
    sep=
    for ((i = 0; i < 1100; i++)); do printf '%s%02x' "$sep" $((i % 256)); sep=,; done
    printf '\n'
    printf '"Long"="%s[HKEY_LOCAL_MACHINE\\SOFTWARE\\Injected]%s"\n' \
        "$(printf 'a%.0s' {1..1015})" "$(printf 'b%.0s' {1..47})"
    printf '"Name"="long lines"\n'
} > input.reg
