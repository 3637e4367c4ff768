// Text forms of OCSP messages and the names of response statuses,
// certificate statuses and revocation reasons.
#include "internal/ocsp.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"

namespace {

// One row of a table that maps a numeric code to its printed name.
struct Name {
    long value;
    const char *text;
};

// The table's length is deduced from the array, so rows can be added without keeping a count. The
// search compares values and does not index, which lets a table have gaps, and the returned text
// is static and must not be freed.
template <size_t N>
const char *lookup(const Name (&table)[N], long value) {
    for (const Name &n : table) {
        if (n.value == value) {
            return n.text;
        }
    }
    return "(UNKNOWN)";
}

// The heading is set at indent and the fields two columns deeper, so the 8 used for requests puts
// them at column 10 and the 4 used for responses at column 6. The chain stops at the first failed
// write, leaving what was already written in the output.
bool print_cert_id(BIO *bp, const OCSP_CERTID *a, int indent) {
    return BIO_printf(bp, "%*sCertificate ID:\n", indent, "") >= 0 &&
           BIO_printf(bp, "%*sHash Algorithm: ", indent + 2, "") >= 0 &&
           i2a_ASN1_OBJECT(bp, a->hashAlgorithm.algorithm) > 0 &&
           BIO_printf(bp, "\n%*sIssuer Name Hash: ", indent + 2, "") >= 0 &&
           i2a_ASN1_STRING(bp, &a->issuerNameHash, 0) > 0 &&
           BIO_printf(bp, "\n%*sIssuer Key Hash: ", indent + 2, "") >= 0 &&
           i2a_ASN1_STRING(bp, &a->issuerKeyHash, 0) > 0 &&
           BIO_printf(bp, "\n%*sSerial Number: ", indent + 2, "") >= 0 && i2a_ASN1_INTEGER(bp, &a->serialNumber) > 0 &&
           BIO_printf(bp, "\n") > 0;
}

// An absent version stands for the default v1, whose encoded value is 0.
long version_of(const ASN1_INTEGER *v) { return v == nullptr ? 0 : ASN1_INTEGER_get(v); }

// Shared ending of requests and responses: the signature first, then each attached certificate as
// readable text followed by its PEM form.
bool print_certs(BIO *bp, const X509_ALGOR *alg, const ASN1_STRING *sig, const KOVREL_SK *certs) {
    if (X509_signature_print(bp, alg, sig) <= 0) {
        return false;
    }
    for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
        auto *x = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        if (X509_print(bp, x) <= 0 || PEM_write_bio_X509(bp, x) <= 0) {
            return false;
        }
    }
    return true;
}

bool print_request(BIO *bp, const OCSP_REQUEST *o, unsigned long flags) {
    const OCSP_REQINFO &inf = o->tbsRequest;
    const long l = version_of(inf.version);
    // The encoded version is one less than its name, so both are shown: an encoded 0 prints as "1
    // (0x0)".
    if (BIO_puts(bp, "OCSP Request Data:\n") <= 0 || BIO_printf(bp, "    Version: %ld (0x%lx)", l + 1, l) <= 0) {
        return false;
    }
    if (inf.requestorName != nullptr &&
        (BIO_puts(bp, "\n    Requestor Name: ") <= 0 || GENERAL_NAME_print(bp, inf.requestorName) <= 0)) {
        return false;
    }
    if (BIO_puts(bp, "\n    Requestor List:\n") <= 0) {
        return false;
    }
    for (int i = 0; i < KOVREL_sk_count(inf.requestList); ++i) {
        const auto *one = static_cast<const OCSP_ONEREQ *>(KOVREL_sk_get(inf.requestList, i));
        if (!print_cert_id(bp, one->reqCert, 8) ||
            X509V3_extensions_print(bp, "Request Single Extensions", one->singleRequestExtensions, flags, 8) == 0) {
            return false;
        }
    }
    if (X509V3_extensions_print(bp, "Request Extensions", inf.requestExtensions, flags, 4) == 0) {
        return false;
    }
    // Signing a request is optional, so one without a signature is complete at this point and
    // counts as success.
    const OCSP_SIGNATURE *sig = o->optionalSignature;
    return sig == nullptr || print_certs(bp, &sig->signatureAlgorithm, sig->signature, sig->certs);
}

