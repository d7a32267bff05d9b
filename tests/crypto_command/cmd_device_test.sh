#!/usr/bin/env bash
# `k37_peer cmd` against a running device, as a factory script calls it:
# bring the NWP up, make a key with its certificate request, read the
# request back and check it with openssl and the record tool.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
. "$(dirname "$0")/../support/device_script.sh"

peer cmd "crypto init" "crypto gen_csr 0 1 0" "crypto read 0 11 1" > "$work/out.txt" \
  || { cat "$work/out.txt" | tr -d '\033'; fail "the lines did not all succeed"; }
[ "$(grep -c 'RET: 0' "$work/out.txt")" -eq 3 ] || fail "RET lines"
grep -q 'key_type_name: MivoHalCryptoKeyTypeCsrDerEcdsa256' "$work/out.txt" || fail "the request record"
# The data lines of the read ("%08lx: " and the bytes) make the request.
grep -E '^[0-9a-f]{8}: ' "$work/out.txt" | cut -d' ' -f2- | tr -d ' \r\n' \
  | python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' > "$work/req.der"
openssl req -inform DER -in "$work/req.der" -verify -noout -subject > "$work/openssl.txt" 2>&1 \
  || { cat "$work/openssl.txt"; fail "openssl refuses the request"; }
grep -q 'subject=CN = Default Subject, O = Default Org, C = Default Country' "$work/openssl.txt" \
  || { cat "$work/openssl.txt"; fail "subject"; }

# The record tool reads the device's flash file as the firmware wrote it:
# public key, request, then the private key stored wrapped.
python3 "$src/tools/keystore/k37_keystore.py" parse "$run/nwp_common_flash.bin" > "$work/records.txt" \
  || { cat "$work/records.txt"; fail "the record tool refuses the flash file"; }
[ "$(cut -d' ' -f1,3,4,5,7 "$work/records.txt" | tr '\n' ';')" = \
  "main 10 0x00000001 0x00000000 ok;main 11 0x00000001 0x00000000 ok;main 8 0x00000001 0x00000001 ok;" ] \
  || { cat "$work/records.txt"; fail "the records of the flash file"; }
[ "$(awk '$3 == 11 { print $8 }' "$work/records.txt")" = "$(od -An -v -tx1 "$work/req.der" | tr -d ' \n')" ] \
  || fail "the request record differs from what the shell read"

# A failing line ends the run with 1, and the lines after it do not run.
set +e
peer cmd "crypto read 0 8 77" "crypto init" > "$work/fail.txt"
rc=$?
set -e
[ $rc -eq 1 ] || fail "exit status after RET: 1 was $rc"
grep -q 'Key not found' "$work/fail.txt" || fail "the failing line's output"
! grep -q 'NWP initialized' "$work/fail.txt" || fail "a line ran after RET: 1"
echo "cmd: ok"
