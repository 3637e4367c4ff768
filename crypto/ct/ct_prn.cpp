// The text form of SCTs and SCT lists, and the SCT-list methods of the
// certificate and OCSP extensions that print and decode through it.
#include "internal/sct.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/objects.h>

#include "internal/mem.h"
#include "internal/owned.h"

#include <cstdio>
#include <cstring>

namespace {

// 24 * 60 * 60 * 1000, used to split a timestamp into whole days and the rest of the day.
constexpr uint64_t kMsPerDay = 86400000;
// 9999-12-31T23:59:59.999Z: the last instant a GeneralizedTime holds.
constexpr uint64_t kLastPrintableMs = 253402300799999ULL;

// Only a negative result counts as a failed write; zero characters written is a success.
bool put(int n) { return n >= 0; }

// Bytes as upper-case hex pairs joined by ':', 16 to a line, continuation
// lines indented.
bool print_hex(BIO *out, const unsigned char *p, size_t len, int indent) {
    return BIO_hex_pairs(out, indent, 16, p, static_cast<int>(len)) == 1;
}

// The timestamp as a GeneralizedTime with milliseconds.  The timestamp
// comes from the peer unchecked: one past the year 9999, or one the time
// value cannot hold, prints nothing rather than a time that was never made.
bool print_timestamp(BIO *out, uint64_t timestamp) {
    // Returning true leaves the field blank but lets print_sct go on to the extensions and
    // signature; false would cut off the rest.
    if (timestamp > kLastPrintableMs) {
        return true;
    }
    kvrl::own::Asn1String gen(ASN1_GENERALIZEDTIME_new());
    if (gen == nullptr) {
        return false;
    }
    // Splitting into days and seconds keeps both parts small enough for int and a 32-bit long: the
    // last printable timestamp gives day 2932896 and second 86399.
    const int days = static_cast<int>(timestamp / kMsPerDay);
    const long secs = static_cast<long>((timestamp % kMsPerDay) / 1000);
    // The offsets are applied to time 0, the Unix epoch. The 14 characters asked for are
    // YYYYMMDDHHMMSS, which the format below copies.
    if (ASN1_GENERALIZEDTIME_adj(gen.get(), 0, days, secs) == nullptr || ASN1_STRING_length(gen.get()) < 14) {
        return true;
    }
    char text[32];
    // The adjusted time has no fraction, so the text is rebuilt with one. A timestamp of 86401500
    // gives day 1, second 1 and 500 ms, hence "19700102000001.500Z".
    std::snprintf(text, sizeof text, "%.14s.%03dZ", reinterpret_cast<const char *>(ASN1_STRING_get0_data(gen.get())),
                  static_cast<int>(timestamp % 1000));
    if (ASN1_GENERALIZEDTIME_set_string(gen.get(), text) != 1) {
        return true;
    }
    return ASN1_GENERALIZEDTIME_print(out, gen.get()) == 1;
}

// Stops at the first failed write. No newline follows the last line, so the caller supplies
// whatever separates two SCTs.
bool print_sct(const SCT *sct, BIO *out, int indent, const CTLOG_STORE *store) {
    const CTLOG *log = nullptr;
    if (store != nullptr) {
        // The store serves only to put a name to the log id. Without a store or a match the Log
        // line is left out and the id is still printed.
        log = CTLOG_STORE_find_log(store, sct->log_id, sct->log_id_len);
    }
    if (!put(BIO_printf(out, "%*sSigned Certificate Timestamp:", indent, "")) ||
        !put(BIO_printf(out, "\n%*sVersion   : ", indent + 4, ""))) {
        return false;
    }
    if (sct->version != SCT_VERSION_V1) {
        // For an unknown version the decoder keeps just the raw bytes, so they are dumped whole
        // and no field is printed.
        return put(BIO_printf(out, "unknown\n%*s", indent + 16, "")) &&
               print_hex(out, sct->sct, sct->sct_len, indent + 16);
    }
    if (!put(BIO_printf(out, "v1 (0x0)"))) {
        return false;
    }
    if (log != nullptr && !put(BIO_printf(out, "\n%*sLog       : %s", indent + 4, "", CTLOG_get0_name(log)))) {
        return false;
    }
    if (!put(BIO_printf(out, "\n%*sLog ID    : ", indent + 4, "")) ||
        !print_hex(out, sct->log_id, sct->log_id_len, indent + 16) ||
        !put(BIO_printf(out, "\n%*sTimestamp : ", indent + 4, "")) || !print_timestamp(out, sct->timestamp) ||
        !put(BIO_printf(out, "\n%*sExtensions: ", indent + 4, ""))) {
        return false;
    }
    if (sct->ext_len == 0) {
        if (!put(BIO_printf(out, "none"))) {
            return false;
        }
    } else if (!print_hex(out, sct->ext, sct->ext_len, indent + 16)) {
        return false;
    }
    if (!put(BIO_printf(out, "\n%*sSignature : ", indent + 4, ""))) {
        return false;
    }
    // A pair of algorithm bytes with no known NID is shown raw, hash first: hash 4 with signature
    // 2 prints "0402".
    const int nid = SCT_get_signature_nid(sct);
    if (nid == NID_UNDEF) {
        if (!put(BIO_printf(out, "%02X%02X", sct->hash_alg, sct->sig_alg))) {
            return false;
        }
    } else if (!put(BIO_printf(out, "%s", OBJ_nid2ln(nid)))) {
        return false;
    }
    // The signature bytes start on a new line at column indent + 16: 4 of nesting plus 12 spaces,
    // the width of a label such as "Version   : ". Continuation lines get the same indent.
    return put(BIO_printf(out, "\n%*s            ", indent + 4, "")) &&
           print_hex(out, sct->sig, sct->sig_len, indent + 16);
}

// Decodes a list and stamps each SCT with where it came from.
void *d2i_with_source(void *slot, const unsigned char **in, long len, sct_source_t source) {
    // A failed decode gives null, which the loop condition tests before it counts. A reused list
    // is emptied by o2i_SCT_LIST first, so the SCTs stamped below all come from this input.
    KOVREL_SK *list = d2i_SCT_LIST(static_cast<KOVREL_SK **>(slot), in, len);
    for (int i = 0; list != nullptr && i < KOVREL_sk_count(list); ++i) {
        (void)SCT_set_source(static_cast<SCT *>(KOVREL_sk_get(list, i)), source);
    }
    return list;
}

}  // namespace

