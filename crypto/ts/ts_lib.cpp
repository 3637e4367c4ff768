// The text output of the time-stamp records, the status and failure-bit
// tables it shares with verification, and the genTime and algorithm-name
// steps of the responder and the verifier.
#include "internal/ts.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

int print_status_texts(BIO *bio, const KOVREL_SK *text) {
    const int n = KOVREL_sk_count(text);
    if (n <= 0) {
        return BIO_puts(bio, "unspecified\n") > 0;
    }
    for (int i = 0; i < n; ++i) {
        if (i > 0 && BIO_puts(bio, "\t") <= 0) {
            return 0;
        }
        if (ASN1_STRING_print(bio, static_cast<const ASN1_STRING *>(KOVREL_sk_get(text, i))) <= 0 ||
            BIO_puts(bio, "\n") <= 0) {
            return 0;
        }
    }
    return 1;
}

int print_optional_integer(BIO *bio, const ASN1_INTEGER *a) {
    if (a == nullptr) {
        return BIO_puts(bio, "unspecified") > 0;
    }
    return TS_ASN1_INTEGER_print_bio(bio, a) > 0;
}

int print_accuracy(BIO *bio, const TS_ACCURACY *a) {
    return print_optional_integer(bio, a->seconds) && BIO_puts(bio, " seconds, ") > 0 &&
           print_optional_integer(bio, a->millis) && BIO_puts(bio, " millis, ") > 0 &&
           print_optional_integer(bio, a->micros) && BIO_puts(bio, " micros") > 0;
}

// Days since 1970-01-01 to a proleptic Gregorian date (64-bit throughout,
// so times past 2038 work on 32-bit targets).
void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

namespace kvrl::ts {

const TsName kStatusNames[6] = {
    {TS_STATUS_GRANTED, "granted", "Granted."},
    {TS_STATUS_GRANTED_WITH_MODS, "grantedWithMods", "Granted with modifications."},
    {TS_STATUS_REJECTION, "rejection", "Rejected."},
    {TS_STATUS_WAITING, "waiting", "Waiting."},
    {TS_STATUS_REVOCATION_WARNING, "revocationWarning", "Revocation warning."},
    {TS_STATUS_REVOCATION_NOTIFICATION, "revocationNotification", "Revoked."},
};

const TsName kFailureBits[8] = {
    {TS_INFO_BAD_ALG, "badAlg", "unrecognized or unsupported algorithm identifier"},
    {TS_INFO_BAD_REQUEST, "badRequest", "transaction not permitted or supported"},
    {TS_INFO_BAD_DATA_FORMAT, "badDataFormat", "the data submitted has the wrong format"},
    {TS_INFO_TIME_NOT_AVAILABLE, "timeNotAvailable", "the TSA's time source is not available"},
    {TS_INFO_UNACCEPTED_POLICY, "unacceptedPolicy", "the requested TSA policy is not supported by the TSA"},
    {TS_INFO_UNACCEPTED_EXTENSION, "unacceptedExtension", "the requested extension is not supported by the TSA"},
    {TS_INFO_ADD_INFO_NOT_AVAILABLE, "addInfoNotAvailable",
     "the additional information requested could not be understood or is not available"},
    {TS_INFO_SYSTEM_FAILURE, "systemFailure", "the request cannot be handled due to system failure"},
};

void algorithm_text(const X509_ALGOR *alg, char (&buf)[50]) noexcept {
    buf[0] = '\0';
    if (alg != nullptr && OBJ_obj2txt(buf, sizeof(buf), alg->algorithm, 0) < 0) {
        buf[0] = '\0';
    }
}

ASN1_GENERALIZEDTIME *gen_time(int64_t sec, long usec, unsigned precision) noexcept {
    if (precision > TS_MAX_CLOCK_PRECISION_DIGITS || usec < 0 || usec > 999999) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_COULD_NOT_SET_TIME);
        return nullptr;
    }
    int64_t days = sec / 86400;
    int64_t rem = sec % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    char text[40];
    int n = std::snprintf(text, sizeof(text), "%04" PRId64 "%02u%02u%02d%02d%02d", year, month, day,
                          static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    if (n < 0 || n >= 23 || year < 0 || year > 9999) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_COULD_NOT_SET_TIME);
        return nullptr;
    }
    if (precision > 0) {
        char frac[8];
        std::snprintf(frac, sizeof(frac), "%06ld", usec);
        frac[precision] = '\0';
        size_t len = precision;
        while (len > 0 && frac[len - 1] == '0') {
            frac[--len] = '\0';
        }
        if (len > 0) {
            text[n++] = '.';
            std::memcpy(text + n, frac, len);
            n += static_cast<int>(len);
        }
    }
    text[n++] = 'Z';
    text[n] = '\0';
    ASN1_GENERALIZEDTIME *t = ASN1_GENERALIZEDTIME_new();
    if (t == nullptr || !ASN1_GENERALIZEDTIME_set_string(t, text)) {
        ASN1_GENERALIZEDTIME_free(t);
        KVRL_RAISE(ERR_LIB_TS, TS_R_COULD_NOT_SET_TIME);
        return nullptr;
    }
    return t;
}

}  // namespace kvrl::ts