// Prints the response data in order, then the response's extensions, then the signature and
// certificates. Most labels start with a newline because the value printed before them leaves its
// line open.
bool print_basic(BIO *bp, const OCSP_BASICRESP *br, unsigned long flags) {
    const OCSP_RESPDATA &rd = br->tbsResponseData;
    const long l = version_of(rd.version);
    if (BIO_printf(bp, "\n    Version: %ld (0x%lx)\n", l + 1, l) <= 0 || BIO_puts(bp, "    Responder Id: ") <= 0) {
        return false;
    }
    const OCSP_RESPID &rid = rd.responderId;
    if (rid.type == V_OCSP_RESPID_NAME) {
        // Here only a negative result is a failure, unlike the neighbouring calls where 0 fails
        // too, so a name that prints no characters is accepted.
        if (X509_NAME_print_ex(bp, rid.value.byName, 0, 0x82031FUL) < 0) {
            return false;
        }
    } else if (rid.type == V_OCSP_RESPID_KEY) {
        if (i2a_ASN1_STRING(bp, rid.value.byKey, 0) <= 0) {
            return false;
        }
    }
    if (BIO_puts(bp, "\n    Produced At: ") <= 0 || ASN1_GENERALIZEDTIME_print(bp, rd.producedAt) == 0 ||
        BIO_puts(bp, "\n    Responses:\n") <= 0) {
        return false;
    }
    for (int i = 0; i < KOVREL_sk_count(rd.responses); ++i) {
        auto *single = static_cast<OCSP_SINGLERESP *>(KOVREL_sk_get(rd.responses, i));
        if (single == nullptr || !print_cert_id(bp, single->certId, 4)) {
            return false;
        }
        const OCSP_CERTSTATUS *cst = single->certStatus;
        // The status "unknown" is a real answer from the responder and comes from the table, while
        // a type outside the table prints as "(UNKNOWN)" in capitals.
        if (BIO_printf(bp, "    Cert Status: %s", OCSP_cert_status_text(cst->type)) <= 0) {
            return false;
        }
        // The revoked member of the value union may be read only under this type, so the
        // revocation time and reason stay inside this branch.
        if (cst->type == V_OCSP_CERTSTATUS_REVOKED) {
            const OCSP_REVOKEDINFO *rev = cst->value.revoked;
            if (BIO_puts(bp, "\n    Revocation Time: ") <= 0 ||
                ASN1_GENERALIZEDTIME_print(bp, rev->revocationTime) == 0) {
                return false;
            }
            // The reason is optional. A value of 1 prints as "keyCompromise (0x1)", and a value
            // without a name still shows its number, as in "(UNKNOWN) (0x7)".
            if (rev->revocationReason != nullptr) {
                const long reason = ASN1_ENUMERATED_get(rev->revocationReason);
                if (BIO_printf(bp, "\n    Revocation Reason: %s (0x%lx)", OCSP_crl_reason_text(reason), reason) <= 0) {
                    return false;
                }
            }
        }
        if (BIO_puts(bp, "\n    This Update: ") <= 0 || ASN1_GENERALIZEDTIME_print(bp, single->thisUpdate) == 0) {
            return false;
        }
        if (single->nextUpdate != nullptr &&
            (BIO_puts(bp, "\n    Next Update: ") <= 0 || ASN1_GENERALIZEDTIME_print(bp, single->nextUpdate) == 0)) {
            return false;
        }
        // The first newline closes the line of the last update time, and the one after the
        // extensions sets this response apart from the next.
        if (BIO_write(bp, "\n", 1) <= 0 ||
            X509V3_extensions_print(bp, "Response Single Extensions", single->singleExtensions, flags, 8) == 0 ||
            BIO_write(bp, "\n", 1) <= 0) {
            return false;
        }
    }
    return X509V3_extensions_print(bp, "Response Extensions", rd.responseExtensions, flags, 4) != 0 &&
           print_certs(bp, &br->signatureAlgorithm, br->signature, br->certs);
}

}  // namespace

