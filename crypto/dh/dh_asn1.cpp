// The DER forms of DH domain parameters: PKCS #3 DHparams, read and
// written straight from a DH key, and X9.42 DomainParameters (RFC 3279
// section 2.3.3) through a record of their own, since their DER order
// (p, g, q) is not the key's.
#include "internal/dh.h"

#include <kovrel/asn1.h>
#include <kovrel/bn.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>

namespace tpl = kvrl::asn1::tpl;

namespace {

// Before a decode into an existing key: numbers shared with the named-group
// table are dropped (never written into), and a q and j that the new
// parameters would not carry are freed.
void detach_for_decode(DH *dh) noexcept {
    FFC_PARAMS &fp = dh->params;
    // The masked test matches a number whose digits are static and whose BIGNUM was not allocated
    // either. One with the malloced flag belongs to the key and stays in place for the decoder to
    // refill.
    for (BIGNUM **n : {&fp.p, &fp.g}) {
        if (*n != nullptr && BN_get_flags(*n, BN_FLG_STATIC_DATA | BN_FLG_MALLOCED) == BN_FLG_STATIC_DATA) {
            *n = nullptr;
        }
    }
    BN_free(fp.q);
    fp.q = nullptr;
    BN_free(fp.j);
    fp.j = nullptr;
    fp.nid = 0;
    // The length is optional in the DER, so it is cleared here to keep an old value from outliving
    // a decode of parameters that carry none.
    dh->length = 0;
}

// Hooks the key into the template code: 2 means the callback did the whole step itself, 1 lets the
// generic step go on, 0 is a failure. Creation and freeing answer 2 because a DH must come from
// DH_create and go through DH_release, not be handled as a plain block of sizeof(DH).
extern "C" int dh_asn1_callback(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    switch (operation) {
    case ASN1_OP_NEW_PRE:
        *pval = reinterpret_cast<ASN1_VALUE *>(DH_create());
        return *pval != nullptr ? 2 : 0;
    case ASN1_OP_FREE_PRE:
        DH_release(reinterpret_cast<DH *>(*pval));
        *pval = nullptr;
        return 2;
    case ASN1_OP_D2I_PRE:
        detach_for_decode(reinterpret_cast<DH *>(*pval));
        return 1;
    case ASN1_OP_D2I_POST: {
        DH *dh = reinterpret_cast<DH *>(*pval);
        // The type bits are replaced and the other flags kept, so a key that was DHX before the
        // decode becomes plain DH.
        dh->flags = (dh->flags & ~KVRL_DH_FLAG_TYPE_MASK) | KVRL_DH_FLAG_TYPE_DH;
        // Runs after the decode because it needs the new p and g; the pre step has already cleared
        // the old nid.
        kvrl_dh_note_named_group(dh);
        dh->dirty_cnt++;
        return 1;
    }
    default:
        return 1;
    }
}

constexpr ASN1_AUX kDhAux = {nullptr, 0, 0, 0, dh_asn1_callback, 0, nullptr};

// q, j and the nid have no field here, which is why detach_for_decode has to reset them. The
// length is embedded: it sits in the DH itself, not behind a pointer.
constexpr ASN1_TEMPLATE kDhParamsFields[] = {
    tpl::field(static_cast<uint32_t>(offsetof(DH, params.p)), "p", BIGNUM_it),
    tpl::field(static_cast<uint32_t>(offsetof(DH, params.g)), "g", BIGNUM_it),
    tpl::optional(tpl::embed(KVRL_ASN1_FIELD(DH, length, ZINT32))),
};
constexpr ASN1_ITEM kDhParams = tpl::sequence(kDhParamsFields, sizeof(DH), "DHparams", &kDhAux);

// Neither field is optional, so a decoded record with vparams has both a seed and a counter, and
// take_x942_record reads them without a null test.
constexpr ASN1_TEMPLATE kDhvParamsFields[] = {
    KVRL_ASN1_FIELD(int_dhvparams, seed, ASN1_BIT_STRING),
    KVRL_ASN1_FIELD(int_dhvparams, counter, BIGNUM),
};
constexpr ASN1_ITEM kDhvParams = tpl::sequence(kDhvParamsFields, sizeof(int_dhvparams), "int_dhvparams");

// The order of the rows is the DER order; each row finds its member by name, so the struct may
// keep p, q, g.
constexpr ASN1_TEMPLATE kDhx942Fields[] = {
    KVRL_ASN1_FIELD(int_dhx942_dh, p, BIGNUM),
    KVRL_ASN1_FIELD(int_dhx942_dh, g, BIGNUM),
    KVRL_ASN1_FIELD(int_dhx942_dh, q, BIGNUM),
    tpl::optional(KVRL_ASN1_FIELD(int_dhx942_dh, j, BIGNUM)),
    tpl::optional(KVRL_ASN1_FIELD(int_dhx942_dh, vparams, int_dhvparams)),
};
constexpr ASN1_ITEM kDhx942 = tpl::sequence(kDhx942Fields, sizeof(int_dhx942_dh), "int_dhx942_dh");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(DHparams, kDhParams, kDhAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(int_dhvparams, kDhvParams)
KVRL_ASN1_HANDED_ITEM_EXPORT(int_dhx942_dh, kDhx942)

DH *d2i_DH_domain_params(DH **dh, const unsigned char **in, long len) {
    // When *dh already holds a key, the decode goes into that same object, so a failure can leave
    // it changed.
    return reinterpret_cast<DH *>(ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(dh), in, len, DHparams_it()));
}

int i2d_DH_domain_params(const DH *dh, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(dh), out, DHparams_it());
}

