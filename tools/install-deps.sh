#!/usr/bin/env bash
# Installs the Debian packages that keystow needs and the machine lacks:
#
#   tools/install-deps.sh build   what building keystow and vexo-sim needs
#   tools/install-deps.sh test    that, and what tests/run_all.sh needs
#
# Only missing packages are installed, through apt-get, as root or through
# sudo. Without either, it prints the one apt-get line that would install
# them and ends with status 1. Every run says what it installed, or that
# nothing was missing. Works on any Debian release and architecture: it asks
# dpkg which packages are there and the compiler what it can link, rather
# than looking for files at the paths of one release.
set -euo pipefail

# The one list of packages. The build set configures the default preset,
# whose tests need GoogleTest; the test set adds the sanitizer and fuzzing
# compiler, valgrind, the manual and package tools, and what the checks run
# (mount for the private mount namespace of the loader-cache check, which a
# bare Debian root lacks).
build_packages=(cmake make gcc g++ libgtest-dev gzip)
test_packages=(clang valgrind groff man-db lintian dpkg-dev binutils file time python3 openssl mount)

usage() {
  echo "usage: tools/install-deps.sh build|test" >&2
  exit 2
}
(($# == 1)) || usage
case $1 in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac
set_name=$1

say() { printf 'install-deps: %s\n' "$*"; }

is_installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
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

install_line="apt-get install --no-install-recommends ${missing[*]}"
# A machine that never fetched its package lists needs them first.
compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null || install_line="apt-get update && $install_line"
if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  say "missing: ${missing[*]}"
  say "neither root nor sudo; as root, run:"
  echo "$install_line"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_get() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

say "updating the package lists"
apt_get update -qq || { say "apt-get update failed"; exit 1; }
# With the lists there, the clang package names its version, and with it the
# libFuzzer runtime's package.
find_missing
say "installing: ${missing[*]}"
apt_get install -y -qq --no-install-recommends "${missing[@]}" ||
  { say "apt-get install failed; as root, run: apt-get install --no-install-recommends ${missing[*]}"; exit 1; }

if [[ $set_name == test ]] && ! fuzzer_links; then
  say "clang++ still cannot link -fsanitize=fuzzer; it looks in $(clang++ -print-runtime-dir)"
  exit 1
fi
say "installed: ${missing[*]}"
