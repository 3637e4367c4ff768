// The PKCS#12 records (RFC 7292 section 4) as codec items, the container's
// BIO forms and the library context its authenticated safe carries.
#include "internal/pkcs12.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// Wraps a field in the [0] EXPLICIT tag that the value of a bag carries whatever its type, so that
// the rows and the fallbacks below all share the same outer tag.
constexpr ASN1_TEMPLATE bag_value(ASN1_TEMPLATE t) { return tpl::explicit_tag(0, t); }

// CertBag / CRLBag / SecretBag: the value [0] EXPLICIT chosen by the type.
constexpr ASN1_ADB_TABLE kBagRows[] = {
    {NID_x509Certificate, bag_value(KVRL_ASN1_FIELD(PKCS12_BAGS, value.x509cert, ASN1_OCTET_STRING))},
    {NID_x509Crl, bag_value(KVRL_ASN1_FIELD(PKCS12_BAGS, value.x509crl, ASN1_OCTET_STRING))},
    {NID_sdsiCertificate, bag_value(KVRL_ASN1_FIELD(PKCS12_BAGS, value.sdsicert, ASN1_IA5STRING))},
};
// Used when the type matches no row: the value is kept as an ANY, so a bag of an unknown type
// still decodes and can be written out again.
constexpr ASN1_TEMPLATE kBagOther = bag_value(KVRL_ASN1_FIELD(PKCS12_BAGS, value.other, ASN1_ANY));
// The offset tells the codec where the selecting OBJECT IDENTIFIER lies in the record. Rows are
// matched on its NID, with kBagOther as the fallback.
constexpr ASN1_ADB kBagAdb = {0,      offsetof(PKCS12_BAGS, type), nullptr, kBagRows, std::size(kBagRows), &kBagOther,
                              nullptr};
// A template refers to its item through a function returning ASN1_ITEM, so the table goes through
// that slot under a cast. The ASN1_TFLG_ADB_OID flag on the field tells the codec to read it as a
// selection table; without the flag it would be taken for an ordinary item.
const ASN1_ITEM *bag_adb() { return reinterpret_cast<const ASN1_ITEM *>(&kBagAdb); }
// The type has to stay ahead of the value, because the decoder picks the value's row from the type
// it has just read.
constexpr ASN1_TEMPLATE kBagsFields[] = {
    KVRL_ASN1_FIELD(PKCS12_BAGS, type, ASN1_OBJECT),
    {ASN1_TFLG_ADB_OID, -1, 0, "value", bag_adb},
};
constexpr ASN1_ITEM kBags = tpl::sequence(kBagsFields, sizeof(PKCS12_BAGS), "PKCS12_BAGS");

// SafeBag: the value chosen by the bag type; a safeContentsBag nests a
// SafeContents.
constexpr ASN1_ADB_TABLE kSafeBagRows[] = {
    {NID_keyBag, bag_value(KVRL_ASN1_FIELD(PKCS12_SAFEBAG, value.keybag, PKCS8_PRIV_KEY_INFO))},
    {NID_pkcs8ShroudedKeyBag, bag_value(KVRL_ASN1_FIELD(PKCS12_SAFEBAG, value.shkeybag, X509_SIG))},
    {NID_certBag, bag_value(KVRL_ASN1_FIELD(PKCS12_SAFEBAG, value.bag, PKCS12_BAGS))},
    {NID_crlBag, bag_value(KVRL_ASN1_FIELD(PKCS12_SAFEBAG, value.bag, PKCS12_BAGS))},
    {NID_secretBag, bag_value(KVRL_ASN1_FIELD(PKCS12_SAFEBAG, value.bag, PKCS12_BAGS))},
    {NID_safeContentsBag, bag_value(tpl::seq_of(KVRL_ASN1_FIELD(PKCS12_SAFEBAG, value.safes, PKCS12_SAFEBAG)))},
};
// Keeps the value of an unlisted bag type as an ANY, as kBagOther does one level down.
constexpr ASN1_TEMPLATE kSafeBagOther = bag_value(KVRL_ASN1_FIELD(PKCS12_SAFEBAG, value.other, ASN1_ANY));
constexpr ASN1_ADB kSafeBagAdb = {
    0, offsetof(PKCS12_SAFEBAG, type), nullptr, kSafeBagRows, std::size(kSafeBagRows), &kSafeBagOther, nullptr};
const ASN1_ITEM *safebag_adb() { return reinterpret_cast<const ASN1_ITEM *>(&kSafeBagAdb); }
// The attributes (friendlyName, localKeyID and the like) are an optional SET OF: a bag without
// them has a null attrib, which code that reads or extends the list has to expect.
constexpr ASN1_TEMPLATE kSafeBagFields[] = {
    KVRL_ASN1_FIELD(PKCS12_SAFEBAG, type, ASN1_OBJECT),
    {ASN1_TFLG_ADB_OID, -1, 0, "value", safebag_adb},
    tpl::optional(tpl::set_of(KVRL_ASN1_FIELD(PKCS12_SAFEBAG, attrib, X509_ATTRIBUTE))),
};
constexpr ASN1_ITEM kSafeBag = tpl::sequence(kSafeBagFields, sizeof(PKCS12_SAFEBAG), "PKCS12_SAFEBAG");

