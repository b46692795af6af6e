#!/usr/bin/env bash
# Checks what a user gets: the man pages, `cmake --install` and its
# keystow-sim component, the two Debian packages (contents, metadata,
# lintian, and that the installed programs work), the bundled example, the
# certificate script and the README's commands. Run from the repository root
# after `cmake --workflow --preset default` has built build/. Stops at the
# first failure with a line that says what is wrong.
#
# Every keystow run here goes through `vexo-sim exec`, so it imports into a
# simulated system even when the build links the real client library or the
# loader would find one by itself; what an installed keystow would load is
# found out by reading its dynamic section and the loader's cache, never by
# running it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KEYSTOW_BUILD_DIR:-build}   # another build directory may be named for a trial run
tmp=$(mktemp -d)
trap 'chmod -R u+rwx "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT

fail() { printf 'ship_checks: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }
# What the machine is like, reported, not checked.
note() { printf 'note - %s\n' "$*"; }
need() { command -v "$1" >/dev/null || fail "$1 is not installed"; }

for tool in groff cmake cpack dpkg-deb dpkg-shlibdeps gzip readelf lintian python3; do need "$tool"; done
# ldconfig lives in /sbin, which a user's PATH may leave out.
PATH=$PATH:/usr/sbin:/sbin
need ldconfig
for program in keystow vexo-sim; do
  [[ -x $build/$program ]] || fail "$build/$program is missing: run 'cmake --workflow --preset default' first"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "$build/CMakeCache.txt names no project version"
sim_exec=$(realpath -- "$build/vexo-sim")

# --- man pages ----------------------------------------------------------------
for page in man/keystow.1 man/keystow-fleet.1 man/vexo-sim.1; do
  [[ -f $page ]] || fail "$page is missing"
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
  [[ -z $warnings ]] || fail "groff -man -ww -z $page warns:"$'\n'"$warnings"
done
ok "groff -man -ww -z prints nothing for man/keystow.1, man/keystow-fleet.1 and man/vexo-sim.1"

# Renders a page at 80 columns, through man when it is there.
render_man() {
  if command -v man >/dev/null; then
    MANPAGER=cat MANWIDTH=80 man -l "$1" 2>&1
  else
    zcat -f "$1" | groff -man -Tutf8 -rLL=80n 2>&1
  fi
}

check_rendered() {
  local text=$1 what=$2 section
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "INPUT FORMAT" "VERBOSE OUTPUT" \
    "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || fail "$what: section $section missing"
  done
  grep -q 'keystow -r netid file' <<<"$text" || fail "$what: the -r form is missing from the synopsis"
  for status in 0 255 254 253 252 251 130 127; do
    grep -Eq "^ +$status +[A-Z]" <<<"$text" || fail "$what: exit status $status is not in the table"
  done
}

# dry_run <vexo-sim> <keystow> <state dir> <reg file>: imports the file into
# the simulated system in the state directory and prints keystow's output.
dry_run() {
  VEXO_SIM_DIR=$3 "$1" exec "$2" "$4"
}

# Where the dynamic loader finds the library NAME for a program without a
# search path of its own, read from its cache (ldconfig -p) and its default
# directories, without loading anything; empty when nowhere.
loader_finds() {
  local name=$1 multiarch dir
  ldconfig -p | awk -v name="$name" '$1 == name { print $NF; found = 1; exit } END { exit !found }' && return
  multiarch=$(cc -print-multiarch 2>/dev/null || true)
  for dir in /lib /usr/lib /lib64 /usr/lib64 ${multiarch:+/lib/$multiarch /usr/lib/$multiarch}; do
    [[ -e $dir/$name ]] && { echo "$dir/$name"; return; }
  done
  return 0
}

# The dynamic section of a program, and the search paths it names.
search_paths() { readelf -d "$1" | sed -n 's/.*(\(RUN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p'; }

# The installs and packages are made under umask 002, the default of many
# desktop systems, which leaves new directories group-writable unless the
# install rules set their modes; every directory must still be 0755.
# check_directory_modes <what> <"mode path" lines>
check_directory_modes() {
  local wrong
  wrong=$(grep -v '^755 ' <<<"$2" || true)
  [[ -z $wrong ]] || fail "$1 made directories that are not 0755 under umask 002:"$'\n'"$wrong"
}

# --- cmake --install ------------------------------------------------------------
prefix=$tmp/prefix
(umask 002 && cmake --install "$build" --prefix "$prefix") >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "cmake --install failed"; }
check_directory_modes "cmake --install" "$(find "$prefix" -mindepth 1 -type d -printf '%m %p\n')"
installed=$(cd "$prefix" && find . ! -type d | sort)
expected=$(printf '%s\n' ./bin/keystow ./bin/keystow-fleet ./share/bash-completion/completions/keystow \
  ./share/doc/keystow/changelog.gz ./share/doc/keystow/copyright ./share/doc/keystow/examples/device_cert.reg \
  ./share/man/man1/keystow.1.gz ./share/man/man1/keystow-fleet.1.gz | sort)
