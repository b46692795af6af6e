#!/usr/bin/env bash
# Runs tools/install-deps.sh against stand-ins for dpkg-query, apt-get,
# apt-config and sudo, first on PATH, so that nothing is installed: each
# stand-in reads the package states from files in a temporary directory and
# writes the command lines it was given to a log. Checks that a held package
# counts as installed, that apt-get is told never to remove a package and to
# wait for the dpkg lock, that the package lists are fetched only when there
# are none or they are old and that the script says so, that through sudo it
# runs apt-get itself, and that without root or sudo it prints the command.
# As root, the runs as another user take the uid of nobody (setpriv).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { printf 'install_deps_check: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok - %s\n' "$*"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
# A copy, which another user can read wherever the tree lies (/root).
script=$tmp/install-deps.sh
cp tools/install-deps.sh "$script"
chmod 755 "$script"
fakes=$tmp/bin
# Modes of their own: the runs as nobody must enter them whatever the umask.
mkdir -m 0755 "$fakes" "$tmp/lists" "$tmp/nosudo"
mkdir -m 0777 "$tmp/status"

# dpkg-query -W -f='${Status}' NAME: the state in status/NAME, as dpkg
# prints it for a package that is not there when there is no such file.
cat >"$fakes/dpkg-query" <<EOF
#!/bin/sh
for last; do :; done
if [ -f "$tmp/status/\$last" ]; then cat "$tmp/status/\$last"; else echo "dpkg-query: no packages found matching \$last" >&2; exit 1; fi
EOF
# apt-get: logs its arguments; "install" makes every named package installed
# unless status/FAIL exists; a simulation (-s) prints the file plan, the
# Inst and Remv lines of what apt would do.
cat >"$fakes/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$tmp/log"
case " \$* " in *" -s "*) [ ! -f "$tmp/plan" ] || cat "$tmp/plan"; exit 0 ;; esac
[ ! -e "$tmp/status/FAIL" ] || { echo "E: stand-in refuses" >&2; exit 100; }
install=
for arg; do
  case \$arg in
    install) install=1 ;;
    -*|*=*) ;;
    *) [ -z "\$install" ] || printf 'install ok installed' >"$tmp/status/\$arg" ;;
  esac
