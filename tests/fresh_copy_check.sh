#!/usr/bin/env bash
# Builds from fresh copies of the tree (its files as they are in the
# working tree, tracked or not ignored), as a new user and as whoever builds
# the packages would, each in a directory of its own under a umask of its
# own:
#
#   umask 002  the README's first command; `cmake --install build`, of both
#              components, into a prefix: every directory 0755, and the
#              installed vexo-sim exec keystow imports; then the README's
#              package block up to cpack: packages A;
#   umask 022  in another directory, later: the first command and the
#              package block: packages B, which must be byte for byte A
#              (diffoscope, when installed, shows what differs);
#   umask 077  the README's first command, and a build configured with
#              -DCMAKE_INSTALL_RPATH=/opt/morvane/lib: no program or
#              library of it has an empty RPATH or RUNPATH entry.
#
# The first command builds only keystow and vexo-sim, so each copy costs a
# configure step and two targets. Run from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { printf 'fresh_copy_check: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }
for tool in cmp readelf file dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

tmp=$(mktemp -d)
trap 'chmod -R u+rwx "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT

# The README's code block number N (counted from 1).
readme_block() {
  awk -v want="$1" '/^```/ { if (on) { if (++n == want) exit; on = 0 } else on = 1; next } on && n == want - 1' README.md
}
first_command=$(readme_block 1)
# The package block, up to its cpack line (the lines after it install).
package_block=$(awk '/^### From the Debian packages/ { s = 1 } s && /^```sh$/ { on = 1; next }
  on && /^```/ { exit } on { print } on && /cpack/ { exit }' README.md)
[[ $first_command == *'--target keystow vexo-sim'* ]] || fail "README.md does not begin with the first command"
[[ $package_block == *'(cd build && cpack)' ]] || fail "README.md's package block has no cpack line: $package_block"

# The tree's files: those git knows or does not ignore, or, outside a git
# work tree (an unpacked archive), every file but the build directories.
tree_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
  else
    find . \( -path './build' -o -path './build-*' -o -path './.git' \) -prune -o ! -type d -print0
  fi
}
# copy <umask> <dir>: the tree's files, with the directories that umask
# gives, as a fresh clone made under it would have them.
copy() {
  (umask "$1" && mkdir -p "$2" && tree_files | xargs -0 cp --parents -t "$2") ||
    fail "could not copy the tree to $2"
}
# run_in <umask> <dir> <what> <commands>: runs shell commands in the copy,
# under the umask, with the output in <dir>.log.
run_in() {
  (cd "$2" && umask "$1" && bash -c "$4") >"$2.log" 2>&1 ||
    { tail -n 30 "$2.log"; fail "$3 failed under umask $1 in $2"; }
}
# ELF files of a build tree whose search path has an empty entry.
empty_search_path_entries() {
  local f paths
  while IFS= read -r -d '' f; do
    file -b "$f" | grep -q '^ELF' || continue
    paths=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(\(RUN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    while IFS= read -r p; do
      [[ -z $p || ( $p != :* && $p != *: && $p != *::* ) ]] || echo "$f: [$p]"
    done <<<"$paths"
  done < <(find "$1" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
}

start=$SECONDS
a=$tmp/a
b=$tmp/copy-b-in-a-longer-directory
c=$tmp/c

# --- umask 002: the first command, installing, the packages ------------------------
copy 002 "$a"
run_in 002 "$a" "the README's first command" "$first_command"
grep -qx 'Certificate data for <Device 01> added successfully!' "$a.log" ||
  fail "the README's first command imported nothing under umask 002"
run_in 002 "$a" "cmake --install build" \
  "cmake --install build --prefix '$tmp/prefix' && cmake --install build --prefix '$tmp/prefix' --component keystow-sim"
wrong=$(find "$tmp/prefix" -type d ! -perm 0755 -printf '%m %p\n')
[[ -z $wrong ]] || fail "cmake --install under umask 002 made directories that are not 0755:"$'\n'"$wrong"
out=$(VEXO_SIM_DIR=$tmp/state "$tmp/prefix/bin/vexo-sim" exec "$tmp/prefix/bin/keystow" examples/minimal.reg 2>&1) ||
  fail "the installed vexo-sim exec keystow failed: $out"
[[ $out == 'Certificate data for <Dev> added successfully!' ]] || fail "the installed keystow printed: $out"
ok "under umask 002, the README's first command works, then cmake --install build: 0755 directories, and the installed vexo-sim exec keystow imports"
run_in 002 "$a" "the README's package block" "$package_block"

# --- umask 022, elsewhere and later: the same packages -------------------------------
copy 022 "$b"
run_in 022 "$b" "the README's first command and package block" "$first_command && $package_block"
debs=$(cd "$a/build" && ls -- *.deb)
[[ $(wc -l <<<"$debs") == 2 && $debs == *keystow_* && $debs == *keystow-sim_* ]] ||
  fail "the package block made"$'\n'"$debs"
for deb in $debs; do
  dpkg-deb --field "$a/build/$deb" Depends | grep -q 'libc6' || fail "$deb has no dependencies"
  if ! cmp "$a/build/$deb" "$b/build/$deb"; then
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$a/build/$deb" "$b/build/$deb" | head -n 60 || true
    fi
    fail "$deb differs between two builds of the same tree (umask 002 in $a, umask 022 in $b)"
  fi
done
ok "two builds in two directories, under umask 002 and 022, make byte-identical packages: $(tr '\n' ' ' <<<"$debs")"

# --- umask 077: the first command, and a build with an install RPATH --------------------
copy 077 "$c"
run_in 077 "$c" "the README's first command" "$first_command"
grep -qx 'Certificate data for <Device 01> added successfully!' "$c.log" ||
  fail "the README's first command imported nothing under umask 077"
run_in 077 "$c" "a build with CMAKE_INSTALL_RPATH" \
  "cmake --preset default -B build-rpath -DCMAKE_INSTALL_RPATH=/opt/morvane/lib &&
   cmake --build build-rpath -j \"\$(nproc)\" --target keystow vexo-sim sim_client"
empty=$(empty_search_path_entries "$c/build-rpath")
[[ -z $empty ]] || fail "with CMAKE_INSTALL_RPATH=/opt/morvane/lib, search paths with an empty entry:"$'\n'"$empty"
readelf -d "$c/build-rpath/for-install/keystow" | grep -q 'RUNPATH.*\[/opt/morvane/lib\]' ||
  fail "the keystow to install does not carry the configured RUNPATH /opt/morvane/lib"
ok "under umask 077, the README's first command works, and a CMAKE_INSTALL_RPATH build has no empty search-path entry"
echo "fresh copies checked in $((SECONDS - start))s"
