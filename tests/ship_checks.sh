#!/usr/bin/env bash
# Checks what a user gets: the man page, `cmake --install`, the Debian package,
# the bundled example, the certificate script, and the simulator's private
# installation. Run from the repository root after
# `cmake --workflow --preset default` has built build/. Stops at the first
# failure with a line that says what is wrong.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KEYSTOW_BUILD_DIR:-build}   # another build directory may be named for a trial run
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { printf 'ship_checks: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }
need() { command -v "$1" >/dev/null || fail "$1 is not installed"; }

for tool in groff cmake cpack dpkg-deb gzip; do need "$tool"; done
[[ -x $build/keystow ]] || fail "$build/keystow is missing: run 'cmake --workflow --preset default' first"

# The simulator is built when the build did not find the real library; then
# vexo-sim must be there too.
uses_sim=0
[[ -d $build/vexo_sim ]] && uses_sim=1
if ((uses_sim)) && [[ ! -x $build/vexo-sim ]]; then
  fail "$build/vexo-sim is missing although the build uses the simulator"
fi
sim_libdir=$build/vexo_sim

# --- man page ---------------------------------------------------------------
warnings=$(groff -man -ww -z man/keystow.1 2>&1) || fail "groff failed on man/keystow.1"
[[ -z $warnings ]] || fail "groff -man -ww -z man/keystow.1 warns:"$'\n'"$warnings"
ok "groff -man -ww -z man/keystow.1 prints nothing"

# Renders the page at 80 columns, through man when it is there.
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
  for status in 0 255 254 253 252; do
    grep -Eq "^ +$status +[A-Z]" <<<"$text" || fail "$what: exit status $status is not in the table"
  done
}

# --- cmake --install ----------------------------------------------------------
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "cmake --install failed"; }
[[ -x $prefix/bin/keystow ]] || fail "cmake --install did not install bin/keystow"
man_page=$(find "$prefix/share/man/man1" -name 'keystow.1*' 2>/dev/null | head -n 1)
[[ -n $man_page ]] || fail "cmake --install did not install share/man/man1/keystow.1"
if grep -q '^KEYSTOW_INSTALL_SIM:BOOL=ON' "$build/CMakeCache.txt"; then
  stray=$(find "$prefix" -name 'libMoVexoDll.so*' ! -path "*/lib*/keystow/vexo-sim/*")
else
  stray=$(find "$prefix" -name 'libMoVexoDll.so*')
fi
[[ -z $stray ]] || fail "cmake --install put the simulator library where it does not belong: $stray"
check_rendered "$(render_man "$man_page")" "installed man page"
ok "cmake --install puts bin/keystow and ${man_page#"$prefix"/}, and no simulator library"

# The installed program finds the client library through the system's search
# path alone, and no program searches the current directory for libraries (an
# empty RUNPATH entry would).
if readelf -d "$prefix/bin/keystow" | grep -Eq 'R(UN)?PATH'; then
  fail "the installed keystow carries an RPATH or RUNPATH"
