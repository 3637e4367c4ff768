// PKIStatusInfo (RFC 4210 section 5.2.3): making and reading the record,
// and the one-line text of a status for logs and error data.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The PKIStatus texts, by value.
const char *status_text(int status) noexcept {
    static constexpr const char *kTexts[] = {
        "PKIStatus: accepted",
        "PKIStatus: granted with modifications",
        "PKIStatus: rejection",
        "PKIStatus: waiting",
        "PKIStatus: revocation warning - a revocation of the cert is imminent",
        "PKIStatus: revocation notification - a revocation of the cert has occurred",
        "PKIStatus: key update warning - update already done for the cert",
    };
    // The table's own length sets the limit, so an added text widens the range by itself. Values 0
    // to 6 give a text; -1 and 7 give null.
    return status >= 0 && status < static_cast<int>(sizeof kTexts / sizeof kTexts[0]) ? kTexts[status] : nullptr;
}

// The PKIFailureInfo bit names, by bit number.
const char *failure_name(int bit) noexcept {
    // The position in the table is the bit number, so the order must not change. The maximum is
    // itself a valid bit, hence the + 1 here and the <= below.
    static constexpr const char *kNames[KVRL_CMP_PKIFAILUREINFO_MAX + 1] = {
        "badAlg",           "badMessageCheck",     "badRequest",          "badTime",           "badCertId",
        "badDataFormat",    "wrongAuthority",      "incorrectData",       "missingTimeStamp",  "badPOP",
        "certRevoked",      "certConfirmed",       "wrongIntegrity",      "badRecipientNonce", "timeNotAvailable",
        "unacceptedPolicy", "unacceptedExtension", "addInfoNotAvailable", "badSenderNonce",    "badCertTemplate",
        "signerNotTrusted", "transactionIdInUse",  "unsupportedVersion",  "notAuthorized",     "systemUnavail",
        "systemFailure",    "duplicateCertReq",
    };
    return bit >= 0 && bit <= KVRL_CMP_PKIFAILUREINFO_MAX ? kNames[bit] : nullptr;
}

// Appends one formatted piece at *pos; false when it does not fit in
// what is left.
__attribute__((format(printf, 4, 5))) bool put(char *buf, size_t size, size_t *pos, const char *fmt, ...) noexcept {
    // This cannot wrap: the caller starts at 0 with a non-zero size, and *pos only moves on when
    // the piece and its NUL fitted, so it stays below size.
    const size_t left = size - *pos;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + *pos, left, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, without the NUL, so n equal to left already means a
    // cut-off piece: with 10 bytes left, 9 characters fit and 10 do not. *pos then stays where it
    // was.
    if (n < 0 || static_cast<size_t>(n) >= left) {
        return false;
    }
    *pos += static_cast<size_t>(n);
    return true;
}

// The line: status text, failure names, status texts.
char *snprint_status_parts(int status, int fail_info, const KOVREL_SK *texts, char *buf, size_t bufsize) noexcept {
    // A negative status ends here with no error queued, whereas an unknown value such as 7 gets
    // one from kvrl_cmp_PKIStatus_to_string.
    if (buf == nullptr || status < 0) {
        return nullptr;
    }
    const char *text = kvrl_cmp_PKIStatus_to_string(status);
    if (text == nullptr) {
        return nullptr;
    }
    // Pieces are written straight into buf, so after a failure it may hold part of the line. Only
    // the returned pointer tells whether the line is complete.
    size_t pos = 0;
    if (bufsize == 0 || !put(buf, bufsize, &pos, "%s", text)) {
        return nullptr;
    }
    const bool success = status == KVRL_CMP_PKISTATUS_accepted || status == KVRL_CMP_PKISTATUS_grantedWithMods;
    // Both 0 (no bits) and -1 (no bits available) take the else branch, which adds a note unless
    // the status is a success. For example, status 2 with fail_info 5 and one text "no" gives:
    // PKIStatus: rejection; PKIFailureInfo: badAlg, badRequest; StatusString: "no".
    if (fail_info != 0 && fail_info != -1) {
        if (!put(buf, bufsize, &pos, "; PKIFailureInfo: ")) {
            return nullptr;
        }
        bool first = true;
        for (int bit = 0; bit <= KVRL_CMP_PKIFAILUREINFO_MAX; ++bit) {
            if ((fail_info & (1 << bit)) != 0) {
                if (!put(buf, bufsize, &pos, "%s%s", first ? "" : ", ", failure_name(bit))) {
                    return nullptr;
                }
                first = false;
            }
        }
        // Here first is still true only if the non-zero mask had no bit in the known range.
        if (first && !success && !put(buf, bufsize, &pos, "; <no failure info>")) {
            return nullptr;
        }
    } else if (!success && !put(buf, bufsize, &pos, "; <no failure info>")) {
        return nullptr;
    }
    const int n = KOVREL_sk_count(texts);
    if (n > 0) {
        if (!put(buf, bufsize, &pos, "; StatusString%s: ", n > 1 ? "s" : "")) {
            return nullptr;
        }
        for (int i = 0; i < n; ++i) {
            const auto *s = static_cast<const ASN1_STRING *>(KOVREL_sk_get(texts, i));
            // The precision limits the read to the string's length, so its data needs no NUL at
            // the end. A null entry prints as an empty pair of quotes.
            const int len = s != nullptr ? s->length : 0;
            const char *data = s != nullptr ? reinterpret_cast<const char *>(s->data) : "";
            if (!put(buf, bufsize, &pos, "\"%.*s\"%s", len, data, i < n - 1 ? ", " : "")) {
                return nullptr;
            }
        }
    }
    return buf;
}

}  // namespace

