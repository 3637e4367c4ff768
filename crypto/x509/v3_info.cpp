// Authority and subject information access (RFC 5280 sections 4.2.2.1
// and 4.2.2.2): the records and their text forms "method;type = value".
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// AccessDescription ::= SEQUENCE { accessMethod OBJECT IDENTIFIER,
//     accessLocation GeneralName }
constexpr ASN1_TEMPLATE kAccessDescriptionFields[] = {
    KVRL_ASN1_FIELD(ACCESS_DESCRIPTION, method, ASN1_OBJECT),
    KVRL_ASN1_FIELD(ACCESS_DESCRIPTION, location, GENERAL_NAME),
};
constexpr ASN1_ITEM kAccessDescription =
    tpl::sequence(kAccessDescriptionFields, sizeof(ACCESS_DESCRIPTION), "ACCESS_DESCRIPTION");

// AuthorityInfoAccessSyntax ::= SEQUENCE SIZE (1..MAX) OF AccessDescription
constexpr ASN1_TEMPLATE kInfoAccessTt = tpl::seq_of(tpl::field(0, "GeneralNames", ACCESS_DESCRIPTION_it));
// The item is the sequence template itself, with no struct around it, so the value is the stack of
// records; the two conversions below walk it and append to it directly.
constexpr ASN1_ITEM kInfoAccess = tpl::template_item(kInfoAccessTt, "AUTHORITY_INFO_ACCESS");

void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(ACCESS_DESCRIPTION, kAccessDescription)
KVRL_ASN1_FUNCTIONS(ACCESS_DESCRIPTION, ACCESS_DESCRIPTION)
KVRL_ASN1_HANDED_ITEM_EXPORT(AUTHORITY_INFO_ACCESS, kInfoAccess)
KVRL_ASN1_FUNCTIONS(AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS)

// The method only, by name or dotted number; 2 whatever was written (the
// object's writer does not report a failed write either).
extern "C" int i2a_ACCESS_DESCRIPTION(BIO *bp, const ACCESS_DESCRIPTION *a) {
    (void)i2a_ASN1_OBJECT(bp, a->method);
    return 2;
}

// Adds one row per record to ret and returns the list; null means failure. With a null ret, the
// list comes from the first i2v_GENERAL_NAME call.
extern "C" KOVREL_SK *i2v_AUTHORITY_INFO_ACCESS(const X509V3_EXT_METHOD *method, void *ext, KOVREL_SK *ret) {
    const auto *ainfo = static_cast<const AUTHORITY_INFO_ACCESS *>(ext);
    // ret is reassigned in the loop, so the list passed in is remembered: on failure a list begun
    // here is freed with its rows, while the caller's list stays with the caller, rows added so
    // far included.
    KOVREL_SK *const given = ret;
    for (int i = 0; i < KOVREL_sk_count(ainfo); ++i) {
        const auto *desc = static_cast<const ACCESS_DESCRIPTION *>(KOVREL_sk_get(ainfo, i));
        KOVREL_SK *tmp = i2v_GENERAL_NAME(method, desc->location, ret);
        if (tmp == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            if (given == nullptr) {
                KOVREL_sk_release_all(ret, free_conf_value);
            }
            return nullptr;
        }
        ret = tmp;
        // The row for this location is taken to be the last one in the list; its name is then
        // prefixed with the access method.
        auto *vtmp = static_cast<CONF_VALUE *>(KOVREL_sk_get(ret, KOVREL_sk_count(ret) - 1));
        char objtmp[80];
        (void)i2t_ASN1_OBJECT(objtmp, sizeof objtmp, desc->method);
        // The 4 covers " - " and the terminator: "OCSP" and "URI" need 4 + 3 + 4 = 11 bytes for
        // "OCSP - URI".
        const size_t n = std::strlen(objtmp) + std::strlen(vtmp->name) + 4;
        auto *ntmp = static_cast<char *>(KVRL_MALLOC(n));
        if (ntmp == nullptr) {
            if (given == nullptr) {
                KOVREL_sk_release_all(ret, free_conf_value);
            }
            return nullptr;
        }
        std::snprintf(ntmp, n, "%s - %s", objtmp, vtmp->name);
        // The old name is an input of the snprintf above, so it can be freed only now.
        KVRL_FREE(vtmp->name);
        vtmp->name = ntmp;
    }
    // No records and no list given: an empty list is returned, so that null keeps meaning failure.
    if (ret == nullptr) {
        ret = KOVREL_sk_create();
    }
    return ret;
}

extern "C" void *v2i_AUTHORITY_INFO_ACCESS(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *nval) {
    const int n = KOVREL_sk_count(nval);
    kvrl::Owned<KOVREL_SK, AUTHORITY_INFO_ACCESS_free> ainfo(KOVREL_sk_create_reserved(nullptr, n));
    if (ainfo == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        const auto *cnf = static_cast<const CONF_VALUE *>(KOVREL_sk_get(nval, i));
        ACCESS_DESCRIPTION *acc = ACCESS_DESCRIPTION_new();
        // The record joins the list before it is filled. From here ainfo owns it, and the error
        // returns below free it with the list.
        if (acc == nullptr || KOVREL_sk_append(ainfo.get(), acc) == 0) {
            ACCESS_DESCRIPTION_free(acc);
            KVRL_RAISE(ERR_LIB_X509V3, acc == nullptr ? ERR_R_ASN1_LIB : ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        const char *semi = std::strchr(cnf->name, ';');
        if (semi == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_SYNTAX);
            return nullptr;
        }
        // A borrowed view of the pair for the call below: for the name "OCSP;URI" it starts after
        // the semicolon, at "URI". Nothing in it is to be freed.
        CONF_VALUE ctmp{nullptr, const_cast<char *>(semi + 1), cnf->value};
        if (v2i_GENERAL_NAME_ex(acc->location, method, ctx, &ctmp, 0) == nullptr) {
            return nullptr;
        }
        // The method is the part before the semicolon, 4 characters for "OCSP;URI". It is copied
        // because cnf is const and the text needs its own terminator.
        const size_t len = static_cast<size_t>(semi - cnf->name);
        kvrl::OwnedBlock<char> objtmp(static_cast<char *>(KVRL_MALLOC(len + 1)));
        if (objtmp == nullptr) {
            return nullptr;
        }
        std::memcpy(objtmp.get(), cnf->name, len);
        objtmp.get()[len] = '\0';
        // The object that ACCESS_DESCRIPTION_new put there is released before the pointer is
        // overwritten; otherwise it would leak.
        ASN1_OBJECT_free(acc->method);
        acc->method = OBJ_txt2obj(objtmp.get(), 0);
        if (acc->method == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_BAD_OBJECT, "value=%s", objtmp.get());
            return nullptr;
        }
    }
    return ainfo.release();
}