[[ $installed == "$expected" ]] ||
  fail "cmake --install installed"$'\n'"$installed"$'\n'"instead of"$'\n'"$expected"
check_rendered "$(render_man "$prefix/share/man/man1/keystow.1.gz")" "installed man page"
[[ $(stat -c %a "$prefix/bin/keystow-fleet") == 755 ]] || fail "the installed keystow-fleet is not 0755"
cmp -s examples/device_cert.reg "$prefix/share/doc/keystow/examples/device_cert.reg" ||
  fail "the installed example is not examples/device_cert.reg"
ok "cmake --install puts bin/keystow, bin/keystow-fleet, their pages, the documents, the example and the completion, and no simulator, in 0755 directories under umask 002"

# Neither program needs the client library to start: each loads it with
# dlopen when its transfer starts, by name (the library's soname,
# libMoVexoDll.so when it has none), never by a path. The installed one finds
# it through the system's search path alone, the build tree's through a
# RUNPATH, and no program searches the current directory for libraries (an
# empty entry would).
[[ -z $(search_paths "$prefix/bin/keystow") ]] || fail "the installed keystow carries an RPATH or RUNPATH"
# The name a program loads the library by, which it keeps in a section of its own.
load_name() { readelf -p keystow_client_library "$1" 2>/dev/null | sed -n 's/^ *\[ *0\]  //p'; }
needed=$(load_name "$build/keystow")
[[ $needed =~ ^libMoVexoDll\.so(\.[0-9]+)*$ ]] || fail "$build/keystow does not load the client library by its name: '$needed'"
for program in "$build/keystow" "$prefix/bin/keystow"; do
  ! readelf -d "$program" | grep -q 'NEEDED.*MoVexoDll' || fail "$program needs a client library to start"
  readelf --dyn-syms -W "$program" | grep -Eq ' UND dlopen(@|$)' || fail "$program does not call dlopen"
  [[ $(load_name "$program") == "$needed" ]] || fail "$program loads '$(load_name "$program")', not $needed"
done
! readelf -d "$build/keystow" | grep -q '(RPATH)' || fail "$build/keystow has a DT_RPATH, which LD_LIBRARY_PATH cannot override"
for program in "$build/keystow" "$build/vexo-sim" "$build/tests/keystow"; do
  runpath=$(search_paths "$program")
  if [[ -n $runpath && ( $runpath == :* || $runpath == *: || $runpath == *::* ) ]]; then
    fail "$program has an empty RUNPATH entry ($runpath): it would load libraries from the current directory"
  fi
done
ok "keystow needs no client library to start and loads $needed by name: installed without a search path, in the build tree through its RUNPATH"

# The simulator's component: only on request, and only in the private directory.
simprefix=$tmp/sim-prefix
(umask 002 && cmake --install "$build" --prefix "$simprefix" --component keystow-sim) >"$tmp/sim-install.log" 2>&1 ||
  { cat "$tmp/sim-install.log"; fail "cmake --install --component keystow-sim failed"; }