fi
for program in "$build/keystow" "$build/vexo-sim"; do
  runpath=$(readelf -d "$program" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  if [[ -n $runpath && ( $runpath == :* || $runpath == *: || $runpath == *::* ) ]]; then
    fail "$program has an empty RUNPATH entry ($runpath): it would load libraries from the current directory"
  fi
done
ok "the installed keystow has no RUNPATH, and no build-tree program searches the current directory"

# --- Debian package -----------------------------------------------------------
need dpkg-shlibdeps
(cd "$build" && cpack -G DEB -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack -G DEB failed"; }
debs=("$tmp"/pkg/keystow_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack -G DEB made no keystow_*.deb"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == keystow ]] || fail "package name is '$(field Package)', not keystow"
[[ $(field Version) == "$version" ]] || fail "package version '$(field Version)' is not the project's $version"
[[ -n $(field Maintainer) ]] || fail "the package has no Maintainer"
[[ $(field Section) =~ ^(admin|utils)$ ]] || fail "package section is '$(field Section)'"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "package architecture is '$(field Architecture)'"
depends=$(field Depends)
[[ $depends =~ (^|, )libc6( |,|$) ]] || fail "Depends '$depends' does not name libc6"
[[ $depends != *MoVexo* ]] || fail "Depends '$depends' names the Vexo library, which is no Debian package"
grep -q '/usr/local/lib' <<<"$(field Description)" ||
  fail "the package description does not say that the Vexo library belongs in /usr/local/lib"
contents=$(dpkg-deb --contents "$deb")
grep -Eq ' \./usr/bin/keystow$' <<<"$contents" || fail "the package holds no /usr/bin/keystow"
grep -Eq ' \./usr/share/man/man1/keystow\.1(\.gz)?$' <<<"$contents" ||
  fail "the package holds no /usr/share/man/man1/keystow.1"
if ! grep -q '^KEYSTOW_INSTALL_SIM:BOOL=ON' "$build/CMakeCache.txt"; then
  ! grep -q 'MoVexoDll\|vexo-sim' <<<"$contents" || fail "the package holds the simulator without being asked"
fi
dpkg-deb -x "$deb" "$tmp/root"
check_rendered "$(render_man "$(find "$tmp/root/usr/share/man/man1" -name 'keystow.1*')")" "packaged man page"
if ((uses_sim)); then
  out=$(LD_LIBRARY_PATH=$sim_libdir VEXO_SIM_DIR=$tmp/deb-state "$tmp/root/usr/bin/keystow" examples/minimal.reg) ||
    fail "the packaged keystow failed on examples/minimal.reg"
  [[ $out == 'Certificate data for <Dev> added successfully!' ]] || fail "the packaged keystow printed: $out"
fi
MANPAGER=cat MANWIDTH=80 man -M "$tmp/root/usr/share/man" keystow 2>/dev/null | grep -q '^SYNOPSIS$' ||
  { ! command -v man >/dev/null || fail "man keystow does not find the packaged page"; }
printf '%s\n' "$info" | sed -n 's/^ \(Package\|Version\|Section\|Depends\):/  \1:/p'
ok "cpack -G DEB makes $(basename "$deb") with its metadata, the binary and the man page"

# --- the bundled example --------------------------------------------------------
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
  out=$(VEXO_SIM_DIR=$state "$build/keystow" "$reg") || fail "keystow $reg ended with status $?"
  [[ $out == 'Certificate data for <Device 01> added successfully!' ]] || fail "keystow $reg printed: $out"
  VEXO_SIM_DIR=$state "$build/vexo-sim" show >"$state.show" || fail "vexo-sim show failed after importing $reg"
  sed 's/\\WOW6432Node//' "$reg" | diff -u - "$state.show" >"$tmp/show.diff" ||
    { cat "$tmp/show.diff"; fail "vexo-sim show does not give back the values of $reg"; }
}

if ((uses_sim)); then
  import_and_show examples/device_cert.reg "$tmp/example-state"
  [[ $(wc -l <"$tmp/example-state/journal") -eq 3 ]] || fail "the example did not journal exactly three writes"
  ok "examples/device_cert.reg imports with status 0 and vexo-sim show gives it back"
else
  echo "skip - the build uses the real client library; the example import needs the simulator"
fi

if command -v openssl >/dev/null; then
  cert_bytes examples/device_cert.reg "$tmp/example.der"
  subject=$(openssl x509 -inform DER -in "$tmp/example.der" -noout -subject) ||
    fail "the Cert value of examples/device_cert.reg is no DER certificate"
  [[ $subject == *'CN = Device 01'* ]] || fail "unexpected certificate subject: $subject"

  examples/make_device_cert.sh "$tmp/fresh.reg" >/dev/null || fail "examples/make_device_cert.sh failed"
  cert_bytes "$tmp/fresh.reg" "$tmp/fresh.der"
  openssl x509 -inform DER -in "$tmp/fresh.der" -noout -checkend 0 >/dev/null ||
    fail "examples/make_device_cert.sh wrote no valid certificate"
  cmp -s <(sed '/^"Cert"/,$d' "$tmp/fresh.reg") <(sed '/^"Cert"/,$d' examples/device_cert.reg) ||
    fail "examples/make_device_cert.sh writes other lines before Cert than the committed example holds"
  awk 'length($0) > 80 { exit 1 }' "$tmp/fresh.reg" || fail "examples/make_device_cert.sh writes lines over 80 columns"
  if ((uses_sim)); then import_and_show "$tmp/fresh.reg" "$tmp/fresh-state"; fi
  ok "the example holds a DER certificate, and make_device_cert.sh makes a new one that imports"
else
  echo "skip - openssl is not installed; the certificate checks need it"
fi

# --- the README ---------------------------------------------------------------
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

main_command='cmake --preset default && cmake --build --preset default && VEXO_SIM_DIR=build/demo-state build/keystow examples/device_cert.reg && VEXO_SIM_DIR=build/demo-state build/vexo-sim show'
first_block=$(awk '/^```/ { if (on) exit; on = 1; next } on' README.md)
[[ $first_block == "$main_command" ]] || fail "README.md does not begin with the main command"
if ((uses_sim)); then
  state=$tmp/readme-state
  check_readme_output "VEXO_SIM_DIR=build/demo-state build/keystow examples/device_cert.reg" \
    "$(VEXO_SIM_DIR=$state "$build/keystow" examples/device_cert.reg)"
  check_readme_output "VEXO_SIM_DIR=build/demo-state build/keystow -v examples/device_cert.reg" \
    "$(VEXO_SIM_DIR=$state "$build/keystow" -v examples/device_cert.reg)"
  check_readme_output "VEXO_SIM_DIR=build/demo-state build/vexo-sim show" \
    "$(VEXO_SIM_DIR=$state "$build/vexo-sim" show)"
  if [[ $build == build ]]; then
    out=$(bash -c "$main_command" 2>&1) || { printf '%s\n' "$out" | tail -n 30; fail "the README's main command failed"; }
    grep -qx 'Certificate data for <Device 01> added successfully!' <<<"$out" ||
      fail "the README's main command did not import the example"
  fi
  ok "README.md begins with the main command, and its example output is what keystow and vexo-sim print"
fi

# --- the simulator's private installation -------------------------------------
if ((uses_sim)); then
  simbuild=$tmp/sim-build
  cmake -S . -B "$simbuild" -DKEYSTOW_VEXO=sim -DKEYSTOW_INSTALL_SIM=ON -DKEYSTOW_BUILD_TESTS=OFF \
    >"$tmp/sim-configure.log" 2>&1 || { cat "$tmp/sim-configure.log"; fail "configuring with KEYSTOW_INSTALL_SIM=ON failed"; }
  cmake --build "$simbuild" -j "$(nproc)" >"$tmp/sim-build.log" 2>&1 ||
    { tail -n 40 "$tmp/sim-build.log"; fail "building with KEYSTOW_INSTALL_SIM=ON failed"; }
  simprefix=$tmp/sim-prefix
  cmake --install "$simbuild" --prefix "$simprefix" >/dev/null || fail "cmake --install with KEYSTOW_INSTALL_SIM=ON failed"
  libs=$(cd "$simprefix" && find . -name 'libMoVexoDll.so*')
  [[ $libs =~ ^\./lib[^/]*/keystow/vexo-sim/libMoVexoDll\.so$ ]] ||
    fail "the simulator library was installed as '$libs', not only in <prefix>/lib/keystow/vexo-sim"
  [[ -x $simprefix/bin/vexo-sim ]] || fail "vexo-sim was not installed to bin"
  if ! [[ -e /usr/local/lib/libMoVexoDll.so ]]; then
    ! env -u LD_LIBRARY_PATH "$simprefix/bin/keystow" examples/minimal.reg >/dev/null 2>&1 ||
      fail "the installed keystow found a simulator without LD_LIBRARY_PATH"
  fi
  libdir=$(dirname "$simprefix/${libs#./}")
  out=$(LD_LIBRARY_PATH=$libdir VEXO_SIM_DIR=$tmp/sim-state "$simprefix/bin/keystow" examples/minimal.reg) ||
    fail "the installed keystow failed against the installed simulator"
  [[ $out == 'Certificate data for <Dev> added successfully!' ]] || fail "the installed keystow printed: $out"
  VEXO_SIM_DIR=$tmp/sim-state "$simprefix/bin/vexo-sim" show | grep -qx '"Name"="Dev"' ||
    fail "the installed vexo-sim does not show the imported value"
  ok "KEYSTOW_INSTALL_SIM=ON installs the simulator only to ${libs#./}, and both installed commands work"
fi

echo "ship checks passed"
