#!/usr/bin/env bash
# Installs the Debian packages that keystow needs and the machine lacks:
#
#   tools/install-deps.sh build     what building keystow and vexo-sim needs
#   tools/install-deps.sh package   that, and what cpack needs for the packages
#   tools/install-deps.sh test      all of that, and what tests/run_all.sh needs
#
# Only missing packages are installed, through apt-get, as root or through
# sudo. Without either, it prints the one apt-get line that would install
# them and ends with status 1. Every run says what it installed, or that
# nothing was missing. Works on any Debian release and architecture: it asks
# dpkg which packages are there and the compiler what it can link, rather
# than looking for files at the paths of one release.
#
# Meant for a machine someone cares about: a package that is there counts
# as installed whatever its selection (held ones too), apt-get is never
# allowed to remove a package, it waits for a dpkg lock that another apt
# holds, it says when and why it fetches the package lists, and through sudo
# it runs nothing but apt-get itself, so that a sudoers rule allowing only
# apt-get is enough. dpkg-query, apt-get, apt-config and sudo are taken from
# PATH.
set -euo pipefail

# The one list of packages. The build set configures the default preset,
# whose tests need GoogleTest; the test set adds the sanitizer and fuzzing
# compiler, valgrind, the manual and package tools, and what the checks run
# (mount for the private mount namespace of the loader-cache check, which a
# bare Debian root lacks).
build_packages=(cmake make gcc g++ libgtest-dev gzip)
# cpack's Debian generator needs file, and dpkg-shlibdeps (dpkg-dev) for the
# packages' dependencies; the README's package block ends with man keystow,
# which a bare Debian system lacks.
package_packages=(file dpkg-dev man-db)
test_packages=(clang valgrind groff lintian binutils time python3 openssl mount)

usage() {
  echo "usage: tools/install-deps.sh build|package|test" >&2
  exit 2
}
(($# == 1)) || usage
case $1 in
  build) wanted=("${build_packages[@]}") ;;
  package) wanted=("${build_packages[@]}" "${package_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac
set_name=$1

say() { printf 'install-deps: %s\n' "$*"; }

# Whether the package is unpacked and configured. The first word of its
# status is only what was asked of it: "hold ok installed" is a held package,
# "deinstall ok installed" one marked for removal, and both are there.
is_installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == *' ok installed' ]]
}

# Whether clang++ links a libFuzzer target.
fuzzer_links() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local dir status=0
  dir=$(mktemp -d)
  printf '%s\n' '#include <stddef.h>' '#include <stdint.h>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$dir/probe.cpp"
  clang++ -fsanitize=fuzzer "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 || status=$?
  rm -rf "$dir"
  return "$status"
}

# The major version of the clang that is installed, or else of the one the
# clang package would install (known once the package lists are there).
clang_major() {
  local version
  if command -v clang++ >/dev/null 2>&1; then
    version=$(clang++ -dumpversion)
  else
    version=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  fi
  version=${version%%.*}
  [[ $version =~ ^[0-9]+$ ]] && echo "$version"
}

# libFuzzer's runtime ships apart from clang, in a package named after
# clang's major version: libclang-rt-N-dev on newer releases,
# libclang-common-N-dev on older ones. Prints the one this release has, or
# nothing when it cannot tell yet.
fuzzer_runtime_package() {
  local major candidate
  major=$(clang_major) || return 0
  for candidate in "libclang-rt-$major-dev" "libclang-common-$major-dev"; do
    if apt-cache show "$candidate" >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
}

# Sets missing to the wanted packages that are not installed, with the
# libFuzzer runtime for the test set when clang++ cannot link a fuzz target.
find_missing() {
  local package runtime
  missing=()
  for package in "${wanted[@]}"; do
    is_installed "$package" || missing+=("$package")
  done
  if [[ $set_name == test ]] && ! fuzzer_links; then
    runtime=$(fuzzer_runtime_package)
    if [[ -n $runtime ]] && ! is_installed "$runtime"; then
      missing+=("$runtime")
    fi
  fi
  return 0
}

command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 ||
  { say "this machine has no dpkg and apt-get; install by other means: ${wanted[*]}"; exit 1; }

