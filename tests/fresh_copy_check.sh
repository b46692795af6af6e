#!/usr/bin/env bash
# Builds from fresh copies of the tree (its files as they are in the
# working tree, tracked or not ignored), as a new user and as whoever builds
# the packages would, each in a directory of its own under a umask of its
# own:
#
#   umask 002  the README's first command; `cmake --install build`, of both
#              components, into a prefix; then the README's package block up
#              to cpack: packages A;
#   umask 022  in another directory, later: the first command and the
#              package block: packages B, which must be byte for byte A
#              (diffoscope, when installed, shows what differs);
#   umask 077  the first command, the install and the package block, which
#   umask 027  must make A again, and lintian on them; the installed vexo-sim
#              exec keystow run by another user (nobody); for 077 also a
#              build configured with -DCMAKE_INSTALL_RPATH=/opt/morvane/lib:
#              no program or library of it has an empty RPATH or RUNPATH
#              entry.
#
# Every install and package must hold 0755 directories and 0644 files
# (programs 0755), whatever the umask it was made under.
#
# As root, in a private mount namespace (its /etc/passwd, /etc/group and
# /home its own, so that no user is ever added to the machine): a user with
# a private group (its primary group, with no other member) copies the tree
# into ~/keystow, in a home directory of mode 0755, under umask 002, as
# `useradd -m` and a clone would leave it, and runs the README's first
# command; then, with another member in that group, the same vexo-sim exec
# is refused, names the directory and its remedy, and the remedy works.
# Without root that part does not run, and the check ends with status 77.
#
# The first command builds only keystow and vexo-sim, so each copy costs a
# configure step and two targets. Run from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { printf 'fresh_copy_check: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }
for tool in cmp readelf file dpkg-deb lintian; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (tools/install-deps.sh test installs it)"
done

