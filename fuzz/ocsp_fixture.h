// The OCSP targets' fixed trust: certtool's "Kovrel OCSP Root" of
// test/vectors/ocsp/make.sh, made once for the seeds of
// fuzz/corpus/ocsp_request and fuzz/corpus/ocsp_response, which it signed.
#pragma once

#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/pem.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

namespace fuzz_ocsp {

inline constexpr char kRootPem[] = R"(-----BEGIN CERTIFICATE-----
MIIBiTCCAS+gAwIBAgIBATAKBggqhkjOPQQDAjAsMQ8wDQYDVQQKEwZLb3ZyZWwx
GTAXBgNVBAMTEEtvdnJlbCBPQ1NQIFJvb3QwHhcNMjYwMTAxMDAwMDAwWhcNMzYw
MTAxMDAwMDAwWjAsMQ8wDQYDVQQKEwZLb3ZyZWwxGTAXBgNVBAMTEEtvdnJlbCBP
Q1NQIFJvb3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQ8t+uOPA0BkGapBdHA
ho8ljVIdiatXbGtPYeKFQZApL0dhhUuxu4yGuEWva1SccsNAszYdu4NTEVOnm5Kf
5O39o0IwQDAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAdBgNVHQ4E
FgQU4L0yUwWGVCyKhpCHgYrMq1955MUwCgYIKoZIzj0EAwIDSAAwRQIhAOInngsl
PeciE0Sbxw8ic2884vfNN+nIBlokcOw+g/XrAiBeiW5ePqCmb50eveH3MigA2nt1
4/thihSq/pZbeXZDpg==
-----END CERTIFICATE-----)";

// A store that trusts the root alone.
inline X509_STORE *trust_store() {
    BIO *b = BIO_new_mem_buf(kRootPem, -1);
    X509 *root = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    FUZZ_CHECK(root != nullptr);
    X509_STORE *store = X509_STORE_new();
    FUZZ_CHECK(store != nullptr && X509_STORE_add_cert(store, root) == 1);
    X509_free(root);
    return store;
}

}  // namespace fuzz_ocsp