find_missing
if ((${#missing[@]} == 0)); then
  if [[ $set_name == test ]] && ! fuzzer_links; then
    say "clang++ cannot link -fsanitize=fuzzer, and no libFuzzer runtime package is known for clang $(clang_major || echo '(version unknown)')"
    exit 1
  fi
  say "nothing to install: every package of the $set_name set is there"
  exit 0
fi

# What apt-get is told on every call: wait up to two minutes for a dpkg or
# package-list lock that another apt holds rather than fail at once; on
# install, never remove a package to make room (apt-get fails instead), and
# keep every configuration file as it is.
lock_wait=(-o DPkg::Lock::Timeout=120)
install_options=(-y -q --no-remove --no-install-recommends
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)

# The package lists are fetched first when there are none, or when the
# newest is more than a day old (apt would ask for versions the mirror no
# longer has).
lists_dir=/var/lib/apt/lists/
eval "$(apt-config shell lists_dir Dir::State::Lists/d 2>/dev/null)" || true
update_reason=""
newest_list=$(find "$lists_dir" -maxdepth 1 -name '*_Packages*' -printf '%T@\n' 2>/dev/null | sort -n | tail -n 1)
if [[ -z $newest_list ]]; then
  update_reason="this machine has no package lists yet"
elif ((${newest_list%.*} < $(date +%s) - 86400)); then
  update_reason="the package lists were last fetched on $(date -d "@${newest_list%.*}" +%F), more than a day ago"
fi

install_line="apt-get install --no-remove --no-install-recommends ${missing[*]}"
[[ -z $update_reason ]] || install_line="apt-get update && $install_line"
if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  # sudo runs apt-get itself, not env or a shell, so that a sudoers rule
  # for apt-get alone allows it. DEBIAN_FRONTEND reaches apt only where
  # sudo keeps it; otherwise a package that asks a question asks it here.
  as_root=(sudo)
else
  say "missing: ${missing[*]}"
  say "neither root nor sudo; as root, run:"
  echo "$install_line"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_get() { "${as_root[@]}" apt-get "${lock_wait[@]}" "$@"; }

if [[ -n $update_reason ]]; then
  say "running apt-get update before installing ${missing[*]}: $update_reason"
  apt_get update -q || { say "apt-get update failed; as root, run: $install_line"; exit 1; }
  # With the lists there, the clang package names its version, and with it
  # the libFuzzer runtime's package.
  find_missing
fi
# What stopped a failed install: apt-get, asked to simulate the same
# install free to change held packages and to remove (it needs no root for
# that, and its Inst and Remv lines are never translated), names the held
# packages it would change and the packages it would remove. Says what to
# run for each, or else repeats the line that failed.
explain_failure() {
  local plan held=() removed=() package name line
  line=${install_line#apt-get update && }
  plan=$(LC_ALL=C apt-get -s -q -o Debug::NoLocking=1 install --no-install-recommends \
    --allow-change-held-packages "${missing[@]}" 2>/dev/null) || plan=""
  while read -r package name; do
    if [[ $package == Remv ]]; then
      removed+=("$name")
    fi
    if [[ $(dpkg-query -W -f='${Status}' "$name" 2>/dev/null) == 'hold '* ]]; then
      held+=("$name")
    fi
  done < <(awk '$1 == "Inst" || $1 == "Remv" { print $1, $2 }' <<<"$plan")
  if ((${#held[@]})); then
    say "apt-get would have to change the held package${held[1]+s} ${held[*]} to install ${missing[*]}, and refuses to; to let it, as root, run: apt-mark unhold ${held[*]} && $line"
  fi
  if ((${#removed[@]})); then
    say "apt-get would remove ${removed[*]} to install ${missing[*]}, and removes nothing here (--no-remove); to let it, as root, run: ${line/ --no-remove/} (it lists what it removes and asks first)"
  fi
  if ((${#held[@]} + ${#removed[@]} == 0)); then
    say "apt-get install failed (see its message above; it removes no package); as root, run: $line"
  fi
}

say "installing: ${missing[*]}"
apt_get install "${install_options[@]}" "${missing[@]}" || { explain_failure; exit 1; }

if [[ $set_name == test ]] && ! fuzzer_links; then
  say "clang++ still cannot link -fsanitize=fuzzer; it looks in $(clang++ -print-runtime-dir)"
  exit 1
fi
say "installed: ${missing[*]}"
