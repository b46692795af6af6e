#!/usr/bin/env bash
# Generates a self-signed device certificate (EC P-256, DER) with openssl and
# writes it as a registration file that keystow imports:
#
#   examples/make_device_cert.sh [OUTPUT.reg]     (default: examples/device_cert.reg)
#
# The private key is thrown away; only the certificate is kept. Every run makes
# a new key and signature, so the bytes differ from run to run.
set -euo pipefail

out=${1:-"$(dirname "$0")/device_cert.reg"}
subject="/CN=Device 01/O=Morvane Example/OU=Devices"
key_path='HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Morvane\Certificates\Device01'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
} > "$out.tmp"
mv "$out.tmp" "$out"

echo "wrote $out ($(stat -c %s "$work/cert.der") certificate bytes)"