extern "C" {

int TS_ASN1_INTEGER_print_bio(BIO *bio, const ASN1_INTEGER *num) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(num, nullptr);
    if (bn == nullptr) {
        return -1;
    }
    char *hex = BN_bn2hex(bn);
    BN_free(bn);
    if (hex == nullptr) {
        return 0;
    }
    const int ok = BIO_puts(bio, "0x") > 0 && BIO_puts(bio, hex) > 0;
    KVRL_FREE(hex);
    return ok ? 1 : 0;
}

int TS_OBJ_print_bio(BIO *bio, const ASN1_OBJECT *obj) {
    char text[128];
    if (OBJ_obj2txt(text, sizeof(text), obj, 0) < 0) {
        text[0] = '\0';
    }
    return BIO_puts(bio, text) >= 0 && BIO_puts(bio, "\n") > 0 ? 1 : 0;
}

int TS_X509_ALGOR_print_bio(BIO *bio, const X509_ALGOR *alg) {
    const int nid = OBJ_obj2nid(alg->algorithm);
    const char *name = nid == NID_UNDEF ? "UNKNOWN" : OBJ_nid2ln(nid);
    return BIO_printf(bio, "Hash Algorithm: %s\n", name != nullptr ? name : "UNKNOWN") > 0 ? 1 : 0;
}

int TS_MSG_IMPRINT_print_bio(BIO *bio, const TS_MSG_IMPRINT *a) {
    if (a == nullptr) {
        return 0;
    }
    if (!TS_X509_ALGOR_print_bio(bio, a->hash_algo) || BIO_puts(bio, "Message data:\n") <= 0) {
        return 0;
    }
    if (a->hashed_msg->length > 0 && BIO_dump_indent(bio, a->hashed_msg->data, a->hashed_msg->length, 4) <= 0) {
        return 0;
    }
    return 1;
}

int TS_ext_print_bio(BIO *bio, const KOVREL_SK *extensions) {
    if (BIO_puts(bio, "Extensions:\n") <= 0) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(extensions); ++i) {
        auto *ex = static_cast<X509_EXTENSION *>(KOVREL_sk_get(extensions, i));
        char text[128];
        if (OBJ_obj2txt(text, sizeof(text), X509_EXTENSION_get0_object(ex), 0) < 0) {
            text[0] = '\0';
        }
        if (BIO_puts(bio, text) < 0 ||
            BIO_printf(bio, ":%s\n", X509_EXTENSION_get_critical(ex) ? " critical" : "") <= 0) {
            return 0;
        }
        ERR_place_mark();
        const int printed = X509V3_EXT_print(bio, ex, 0, 4);
        ERR_unwind_to_mark();
        if (printed <= 0) {
            if (BIO_printf(bio, "%4s", "") <= 0 || ASN1_STRING_print(bio, X509_EXTENSION_get0_value(ex)) <= 0) {
                return 0;
            }
        }
        if (BIO_puts(bio, "\n") <= 0) {
            return 0;
        }
    }
    return 1;
}

