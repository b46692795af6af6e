#!/usr/bin/env bash
# Shows that 16 keystow runs in parallel against one simulated system, 200
# values each, leave exactly 3,200 intact journal lines: every run's records
# whole and in its own order, nothing torn, lost or interleaved.
#
# usage: parallel_runs.sh <keystow>
set -euo pipefail

keystow=$(realpath -- "$1")
runs=16
values=200

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-parallel.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export VEXO_SIM_DIR=$tmp/state
unset VEXO_SIM_FAULT VEXO_SIM_NETID

# Run r writes the key SOFTWARE\Run<r>; its values are strings long enough
# that a torn or interleaved line could not pass for a whole one.
filler=$(printf 'x%.0s' {1..200})
for ((r = 0; r < runs; r++)); do
  {
    printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Run%02d]\n' "$r"
    for ((v = 0; v < values; v++)); do
      printf '"v%03d"="run %02d value %03d %s"\n' "$v" "$r" "$v" "$filler"
    done
  } >"$tmp/run$r.reg"
done

pids=()
for ((r = 0; r < runs; r++)); do
  "$keystow" "$tmp/run$r.reg" >"$tmp/out$r" 2>&1 &
  pids+=($!)
done
for ((r = 0; r < runs; r++)); do
  if ! wait "${pids[$r]}"; then
    echo "run $r failed:"; cat "$tmp/out$r"; exit 1
  fi
  printf 'Certificate data for <> added successfully!\n' | cmp -s - "$tmp/out$r" ||
    { echo "run $r printed:"; cat "$tmp/out$r"; exit 1; }
done

journal=$VEXO_SIM_DIR/journal
lines=$(wc -l <"$journal")
if [[ $lines != $((runs * values)) ]]; then
  echo "journal has $lines lines, expected $((runs * values))"; exit 1
fi

# Each run's lines, in journal order, must be exactly the records of its file.
python3 - "$journal" "$runs" "$values" <<'PY'
import sys, struct
journal, runs, values = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
got = {}
for line in open(journal, "rb").read().split(b"\n")[:-1]:
    record = bytes.fromhex(line.split(b" ")[-1].decode())
    got.setdefault(record.split(b"\0")[0], []).append(line)
for r in range(runs):
    path = b"SOFTWARE\\Run%02d" % r
    want = []
    for v in range(values):
        text = b"run %02d value %03d " % (r, v) + b"x" * 200
        record = path + b"\0" + b"v%03d" % v + b"\0" + struct.pack("<I", 1) + text + b"\0"
        want.append(b"127.0.0.1.1.1 10000 200 0 %d " % len(record) + record.hex().encode())
    if got.get(path) != want:
        sys.exit("run %d: its journal lines differ" % r)
PY
echo "parallel runs: $runs x $values values, $lines intact journal lines"
