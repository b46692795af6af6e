#!/usr/bin/env bash
# Runs keystow (the test program, build/tests/keystow) under valgrind memcheck
# for the end-to-end runner: any memory error or definite or indirect leak
# turns the exit status into 99, which no case expects. valgrind's report goes to a file beside nothing the
# case compares, and is printed on failure.
keystow=${KEYSTOW_UNDER_VALGRIND:?set KEYSTOW_UNDER_VALGRIND to the keystow binary}
log=$(mktemp "${TMPDIR:-/tmp}/keystow-vg.XXXXXX")
valgrind -q --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --log-file="$log" "$keystow" "$@"
status=$?
if [[ $status == 99 ]]; then
  cat "$log" >&2
fi
rm -f "$log"
exit "$status"
