// The strong extranet ID extension (zone/user pairs) and the TLS feature
// extension (RFC 7633): value records, adding and finding zones, and their
// text forms.
#include "internal/x509_print.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// Describes the two extensions' encodings and builds, searches and prints their values. The adders
// for text and unsigned long zones convert the zone to an ASN1_INTEGER and go through
// SXNET_add_id_INTEGER, which checks the user length, refuses a repeated zone and takes the
// integer over only on success. The getters likewise meet in SXNET_get_id_INTEGER, whose result
// still belongs to the record. The TLS feature converters share one table of names and numbers, so
// a name accepted as input is also the one printed.
constexpr ASN1_TEMPLATE kSxnetIdFields[] = {
    KVRL_ASN1_FIELD(SXNETID, zone, ASN1_INTEGER),
    KVRL_ASN1_FIELD(SXNETID, user, ASN1_OCTET_STRING),
};
constexpr ASN1_ITEM kSxnetId = tpl::sequence(kSxnetIdFields, sizeof(SXNETID), "SXNETID");

constexpr ASN1_TEMPLATE kSxnetFields[] = {
    KVRL_ASN1_FIELD(SXNET, version, ASN1_INTEGER),
    tpl::seq_of(KVRL_ASN1_FIELD(SXNET, ids, SXNETID)),
};
constexpr ASN1_ITEM kSxnet = tpl::sequence(kSxnetFields, sizeof(SXNET), "SXNET");

// The value is a bare sequence of integers with no structure around it, hence offset 0. That is
// why v2i_TLS_FEATURE can return its list directly and i2v_TLS_FEATURE can walk the value as a
// list.
constexpr ASN1_TEMPLATE kTlsFeatureTt = tpl::seq_of(tpl::field(0, "TLS_FEATURE", ASN1_INTEGER_it));
constexpr ASN1_ITEM kTlsFeature = tpl::template_item(kTlsFeatureTt, "TLS_FEATURE");

// Limit in bytes, not characters: a user of 64 bytes is accepted and one of 65 is refused.
constexpr size_t kMaxUser = 64;

struct Feature {
    long number;
    const char *name;
};
constexpr Feature tls_feature_tbl[] = {{5, "status_request"}, {17, "status_request_v2"}};

// Folds only A to Z, so the result does not depend on the locale. The loop stops at the first end
// of text, and the last comparison is true only if both texts end there: "status_request" against
// "status_request_v2" stops at the terminator and '_', giving false.
bool ascii_equal_nocase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// A signed decimal number that fills the whole non-empty text (leading
// blanks and a sign allowed), within 0..65535.
bool feature_number(const char *text, long *out) {
    // strtol skips blanks and a sign by itself; this scan only makes sure that a digit follows
    // them. " 17" passes, while an empty text or "+" is refused here.
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The end test refuses trailing characters, such as the blank in "17 ". A number too large for
    // long comes back as LONG_MAX or LONG_MIN, which the range test refuses, so errno need not be
    // read.
    if (end == text || *end != '\0' || v < 0 || v > 65535) {
        return false;
    }
    *out = v;
    return true;
}

void free_integer(void *v) { ASN1_INTEGER_free(static_cast<ASN1_INTEGER *>(v)); }

ASN1_INTEGER *zone_from_ulong(unsigned long lzone) {
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> izone(ASN1_INTEGER_new());
    if (izone == nullptr || ASN1_INTEGER_set(izone.get(), static_cast<long>(lzone)) == 0) {
        return nullptr;
    }
    return izone.release();
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(SXNETID, kSxnetId)
KVRL_ASN1_FUNCTIONS(SXNETID, SXNETID)
KVRL_ASN1_HANDED_ITEM_EXPORT(SXNET, kSxnet)
KVRL_ASN1_FUNCTIONS(SXNET, SXNET)
KVRL_ASN1_HANDED_ITEM_EXPORT(TLS_FEATURE, kTlsFeature)

extern "C" {

// TLS_FEATURE has only its item exported, with no generated functions, so creation and release go
// through that item by hand. The casts bridge to the generic ASN1_VALUE type.
TLS_FEATURE *TLS_FEATURE_new(void) { return reinterpret_cast<TLS_FEATURE *>(ASN1_item_new(TLS_FEATURE_it())); }
void TLS_FEATURE_free(TLS_FEATURE *a) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), TLS_FEATURE_it()); }

