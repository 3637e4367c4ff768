// The DER forms of DSA keys and parameters (the traditional private-key
// sequence, the public-key sequence and Dss-Parms of RFC 3279 section
// 2.3.2), and the signature value with its DER form (RFC 3279 section
// 2.2.2), written and read by the library's DSA signature codec.
#include "internal/dsa.h"

#include <kovrel/asn1.h>
#include <kovrel/bn.h>

#include "internal/asn1_item.h"
#include <kovrel/buffer.h>
#include "internal/der.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/packet.h"
#include "internal/sig_pair.h"

#include <cstddef>

namespace tpl = kvrl::asn1::tpl;

namespace {

// Before a decode into an existing key, numbers shared with the named-group
// table are dropped, never written into.
void detach_shared(DSA *dsa) noexcept {
    FFC_PARAMS &fp = dsa->params;
    for (BIGNUM **n : {&fp.p, &fp.q, &fp.g}) {
        // A number flagged static but not allocated is a shared constant that the key does not
        // own, so clearing the pointer leaks nothing. A number carrying both flags has an
        // allocated struct that belongs to the key, and it stays.
        if (*n != nullptr && BN_get_flags(*n, BN_FLG_STATIC_DATA | BN_FLG_MALLOCED) == BN_FLG_STATIC_DATA) {
            *n = nullptr;
        }
    }
}

// Hooks the template code at three points so that a DSA is made and freed by its own functions
// rather than field by field. A return of 2 says the step was done here in full, 1 lets the normal
// processing go on, and 0 reports that the allocation failed.
extern "C" int dsa_asn1_callback(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    switch (operation) {
    case ASN1_OP_NEW_PRE:
        *pval = reinterpret_cast<ASN1_VALUE *>(DSA_create());
        return *pval != nullptr ? 2 : 0;
    case ASN1_OP_FREE_PRE:
        DSA_release(reinterpret_cast<DSA *>(*pval));
        *pval = nullptr;
        return 2;
    case ASN1_OP_D2I_PRE:
        // This has to run before any field is parsed, because parsing into an existing number
        // would overwrite it in place.
        detach_shared(reinterpret_cast<DSA *>(*pval));
        return 1;
    default:
        return 1;
    }
}

// The three sequences below share this hook, so even a decode of bare parameters yields a complete
// DSA object that DSA_release can free.
constexpr ASN1_AUX kDsaAux = {nullptr, 0, 0, 0, dsa_asn1_callback, 0, nullptr};

// The domain numbers sit inside the nested params struct, so their offsets are taken from the
// start of DSA through params.
#define KVRL_DSA_PARAM(member, name) tpl::field(static_cast<uint32_t>(offsetof(DSA, params.member)), name, BIGNUM_it)

// Array order is DER order: version, p, q, g, public value, private value. Moving an entry changes
// the encoding. The version is embedded, an integer stored in the struct itself and not behind a
// pointer.
constexpr ASN1_TEMPLATE kPrivateFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(DSA, version, INT32)),
    KVRL_DSA_PARAM(p, "p"),
    KVRL_DSA_PARAM(q, "q"),
    KVRL_DSA_PARAM(g, "g"),
    KVRL_ASN1_FIELD(DSA, pub_key, BIGNUM),
    KVRL_ASN1_FIELD(DSA, priv_key, CBIGNUM),
};
constexpr ASN1_ITEM kPrivate = tpl::sequence(kPrivateFields, sizeof(DSA), "DSA", &kDsaAux);

// Here the public value comes before p, q and g, unlike in the private sequence, so the two tables
// cannot share a common run of fields.
constexpr ASN1_TEMPLATE kPublicFields[] = {
    KVRL_ASN1_FIELD(DSA, pub_key, BIGNUM),
    KVRL_DSA_PARAM(p, "p"),
    KVRL_DSA_PARAM(q, "q"),
    KVRL_DSA_PARAM(g, "g"),
};
constexpr ASN1_ITEM kPublic = tpl::sequence(kPublicFields, sizeof(DSA), "DSA", &kDsaAux);

