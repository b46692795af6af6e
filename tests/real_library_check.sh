#!/usr/bin/env bash
# Shows that a build against a real client library configures, links and
# runs: a stand-in libMoVexoDll.so (a copy of the simulator library) is
# placed at VEXO_LIBRARY and the build is made with KEYSTOW_VEXO=system.
# Run from the repository root after the default build.
set -euo pipefail

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keystow-real-lib.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/vendor"
cp build/vexo_sim/libMoVexoDll.so "$tmp/vendor/libMoVexoDll.so"

cmake -S . -B "$tmp/build" -DKEYSTOW_VEXO=system -DVEXO_LIBRARY="$tmp/vendor/libMoVexoDll.so" \
  -DKEYSTOW_BUILD_TESTS=OFF >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; echo "configure with KEYSTOW_VEXO=system failed"; exit 1; }
grep -F "keystow: using the Vexo client library $tmp/vendor/libMoVexoDll.so" "$tmp/configure.log" ||
  { cat "$tmp/configure.log"; echo "the configure output does not name the real library"; exit 1; }
cmake --build "$tmp/build" --target keystow -j "$(nproc)" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log"; echo "build against the real library failed"; exit 1; }
if [[ -e $tmp/build/vexo_sim ]]; then
  echo "the simulator was built although the real library was chosen"; exit 1
fi
ldd "$tmp/build/keystow" | grep -F "$tmp/vendor/libMoVexoDll.so" ||
  { ldd "$tmp/build/keystow"; echo "keystow does not load the library at VEXO_LIBRARY"; exit 1; }
out=$(VEXO_SIM_DIR=$tmp/state "$tmp/build/keystow" examples/minimal.reg)
[[ $out == "Certificate data for <Dev> added successfully!" ]] ||
  { echo "unexpected output: $out"; exit 1; }

# KEYSTOW_VEXO=system without a library fails at configure time, saying why.
if cmake -S . -B "$tmp/missing" -DKEYSTOW_VEXO=system -DVEXO_LIBRARY="$tmp/none/libMoVexoDll.so" \
  -DKEYSTOW_BUILD_TESTS=OFF >"$tmp/missing.log" 2>&1; then
  echo "KEYSTOW_VEXO=system configured without a library"; exit 1
fi
grep -q "libMoVexoDll.so was not found" "$tmp/missing.log" ||
  { cat "$tmp/missing.log"; echo "the missing library is not reported"; exit 1; }
echo "real-library build: configures, links and runs against VEXO_LIBRARY"
