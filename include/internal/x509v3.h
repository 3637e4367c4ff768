// The extension layer's internal services: the test for empty key
// identifiers that must not be kept, and the full name of a distribution
// point named relative to its CRL issuer.
#pragma once

#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

// 1 when the extension is a subjectKeyIdentifier or authorityKeyIdentifier
// whose value is an empty OCTET STRING (04 00) or empty SEQUENCE (30 00),
// which the key identifier methods make for "none" and which must not be
// kept; it then raises X509 "invalid extension" unless flags holds
// X509V3_ADD_SILENT.  Else 0.
int kvrl_ignored_x509_extension(const X509_EXTENSION *ext, int flags);

// A copy of the issuer name with the entries of the relative name appended
// (the first starting a new RDN), encoded once; null on failure.
X509_NAME *kvrl_dist_point_full_name(const DIST_POINT_NAME *dpn, const X509_NAME *iname);
