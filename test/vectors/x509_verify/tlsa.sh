#!/bin/sh
# Writes tlsa.txt: the TLSA association data of leaf, inter and root for
# every selector and matching type, one line "<cert> <selector> <mtype>
# <hex>".  The digests (matching types 1 and 2) are what GnuTLS's danetool
# prints; the full forms (matching type 0) are the certificate's DER and the
# SubjectPublicKeyInfo DER that certtool writes.  GnuTLS 3.7.9 made the
# checked-in file.  Run it in this directory.
set -e
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
for c in leaf inter root; do
  certtool --certificate-info --inder --infile "$c.der" --outfile "$T/$c.pem" >/dev/null 2>&1
  certtool --pubkey-info --load-certificate "$T/$c.pem" --outder --outfile "$T/$c.spki" 2>/dev/null
  echo "$c 0 0 $(od -An -v -tx1 "$c.der" | tr -d ' \n')"
  echo "$c 1 0 $(od -An -v -tx1 "$T/$c.spki" | tr -d ' \n')"
  for sel in 0 1; do
    x=""; [ $sel = 0 ] && x="--x509"
    for h in sha256 sha512; do
      # "_443._tcp.<host>. IN TLSA ( <usage> <selector> <mtype> <hex> )"
      danetool --tlsa-rr --host leaf.example --load-certificate "$T/$c.pem" --hash $h $x --quiet |
        awk -v c=$c '{ printf "%s %d %d %s\n", c, $6, $7, $8 }'
    done
  done
done > tlsa.txt