check_directory_modes "cmake --install --component keystow-sim" \
  "$(find "$simprefix" -mindepth 1 -type d -printf '%m %p\n')"
installed=$(cd "$simprefix" && find . ! -type d | sort)
expected=$(printf '%s\n' ./bin/vexo-sim ./lib/keystow/vexo-sim/libMoVexoDll.so \
  ./share/bash-completion/completions/vexo-sim ./share/doc/keystow-sim/changelog.gz \
  ./share/doc/keystow-sim/copyright ./share/man/man1/vexo-sim.1.gz)
[[ $installed == "$expected" ]] ||
  fail "cmake --install --component keystow-sim installed"$'\n'"$installed"$'\n'"instead of"$'\n'"$expected"
# Without a search path of its own, the installed keystow gets the library
# the loader's cache names, or one in the loader's default directories, when
# an import starts.
found=$(loader_finds "$needed")
if [[ -n $found ]]; then
  note "the installed keystow would load $found, from the system's loader configuration"
else
  note "the installed keystow finds no $needed by itself: not in the loader cache or its default directories"
fi
out=$(dry_run "$simprefix/bin/vexo-sim" "$prefix/bin/keystow" "$tmp/sim-state" examples/minimal.reg) ||
  fail "the installed vexo-sim exec keystow failed"
[[ $out == 'Certificate data for <Dev> added successfully!' ]] || fail "the installed keystow printed: $out"
VEXO_SIM_DIR=$tmp/sim-state "$simprefix/bin/vexo-sim" show | grep -qx '"Name"="Dev"' ||
  fail "the installed vexo-sim does not show the imported value"
# fleet_dry_run <vexo-sim> <keystow-fleet> <state dir>: two systems of a
# list, through the keystow beside keystow-fleet.
fleet_dry_run() {
  local work=$3-fleet
  mkdir -p "$work" && printf '\xef\xbb\xbf5.23.1.7.1.1\r\n5.23.1.7.1.2\r\n' >"$work/list.txt" &&
    (cd "$work" && env -u KEYSTOW VEXO_SIM_DIR="$3" "$1" exec "$2" -o logs list.txt "$OLDPWD/examples/minimal.reg") &&
    [[ $(VEXO_SIM_DIR=$3 "$1" show 5.23.1.7.1.2) == *'"Name"="Dev"'* ]]
}
out=$(fleet_dry_run "$simprefix/bin/vexo-sim" "$prefix/bin/keystow-fleet" "$tmp/sim-fleet-state") ||
  fail "the installed vexo-sim exec keystow-fleet failed: $out"
[[ $(tail -n 1 <<<"$out") == "2 systems: 2 imported cleanly, 0 imported with a warning, 0 failed; logs in logs" ]] ||
  fail "the installed keystow-fleet printed: $out"
ok "--component keystow-sim installs vexo-sim and lib/keystow/vexo-sim only, and vexo-sim exec runs the installed keystow and keystow-fleet"