# The copies and their builds, in a directory only the builder may enter;
# the installs that another user runs, in one that everybody may.
tmp=$(mktemp -d)
pub=$(mktemp -d)
chmod 755 "$pub"
trap 'chmod -R u+rwx "$tmp" "$pub" 2>/dev/null; rm -rf "$tmp" "$pub"' EXIT
# What could not run here, for the closing line and status 77.
not_run=()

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
# The package block's lines after cpack, which install the packages, with
# this machine's architecture in the file names.
package_install=$(awk '/^### From the Debian packages/ { s = 1 } s && /^```sh$/ { on = 1; next }
  on && /^```/ { exit } after { print } on && /cpack/ { after = 1 }' README.md |
  sed "s/_amd64\.deb/_$(dpkg --print-architecture).deb/g")
[[ $package_install == *'apt install ./build/keystow_'*'man keystow' ]] ||
  fail "README.md's package block does not install the packages and show the page after cpack: $package_install"
# The blocks of the section on installing from source, one after the other.
source_blocks=$(awk '/^### / { s = ($0 == "### From source") } s && /^```sh$/ { on = 1; next }
  on && /^```/ { on = 0 } on' README.md)
[[ $source_blocks == *'cmake --install build --strip --prefix /usr/local'*'--strip --prefix /usr/local --component keystow-sim' ]] ||
  fail "README.md's blocks on installing from source do not install both components, stripped, into /usr/local: $source_blocks"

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

# wrong_modes <dir>: the directories in it (itself too) that are not 0755,
# and the files that are neither 0644 nor 0755.
wrong_modes() {
  find "$1" \( \( -type d ! -perm 0755 \) -o \( -type f ! -perm 0644 ! -perm 0755 \) \) -printf '%m %p\n'
}
# deb_wrong_modes <deb>: the members of the package that are neither 0755
# directories nor 0644 or 0755 files, and the .deb file when it is not 0644.
deb_wrong_modes() {
  dpkg-deb --contents "$1" | awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x)$/ { print $1, $6 }'
  [[ $(stat -c %a "$1") == 644 ]] || echo "$(stat -c %a "$1") $1"
}
# The uid nobody has on Debian; setpriv needs no passwd entry for it.
other_uid=65534
can_switch_user() { ((EUID == 0)) && command -v setpriv >/dev/null; }
if can_switch_user && ! setpriv --reuid="$other_uid" --regid="$other_uid" --clear-groups test -x "$pub"; then
  fail "uid $other_uid cannot enter $pub; set TMPDIR to a directory that everybody may enter"
fi

# install_both <umask> <dir> <prefix>: both components from the copy's
# build into the prefix, under the umask, then the modes of all it made.
install_both() {
  run_in "$1" "$2" "cmake --install build" \
    "cmake --install build --prefix '$3' && cmake --install build --prefix '$3' --component keystow-sim"
  local wrong
  wrong=$(wrong_modes "$3")
  [[ -z $wrong ]] || fail "cmake --install under umask $1 made modes other than 0755 and 0644:"$'\n'"$wrong"
}
# check_packages <umask> <dir>: the copy's packages hold the right modes
# and are A's, byte for byte.
check_packages() {
  local deb wrong
  for deb in $debs; do
    wrong=$(deb_wrong_modes "$2/build/$deb")
    [[ -z $wrong ]] || fail "$deb made under umask $1 holds modes other than 0755 and 0644:"$'\n'"$wrong"
    if ! cmp "$a/build/$deb" "$2/build/$deb"; then
      if command -v diffoscope >/dev/null; then
        diffoscope --text - "$a/build/$deb" "$2/build/$deb" | head -n 60 || true
      fi
      fail "$deb differs between two builds of the same tree (umask 002 in $a, umask $1 in $2)"
    fi
  done
}
# The output of a dry run without the end-of-run line that vexo-sim exec
# writes on standard error (an outer guard prints it in its place).
no_dry_run_line() { sed '/^vexo-sim: dry run: /d'; }

# run_as_other <prefix> <name>: the installed vexo-sim exec keystow, run by
# nobody in a home directory of its own.
run_as_other() {
  local home=$pub/home-$2 out
  mkdir "$home"
  cp examples/minimal.reg "$home/"
  chown -R "$other_uid:$other_uid" "$home"
  out=$(cd "$home" && setpriv --reuid="$other_uid" --regid="$other_uid" --clear-groups \
    env HOME="$home" VEXO_SIM_DIR="$home/state" "$1/bin/vexo-sim" exec "$1/bin/keystow" minimal.reg 2>&1) ||
    fail "the vexo-sim exec keystow installed under umask $2, run by uid $other_uid, failed: $out"
  out=$(no_dry_run_line <<<"$out")
  [[ $out == 'Certificate data for <Dev> added successfully!' ]] ||
    fail "the keystow installed under umask $2, run by uid $other_uid, printed: $out"
}

start=$SECONDS
a=$tmp/a
b=$tmp/copy-b-in-a-longer-directory

# --- umask 002: the first command, installing, the packages ------------------------
copy 002 "$a"
run_in 002 "$a" "the README's first command" "$first_command"
grep -qx 'Certificate data for <Device 01> added successfully!' "$a.log" ||
  fail "the README's first command imported nothing under umask 002"
install_both 002 "$a" "$tmp/prefix"
out=$(VEXO_SIM_DIR=$tmp/state "$tmp/prefix/bin/vexo-sim" exec "$tmp/prefix/bin/keystow" examples/minimal.reg 2>&1) ||
  fail "the installed vexo-sim exec keystow failed: $out"
out=$(no_dry_run_line <<<"$out")
[[ $out == 'Certificate data for <Dev> added successfully!' ]] || fail "the installed keystow printed: $out"
ok "under umask 002, the README's first command works, then cmake --install build: 0755 directories, 0644 and 0755 files, and the installed vexo-sim exec keystow imports"
run_in 002 "$a" "the README's package block" "$package_block"
debs=$(cd "$a/build" && ls -- *.deb)
[[ $(wc -l <<<"$debs") == 2 && $debs == *keystow_* && $debs == *keystow-sim_* ]] ||
  fail "the package block made"$'\n'"$debs"
for deb in $debs; do
  dpkg-deb --field "$a/build/$deb" Depends | grep -q 'libc6' || fail "$deb has no dependencies"
done

# --- umask 022, elsewhere and later: the same packages -------------------------------
copy 022 "$b"
run_in 022 "$b" "the README's first command and package block" "$first_command && $package_block"
check_packages 022 "$b"
ok "two builds in two directories, under umask 002 and 022, make byte-identical packages: $(tr '\n' ' ' <<<"$debs")"

# --- umask 077 and 027: installs and packages with the modes of 022 ------------------
for mask in 077 027; do
  c=$tmp/c$mask
  copy "$mask" "$c"
  run_in "$mask" "$c" "the README's first command and package block" "$first_command && $package_block"
  grep -qx 'Certificate data for <Device 01> added successfully!' "$c.log" ||
    fail "the README's first command imported nothing under umask $mask"
  check_packages "$mask" "$c"
  install_both "$mask" "$c" "$pub/prefix-$mask"
  if can_switch_user; then
    run_as_other "$pub/prefix-$mask" "$mask"
    other="; uid $other_uid runs the installed vexo-sim exec keystow"
  else
    other=
    not_run+=("the vexo-sim exec keystow installed under umask $mask, as another user: not root, so cannot switch to one")
  fi
  ok "under umask $mask, the first command works, cmake --install and cpack make 0755 directories and 0644 and 0755 files, the packages are A's$other"
done
status=0
lintian --no-tag-display-limit "$tmp"/c077/build/*.deb >"$tmp/lintian.log" 2>&1 || status=$?
((status <= 1)) || { cat "$tmp/lintian.log"; fail "lintian could not check the packages (status $status)"; }
if grep -Eq '^[EW]: ' "$tmp/lintian.log"; then
  grep -E '^[EW]: ' "$tmp/lintian.log"
  fail "lintian reports errors or warnings on the packages made under umask 077"
fi
ok "lintian reports no error and no warning on the packages made under umask 077"

# --- the README's blocks on installing from source, run by root as written -----------
# In a private mount namespace with an overlay over /usr/local whose writes
# go to a tmpfs, under umask 077: what the machine has there (a real client
# library, which the build then links) stays in view, and the list and the
# modes are those of what the blocks wrote. man then finds the page there.
if ((EUID == 0)) && unshare -m true 2>/dev/null; then
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  (cd "$tmp/c077" && umask 077 && unshare -m --propagation private bash -c '
    set -euo pipefail
    scratch=$(mktemp -d)
    mount -t tmpfs -o mode=0755 keystow-check "$scratch"
    mkdir -m 0755 "$scratch/upper" "$scratch/work"
    mount -t overlay keystow-check -o "lowerdir=/usr/local,upperdir=$scratch/upper,workdir=$scratch/work" /usr/local
    bash -c "$1" >"$2" 2>&1 || { tail -n 20 "$2"; exit 1; }
    find "$scratch/upper" -mindepth 1 \( \( -type d ! -perm 0755 \) -o \( -type f ! -perm 0644 ! -perm 0755 \) \) \
      -printf "wrong mode: %m %P\n"
    # Programs and libraries as the packages hold them: no symbol table, no
    # debugging sections (keystow-fleet is a script).
    for elf in "$scratch"/upper/bin/* "$scratch"/upper/lib/keystow/vexo-sim/*.so; do
      file -b "$elf" | grep -q "^ELF" || continue
      ! readelf -SW "$elf" | grep -Eq " \.(symtab|debug_[a-z]+) " || echo "not stripped: ${elf#"$scratch/upper/"}"
    done
    find "$scratch/upper" ! -type d -printf "%P\n" | sort
    realpath "$(man -w keystow)"' sh "$source_blocks" "$tmp/source-blocks.log") >"$tmp/source-install.log" 2>&1 || status=$?
  want=$(printf '%s\n' bin/keystow bin/keystow-fleet bin/vexo-sim lib/keystow/vexo-sim/libMoVexoDll.so \
    share/bash-completion/completions/keystow \
    share/bash-completion/completions/vexo-sim share/doc/keystow-sim/changelog.gz \
    share/doc/keystow-sim/copyright share/doc/keystow/changelog.gz share/doc/keystow/copyright \
    share/doc/keystow/examples/device_cert.reg \
    share/man/man1/keystow-fleet.1.gz share/man/man1/keystow.1.gz share/man/man1/vexo-sim.1.gz \
    /usr/local/share/man/man1/keystow.1.gz)
  [[ $status == 0 && $(<"$tmp/source-install.log") == "$want" ]] ||
    { cat "$tmp/source-install.log"; fail "the README's blocks on installing from source, run by root under umask 077, ended with status $status"; }
  ok "root runs the README's blocks on installing from source as written, under umask 077: stripped programs and libraries, 0755 directories and 0644 and 0755 files in /usr/local, and man finds the page"
else
  not_run+=("the README's blocks on installing from source as root: needs root and 'unshare -m', for a tmpfs over /usr/local")
fi

# --- the package block's install lines, run by root as written --------------------
# The packages made under umask 077, installed with apt in a private mount
# namespace whose /usr, /var and /etc are overlays over the machine's (what
# dpkg writes lands in this check's directory); man shows the page, and
# nobody's vexo-sim exec keystow imports.
if ((EUID == 0)) && unshare -m true 2>/dev/null; then
  home=$pub/home-apt
  mkdir "$home"
  cp examples/minimal.reg "$home/"
  chown -R "$other_uid:$other_uid" "$home"
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  (cd "$tmp/c077" && unshare -m --propagation private bash -c '
    set -euo pipefail
    for dir in usr var etc; do
      # The upper directory gives the top of the overlay its mode: 0755, as
      # on the machine, whatever the umask.
      mkdir -p -m 0755 "$2/overlay/$dir-upper" "$2/overlay/$dir-work"
      mount -t overlay keystow-check -o "lowerdir=/$dir,upperdir=$2/overlay/$dir-upper,workdir=$2/overlay/$dir-work" "/$dir" ||
        { echo "skipped: cannot mount an overlay over /$dir here"; exit 77; }
    done
    bash -c "$1" >"$2/apt.log" 2>&1 || { tail -n 20 "$2/apt.log"; exit 1; }
    grep -qx "NAME" "$2/apt.log" || { tail -n 20 "$2/apt.log"; echo "man keystow showed no page"; exit 1; }
    cd "$3"
    setpriv --reuid="$4" --regid="$4" --clear-groups env HOME="$3" VEXO_SIM_DIR="$3/state" \
      vexo-sim exec keystow minimal.reg' sh "$package_install" "$tmp" "$home" "$other_uid") >"$tmp/apt-install.log" 2>&1 ||
    status=$?
  if ((status == 77)); then
    not_run+=("the package block's apt install: $(tail -n 1 "$tmp/apt-install.log")")
  else
    [[ $status == 0 && $(no_dry_run_line <"$tmp/apt-install.log") == 'Certificate data for <Dev> added successfully!' ]] ||
      { cat "$tmp/apt-install.log"; fail "the package block's install lines, run by root, then vexo-sim exec keystow by uid $other_uid, ended with status $status"; }
    ok "root runs the package block's apt install and man keystow as written (packages made under umask 077), and uid $other_uid's vexo-sim exec keystow imports"
  fi
else
  not_run+=("the package block's apt install as root: needs root and 'unshare -m', for overlays over /usr, /var and /etc")
fi

# --- umask 077: a build with an install RPATH ----------------------------------------
c=$tmp/c077
run_in 077 "$c" "a build with CMAKE_INSTALL_RPATH" \
  "cmake --preset default -B build-rpath -DCMAKE_INSTALL_RPATH=/opt/morvane/lib &&
   cmake --build build-rpath -j \"\$(nproc)\" --target keystow vexo-sim sim_client"
empty=$(empty_search_path_entries "$c/build-rpath")
[[ -z $empty ]] || fail "with CMAKE_INSTALL_RPATH=/opt/morvane/lib, search paths with an empty entry:"$'\n'"$empty"
readelf -d "$c/build-rpath/for-install/keystow" | grep -q 'RUNPATH.*\[/opt/morvane/lib\]' ||
  fail "the keystow to install does not carry the configured RUNPATH /opt/morvane/lib"
ok "under umask 077, a CMAKE_INSTALL_RPATH build has no empty search-path entry"

# --- a user with a private group: the first command in ~/keystow under umask 002 ------
# private_group_case, run as root in a private mount namespace: a user of
# its own (passwd and group entries bind-mounted over the machine's files,
# a tmpfs over /home), with the staged copy as its ~/keystow.
# shellcheck disable=SC2317 # run through unshare
private_group_case() {
  local ns=$tmp/ns uid home=/home/keystow-check clone out status remedy i form
  local passwd_line group_line
  mkdir "$ns"
  cp /etc/passwd "$ns/passwd.base"
  cp /etc/group "$ns/group.base"
  # A uid that is neither a user's nor a group's number, as useradd -U picks.
  uid=$(awk -F: '{ used[$3] = 1 } END { for (u = 2000; u in used || (u + 1) in used; u++); print u }' \
    /etc/passwd /etc/group)
  passwd_line="keystow-check:x:$uid:$uid::$home:/bin/sh"
  group_line="keystow-check:x:$uid:"
  printf '%s\n' "$(cat "$ns/passwd.base")" "$passwd_line" >"$ns/passwd"
  printf '%s\n' "$(cat "$ns/group.base")" "$group_line" >"$ns/group"
  # Readable by every user, as the machine's own (vexo-sim reads them to
  # tell a private group), whatever the umask; writing them again later
  # keeps the mode.
  chmod 644 "$ns/passwd" "$ns/group"
  mount --bind "$ns/passwd" /etc/passwd
  mount --bind "$ns/group" /etc/group
  mount -t tmpfs -o mode=0755 keystow-check /home
  mkdir -m 0755 "$home"
  clone=$home/keystow
  cp -a "$tmp/e" "$clone"
  chown -R "$uid:$uid" "$home"
  # as_user <command>: runs the shell command as that user in its clone,
  # under umask 002, with the environment of a login.
  as_user() {
    setpriv --reuid="$uid" --regid="$uid" --init-groups \
      env -i PATH="$PATH" HOME="$home" USER=keystow-check LOGNAME=keystow-check LANG=C.UTF-8 \
      bash -c "umask 002 && cd ~/keystow && $1"
  }
  status=0
  as_user "$first_command" >"$ns/first.log" 2>&1 || status=$?
  if grep -qx 'Certificate data for <Device 01> added successfully!' "$ns/first.log"; then
    echo "ok - a user with a private group runs the README's first command in ~/keystow (0775, in a 0755 home) under umask 002"
  else
    tail -n 5 "$ns/first.log"
    echo "FAIL: the README's first command, run by a user with a private group in ~/keystow under umask 002, ended with status $status"
    first_failed=1
  fi
  # The group with another member, as the group file lists it or as that
  # member's primary group: the same run is refused, names the clone and
  # the command that mends it, and works once the user has run that.
  for form in member primary; do
    if [[ $form == member ]]; then
      printf '%s\n' "$(cat "$ns/passwd.base")" "$passwd_line" "keystow-other:x:$((uid + 1)):$((uid + 1))::/:/bin/sh" >"$ns/passwd"
      printf '%s\n' "$(cat "$ns/group.base")" "${group_line}keystow-other" "keystow-other:x:$((uid + 1)):" >"$ns/group"
    else
      printf '%s\n' "$(cat "$ns/passwd.base")" "$passwd_line" "keystow-other:x:$((uid + 1)):$uid::/:/bin/sh" >"$ns/passwd"
      printf '%s\n' "$(cat "$ns/group.base")" "$group_line" >"$ns/group"
    fi
    as_user 'chmod g+w . build'
    exec_line='VEXO_SIM_DIR=build/demo-state build/vexo-sim exec build/keystow examples/device_cert.reg'
    status=0
    out=$(as_user "$exec_line" 2>&1) || status=$?
    if [[ $status != 127 || $out != "vexo-sim: $clone: is writable by group or others; "*"(run: chmod "*" $clone)" ]]; then
      echo "FAIL: with another user in the clone's group ($form), vexo-sim exec ended with status $status: $out"
      return 1
    fi
    for ((i = 0; i < 4; i++)); do
      remedy=$(sed -n 's/.*(run: \(chmod [^)]*\))$/\1/p' <<<"$out")
      [[ -n $remedy ]] || break
      as_user "$remedy"
      status=0
      out=$(as_user "$exec_line" 2>&1) || status=$?
    done
    out=$(no_dry_run_line <<<"$out")
    if [[ $status != 0 || $out != 'Certificate data for <Device 01> added successfully!' ]]; then
      echo "FAIL: after the remedies that vexo-sim exec named ($form), it ended with status $status: $out"
      return 1
    fi
  done
  echo "ok - with another member in the clone's group (listed, or as its primary group), vexo-sim exec refuses the clone with the remedy, which works"
  ((first_failed == 0))
}

if ! ((EUID == 0)) || ! command -v setpriv >/dev/null; then
  not_run+=("the first command as a user with a private group: not root, so cannot make a user in a private mount namespace")
elif ! unshare -m true 2>/dev/null; then
  not_run+=("the first command as a user with a private group: 'unshare -m' is not permitted here; run as root where mount namespaces are")
else
  copy 002 "$tmp/e"
  first_failed=0
  export -f private_group_case no_dry_run_line
  status=0
  tmp=$tmp first_command=$first_command first_failed=0 \
    unshare -m --propagation private bash -c 'set -euo pipefail; private_group_case' >"$tmp/ns.log" 2>&1 || status=$?
  sed 's/^FAIL: /fresh_copy_check: FAIL: /' "$tmp/ns.log"
  ((status == 0)) || exit 1
fi
echo "fresh copies checked in $((SECONDS - start))s"
if ((${#not_run[@]})); then
  printf 'fresh_copy_check: skipped: %s\n' "${not_run[@]}"
  exit 77
fi
