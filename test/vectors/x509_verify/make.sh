#!/bin/sh
# Makes the chain-verification fixtures with GnuTLS's certtool (3.7.9 made
# the checked-in files).  Run it in this directory; the tests read the DER.
#   root           self-signed P-256 CA "Kovrel Verify Root"
#   root_twin      self-signed, same name as root, another key
#   inter          CA "Kovrel Verify Inter" (path length 0) issued by root
#   inter_expired  inter's name and key, valid 2020 to 2021 only
#   inter_nobc     inter's name and key without basic constraints
#   leaf           "leaf.example" (TLS server) issued by inter
#   leaf_critical  the leaf with an unknown critical extension
#   leaf_direct    a leaf issued by root itself
#   sub            CA "Kovrel Verify Sub" issued by inter (beyond its path length)
#   leaf_sub       a leaf issued by sub
#   root_b         self-signed CA "Kovrel Verify Root B"
#   cross_b        root_b's name and key, issued by root (a cross-certificate)
#   inter_b        CA "Kovrel Verify Inter B" issued by root_b
#   leaf_b         "b.example" issued by inter_b
set -e
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
key() { certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$T/$1.key" 2>/dev/null; }
der() { certtool --certificate-info --infile "$T/$1.pem" --outder --outfile "$1.der" >/dev/null; }
ca_tmpl() {
  printf 'cn = "%s"\norganization = "Kovrel"\nserial = %s\nactivation_date = "%s"\nexpiration_date = "%s"\n' "$1" "$2" "$3" "$4"
  [ "$5" = nobc ] || printf 'ca\n'
  [ -n "$6" ] && printf 'path_len = %s\n' "$6"
  printf 'cert_signing_key\ncrl_signing_key\n'
}
leaf_tmpl() {
  printf 'cn = "%s"\nserial = %s\nactivation_date = "2026-02-01 00:00:00"\nexpiration_date = "2030-02-01 00:00:00"\n' "$1" "$2"
  printf 'dns_name = "%s"\nsigning_key\ntls_www_server\n' "$1"
  [ -n "$3" ] && printf 'add_critical_extension = "1.3.6.1.4.1.5484.1.10.99.3 0x0500"\n'
  return 0
}
for k in root twin inter sub leaf rootb interb; do key $k; done
ca_tmpl "Kovrel Verify Root" 1 "2026-01-01 00:00:00" "2036-01-01 00:00:00" > "$T/root.tmpl"
certtool --generate-self-signed --load-privkey "$T/root.key" --template "$T/root.tmpl" --outfile "$T/root.pem" 2>/dev/null
ca_tmpl "Kovrel Verify Root" 2 "2026-01-01 00:00:00" "2036-01-01 00:00:00" > "$T/twin.tmpl"
certtool --generate-self-signed --load-privkey "$T/twin.key" --template "$T/twin.tmpl" --outfile "$T/root_twin.pem" 2>/dev/null
issue() {  # issue <name> <key> <ca pem> <ca key> <template>
  certtool --generate-certificate --load-privkey "$T/$2.key" --load-ca-certificate "$T/$3.pem" \
    --load-ca-privkey "$T/$4.key" --template "$5" --outfile "$T/$1.pem" 2>/dev/null
}
ca_tmpl "Kovrel Verify Inter" 3 "2026-01-01 00:00:00" "2036-01-01 00:00:00" "" 0 > "$T/inter.tmpl"
issue inter inter root root "$T/inter.tmpl"
ca_tmpl "Kovrel Verify Inter" 4 "2020-01-01 00:00:00" "2021-01-01 00:00:00" "" 0 > "$T/intx.tmpl"
issue inter_expired inter root root "$T/intx.tmpl"
ca_tmpl "Kovrel Verify Inter" 5 "2026-01-01 00:00:00" "2036-01-01 00:00:00" nobc > "$T/intn.tmpl"
issue inter_nobc inter root root "$T/intn.tmpl"
leaf_tmpl "leaf.example" 6 > "$T/leaf.tmpl"
issue leaf leaf inter inter "$T/leaf.tmpl"
leaf_tmpl "leaf.example" 7 critical > "$T/leafc.tmpl"
issue leaf_critical leaf inter inter "$T/leafc.tmpl"
leaf_tmpl "direct.example" 8 > "$T/leafd.tmpl"
issue leaf_direct leaf root root "$T/leafd.tmpl"
ca_tmpl "Kovrel Verify Sub" 9 "2026-01-01 00:00:00" "2036-01-01 00:00:00" > "$T/sub.tmpl"
issue sub sub inter inter "$T/sub.tmpl"
leaf_tmpl "sub.example" 10 > "$T/leafs.tmpl"
issue leaf_sub leaf sub sub "$T/leafs.tmpl"
ca_tmpl "Kovrel Verify Root B" 11 "2026-01-01 00:00:00" "2036-01-01 00:00:00" > "$T/rootb.tmpl"
certtool --generate-self-signed --load-privkey "$T/rootb.key" --template "$T/rootb.tmpl" --outfile "$T/root_b.pem" 2>/dev/null
ca_tmpl "Kovrel Verify Root B" 12 "2026-01-01 00:00:00" "2036-01-01 00:00:00" > "$T/crossb.tmpl"
issue cross_b rootb root root "$T/crossb.tmpl"
ca_tmpl "Kovrel Verify Inter B" 13 "2026-01-01 00:00:00" "2036-01-01 00:00:00" > "$T/interb.tmpl"
issue inter_b interb root_b rootb "$T/interb.tmpl"
leaf_tmpl "b.example" 14 > "$T/leafb.tmpl"
issue leaf_b leaf inter_b interb "$T/leafb.tmpl"
for f in root_b cross_b inter_b leaf_b; do der $f; done
for f in root root_twin inter inter_expired inter_nobc leaf leaf_critical leaf_direct sub leaf_sub; do der $f; done
# certtool's own verdicts, for the README: the leaf chain verifies.
cat "$T/leaf.pem" "$T/inter.pem" > "$T/chain.pem"
certtool --verify --load-ca-certificate "$T/root.pem" --infile "$T/chain.pem" --verify-profile=low 2>&1 | grep -q 'Verified' && echo "certtool: leaf chain verified"
cat "$T/leaf_sub.pem" "$T/sub.pem" "$T/inter.pem" > "$T/chain2.pem"
certtool --verify --load-ca-certificate "$T/root.pem" --infile "$T/chain2.pem" --verify-profile=low 2>&1 | grep -qi 'not verified\|fail' && echo "certtool: sub chain rejected"
exit 0