// Ownership of zone passes to the record only when 1 is returned; after 0 the caller must still
// free it. On failure *psx is also unchanged, even if a new record had been started. A userlen of
// -1 means that user is terminated text to be measured; other negative lengths are refused.
int SXNET_add_id_INTEGER(SXNET **psx, ASN1_INTEGER *zone, const char *user, int userlen) {
    if (psx == nullptr || zone == nullptr || user == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return 0;
    }
    if (userlen == -1) {
        userlen = static_cast<int>(std::strlen(user));
    }
    if (userlen < 0 || static_cast<size_t>(userlen) > kMaxUser) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_USER_TOO_LONG);
        return 0;
    }
    SXNET *sx = *psx;
    // Holds a record created here until the addition has succeeded, so every failing return below
    // releases it. It stays empty when the caller supplied a record.
    kvrl::Owned<SXNET, SXNET_free> made;
    if (sx == nullptr) {
        made.reset(SXNET_new());
        if (made == nullptr || ASN1_INTEGER_set(made->version, 0) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return 0;
        }
        sx = made.get();
    }
    if (SXNET_get_id_INTEGER(sx, zone) != nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_DUPLICATE_ZONE_ID);
        return 0;
    }
    kvrl::Owned<SXNETID, SXNETID_free> id(SXNETID_new());
    if (id == nullptr || ASN1_OCTET_STRING_set(id->user, reinterpret_cast<const unsigned char *>(user), userlen) == 0) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return 0;
    }
    // The append is the last step that can fail. The caller's zone is put in only after it, so a
    // failure releases just the zone that id was created with and never the caller's.
    if (KOVREL_sk_append(sx->ids, id.get()) == 0) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return 0;
    }
    ASN1_INTEGER_free(id->zone);
    id->zone = zone;
    (void)id.release();
    (void)made.release();
    *psx = sx;
    return 1;
}

int SXNET_add_id_ulong(SXNET **psx, unsigned long lzone, const char *user, int userlen) {
    ASN1_INTEGER *izone = zone_from_ulong(lzone);
    if (izone == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return 0;
    }
    // A refused zone was not taken over, so it is freed here; after success the record owns it and
    // a free would leave a dangling pointer.
    if (SXNET_add_id_INTEGER(psx, izone, user, userlen) == 0) {
        ASN1_INTEGER_free(izone);
        return 0;
    }
    return 1;
}

int SXNET_add_id_asc(SXNET **psx, const char *zone, const char *user, int userlen) {
    ASN1_INTEGER *izone = s2i_ASN1_INTEGER(nullptr, zone);
    if (izone == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_ERROR_CONVERTING_ZONE);
        return 0;
    }
    if (SXNET_add_id_INTEGER(psx, izone, user, userlen) == 0) {
        ASN1_INTEGER_free(izone);
        return 0;
    }
    return 1;
}

// Searches the list from the front and returns the user of the first equal zone. The pointer
// belongs to sx and must not be freed. Null stands for a missing argument as well as for an
// unknown zone, and SXNET_add_id_INTEGER relies on it to detect duplicates.
ASN1_OCTET_STRING *SXNET_get_id_INTEGER(SXNET *sx, ASN1_INTEGER *zone) {
    if (sx == nullptr || zone == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(sx->ids); ++i) {
        const auto *id = static_cast<const SXNETID *>(KOVREL_sk_get(sx->ids, i));
        if (id->user != nullptr && ASN1_INTEGER_cmp(id->zone, zone) == 0) {
            return id->user;
        }
    }
    return nullptr;
}

ASN1_OCTET_STRING *SXNET_get_id_ulong(SXNET *sx, unsigned long lzone) {
    // The integer serves only for the comparison and is released on return; the result stays valid
    // because it points into sx.
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> izone(zone_from_ulong(lzone));
    if (izone == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return SXNET_get_id_INTEGER(sx, izone.get());
}

ASN1_OCTET_STRING *SXNET_get_id_asc(SXNET *sx, const char *zone) {
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> izone(s2i_ASN1_INTEGER(nullptr, zone));
    if (izone == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_ERROR_CONVERTING_ZONE);
        return nullptr;
    }
    return SXNET_get_id_INTEGER(sx, izone.get());
}