int_dhx942_dh *d2i_DH_x942_record(int_dhx942_dh **rec, const unsigned char **in, long len) {
    return reinterpret_cast<int_dhx942_dh *>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(rec), in, len, int_dhx942_dh_it()));
}

int i2d_DH_x942_record(const int_dhx942_dh *rec, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(rec), out, int_dhx942_dh_it());
}

namespace {

void free_x942_record(int_dhx942_dh *rec) noexcept {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(rec), int_dhx942_dh_it());
}

// Moves the record's numbers and evidence into the key.
[[nodiscard]] bool take_x942_record(DH *dh, int_dhx942_dh *rec) noexcept {
    // Until this succeeds the record still owns its numbers, and freeing it releases them.
    if (!DH_set0_domain_params(dh, rec->p, rec->q, rec->g)) {
        return false;
    }
    // The key owns these numbers now. Without the nulls, free_x942_record would free them a second
    // time.
    rec->p = rec->q = rec->g = nullptr;
    kvrl_ffc_params_set0_cofactor(&dh->params, rec->j);
    rec->j = nullptr;
    if (rec->vparams != nullptr) {
        const int counter = static_cast<int>(BN_get_word(rec->vparams->counter));
        const ASN1_BIT_STRING *seed = rec->vparams->seed;
        size_t seedlen = 0;
        int unused = 0;
        if (!ASN1_BIT_STRING_get_length(seed, &seedlen, &unused) ||
            !kvrl_ffc_params_store_validation(&dh->params, ASN1_STRING_get0_data(seed), seedlen, counter)) {
            // The key already holds p, q, g and j at this point, so the caller has to release the
            // key as well as the record.
            return false;
        }
    }
    dh->flags = (dh->flags & ~KVRL_DH_FLAG_TYPE_MASK) | KVRL_DH_FLAG_TYPE_DHX;
    return true;
}

}  // namespace

// Decodes into a fresh key and touches *a at the very end, so a failed decode leaves the caller's
// old key as it was.
DH *d2i_DH_x942_params(DH **a, const unsigned char **in, long len) {
    DH *dh = DH_create();
    if (dh == nullptr) {
        return nullptr;
    }
    int_dhx942_dh *rec = d2i_DH_x942_record(nullptr, in, len);
    if (rec == nullptr) {
        DH_release(dh);
        return nullptr;
    }
    const bool ok = take_x942_record(dh, rec);
    // The record is freed on success and on failure alike; what moved to the key is null in it by
    // now.
    free_x942_record(rec);
    if (!ok) {
        DH_release(dh);
        return nullptr;
    }
    // *a and the return value are the same pointer with one reference between them, so the caller
    // must release it once.
    if (a != nullptr) {
        DH_release(*a);
        *a = dh;
    }
    return dh;
}

int i2d_DH_x942_params(const DH *dh, unsigned char **out) {
    const FFC_PARAMS &fp = dh->params;
    int_dhvparams vparams{nullptr, nullptr};
    // The record borrows the key's numbers and lives on the stack. It must not go to
    // free_x942_record, which would free them under the key.
    int_dhx942_dh rec{fp.p, fp.q, fp.g, fp.j, nullptr};
    kvrl::Owned<ASN1_STRING, ASN1_BIT_STRING_free> seed;
    kvrl::Owned<BIGNUM, BN_free> counter;
    // A pcounter of -1 stands for no counter. The validation part is written when both counter and
    // seed are there, and is left out otherwise.
    if (fp.pcounter != -1 && fp.seed != nullptr && fp.seedlen > 0) {
        seed.reset(ASN1_BIT_STRING_new());
        counter.reset(BN_new());
        if (seed == nullptr || counter == nullptr || !ASN1_BIT_STRING_set1(seed.get(), fp.seed, fp.seedlen, 0) ||
            !BN_set_word(counter.get(), static_cast<BN_ULONG>(fp.pcounter))) {
            return 0;
        }
        vparams = {seed.get(), counter.get()};
        rec.vparams = &vparams;
    }
    // seed and counter are still alive here, as the record points into them. A negative result
    // from the encoder is turned into 0, so callers have one failure value.
    const int n = i2d_DH_x942_record(&rec, out);
    return n > 0 ? n : 0;
}