// An absent iteration count leaves iter null; RFC 7292 gives it the default 1, so a reader must
// treat null as 1.
constexpr ASN1_TEMPLATE kMacFields[] = {
    KVRL_ASN1_FIELD(PKCS12_MAC_DATA, dinfo, X509_SIG),
    KVRL_ASN1_FIELD(PKCS12_MAC_DATA, salt, ASN1_OCTET_STRING),
    tpl::optional(KVRL_ASN1_FIELD(PKCS12_MAC_DATA, iter, ASN1_INTEGER)),
};
constexpr ASN1_ITEM kMacData = tpl::sequence(kMacFields, sizeof(PKCS12_MAC_DATA), "PKCS12_MAC_DATA");

// A container without a MAC decodes with mac null, and a null mac is left out when encoding.
constexpr ASN1_TEMPLATE kPfxFields[] = {
    KVRL_ASN1_FIELD(PKCS12, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(PKCS12, authsafes, PKCS7),
    tpl::optional(KVRL_ASN1_FIELD(PKCS12, mac, PKCS12_MAC_DATA)),
};
constexpr ASN1_ITEM kPfx = tpl::sequence(kPfxFields, sizeof(PKCS12), "PKCS12");

// The list has no record around it: the value is the stack itself, hence offset 0 and a template
// item instead of a sequence over a struct. kAuthSafes is made the same way, with PKCS7 elements.
constexpr ASN1_TEMPLATE kSafeBagsTt = tpl::seq_of(tpl::field(0, "PKCS12_SAFEBAGS", PKCS12_SAFEBAG_it));
constexpr ASN1_ITEM kSafeBags = tpl::template_item(kSafeBagsTt, "PKCS12_SAFEBAGS");
constexpr ASN1_TEMPLATE kAuthSafesTt = tpl::seq_of(tpl::field(0, "PKCS12_AUTHSAFES", PKCS7_it));
constexpr ASN1_ITEM kAuthSafes = tpl::template_item(kAuthSafesTt, "PKCS12_AUTHSAFES");

}  // namespace

// The bag records hold an ANY DEFINED BY: exported as they are (the codec
// hands out no copy of such records).
extern "C" const ASN1_ITEM *PKCS12_BAGS_it(void) { return &kBags; }
extern "C" const ASN1_ITEM *PKCS12_SAFEBAG_it(void) { return &kSafeBag; }
KVRL_ASN1_FUNCTIONS(PKCS12_BAGS, PKCS12_BAGS)
KVRL_ASN1_FUNCTIONS(PKCS12_SAFEBAG, PKCS12_SAFEBAG)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS12_MAC_DATA, kMacData)
KVRL_ASN1_FUNCTIONS(PKCS12_MAC_DATA, PKCS12_MAC_DATA)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS12, kPfx)
KVRL_ASN1_ENCODE_FUNCTIONS(PKCS12, PKCS12)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS12_SAFEBAGS, kSafeBags)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKCS12_AUTHSAFES, kAuthSafes)

namespace kvrl::pkcs12 {

// Frees the list together with its safes. Use it only while the list owns its elements;
// KOVREL_sk_release drops just the list.
void free_safes(KOVREL_SK *safes) noexcept {
    KOVREL_sk_release_all(safes, [](void *p) { PKCS7_free(static_cast<PKCS7 *>(p)); });
}

// Frees the list and each bag in it, so pointers to bags borrowed from the list are dead
// afterwards.
void free_bags(KOVREL_SK *bags) noexcept {
    KOVREL_sk_release_all(bags, [](void *p) { PKCS12_SAFEBAG_free(static_cast<PKCS12_SAFEBAG *>(p)); });
}

}  // namespace kvrl::pkcs12

extern "C" {

PKCS12 *PKCS12_new(void) { return reinterpret_cast<PKCS12 *>(ASN1_item_new(PKCS12_it())); }

void PKCS12_free(PKCS12 *p12) {
    if (p12 == nullptr) {
        return;
    }
    // The codec frees the authenticated safe as a plain record: its query
    // copy goes first.
    if (p12->authsafes != nullptr) {
        KVRL_FREE(p12->authsafes->ctx.propq);
        // Cleared so that the record no longer points at the freed string when the codec walks it
        // below.
        p12->authsafes->ctx.propq = nullptr;
    }
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(p12), PKCS12_it());
}

// The result points into p12's authenticated safe and lives only as long as that does; null when
// there is no container or no safe.
const PKCS7_CTX *kvrl_pkcs12_get0_pkcs7ctx(const PKCS12 *p12) {
    return p12 != nullptr && p12->authsafes != nullptr ? kvrl_pkcs7_get0_ctx(p12->authsafes) : nullptr;
}

// Decodes a container from bp. An existing *p12 serves as the source of the library context and
// property query, so a caller who wants a certain context passes a container made with it;
// otherwise both are null.
PKCS12 *d2i_PKCS12_bio(BIO *bp, PKCS12 **p12) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (p12 != nullptr && *p12 != nullptr) {
        // Read before the decoder is given p12, since it may write to that object.
        const PKCS7_CTX *ctx = kvrl_pkcs12_get0_pkcs7ctx(*p12);
        libctx = kvrl_pkcs7_ctx_get0_libctx(ctx);
        propq = kvrl_pkcs7_ctx_get0_propq(ctx);
    }
    return static_cast<PKCS12 *>(ASN1_item_d2i_bio_ex(PKCS12_it(), bp, p12, libctx, propq));
}

int i2d_PKCS12_bio(BIO *bp, const PKCS12 *p12) { return ASN1_item_i2d_bio(PKCS12_it(), bp, p12); }

}  // extern "C"