void *sxnet_v2i(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    SXNET *sx = nullptr;
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *cnf = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        // The first successful pair creates the record and later ones extend it. The length of -1
        // makes the adder measure the value as text. A repeated zone fails the whole list, and the
        // record built so far is released.
        if (SXNET_add_id_asc(&sx, cnf->name, cnf->value, -1) == 0) {
            SXNET_free(sx);
            return nullptr;
        }
    }
    return sx;
}

int sxnet_i2r(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *sx = static_cast<const SXNET *>(value);
    int64_t v = 0;
    // The upper limit leaves room for the version + 1 below, even where long has 32 bits. The
    // printed number is one above the encoded one: 0 appears as "Version: 1 (0x0)".
    if (ASN1_INTEGER_get_int64(&v, sx->version) == 0 || v < INT32_MIN || v > INT32_MAX - 1) {
        BIO_printf(out, "%*sVersion: <unsupported>", indent, "");
    } else {
        const long version = static_cast<long>(v);
        BIO_printf(out, "%*sVersion: %ld (0x%lX)", indent, "", version + 1, static_cast<unsigned long>(version));
    }
    for (int i = 0; i < KOVREL_sk_count(sx->ids); ++i) {
        const auto *id = static_cast<const SXNETID *>(KOVREL_sk_get(sx->ids, i));
        char *zone = i2s_ASN1_INTEGER(nullptr, id->zone);
        if (zone == nullptr) {
            return 0;
        }
        BIO_printf(out, "\n%*sZone: %s, User: ", indent, "", zone);
        KVRL_FREE(zone);
        ASN1_STRING_print(out, id->user);
    }
    return 1;
}

void *v2i_TLS_FEATURE(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    KOVREL_SK *tlsf = KOVREL_sk_create();
    if (tlsf == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        // A bare word in the list arrives as a name without a value, while a name=value pair
        // supplies its value; either may be a feature name or a number.
        const char *text = val->value != nullptr ? val->value : val->name;
        long number = -1;
        for (const Feature &f : tls_feature_tbl) {
            if (text != nullptr && ascii_equal_nocase(text, f.name)) {
                number = f.number;
                break;
            }
        }
        // A number still at -1 means that no table name matched, so the text is tried as digits.
        // "Status_Request" gives 5 from the table, and "17" gives 17 from feature_number.
        if (number < 0 && (text == nullptr || !feature_number(text, &number))) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_SYNTAX, "name=%s, value=%s",
                            val->name != nullptr ? val->name : "", val->value != nullptr ? val->value : "");
            KOVREL_sk_release_all(tlsf, free_integer);
            return nullptr;
        }
        ASN1_INTEGER *ai = ASN1_INTEGER_new();
        // Until the append succeeds the integer is not in the list, so the failure path frees it
        // separately from the list's own elements.
        if (ai == nullptr || ASN1_INTEGER_set(ai, number) == 0 || KOVREL_sk_append(tlsf, ai) == 0) {
            ASN1_INTEGER_free(ai);
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            KOVREL_sk_release_all(tlsf, free_integer);
            return nullptr;
        }
    }
    return tlsf;
}

KOVREL_SK *i2v_TLS_FEATURE(const X509V3_EXT_METHOD *, void *value, KOVREL_SK *extlist) {
    const auto *tlsf = static_cast<const TLS_FEATURE *>(value);
    for (int i = 0; i < KOVREL_sk_count(tlsf); ++i) {
        const auto *ai = static_cast<const ASN1_INTEGER *>(KOVREL_sk_get(tlsf, i));
        const long n = ASN1_INTEGER_get(ai);
        const char *name = nullptr;
        for (const Feature &f : tls_feature_tbl) {
            if (f.number == n) {
                name = f.name;
                break;
            }
        }
        if (name != nullptr) {
            X509V3_add_value(nullptr, name, &extlist);
        } else {
            // The text is made from the integer itself and not from n, so a number without a table
            // name does not depend on fitting into a long.
            X509V3_add_value_int(nullptr, ai, &extlist);
        }
    }
    // Both add calls receive the address of the list pointer and may set it, so the caller must go
    // on with the returned pointer.
    return extlist;
}

}  // extern "C"