extern "C" {

KVRL_CMP_PKISI *kvrl_cmp_statusinfo_new(int status, int fail_info, const char *text) {
    // The owner frees the half-built record on each early return; release() at the end hands it to
    // the caller, who must then free it.
    kvrl::Owned<KVRL_CMP_PKISI, KVRL_CMP_PKISI_free> si(KVRL_CMP_PKISI_new());
    if (si == nullptr || ASN1_INTEGER_set(si->status, status) == 0) {
        return nullptr;
    }
    if (text != nullptr) {
        if ((si->statusString = KOVREL_sk_create()) == nullptr ||
            kvrl_cmp_utf8_list_push_text(si->statusString, text, static_cast<int>(std::strlen(text))) == 0) {
            return nullptr;
        }
    }
    // Bits above the maximum are ignored. The bit string is created at the first set bit, so a
    // fail_info of 0 allocates none; 5 sets bits 0 and 2.
    for (int bit = 0; bit <= KVRL_CMP_PKIFAILUREINFO_MAX; ++bit) {
        if ((fail_info & (1 << bit)) == 0) {
            continue;
        }
        if (si->failInfo == nullptr && (si->failInfo = ASN1_BIT_STRING_new()) == nullptr) {
            return nullptr;
        }
        if (ASN1_BIT_STRING_set_bit(si->failInfo, bit, 1) == 0) {
            return nullptr;
        }
    }
    return si.release();
}

char *KVRL_CMP_snprint_PKIStatusInfo(const KVRL_CMP_PKISI *statusInfo, char *buf, size_t bufsize) {
    if (statusInfo == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    // A missing or unreadable status comes back as -1, which makes the result null without a
    // queued error.
    const int status = kvrl_cmp_pkisi_status_of(statusInfo);
    const int failure_info = kvrl_cmp_pkisi_failure_bits(statusInfo);
    return snprint_status_parts(status, failure_info, statusInfo->statusString, buf, bufsize);
}

char *KVRL_CMP_CTX_snprint_PKIStatus(const KVRL_CMP_CTX *ctx, char *buf, size_t bufsize) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    return snprint_status_parts(ctx->status, ctx->failInfoCode, ctx->statusString, buf, bufsize);
}

}  // extern "C"

// Folds a null record, an absent status and a failed integer conversion into -1, so callers need
// to test for one value only.
int kvrl_cmp_pkisi_status_of(const KVRL_CMP_PKISI *si) {
    if (si == nullptr || si->status == nullptr) {
        return -1;
    }
    const int status = kvrl_cmp_asn1_get_int(si->status);
    return status == KVRL_CMP_GET_INT_FAILED ? -1 : status;
}

// The list still belongs to the record: the caller must not free it or use it after the record is
// gone.
KOVREL_SK *kvrl_cmp_pkisi_texts_of(const KVRL_CMP_PKISI *si) { return si != nullptr ? si->statusString : nullptr; }

int kvrl_cmp_pkisi_failure_bits(const KVRL_CMP_PKISI *si) {
    if (si == nullptr) {
        return -1;
    }
    // Bit n of the string becomes the value 1 << n, so bits 0 and 2 give 5. A result of 0 means no
    // bit is set, as distinct from -1 for a null record.
    int mask = 0;
    for (int bit = 0; bit <= KVRL_CMP_PKIFAILUREINFO_MAX; ++bit) {
        if (ASN1_BIT_STRING_get_bit(si->failInfo, bit) != 0) {
            mask |= 1 << bit;
        }
    }
    return mask;
}

// Takes a bit number, not a mask. A number out of range queues an error, while a record without
// failure info gives -1 silently, so -1 alone does not prove a bad argument.
int kvrl_cmp_pkisi_check_pkifailureinfo(const KVRL_CMP_PKISI *si, int bit) {
    if (bit < 0 || bit > KVRL_CMP_PKIFAILUREINFO_MAX) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_INVALID_ARGS);
        return -1;
    }
    if (si == nullptr || si->failInfo == nullptr) {
        return -1;
    }
    return ASN1_BIT_STRING_get_bit(si->failInfo, bit);
}

// Null is returned as well as the error being queued, so callers must still check the result
// before printing it.
const char *kvrl_cmp_PKIStatus_to_string(int status) {
    const char *text = status_text(status);
    if (text == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_ERROR_PARSING_PKISTATUS, "PKIStatus: invalid=%d", status);
    }
    return text;
}