extern "C" {

const char *OCSP_response_status_text(long s) {
    static constexpr Name kTable[] = {{OCSP_RESPONSE_STATUS_SUCCESSFUL, "successful"},
                                      {OCSP_RESPONSE_STATUS_MALFORMEDREQUEST, "malformedrequest"},
                                      {OCSP_RESPONSE_STATUS_INTERNALERROR, "internalerror"},
                                      {OCSP_RESPONSE_STATUS_TRYLATER, "trylater"},
                                      {OCSP_RESPONSE_STATUS_SIGREQUIRED, "sigrequired"},
                                      {OCSP_RESPONSE_STATUS_UNAUTHORIZED, "unauthorized"}};
    return lookup(kTable, s);
}

const char *OCSP_cert_status_text(long s) {
    static constexpr Name kTable[] = {{V_OCSP_CERTSTATUS_GOOD, "good"},
                                      {V_OCSP_CERTSTATUS_REVOKED, "revoked"},
                                      {V_OCSP_CERTSTATUS_UNKNOWN, "unknown"}};
    return lookup(kTable, s);
}

// The value 7 has no row because the CRL reason codes leave it unused, so the rows must keep their
// explicit numbers.
const char *OCSP_crl_reason_text(long s) {
    static constexpr Name kTable[] = {{0, "unspecified"},        {1, "keyCompromise"}, {2, "cACompromise"},
                                      {3, "affiliationChanged"}, {4, "superseded"},    {5, "cessationOfOperation"},
                                      {6, "certificateHold"},    {8, "removeFromCRL"}, {9, "privilegeWithdrawn"},
                                      {10, "aACompromise"}};
    return lookup(kTable, s);
}

// The null checks come first in the chain, as print_request reads through both pointers without
// checking them.
int OCSP_REQUEST_print(BIO *bp, const OCSP_REQUEST *o, unsigned long flags) {
    return bp != nullptr && o != nullptr && print_request(bp, o, flags) ? 1 : 0;
}

// Prints the outer status and, for a basic response, the decoded content. A result of 0 can follow
// partial output, so callers should not take text in the BIO as a sign of success.
int OCSP_RESPONSE_print(BIO *bp, const OCSP_RESPONSE *o, unsigned long flags) {
    if (bp == nullptr || o == nullptr) {
        return 0;
    }
    const long l = ASN1_ENUMERATED_get(o->responseStatus);
    if (BIO_puts(bp, "OCSP Response Data:\n") <= 0 ||
        BIO_printf(bp, "    OCSP Response Status: %s (0x%lx)\n", OCSP_response_status_text(l), l) <= 0) {
        return 0;
    }
    const OCSP_RESPBYTES *rb = o->responseBytes;
    // A response that reports an error such as "trylater" normally has no body, so printing the
    // status alone is a full success.
    if (rb == nullptr) {
        return 1;
    }
    if (BIO_puts(bp, "    Response Type: ") <= 0 || i2a_ASN1_OBJECT(bp, rb->responseType) <= 0) {
        return 0;
    }
    // Only the basic type can be decoded here. Another type is named by its identifier and noted
    // as unknown, which still returns 1 if the write succeeds.
    if (OBJ_obj2nid(rb->responseType) != NID_basicOCSPResponse) {
        return BIO_puts(bp, " (unknown response type)\n") > 0 ? 1 : 0;
    }
    // The decoded basic response is a separate object owned by this function and is freed on
    // return, whether or not printing succeeds.
    kvrl::Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> br(OCSP_response_get1_basic(o));
    if (br == nullptr) {
        return 0;
    }
    return print_basic(bp, br.get(), flags) ? 1 : 0;
}

}  // extern "C"