int TS_REQ_print_bio(BIO *bio, TS_REQ *a) {
    if (a == nullptr) {
        return 0;
    }
    if (BIO_printf(bio, "Version: %d\n", static_cast<int>(TS_REQ_get_version(a))) <= 0 ||
        !TS_MSG_IMPRINT_print_bio(bio, a->msg_imprint) || BIO_puts(bio, "Policy OID: ") <= 0) {
        return 0;
    }
    if (a->policy_id == nullptr ? BIO_puts(bio, "unspecified\n") <= 0 : !TS_OBJ_print_bio(bio, a->policy_id)) {
        return 0;
    }
    if (BIO_puts(bio, "Nonce: ") <= 0 || !print_optional_integer(bio, a->nonce) || BIO_puts(bio, "\n") <= 0 ||
        BIO_printf(bio, "Certificate required: %s\n", a->cert_req ? "yes" : "no") <= 0) {
        return 0;
    }
    return TS_ext_print_bio(bio, a->extensions);
}

int TS_STATUS_INFO_print_bio(BIO *bio, const TS_STATUS_INFO *a) {
    if (a == nullptr || BIO_puts(bio, "Status: ") <= 0) {
        return 0;
    }
    const long status = ASN1_INTEGER_get(a->status);
    if (status >= 0 && status < 6) {
        if (BIO_printf(bio, "%s\n", kvrl::ts::kStatusNames[status].text) <= 0) {
            return 0;
        }
    } else if (BIO_puts(bio, "out of bounds\n") <= 0) {
        return 0;
    }
    if (BIO_puts(bio, "Status description: ") <= 0 || !print_status_texts(bio, a->text) ||
        BIO_puts(bio, "Failure info: ") <= 0) {
        return 0;
    }
    bool any = false;
    if (a->failure_info != nullptr) {
        for (const auto &bit : kvrl::ts::kFailureBits) {
            if (ASN1_BIT_STRING_get_bit(a->failure_info, bit.code)) {
                if ((any && BIO_puts(bio, ", ") <= 0) || BIO_puts(bio, bit.text) <= 0) {
                    return 0;
                }
                any = true;
            }
        }
    }
    if (!any && BIO_puts(bio, "unspecified") <= 0) {
        return 0;
    }
    return BIO_puts(bio, "\n") > 0 ? 1 : 0;
}

int TS_TST_INFO_print_bio(BIO *bio, TS_TST_INFO *a) {
    if (a == nullptr) {
        return 0;
    }
    if (BIO_printf(bio, "Version: %d\n", static_cast<int>(TS_TST_INFO_get_version(a))) <= 0 ||
        BIO_puts(bio, "Policy OID: ") <= 0 || !TS_OBJ_print_bio(bio, a->policy_id) ||
        !TS_MSG_IMPRINT_print_bio(bio, a->msg_imprint)) {
        return 0;
    }
    if (BIO_puts(bio, "Serial number: ") <= 0 || !print_optional_integer(bio, a->serial) || BIO_puts(bio, "\n") <= 0) {
        return 0;
    }
    if (BIO_puts(bio, "Time stamp: ") <= 0 || ASN1_GENERALIZEDTIME_print(bio, a->time) <= 0 ||
        BIO_puts(bio, "\n") <= 0) {
        return 0;
    }
    if (BIO_puts(bio, "Accuracy: ") <= 0 ||
        !(a->accuracy == nullptr ? BIO_puts(bio, "unspecified") > 0 : print_accuracy(bio, a->accuracy) != 0) ||
        BIO_puts(bio, "\n") <= 0) {
        return 0;
    }
    if (BIO_printf(bio, "Ordering: %s\n", a->ordering ? "yes" : "no") <= 0 || BIO_puts(bio, "Nonce: ") <= 0 ||
        !print_optional_integer(bio, a->nonce) || BIO_puts(bio, "\n") <= 0 || BIO_puts(bio, "TSA: ") <= 0) {
        return 0;
    }
    if (a->tsa == nullptr ? BIO_puts(bio, "unspecified") <= 0 : GENERAL_NAME_print(bio, a->tsa) <= 0) {
        return 0;
    }
    if (BIO_puts(bio, "\n") <= 0) {
        return 0;
    }
    return TS_ext_print_bio(bio, a->extensions);
}

int TS_RESP_print_bio(BIO *bio, TS_RESP *a) {
    if (a == nullptr || BIO_puts(bio, "Status info:\n") <= 0 || !TS_STATUS_INFO_print_bio(bio, a->status_info) ||
        BIO_puts(bio, "\nTST info:\n") <= 0) {
        return 0;
    }
    if (a->tst_info != nullptr) {
        return TS_TST_INFO_print_bio(bio, a->tst_info);
    }
    return BIO_puts(bio, "Not included.\n") > 0 ? 1 : 0;
}

}  // extern "C"