extern "C" {

// Write errors are dropped, so the output may end early without the caller being told.
void SCT_print(const SCT *sct, BIO *out, int indent, const CTLOG_STORE *log_store) {
    (void)print_sct(sct, out, indent, log_store);
}

// The separator goes between SCTs and not after the last one; a list of one prints none.
void SCT_LIST_print(const KOVREL_SK *sct_list, BIO *out, int indent, const char *separator,
                    const CTLOG_STORE *log_store) {
    const int n = KOVREL_sk_count(sct_list);
    for (int i = 0; i < n; ++i) {
        SCT_print(static_cast<const SCT *>(KOVREL_sk_get(sct_list, i)), out, indent, log_store);
        if (i + 1 < n) {
            (void)BIO_printf(out, "%s", separator);
        }
    }
}

// This source makes SCT_set_source mark each SCT as a precertificate entry.
void *x509_ext_d2i_SCT_LIST(void *slot, const unsigned char **in, long len) {
    return d2i_with_source(slot, in, len, SCT_SOURCE_X509V3_EXTENSION);
}

// Differs from the certificate form in the source alone, which makes the entry type X509 instead
// of precertificate.
void *ocsp_ext_d2i_SCT_LIST(void *slot, const unsigned char **in, long len) {
    return d2i_with_source(slot, in, len, SCT_SOURCE_OCSP_STAPLED_RESPONSE);
}

int kvrl_i2d_SCT_LIST(const void *list, unsigned char **out) {
    return i2d_SCT_LIST(static_cast<const KOVREL_SK *>(list), out);
}

void kvrl_SCT_LIST_free(void *list) { SCT_LIST_free(static_cast<KOVREL_SK *>(list)); }

// Passes no log store, so logs appear by id without a name. The result is 1 even if a write
// failed.
int i2r_SCT_LIST(const X509V3_EXT_METHOD *, void *list, BIO *out, int indent) {
    SCT_LIST_print(static_cast<const KOVREL_SK *>(list), out, indent, "\n", nullptr);
    return 1;
}

}  // extern "C"
