#!/bin/sh
# Makes the store fixtures from the certificate and CRL fixtures of
# test/vectors/x509_cert and test/vectors/x509_crl_req with GnuTLS's certtool
# (3.7.9 made the checked-in files).  Run it in this directory.
#   bundle.pem   three CA certificates and the RSA CA's CRL, as PEM blocks
#   rsa_crl.pem  the RSA CA's CRL alone
set -e
C=../x509_cert
R=../x509_crl_req
pem() { certtool --certificate-info --inder --infile "$1" 2>/dev/null | sed -n '/-----BEGIN/,/-----END/p'; }
crlpem() { certtool --crl-info --inder --infile "$1" 2>/dev/null | sed -n '/-----BEGIN/,/-----END/p'; }
{ pem $R/rsa_ca.der; pem $C/ca_p256.der; pem $C/ca_ed25519.der; crlpem $R/rsa_crl.der; } > bundle.pem
crlpem $R/rsa_crl.der > rsa_crl.pem
