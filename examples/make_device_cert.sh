#!/usr/bin/env bash
# Generates a self-signed device certificate (EC P-256, DER) with openssl and
# writes it as a registration file that keystow imports.
#
# The private key is thrown away; only the certificate is kept. Every run makes
# a new key and signature, so the bytes differ from run to run.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: make_device_cert.sh [-f] OUTPUT.reg

Writes a registration file with a new self-signed device certificate
(CN=Device 01) that keystow imports.

  -f          overwrite OUTPUT.reg if it exists
  -h, --help  show this text
EOF
}

force=0
out=
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -f) force=1 ;;
    --) shift; break ;;
    -*) echo "make_device_cert.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
if (($# != 1)) || [[ -z $1 ]]; then
  echo "make_device_cert.sh: one output file is needed" >&2
  usage >&2
  exit 2
fi
out=$1
if [[ -e $out && $force == 0 ]]; then
  echo "make_device_cert.sh: $out exists; give -f to overwrite it" >&2
  exit 1
fi

subject="/CN=Device 01/O=Morvane Example/OU=Devices"
key_path='HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Morvane\Certificates\Device01'

# Every temporary file, the key included, lives here and goes on any exit.
work=$(mktemp -d "${TMPDIR:-/tmp}/make_device_cert.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A signal ends the script through exit, so that the EXIT trap runs too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$work/key.pem" -subj "$subject" -days 3650 -sha256 \
  -outform DER -out "$work/cert.der" 2>/dev/null

# Writes "Cert"=hex: with the bytes as lowercase hex, comma separated. A line
# that goes on ends in ",\" and stays within 80 columns; continuation lines are
# indented by two blanks, as a registry export does it.
hex_value() {
  od -An -v -tx1 "$1" | tr -s ' \n' '\n\n' | sed '/^$/d' |
    awk -v prefix='"Cert"=hex:' '
      { bytes[n++] = $0 }
      END {
        line = prefix
        for (i = 0; i < n; i++) {
          field = bytes[i] (i + 1 < n ? "," : "")
          # Room is needed for the field and, unless it is the last, the backslash.
          if (length(line) + length(field) + (i + 1 < n ? 1 : 0) > 80) {
            print line "\\"
            line = "  "
          }
          line = line field
        }
        print line
      }'
}

{
  printf 'Windows Registry Editor Version 5.00\n\n'
  printf '[%s]\n' "$key_path"
  printf '"Name"="Device 01"\n'
  printf '"Flags"=dword:00000001\n'
  hex_value "$work/cert.der"
  printf '\n'
} >"$work/out.reg"
# Without -f, the file is created only if it still does not exist (noclobber
# opens it with O_EXCL); with -f, the whole new file replaces the old one.
if ((force)); then
  mv -f -- "$work/out.reg" "$out"
else
  (set -o noclobber; cat -- "$work/out.reg" >"$out") 2>/dev/null ||
    { echo "make_device_cert.sh: cannot create $out" >&2; exit 1; }
fi

echo "wrote $out ($(stat -c %s "$work/cert.der") certificate bytes)"
