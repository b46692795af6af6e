#!/usr/bin/env bash
# Builds keystow and runs every test: the release build's unit and end-to-end
# suites first, then the checks that need builds of their own.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n==== %s\n' "$*"; }

step "release build and test suite"
cmake --workflow --preset default
