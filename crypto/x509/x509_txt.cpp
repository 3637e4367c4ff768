// The texts of the verification result codes: one array indexed by code.
#include "internal/x509_vfy.h"

#include <array>

namespace {

// Turns a verification result code into a fixed English text by indexing a constant table, with
// one fallback string for codes outside it. An entry's position is its code, so entries may not be
// inserted, dropped or reordered in the middle: every later code would then read as its
// neighbour's text. A further code goes at the end, together with a larger array size. The table
// and the fallback are compile-time constants that nothing writes to, so a lookup needs no set-up,
// no lock and no order of calls, and it cannot fail.
constexpr const char *kUnknown = "unknown certificate verification error";

// Index = code; 101 has no code and reads as unknown.
constexpr std::array<const char *, 105> kTexts{
    "ok",                                                                     // 0
    "unspecified certificate verification error",                             // 1
    "unable to get issuer certificate",                                       // 2
    "unable to get certificate CRL",                                          // 3
    "unable to decrypt certificate's signature",                              // 4
    "unable to decrypt CRL's signature",                                      // 5
    "unable to decode issuer public key",                                     // 6
    "certificate signature failure",                                          // 7
    "CRL signature failure",                                                  // 8
    "certificate is not yet valid or the system clock is incorrect",          // 9
    "certificate has expired",                                                // 10
    "CRL is not yet valid",                                                   // 11
    "CRL has expired",                                                        // 12
    "format error in certificate's notBefore field",                          // 13
    "format error in certificate's notAfter field",                           // 14
    "format error in CRL's lastUpdate field",                                 // 15
    "format error in CRL's nextUpdate field",                                 // 16
    "out of memory",                                                          // 17
    "self-signed certificate",                                                // 18
    "self-signed certificate in certificate chain",                           // 19
    "unable to get local issuer certificate",                                 // 20
    "unable to verify the first certificate",                                 // 21
    "certificate chain too long",                                             // 22
    "certificate revoked",                                                    // 23
    "issuer certificate doesn't have a public key",                           // 24
    "path length constraint exceeded",                                        // 25
    "unsuitable certificate purpose",                                         // 26
    "certificate not trusted",                                                // 27
    "certificate rejected",                                                   // 28
    "subject issuer mismatch",                                                // 29
    "authority and subject key identifier mismatch",                          // 30
    "authority and issuer serial number mismatch",                            // 31
    "key usage does not include certificate signing",                         // 32
    "unable to get CRL issuer certificate",                                   // 33
    "unhandled critical extension",                                           // 34
    "key usage does not include CRL signing",                                 // 35
    "unhandled critical CRL extension",                                       // 36
    "invalid non-CA certificate (has CA markings)",                           // 37
    "proxy path length constraint exceeded",                                  // 38
    "key usage does not include digital signature",                           // 39
    "proxy certificates not allowed, please set the appropriate flag",        // 40
    "invalid or inconsistent certificate extension",                          // 41
    "invalid or inconsistent certificate policy extension",                   // 42
    "no explicit policy",                                                     // 43
    "different CRL scope",                                                    // 44
    "unsupported extension feature",                                          // 45
    "RFC 3779 resource not subset of parent's resources",                     // 46
    "permitted subtree violation",                                            // 47
    "excluded subtree violation",                                             // 48
    "name constraints minimum and maximum not supported",                     // 49
    "application verification failure",                                       // 50
    "unsupported name constraint type",                                       // 51
    "unsupported or invalid name constraint syntax",                          // 52
    "unsupported or invalid name syntax",                                     // 53
    "CRL path validation error",                                              // 54
    "path loop",                                                              // 55
    "Suite B: certificate version invalid",                                   // 56
    "Suite B: invalid public key algorithm",                                  // 57
    "Suite B: invalid ECC curve",                                             // 58
    "Suite B: invalid signature algorithm",                                   // 59
    "Suite B: curve not allowed for this LOS",                                // 60
    "Suite B: cannot sign P-384 with P-256",                                  // 61
    "hostname mismatch",                                                      // 62
    "email address mismatch",                                                 // 63
    "IP address mismatch",                                                    // 64
    "no matching DANE TLSA records",                                          // 65
    "EE certificate key too weak",                                            // 66
    "CA certificate key too weak",                                            // 67
    "CA signature digest algorithm too weak",                                 // 68
    "invalid certificate verification context",                               // 69
    "issuer certificate lookup error",                                        // 70
    "Certificate Transparency required, but no valid SCTs found",             // 71
    "proxy subject name violation",                                           // 72
    "OCSP verification needed",                                               // 73
    "OCSP verification failed",                                               // 74
    "OCSP unknown cert",                                                      // 75
    "Cannot find certificate signature algorithm",                            // 76
    "subject signature algorithm and issuer public key algorithm mismatch",   // 77
    "cert info signature and signature algorithm mismatch",                   // 78
    "invalid CA certificate",                                                 // 79
    "Path length invalid for non-CA cert",                                    // 80
    "Path length given without key usage keyCertSign",                        // 81
    "Key usage keyCertSign invalid for non-CA cert",                          // 82
    "Issuer name empty",                                                      // 83
    "Subject name empty",                                                     // 84
    "Missing Authority Key Identifier",                                       // 85
    "Missing Subject Key Identifier",                                         // 86
    "Empty Subject Alternative Name extension",                               // 87
    "Subject empty and Subject Alt Name extension not critical",              // 88
    "Basic Constraints of CA cert not marked critical",                       // 89
    "Authority Key Identifier marked critical",                               // 90
    "Subject Key Identifier marked critical",                                 // 91
    "CA cert does not include key usage extension",                           // 92
    "Using cert extension requires at least X509v3",                          // 93
    "Certificate public key has explicit ECC parameters",                     // 94
    "Raw public key untrusted, no trusted keys configured",                   // 95
    "OCSP response(s) invalid",                                               // 96
    "OCSP response signature verification failure",                           // 97
    "OCSP response not yet valid (contains a date in the future)",            // 98
    "OCSP response has expired",                                              // 99
    "no OCSP response available for certificate",                             // 100
    "unknown certificate verification error",                                 // 101
    "Empty Authority Key Identifier",                                         // 102
    "Authority Key Identifier issuer and serial number must be paired",       // 103
    "Certificate includes more than one instance of a particular extension",  // 104
};

}  // namespace

// The result points at a string literal, which lives as long as the program: callers may keep the
// pointer but must neither free it nor write through it. The codes are those a verification
// context holds in its error field; X509_STORE_CTX_get_error returns them as int, which widens to
// long without loss. X509_STORE_CTX_set_error stores whatever int it is given, so a code outside
// the table can reach this function and has to give a readable text instead of a read past the
// array.
extern "C" const char *X509_verify_cert_error_text(long n) {
    // The sign is tested before the cast to size_t, since -1 cast first would become a huge index.
    // The size is cast to long so that both sides of the comparison are signed. With 105 entries
    // the valid codes run from 0 to 104: 10 gives "certificate has expired", 104 gives the last
    // entry, while 105 and -1 give kUnknown. Code 101 is in range and gets the same wording from
    // its own entry. Raising the array size without adding a text would leave a null pointer in
    // the last place, and this line would return it.
    return n >= 0 && n < static_cast<long>(kTexts.size()) ? kTexts[static_cast<size_t>(n)] : kUnknown;
}
