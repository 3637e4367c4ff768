#!/bin/sh
# Makes the revocation fixtures with GnuTLS's certtool into the directory
# given (the revocation tests run it at test time; nothing is checked in).
#   root      self-signed P-256 CA "Kovrel CRL Root"
#   inter     CA "Kovrel CRL Inter" issued by root
#   nosign    CA "Kovrel CRL NoSign" issued by root, keyUsage without cRLSign
#   twin      "Kovrel CRL Inter" again, self-signed with another key
#   crlissuer CA "Kovrel CRL Issuer" issued by root (signs indirect CRLs)
#   crlissuer_ss  "Kovrel CRL Issuer" self-signed with crlissuer's key
#   leaf      "leaf.example" (serial 0x10) issued by inter, with a CRL
#             distribution point http://crl.example/inter.crl
#   leaf2     "leaf2.example" (serial 0x11) issued by inter, with a
#             freshestCRL pointer (so delta CRLs apply to it)
#   leaf3     "leaf3.example" (serial 0x12) issued by nosign
# CRLs (thisUpdate/nextUpdate, CRL number, listed serials):
#   crl_empty      inter, 2026-06-01 .. 2035-01-01, 1, none
#   crl_revoked    inter, 2026-06-01 .. 2035-01-01, 2, leaf2
#   crl_old        inter, 2026-03-01 .. 2035-01-01, 3, leaf2 (older than crl_empty)
#   crl_expired    inter, 2026-01-01 .. 2026-02-01, 4, none
#   crl_future     inter, 2030-01-01 .. 2031-01-01, 5, none
#   crl_twin       twin,  2026-06-01 .. 2035-01-01, 6, leaf2 (another key)
#   crl_nosign     nosign, 2026-06-01 .. 2035-01-01, 7, leaf3
#   root_empty     root,  2026-06-01 .. 2035-01-01, 1, none
#   root_revoked   root,  2026-06-01 .. 2035-01-01, 2, inter
# Keys are kept as <name>.key (PEM) for the CRLs the tests build and sign.
set -e
D=$1
[ -n "$D" ] && [ -d "$D" ] || { echo "usage: make.sh <dir>" >&2; exit 2; }
cd "$D"
key() { certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$1.key" 2>/dev/null; }
ca_tmpl() {  # name serial [nosign]
  printf 'cn = "%s"\norganization = "Kovrel"\nserial = %s\n' "$1" "$2"
  printf 'activation_date = "2026-01-01 00:00:00"\nexpiration_date = "2036-01-01 00:00:00"\nca\ncert_signing_key\n'
  [ "$3" = nosign ] || printf 'crl_signing_key\n'
}
leaf_tmpl() {  # name serial extra-line
  printf 'cn = "%s"\nserial = %s\n' "$1" "$2"
  printf 'activation_date = "2026-01-01 00:00:00"\nexpiration_date = "2030-01-01 00:00:00"\n'
  printf 'dns_name = "%s"\nsigning_key\ntls_www_server\n%s\n' "$1" "$3"
}
issue() {  # name key ca template
  certtool --generate-certificate --load-privkey "$2.key" --load-ca-certificate "$3.pem" \
    --load-ca-privkey "$3.key" --template "$4" --outfile "$1.pem" 2>/dev/null
}
crl() {  # name ca this next number [revoked-certs-file]
  printf 'crl_this_update_date = "%s"\ncrl_next_update_date = "%s"\ncrl_number = %s\n' "$3" "$4" "$5" > "$1.tmpl"
  if [ -n "$6" ]; then
    certtool --generate-crl --load-ca-privkey "$2.key" --load-ca-certificate "$2.pem" \
      --load-certificate "$6" --template "$1.tmpl" --outfile "$1.pem" 2>/dev/null
  else
    certtool --generate-crl --load-ca-privkey "$2.key" --load-ca-certificate "$2.pem" \
      --template "$1.tmpl" --outfile "$1.pem" 2>/dev/null
  fi
}
for k in root inter nosign twin leaf crlissuer; do key $k; done
ca_tmpl "Kovrel CRL Root" 1 > root.tmpl
certtool --generate-self-signed --load-privkey root.key --template root.tmpl --outfile root.pem 2>/dev/null
ca_tmpl "Kovrel CRL Inter" 2 > inter.tmpl
issue inter inter root inter.tmpl
ca_tmpl "Kovrel CRL NoSign" 3 nosign > nosign.tmpl
issue nosign nosign root nosign.tmpl
ca_tmpl "Kovrel CRL Inter" 4 > twin.tmpl
certtool --generate-self-signed --load-privkey twin.key --template twin.tmpl --outfile twin.pem 2>/dev/null
ca_tmpl "Kovrel CRL Issuer" 5 > crlissuer.tmpl
issue crlissuer crlissuer root crlissuer.tmpl
certtool --generate-self-signed --load-privkey crlissuer.key --template crlissuer.tmpl --outfile crlissuer_ss.pem 2>/dev/null
leaf_tmpl leaf.example 0x10 'crl_dist_points = "http://crl.example/inter.crl"' > leaf.tmpl
issue leaf leaf inter leaf.tmpl
# freshestCRL (2.5.29.46): one distribution point http://crl.example/delta.crl
leaf_tmpl leaf2.example 0x11 'add_extension = "2.5.29.46 0x30243022a020a01e861c687474703a2f2f63726c2e6578616d706c652f64656c74612e63726c"' > leaf2.tmpl
issue leaf2 leaf inter leaf2.tmpl
leaf_tmpl leaf3.example 0x12 '' > leaf3.tmpl
issue leaf3 leaf nosign leaf3.tmpl
crl crl_empty inter "2026-06-01 00:00:00" "2035-01-01 00:00:00" 1
crl crl_revoked inter "2026-06-01 00:00:00" "2035-01-01 00:00:00" 2 leaf2.pem
crl crl_old inter "2026-03-01 00:00:00" "2035-01-01 00:00:00" 3 leaf2.pem
crl crl_expired inter "2026-01-01 00:00:00" "2026-02-01 00:00:00" 4
crl crl_future inter "2030-01-01 00:00:00" "2031-01-01 00:00:00" 5
crl crl_twin twin "2026-06-01 00:00:00" "2035-01-01 00:00:00" 6 leaf2.pem
crl crl_nosign nosign "2026-06-01 00:00:00" "2035-01-01 00:00:00" 7 leaf3.pem
crl root_empty root "2026-06-01 00:00:00" "2035-01-01 00:00:00" 1
crl root_revoked root "2026-06-01 00:00:00" "2035-01-01 00:00:00" 2 inter.pem
exit 0