# --- Debian packages -------------------------------------------------------------
(cd "$build" && umask 002 && cpack -G DEB -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack -G DEB failed"; }
debs=$(cd "$tmp/pkg" && ls -- *.deb | sort)
arch=$(dpkg --print-architecture)
[[ $debs == "keystow-sim_${version}_$arch.deb"$'\n'"keystow_${version}_$arch.deb" ]] ||
  fail "cpack made"$'\n'"$debs"$'\n'"instead of keystow and keystow-sim $version for $arch"

# check_package <name> <files>: the package's metadata, its exact contents and
# its documents.
check_package() {
  local package=$1 want=$2 deb=$tmp/pkg/${1}_${version}_$arch.deb field depends contents doc paths
  field() { dpkg-deb --field "$deb" "$1"; }
  [[ $(field Package) == "$package" ]] || fail "$deb is named '$(field Package)'"
  [[ $(field Version) == "$version" ]] || fail "$package: version '$(field Version)' is not the project's $version"
  [[ $(field Architecture) == "$arch" ]] || fail "$package: architecture '$(field Architecture)'"
  [[ $(field Maintainer) == *'<'*'@'*'>' ]] || fail "$package: Maintainer '$(field Maintainer)'"
  [[ $(field Section) =~ ^(admin|utils|devel)$ ]] || fail "$package: section '$(field Section)'"
  depends=$(field Depends)
  [[ $depends =~ (^|, )libc6( |,|$) ]] || fail "$package: Depends '$depends' does not name libc6"
  # keystow links the system's C++ runtime; vexo-sim carries what it uses.
  if [[ $package == keystow ]]; then
    [[ $depends =~ (^|, )libstdc\+\+6( |,|$) ]] || fail "$package: Depends '$depends' does not name libstdc++6"
  else
    [[ $depends != *libstdc++* ]] || fail "$package: Depends '$depends' names libstdc++6, which vexo-sim does not load"
  fi
  [[ $depends != *MoVexo* ]] || fail "$package: Depends '$depends' names the Vexo library, which is no Debian package"
  contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
  check_directory_modes "cpack ($package)" "$(dpkg-deb --contents "$deb" | awk '$1 ~ /^d/ { print ($1 == "drwxr-xr-x" ? 755 : $1), $6 }')"
  [[ -z $(dpkg-deb --contents "$deb" | awk '$2 != "root/root"') ]] || fail "$package holds files not owned by root/root"
  [[ $contents == "$want" ]] || fail "$package holds"$'\n'"$contents"$'\n'"instead of"$'\n'"$want"
  dpkg-deb -x "$deb" "$tmp/root-$package"
  # No file names the tree it was built in (the packages are the same from
  # every build directory).
  paths=$(grep -rlF -e "$(realpath .)" -e "$(realpath "$build")" "$tmp/root-$package" || true)
  [[ -z $paths ]] || fail "$package: files that hold the build's source or build directory:"$'\n'"$paths"
  dpkg-deb -x "$deb" "$tmp/root"
  doc=$tmp/root/usr/share/doc/$package
  head -n 1 "$doc/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package: copyright is not in the machine-readable format"
  gzip -t "$doc/changelog.gz" || fail "$package: changelog.gz is no gzip file"
  # gzip -n: no file name (flag byte 0) and no time stamp (bytes 4 to 7).
  [[ $(od -An -tx1 -j3 -N5 "$doc/changelog.gz" | tr -d ' ') == 0000000000 ]] ||
    fail "$package: changelog.gz carries a name or time stamp"
  zcat "$doc/changelog.gz" | head -n 1 | grep -q "^keystow ($version) " ||
    fail "$package: the changelog's newest entry is not $version"
}
check_package keystow "$(printf '%s\n' ./usr/bin/keystow ./usr/bin/keystow-fleet ./usr/share/bash-completion/completions/keystow \
  ./usr/share/doc/keystow/changelog.gz ./usr/share/doc/keystow/copyright \
  ./usr/share/doc/keystow/examples/device_cert.reg ./usr/share/man/man1/keystow.1.gz \
  ./usr/share/man/man1/keystow-fleet.1.gz | sort)"
check_package keystow-sim "$(printf '%s\n' ./usr/bin/vexo-sim ./usr/lib/keystow/vexo-sim/libMoVexoDll.so \
  ./usr/share/bash-completion/completions/vexo-sim \
  ./usr/share/doc/keystow-sim/changelog.gz ./usr/share/doc/keystow-sim/copyright \
  ./usr/share/man/man1/vexo-sim.1.gz)"
grep -q '/usr/local/lib' <<<"$(dpkg-deb --field "$tmp/pkg/keystow_${version}_$arch.deb" Description)" ||
  fail "the keystow package does not say that the Vexo library belongs in /usr/local/lib"

# lintian, with no error and no warning on either package.
# Its status is 1 for tags of any kind, 2 when it could not check at all.
status=0
lintian --no-tag-display-limit "$tmp"/pkg/*.deb >"$tmp/lintian.log" 2>&1 || status=$?
((status <= 1)) || { cat "$tmp/lintian.log"; fail "lintian could not check the packages (status $status)"; }
if grep -Eq '^[EW]: ' "$tmp/lintian.log"; then
  grep -E '^[EW]: ' "$tmp/lintian.log"
  fail "lintian reports errors or warnings"
fi

# The packaged programs work: version, man pages, and a dry run through the
# packaged vexo-sim into a simulated system.
root=$tmp/root
# Under vexo-sim exec like every keystow run here, though the version needs
# no client library (tests/e2e/no_client_library.sh shows it).
out=$("$root/usr/bin/vexo-sim" exec "$root/usr/bin/keystow" --version 2>"$tmp/version.err") || true
[[ $out == "keystow $version" ]] || fail "the packaged keystow --version printed: $out $(<"$tmp/version.err")"
[[ -z $(search_paths "$root/usr/bin/keystow") ]] || fail "the packaged keystow carries an RPATH or RUNPATH"
check_rendered "$(render_man "$root/usr/share/man/man1/keystow.1.gz")" "packaged man page"
if command -v man >/dev/null; then
  MANPAGER=cat MANWIDTH=80 man -M "$root/usr/share/man" vexo-sim 2>/dev/null | grep -q '^SYNOPSIS$' ||
    fail "man vexo-sim does not find the packaged page"
  MANPAGER=cat MANWIDTH=80 man -M "$root/usr/share/man" keystow-fleet 2>/dev/null | grep -q '^EXIT STATUS$' ||
    fail "man keystow-fleet does not find the packaged page"
fi
out=$(fleet_dry_run "$root/usr/bin/vexo-sim" "$root/usr/bin/keystow-fleet" "$tmp/deb-fleet-state") ||
  fail "the packaged vexo-sim exec keystow-fleet failed: $out"
out=$(dry_run "$root/usr/bin/vexo-sim" "$root/usr/bin/keystow" "$tmp/deb-state" examples/minimal.reg) ||
  fail "the packaged vexo-sim exec keystow failed"
[[ $out == 'Certificate data for <Dev> added successfully!' ]] || fail "the packaged keystow printed: $out"
[[ $(wc -l <"$tmp/deb-state/journal") == 2 ]] || fail "the packaged dry run did not journal its two writes"
ok "cpack under umask 002 makes keystow and keystow-sim: metadata, 0755 directories, contents, documents, lintian clean, and the packaged programs work"

# The changelog names exit statuses as the README's table does, as the shell
# sees them (251, never -5).
readme_statuses=$(sed -n 's/^| \([0-9][0-9]*\) | .*/\1/p' README.md)
[[ -n $readme_statuses ]] || fail "README.md has no exit status table"
while read -r status; do
  [[ -z $status ]] || grep -qx -- "$status" <<<"$readme_statuses" ||
    fail "the changelog names status $status, which the README's exit status table does not have"
done < <(zcat "$root/usr/share/doc/keystow/changelog.gz" | grep -o 'status -\{0,1\}[0-9][0-9]*' | sed 's/^status //')
cmp -s examples/device_cert.reg "$root/usr/share/doc/keystow/examples/device_cert.reg" ||
  fail "the packaged example is not examples/device_cert.reg"
ok "the changelog's statuses are the README's, and the keystow package holds examples/device_cert.reg"

# --- bash completion --------------------------------------------------------------
# The packaged completions, in a bash without bash-completion's helpers and
# with them where the machine has bash-completion: each line is the words
# typed (the last one being completed) and the replies, sorted, in a
# directory with a.reg, B.REG, c.txt and sub/.
completion_rows='keystow -|--help --version -r -v
keystow --v|--version
keystow |B.REG a.reg sub
keystow -v |B.REG a.reg sub
keystow -r |
keystow -r 5.23.1.7.1.1 |B.REG a.reg sub
keystow a.reg |
vexo-sim |--help --version exec reset show
vexo-sim e|exec
vexo-sim show |
vexo-sim exec keystow -|--help --version -r -v
vexo-sim exec ./keystow -v a|a.reg'
completion_dir=$tmp/completion
mkdir -m 0755 "$completion_dir" "$completion_dir/sub"
touch "$completion_dir/a.reg" "$completion_dir/B.REG" "$completion_dir/c.txt"
completions=("$root/usr/share/bash-completion/completions/keystow" "$root/usr/share/bash-completion/completions/vexo-sim")
helpers=(none)
[[ ! -r /usr/share/bash-completion/bash_completion ]] || helpers+=(/usr/share/bash-completion/bash_completion)
for helper in "${helpers[@]}"; do
  # shellcheck disable=SC2016 # expanded by the inner shell
  got=$(cd "$completion_dir" && env -i PATH="$root/usr/bin:/usr/bin:/bin" bash --norc --noprofile -c '
    [[ $1 == none ]] || . "$1"
    . "$2"; . "$3"
    while IFS="|" read -r typed _; do
      read -ra COMP_WORDS <<<"$typed"
      [[ $typed != *" " ]] || COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE=$typed COMP_POINT=${#typed}
      COMPREPLY=()
      spec=$(complete -p "${COMP_WORDS[0]}")
      fn=${spec#*-F }
      "${fn%% *}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
      printf "%s|%s\n" "$typed" "$(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " ")"
    done <<<"$4"' sh "$helper" "${completions[@]}" "$completion_rows")
  [[ $got == "$completion_rows" ]] ||
    fail "the packaged bash completions (bash-completion: $helper) give"$'\n'"$(diff <(printf '%s\n' "$completion_rows") <(printf '%s\n' "$got"))"
done
ok "the packaged bash completions complete keystow's options and .reg files, and vexo-sim's commands and the command after exec, with and without bash-completion"

# --- the bundled example ------------------------------------------------------------
too_long=$(awk 'length($0) > 80 { print FILENAME ":" FNR }' examples/*.reg)
[[ -z $too_long ]] || fail "example lines wider than 80 columns: $too_long"

# The bytes of "Cert" in a registration file, as a binary file.
cert_bytes() {
  local hex
  hex=$(sed -n '/^"Cert"=hex:/,/[^\\]$/p' "$1" | sed 's/^"Cert"=hex://' | tr -d ' ,\\\n\r')
  [[ $hex =~ ^([0-9a-f]{2})+$ ]] || fail "$1: the Cert value is not lowercase hex bytes"
  printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")" >"$2"
}

# Imports a file into a fresh simulated system and checks that vexo-sim shows
# the same values, under the path without WOW6432Node.
import_and_show() {
  local reg=$1 state=$2 out
  out=$(dry_run "$sim_exec" "$build/keystow" "$state" "$reg") || fail "keystow $reg ended with status $?"
  [[ $out == 'Certificate data for <Device 01> added successfully!' ]] || fail "keystow $reg printed: $out"
  VEXO_SIM_DIR=$state "$build/vexo-sim" show >"$state.show" || fail "vexo-sim show failed after importing $reg"
  sed 's/\\WOW6432Node//' "$reg" | diff -u - "$state.show" >"$tmp/show.diff" ||
    { cat "$tmp/show.diff"; fail "vexo-sim show does not give back the values of $reg"; }
}

import_and_show examples/device_cert.reg "$tmp/example-state"
[[ $(wc -l <"$tmp/example-state/journal") -eq 3 ]] || fail "the example did not journal exactly three writes"
ok "examples/device_cert.reg imports with status 0 and vexo-sim show gives it back"

# --- the certificate script -----------------------------------------------------------
script=examples/make_device_cert.sh
for help in -h --help; do
  out=$("$script" "$help") || fail "$script $help ended with status $?"
  [[ $out == usage:* ]] || fail "$script $help printed no usage: $out"
done
for args in "" "-x" "a.reg b.reg"; do
  # shellcheck disable=SC2086 # the arguments are split on purpose
  status=0; err=$("$script" $args 2>&1 >/dev/null) || status=$?
  [[ $status == 2 && $err == *usage:* ]] || fail "$script ${args:-without arguments}: status $status, '$err'"
done
ok "$script prints its usage for -h and --help (status 0) and for wrong arguments (status 2)"

need openssl
scratch=$tmp/script-tmp
mkdir "$scratch"
# The script's temporary directory lands in $scratch and must be gone after each run.
TMPDIR=$scratch "$script" "$tmp/fresh.reg" >/dev/null || fail "$script failed"
cp "$tmp/fresh.reg" "$tmp/fresh.keep"
status=0; TMPDIR=$scratch "$script" "$tmp/fresh.reg" >/dev/null 2>&1 || status=$?
[[ $status != 0 ]] || fail "$script overwrote an existing file without -f"
cmp -s "$tmp/fresh.reg" "$tmp/fresh.keep" || fail "$script changed an existing file without -f"
TMPDIR=$scratch "$script" -f "$tmp/fresh.reg" >/dev/null || fail "$script -f failed"
! cmp -s "$tmp/fresh.reg" "$tmp/fresh.keep" || fail "$script -f did not replace the file"
[[ -z $(ls -A "$scratch") ]] || fail "$script left temporary files: $(ls -A "$scratch")"

cert_bytes examples/device_cert.reg "$tmp/example.der"
subject=$(openssl x509 -inform DER -in "$tmp/example.der" -noout -subject) ||
  fail "the Cert value of examples/device_cert.reg is no DER certificate"
[[ $subject == *'CN = Device 01'* ]] || fail "unexpected certificate subject: $subject"
cert_bytes "$tmp/fresh.reg" "$tmp/fresh.der"
openssl x509 -inform DER -in "$tmp/fresh.der" -noout -checkend 0 >/dev/null ||
  fail "$script wrote no valid certificate"
cmp -s <(sed '/^"Cert"/,$d' "$tmp/fresh.reg") <(sed '/^"Cert"/,$d' examples/device_cert.reg) ||
  fail "$script writes other lines before Cert than the committed example holds"
awk 'length($0) > 80 { exit 1 }' "$tmp/fresh.reg" || fail "$script writes lines over 80 columns"
import_and_show "$tmp/fresh.reg" "$tmp/fresh-state"
ok "$script keeps existing files without -f, leaves no temporary files, and makes a certificate that imports"

# --- the examples of the README and the manual pages ----------------------------------
# Every keystow command they show runs under vexo-sim exec, unless the text
# before it says that it is a real import.
outside=$(python3 tests/doc_examples.py check README.md man/keystow.1 man/keystow-fleet.1 man/vexo-sim.1) ||
  fail "keystow commands that would reach a real registry:"$'\n'"$outside"
# The dry runs of the manual pages run as they are written, with the installed
# keystow and vexo-sim found through PATH.
for page in man/keystow.1 man/vexo-sim.1; do
  work=$tmp/examples-$(basename "$page")
  mkdir -p "$work/tmp" "$work/home"
  cp examples/device_cert.reg "$work/"
  python3 tests/doc_examples.py dry-runs "$page" >"$work/examples.sh"
  grep -q 'vexo-sim exec keystow' "$work/examples.sh" || fail "$page shows no dry run"
  status=0
  (cd "$work" && env -u VEXO_SIM_DIR -u XDG_STATE_HOME -u VEXO_SIM_FAULT -u VEXO_SIM_NETID \
    HOME="$work/home" TMPDIR="$work/tmp" PATH="$simprefix/bin:$prefix/bin:$PATH" \
    bash "$work/examples.sh" >"$work/out" 2>&1) || status=$?
  grep -q 'VexoSyncWriteReq failed with 0x99' "$work/out" ||
    { cat "$work/out"; fail "$page: the example with the refused write did not show it"; }
  ! grep -Eq 'not found|No such file|not loaded|not run' "$work/out" && ((status != 127)) ||
    { cat "$work/out"; fail "$page: an example did not run (status $status)"; }
  [[ $(cat "$work"/tmp/*/journal 2>/dev/null | wc -l) -ge 4 ]] ||
    { cat "$work/out"; fail "$page: the examples' imports are not in a journal of their state directory"; }
done
ok "the README and the manual pages run keystow only under vexo-sim exec, except for what they call real imports, and the manuals' dry runs work"

# --- the README ------------------------------------------------------------------
# The output the README shows after a "$ command" line, up to the end of its
# code block, without the trim markers.
readme_output() {
  awk -v cmd="\$ $1" '$0 == cmd { on = 1; next } on && /^```/ { exit } on' README.md | grep -v '\[…'
}

# Every line the README shows for a command must be in the real output, in order.
check_readme_output() {
  local command=$1 actual=$2 expected
  expected=$(readme_output "$command")
  [[ -n $expected ]] || fail "README.md shows no output for: $command"
  awk 'BEGIN { n = 0; i = 0 } NR == FNR { want[n++] = $0; next } i < n && $0 == want[i] { i++ }
       END { if (i < n) { print "first line not found: " want[i]; exit 1 } }' \
    <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >"$tmp/readme.diff" ||
    { cat "$tmp/readme.diff"; fail "README.md is out of date for: $command"; }
}

main_command='tools/install-deps.sh build &&
  cmake --preset default && cmake --build --preset default -j "$(nproc)" --target keystow vexo-sim &&
  VEXO_SIM_DIR=build/demo-state build/vexo-sim exec build/keystow examples/device_cert.reg &&
  VEXO_SIM_DIR=build/demo-state build/vexo-sim show'
test_command='tools/install-deps.sh test && tests/run_all.sh'
# The README's first two code blocks, and the command CI runs.
readme_block() { awk -v want="$1" '/^```/ { if (on) { if (++n == want) exit; on = 0 } else on = 1; next } on && n == want - 1' README.md; }
[[ $(readme_block 1) == "$main_command" ]] || fail "README.md does not begin with the main command"
[[ $(readme_block 2) == "$test_command" ]] || fail "README.md's second command is not the test command"
[[ $(grep -v '^#' .ci/run | tail -n 1) == "$test_command" ]] || fail ".ci/run does not end with the README's test command"
# The README may show a keystow run plainly or as a dry run; both print the same.
readme_keystow() {
  local plain="VEXO_SIM_DIR=build/demo-state build/keystow $*"
  local dry="VEXO_SIM_DIR=build/demo-state build/vexo-sim exec build/keystow $*"
  if [[ -n $(readme_output "$dry") ]]; then echo "$dry"; else echo "$plain"; fi
}
state=$tmp/readme-state
check_readme_output "$(readme_keystow examples/device_cert.reg)" \
  "$(VEXO_SIM_DIR=$state "$sim_exec" exec "$build/keystow" examples/device_cert.reg)"
check_readme_output "$(readme_keystow -v examples/device_cert.reg)" \
  "$(VEXO_SIM_DIR=$state "$sim_exec" exec "$build/keystow" -v examples/device_cert.reg)"
check_readme_output "VEXO_SIM_DIR=build/demo-state build/vexo-sim show" \
  "$(VEXO_SIM_DIR=$state "$build/vexo-sim" show)"
if [[ $build == build ]]; then
  # The main command with a state of its own in place of build/demo-state,
  # which is the user's and must stay as it was.
  main_state=$tmp/main-state
  # A user who never ran the main command has no build/demo-state.
  demo_state() { [[ ! -e build/demo-state ]] || find build/demo-state -printf '%p %y %s %T@\n' | sort; }
  demo_before=$(demo_state)
  out=$(bash -c "${main_command//build\/demo-state/$(printf '%q' "$main_state")}" 2>&1) ||
    { printf '%s\n' "$out" | tail -n 30; fail "the README's main command failed"; }
  grep -qx 'Certificate data for <Device 01> added successfully!' <<<"$out" ||
    fail "the README's main command did not import the example"
  [[ $(wc -l <"$main_state/journal") == 3 ]] || fail "the README's main command did not journal the example's three writes"
  [[ $(demo_state) == "$demo_before" ]] || fail "the README's main command changed build/demo-state"
fi
ok "README.md begins with the main command, which runs in a state of its own, and its example output is what keystow and vexo-sim print"

echo "ship checks passed"
