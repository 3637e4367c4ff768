#!/bin/sh
# Makes the key files of the decoder tests with GnuTLS's certtool and
# Botan's command line (the files are committed; this records how).
# Passphrase of the encrypted files: "kovrel".
set -e
pw=kovrel
ct() { certtool "$@" >/dev/null 2>&1; }
for spec in "rsa:--key-type rsa --bits 2048" "rsapss:--key-type rsa-pss --bits 2048" \
            "dsa:--key-type dsa --bits 2048" "p256:--key-type ecdsa --curve secp256r1" \
            "p384:--key-type ecdsa --curve secp384r1" "p521:--key-type ecdsa --curve secp521r1" \
            "ed25519:--key-type ed25519" "ed448:--key-type ed448" "x25519:--key-type x25519" \
            "x448:--key-type x448"; do
  n=${spec%%:*}; opts=${spec#*:}
  ct --generate-privkey $opts --outfile certtool_$n.key
  # The key as certtool writes it (traditional where the type has a form of its own, else PKCS#8), and
  # PKCS#8 plain and encrypted.
  ct -k --infile certtool_$n.key --outfile certtool_${n}_ts.pem
  ct -k --infile certtool_$n.key --outder --outfile certtool_${n}_ts.der
  ct --to-p8 --load-privkey certtool_$n.key --password "" --outfile certtool_${n}_p8.pem
  ct --to-p8 --load-privkey certtool_$n.key --password "" --outder --outfile certtool_${n}_p8.der
  # certtool's PBES2 runs 600,000 iterations: only three types are kept encrypted.
  case $n in rsa|p256|ed25519)
    ct --to-p8 --load-privkey certtool_$n.key --password $pw --outfile certtool_${n}_p8enc.pem
    ct --to-p8 --load-privkey certtool_$n.key --password $pw --outder --outfile certtool_${n}_p8enc.der;;
  esac
  ct --load-privkey certtool_$n.key --pubkey-info --outfile certtool_${n}_spki.pem
  ct --load-privkey certtool_$n.key --pubkey-info --outder --outfile certtool_${n}_spki.der
  rm certtool_$n.key
done
ct --generate-dh-params --bits 2048 --outfile certtool_dh_params.pem
for spec in "rsa:--algo=RSA --params=2048" "dsa:--algo=DSA --params=dsa/jce/1024" "p256:--algo=ECDSA --params=secp256r1" \
            "ed25519:--algo=Ed25519" "x25519:--algo=Curve25519" \
            "dhx:--algo=DH --params=modp/ietf/2048"; do
  n=${spec%%:*}; opts=${spec#*:}
  botan keygen $opts --output=botan_${n}_p8.pem
  botan pkcs8 --der-out --output=botan_${n}_p8.der botan_${n}_p8.pem
  botan pkcs8 --pass-out=$pw --pbe-millis=1 --output=botan_${n}_p8enc.pem botan_${n}_p8.pem
  botan pkcs8 --pass-out=$pw --pbe-millis=1 --der-out --output=botan_${n}_p8enc.der botan_${n}_p8.pem
  botan pkcs8 --pub-out --output=botan_${n}_spki.pem botan_${n}_p8.pem
  botan pkcs8 --pub-out --der-out --output=botan_${n}_spki.der botan_${n}_p8.pem
done