done
EOF
cat >"$fakes/apt-config" <<EOF
#!/bin/sh
echo "\$2='$tmp/lists/'"
EOF
# sudo: logs its arguments and runs them as the same user.
cat >"$fakes/sudo" <<EOF
#!/bin/sh
echo "sudo \$*" >>"$tmp/log"
exec "\$@"
EOF
chmod 755 "$fakes"/*
touch "$tmp/log"
chmod 666 "$tmp/log"
# The PATH of a machine without sudo: the stand-ins but sudo, and links to
# the few tools the script and this check run.
for tool in dpkg-query apt-get apt-config; do ln -s "$fakes/$tool" "$tmp/nosudo/$tool"; done
for tool in bash env setpriv find sort tail head date sed cat; do
  path=$(command -v "$tool") && ln -s "$path" "$tmp/nosudo/$tool"
done

build_set=(cmake make gcc g++ libgtest-dev gzip)
# set_status STATE PACKAGE...: writes the dpkg state of each package.
set_status() {
  local state=$1 package
  shift
  for package; do printf '%s' "$state" >"$tmp/status/$package"; chmod 666 "$tmp/status/$package"; done
}
# reset: the build set installed, gzip held, dpkg-dev, file and man-db missing, fresh
# package lists, an empty log.
reset() {
  rm -f "$tmp/status"/* "$tmp/lists"/* "$tmp/plan"
  set_status 'install ok installed' "${build_set[@]}"
  set_status 'hold ok installed' gzip
  touch "$tmp/lists/deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages"
  : >"$tmp/log"
}
# run [as-user] [nosudo] SET: the script with the stand-ins first on PATH;
# sets out and status.
run() {
  local prefix=() path=$fakes:$PATH
  if [[ $1 == as-user ]]; then
    shift
    ((EUID != 0)) || prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  if [[ $1 == nosudo ]]; then
    shift
    path=$tmp/nosudo
  fi
  status=0
  # From a directory every user may enter: the tree may lie in one that only
  # root may (a clone under umask 077), where find cannot go back to it.
  out=$(cd "$tmp" && env PATH="$path" "${prefix[@]}" bash "$script" "$@" 2>&1) || status=$?
}
log() { cat "$tmp/log"; }

# A held package counts as installed: nothing to do, no apt-get at all.
reset
set_status 'install ok installed' dpkg-dev file
run build
[[ $status == 0 && $out == 'install-deps: nothing to install: every package of the build set is there' ]] ||
  fail "with gzip held: status $status, output: $out"
[[ -z $(log) ]] || fail "with nothing missing, it ran: $(log)"
ok "a held package counts as installed, and nothing missing runs no apt-get"

# The runs as root (as CI runs the checks); run as another user, the
# script takes the sudo path, which the rows after these show.
if ((EUID == 0)); then
# As root with fresh lists: one apt-get install, of the missing packages only,
# that may remove nothing and waits for the lock; no update.
reset
run package
[[ $status == 0 ]] || fail "the package set as root: status $status: $out"
[[ $(log | wc -l) == 1 ]] || fail "with fresh lists, apt-get ran more than once:"$'\n'"$(log)"
line=$(log)
for want in ' -o DPkg::Lock::Timeout=120 ' ' install ' ' -y ' ' --no-remove ' ' --no-install-recommends '; do
  [[ $line == *"$want"* ]] || fail "apt-get lacks '$want': $line"
done
[[ $line == apt-get*' file dpkg-dev man-db' ]] || fail "apt-get was not asked for exactly file, dpkg-dev and man-db: $line"
[[ $line != *gzip* ]] || fail "apt-get was asked for the held gzip: $line"
grep -qx 'install-deps: installing: file dpkg-dev man-db' <<<"$out" || fail "it did not say what it installs: $out"
grep -qx 'install-deps: installed: file dpkg-dev man-db' <<<"$out" || fail "it did not say what it installed: $out"
ok "as root, apt-get installs only what is missing (-y --no-remove, a lock timeout), without an update while the lists are fresh"

# No package lists, or old ones: the update comes first, and is explained.
for lists in none old; do
  reset
  if [[ $lists == none ]]; then
    rm -f "$tmp/lists"/*
    reason='this machine has no package lists yet'
  else
    touch -d '3 days ago' "$tmp/lists"/*
    reason='the package lists were last fetched on '
  fi
  run package
  [[ $status == 0 ]] || fail "with $lists lists: status $status: $out"
  [[ $(log | head -n 1) == 'apt-get -o DPkg::Lock::Timeout=120 update'* ]] ||
    fail "with $lists lists, the first apt-get is not the update:"$'\n'"$(log)"
  [[ $(log | sed -n 2p) == *' install '*' file dpkg-dev man-db' ]] || fail "with $lists lists, no install after the update:"$'\n'"$(log)"
  grep -q "^install-deps: running apt-get update before installing file dpkg-dev man-db: $reason" <<<"$out" ||
    fail "with $lists lists, it did not say why it updates: $out"
done
ok "apt-get update runs only without lists or with old ones, and the script says why"

# A failing apt-get: status 1, and what stopped it, as a simulation of the
# same install free to change held packages and to remove shows it, with
# the command that resolves it; else the line to run.
#   plan (Inst and Remv lines) | held packages | the hint
failures=(
  "|
  |install-deps: apt-get install failed (see its message above; it removes no package); as root, run: apt-get install --no-remove --no-install-recommends file dpkg-dev man-db"
  "Inst libdpkg-perl [1.21.21] (1.21.22 Debian:12.9/stable [all])
Inst file (1:5.44-3 Debian:12.9/stable [amd64])
Inst dpkg-dev (1.21.22 Debian:12.9/stable [all])|libdpkg-perl
  |install-deps: apt-get would have to change the held package libdpkg-perl to install file dpkg-dev man-db, and refuses to; to let it, as root, run: apt-mark unhold libdpkg-perl && apt-get install --no-remove --no-install-recommends file dpkg-dev man-db"
  "Remv file-legacy [2.0]
Remv magic-legacy [2.0]
Inst file (1:5.44-3 Debian:12.9/stable [amd64])
Inst dpkg-dev (1.21.22 Debian:12.9/stable [all])|
  |install-deps: apt-get would remove file-legacy magic-legacy to install file dpkg-dev man-db, and removes nothing here (--no-remove); to let it, as root, run: apt-get install --no-install-recommends file dpkg-dev man-db (it lists what it removes and asks first)"
)
for failure in "${failures[@]}"; do
  plan=${failure%%|*}
  rest=${failure#*|}
  held=${rest%%$'\n'*}
  hint=${failure##*|}
  reset
  set_status 'FAIL' FAIL
  [[ -z $plan ]] || { printf '%s\n' "$plan" >"$tmp/plan" && chmod 644 "$tmp/plan"; }
  [[ -z $held ]] || set_status 'hold ok installed' "$held"
  run package
  [[ $status == 1 ]] || fail "a failing apt-get gave status $status"
  [[ $(tail -n 1 <<<"$out") == "$hint" ]] || fail "a failing apt-get with the plan"$'\n'"$plan"$'\n'"ended with: $out"$'\n'"instead of: $hint"
  [[ $(log | tail -n 1) == 'apt-get -s -q -o Debug::NoLocking=1 install --no-install-recommends --allow-change-held-packages file dpkg-dev man-db' ]] ||
    fail "the simulation after the failure was not asked for as it should be:"$'\n'"$(log)"
done
ok "a failing apt-get install ends with status 1, names the held package it would change or the packages it would remove, and the command that resolves it"
else
  echo "note - the runs as root need root; the runs as another user follow"
fi

# Another user with sudo: sudo runs apt-get itself (a sudoers rule that
# allows only apt-get admits it); without sudo, the command is printed.
if ((EUID != 0)) || command -v setpriv >/dev/null; then
  reset
  run as-user package
  [[ $status == 0 ]] || fail "through sudo: status $status: $out"
  [[ $(log | head -n 1) == 'sudo apt-get -o DPkg::Lock::Timeout=120 install '*' file dpkg-dev man-db' ]] ||
    fail "sudo did not run apt-get directly:"$'\n'"$(log)"
  reset
  rm -f "$tmp/lists"/*
  run as-user nosudo package
  [[ $status == 1 && -z $(log) ]] || fail "without root or sudo: status $status, apt-get ran: $(log)"
  [[ $(tail -n 1 <<<"$out") == 'apt-get update && apt-get install --no-remove --no-install-recommends file dpkg-dev man-db' ]] ||
    fail "without root or sudo, it printed: $out"
  ok "another user's run calls sudo apt-get directly, and without sudo prints the line to run as root"
else
  echo "note - the runs as another user need setpriv; not run"
fi