constexpr ASN1_TEMPLATE kParamsFields[] = {
    KVRL_DSA_PARAM(p, "p"),
    KVRL_DSA_PARAM(q, "q"),
    KVRL_DSA_PARAM(g, "g"),
};
constexpr ASN1_ITEM kParams = tpl::sequence(kParamsFields, sizeof(DSA), "DSA", &kDsaAux);

#undef KVRL_DSA_PARAM

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(DSA_private_key_item, kPrivate, kDsaAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(DSA_public_key_item, kPublic, kDsaAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(DSA_params_item, kParams, kDsaAux)

namespace {

// The item accessor is a template argument, so each public wrapper below differs only in the item
// it names; the casts are needed because the item code works on opaque values.
template <const ASN1_ITEM *(*Item)()>
DSA *decode(DSA **dsa, const unsigned char **in, long len) noexcept {
    return reinterpret_cast<DSA *>(ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(dsa), in, len, Item()));
}

template <const ASN1_ITEM *(*Item)()>
int encode(const DSA *dsa, unsigned char **out) noexcept {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(dsa), out, Item());
}

}  // namespace

int i2d_DSA_private_key(const DSA *dsa, unsigned char **out) { return encode<DSA_private_key_item_it>(dsa, out); }
DSA *d2i_DSA_private_key(DSA **dsa, const unsigned char **in, long len) {
    return decode<DSA_private_key_item_it>(dsa, in, len);
}
int i2d_DSA_public_key(const DSA *dsa, unsigned char **out) { return encode<DSA_public_key_item_it>(dsa, out); }
DSA *d2i_DSA_public_key(DSA **dsa, const unsigned char **in, long len) {
    return decode<DSA_public_key_item_it>(dsa, in, len);
}
int i2d_DSA_params(const DSA *dsa, unsigned char **out) { return encode<DSA_params_item_it>(dsa, out); }
DSA *d2i_DSA_params(DSA **dsa, const unsigned char **in, long len) { return decode<DSA_params_item_it>(dsa, in, len); }

// Copying through the parameters item limits the result to p, q and g; key values, flags and extra
// data of the source are not described by that item.
DSA *DSA_duplicate_params(const DSA *dsa) { return reinterpret_cast<DSA *>(ASN1_item_dup(DSA_params_item_it(), dsa)); }

// ---------------------------------------------------------------------------
// The signature value

extern "C" {

// Zeroed memory leaves r and s null, so a signature that was never filled in can still be
// released.
DSA_SIG *DSA_SIG_create(void) { return static_cast<DSA_SIG *>(KVRL_ZALLOC(sizeof(DSA_SIG))); }

void DSA_SIG_release(DSA_SIG *sig) {
    if (sig == nullptr) {
        return;
    }
    BN_clear_free(sig->r);
    BN_clear_free(sig->s);
    KVRL_FREE(sig);
}

void DSA_SIG_get0_values(const DSA_SIG *sig, const BIGNUM **r, const BIGNUM **s) { kvrl::sig_pair::get0(sig, r, s); }

int DSA_SIG_set0_values(DSA_SIG *sig, BIGNUM *r, BIGNUM *s) { return kvrl::sig_pair::set0(sig, r, s); }

int i2d_DSA_SIG_value(const DSA_SIG *sig, unsigned char **out) {
    return sig == nullptr ? -1 : kvrl_der_sig_pair_i2d(sig->r, sig->s, out);
}

DSA_SIG *d2i_DSA_SIG_value(DSA_SIG **psig, const unsigned char **in, long len) {
    return kvrl::sig_pair::d2i<DSA_SIG, DSA_SIG_create, DSA_SIG_release>(psig, in, len);
}

}  // extern "C"

// The bound depends on q alone, since r and s are both below it; without q the answer is -1. For a
// 160-bit q each INTEGER needs up to 21 content bytes (a leading zero keeps it positive) and 2
// header bytes, so two take 46 and the sequence 48.
int DSA_sig_max_der_size(const DSA *dsa) {
    const BIGNUM *q = dsa->params.q;
    if (q == nullptr) {
        return -1;
    }
    return kvrl_dsa_sig_max_der_size(q);
}
