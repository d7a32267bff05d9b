#!/bin/bash
# The committed attestation material: the PAA -> PAI -> DAC chain verifies,
# the DAC names vendor 0xFFF1 and product 0x8001 and holds the committed
# key, and the Certification Declaration verifies with its signer.
set -euo pipefail
material=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for cert in paa pai dac cd_signer; do
    openssl x509 -inform DER -in "$material/$cert.der" -out "$work/$cert.pem"
done
openssl verify -CAfile "$work/paa.pem" -untrusted "$work/pai.pem" "$work/dac.pem" || fail "chain"
# The chain is refused without its PAI: the DAC's issuer is not found.
if openssl verify -CAfile "$work/paa.pem" "$work/dac.pem" > "$work/no_pai.txt" 2>&1; then fail "chain without the PAI"; fi
grep -q "unable to get local issuer certificate" "$work/no_pai.txt" || { cat "$work/no_pai.txt"; fail "chain without the PAI: refused for another reason"; }

subject=$(openssl x509 -in "$work/dac.pem" -noout -subject)
[[ $subject == *"1.3.6.1.4.1.37244.2.1 = FFF1"* && $subject == *"1.3.6.1.4.1.37244.2.2 = 8001"* ]] || fail "DAC subject: $subject"
for cert in paa pai dac; do
    [[ $(openssl x509 -in "$work/$cert.pem" -noout -enddate) == "notAfter=Dec 31 23:59:59 9999 GMT" ]] || fail "$cert notAfter"
    start=$(date -u -d "$(openssl x509 -in "$work/$cert.pem" -noout -startdate | cut -d= -f2)" +%s)
    (( start <= $(date -u -d 2023-10-10 +%s) )) || fail "$cert notBefore"
done
# The key belongs to the DAC.
[[ $(openssl pkey -inform DER -in "$material/dac_key.der" -pubout) == $(openssl x509 -in "$work/dac.pem" -noout -pubkey) ]] ||
    fail "DAC key"

openssl cms -verify -inform DER -in "$material/cd.der" -binary -certfile "$work/cd_signer.pem" \
    -CAfile "$work/cd_signer.pem" -purpose any -out "$work/cd_content.tlv" || fail "CD signature"
# Format 1, vendor 0xFFF1, products [0x8001], ..., certification type 0 (test).
content=$(od -An -tx1 -v "$work/cd_content.tlv" | tr -d ' \n')
[[ $content == 152400012501f1ff360205018018* ]] || fail "CD content: $content"
[[ $content == *24080018 ]] || fail "CD certification type: $content"
# A changed byte of the content breaks the CD's signature over it.
python3 -c "import sys; d=bytearray(open(sys.argv[1],'rb').read()); d[d.index(b'TST')]^=1; open(sys.argv[2],'wb').write(d)" \
    "$material/cd.der" "$work/bad_cd.der"
if openssl cms -verify -inform DER -in "$work/bad_cd.der" -binary -certfile "$work/cd_signer.pem" \
    -CAfile "$work/cd_signer.pem" -purpose any -out /dev/null > "$work/bad_cd.txt" 2>&1; then fail "changed CD verified"; fi
grep -q "content verify error" "$work/bad_cd.txt" || { cat "$work/bad_cd.txt"; fail "changed CD: refused for another reason"; }
echo "attestation material: ok"
