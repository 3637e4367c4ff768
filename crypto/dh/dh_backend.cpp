// DH keys in the forms they travel in: the names of the parameter
// generation types, and the conversion of keys to and from parameter
// arrays.
#include "internal/dh.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/ex_data.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/ffc.h"
#include "internal/owned.h"
#include "internal/x509.h"
#include "internal/params.h"

#include <cstring>

namespace {

struct GenType {
    // Points to a string literal, so a name handed out by kvrl_dh_gen_type_name_for_id stays valid
    // and must not be freed.
    const char *name;
    int id;
    int type_marker;  // the key's type flag word, -1 for either
};

// Names and ids are each unique in the table, so the first match is the sole one in both
// directions.
constexpr GenType kGenTypes[] = {
    {"group", 3, -1},
    {"generator", 0, static_cast<int>(KVRL_DH_FLAG_TYPE_DH)},
    {"fips186_4", 2, static_cast<int>(KVRL_DH_FLAG_TYPE_DHX)},
    {"fips186_2", 1, static_cast<int>(KVRL_DH_FLAG_TYPE_DHX)},
};

}  // namespace

// A name counts only if its row fits the key type: "generator" with the DH flag gives 0, with the
// DHX flag -1. As 0 is a real id, callers must test for -1 and not for zero.
int kvrl_dh_gen_type_id_for_name(const char *name, int type_marker) {
    if (name == nullptr) {
        return -1;
    }
    for (const GenType &t : kGenTypes) {
        if ((t.type_marker == -1 || t.type_marker == type_marker) && std::strcmp(t.name, name) == 0) {
            return t.id;
        }
    }
    return -1;
}

// Takes no key type, so an id gets its name even where the lookup by name would refuse it for that
// type.
const char *kvrl_dh_gen_type_name_for_id(int id) {
    for (const GenType &t : kGenTypes) {
        if (t.id == id) {
            return t.name;
        }
    }
    return nullptr;
}

// ---- Parameter arrays ----------------------------------------------------------

namespace {

// A number of the array's first entry of that key; null and true when
// there is none.  A private number carries the constant-time flag.
bool read_entry(const KVRL_PARAM *params, const char *key, BIGNUM *&out, bool secret) {
    // Cleared first so that the caller can free it after a failure, and so that KVRL_PARAM_get_BN
    // allocates a new number, which the caller then owns.
    out = nullptr;
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    if (p == nullptr) {
        return true;
    }
    if (!KVRL_PARAM_get_BN(p, &out)) {
        return false;
    }
    if (secret) {
        BN_set_flags(out, BN_FLG_CONSTTIME);
    }
    return true;
}

}  // namespace

int kvrl_dh_params_from_param_array(DH *dh, const KVRL_PARAM params[]) {
    if (dh == nullptr || !kvrl_ffc_params_from_param_array(&dh->params, params)) {
        return 0;
    }
    // Has to follow the loading of the parameters, since the group is recognised from their
    // values.
    kvrl_dh_note_named_group(dh);
    // Read last, so an explicit priv_len has the final word on the length. Without the entry the
    // length is left alone.
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "priv_len"); p != nullptr) {
        int len = 0;
        if (!KVRL_PARAM_get_int(p, &len) || !DH_set_private_length(dh, len)) {
            return 0;
        }
    }
    return 1;
}

int kvrl_dh_key_from_param_array(DH *dh, const KVRL_PARAM params[], int include_private) {
    if (dh == nullptr) {
        return 0;
    }
    BIGNUM *priv = nullptr;
    BIGNUM *pub = nullptr;
    // With include_private zero, a "priv" entry is not even looked at. An absent entry is no error
    // and reaches DH_set0_key_pair as null.
    if ((include_private && !read_entry(params, "priv", priv, true)) || !read_entry(params, "pub", pub, false)) {
        // If "pub" fails after "priv" was read, the private number is already allocated, so it is
        // wiped as well as freed.
        BN_clear_free(priv);
        BN_free(pub);
        return 0;
    }
    return DH_set0_key_pair(dh, pub, priv);
}

int kvrl_dh_params_to_builder(const DH *dh, KVRL_PARAM_BLD *bld, KVRL_PARAM *priv_len,
                              const kvrl_ffc_param_slots *slots) {
    if (dh == nullptr || !kvrl_ffc_params_to_builder(&dh->params, bld, slots)) {
        return 0;
    }
    const int32_t length = DH_get_private_length(dh);
    // A length of 0 means none was set and writes no entry. With neither a builder nor a slot
    // there is nowhere to write, which still counts as success.
    if (length > 0 && (bld != nullptr || priv_len != nullptr) &&
        !kvrl_param_build_set_long(bld, priv_len, "priv_len", length)) {
        return 0;
    }
    return 1;
}

int kvrl_dh_key_to_builder(const DH *dh, KVRL_PARAM_BLD *bld, KVRL_PARAM *pub, KVRL_PARAM *priv, int include_private) {
    if (dh == nullptr) {
        return 0;
    }
    // A missing private key, or a missing place to put it, is skipped without an error, so a
    // return of 1 does not prove that a private value was written.
    const bool write_priv = include_private && dh->priv_key != nullptr && (bld != nullptr || priv != nullptr);
    if (write_priv && !kvrl_param_build_set_bn(bld, priv, "priv", dh->priv_key)) {
        return 0;
    }
    if (dh->pub_key != nullptr && (bld != nullptr || pub != nullptr) &&
        !kvrl_param_build_set_bn(bld, pub, "pub", dh->pub_key)) {
        return 0;
    }
    return 1;
}

// Compares the addresses of the method tables; a null key counts as having no custom method.
int kvrl_dh_has_custom_method(const DH *dh) {
    return dh != nullptr && DH_get_key_method(dh) != DH_builtin_key_method() ? 1 : 0;
}

// Copies the selected parts into a new key of the same library context. The private length, the
// flags and the ex_data are copied whatever the selection says. A key with a custom method is
// refused with null.
DH *kvrl_dh_duplicate(const DH *dh, int selection) {
    if (dh == nullptr || kvrl_dh_has_custom_method(dh)) {
        return nullptr;
    }
    DH *dupkey = kvrl_dh_new_for_libctx(dh->libctx);
    if (dupkey == nullptr) {
        return nullptr;
    }
    // A present number is copied with its constant-time flag; an absent
    // one stays absent.
    auto copy_number = [](BIGNUM *&to, const BIGNUM *from) {
        if (from == nullptr) {
            return true;
        }
        to = BN_dup(from);
        if (to != nullptr && BN_get_flags(from, BN_FLG_CONSTTIME) != 0) {
            BN_set_flags(to, BN_FLG_CONSTTIME);
        }
        return to != nullptr;
    };
    const bool domain = (selection & KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) != 0;
    bool ok = DH_set_private_length(dupkey, DH_get_private_length(dh)) != 0 &&
              (!domain || kvrl_ffc_params_duplicate_into(&dupkey->params, &dh->params));
    dupkey->flags = dh->flags;
    // A key value means nothing without its domain parameters.
    ok = ok &&
         ((selection & KVRL_KEYMGMT_SELECT_PUBLIC_KEY) == 0 || (domain && copy_number(dupkey->pub_key, dh->pub_key)));
    ok = ok && ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 ||
                (domain && copy_number(dupkey->priv_key, dh->priv_key)));
    ok = ok && CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_DH, &dupkey->ex_data, &dh->ex_data);
    if (!ok) {
        // Numbers copied so far already hang on dupkey, so this one release frees them too.
        DH_release(dupkey);
        return nullptr;
    }
    return dupkey;
}

// Builds a key from PKCS #8: the algorithm parameters give the domain, the payload is the private
// INTEGER, and the public value is computed at the end because this form does not carry it.
DH *kvrl_dh_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *, const char *) {
    const unsigned char *p = nullptr;
    int pklen = 0;
    const X509_ALGOR *palg = nullptr;
    if (!PKCS8_pkey_get0(nullptr, &p, &pklen, &palg, p8inf)) {
        return nullptr;
    }
    const ASN1_OBJECT *paobj = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(&paobj, &ptype, &pval, palg);
    // The private INTEGER is wiped whichever way this ends.
    kvrl::Owned<ASN1_INTEGER, ASN1_STRING_clear_free> privkey;
    // The type is tested first, and the comma expression decodes the INTEGER only when it fits.
    // The test also backs the cast of pval to ASN1_STRING below, which holds for a SEQUENCE.
    if (ptype != V_ASN1_SEQUENCE || (privkey.reset(d2i_ASN1_INTEGER(nullptr, &p, pklen)), privkey == nullptr)) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_DECODE_ERROR);
        return nullptr;
    }
    const auto *pstr = static_cast<const ASN1_STRING *>(pval);
    // The decoders advance the pointer they are given, so they get this local one.
    const unsigned char *pm = ASN1_STRING_get0_data(pstr);
    const long pmlen = ASN1_STRING_length(pstr);
    kvrl::own::Dh dh;
    // The OID picks the parameter format: PKCS #3 for DH, X9.42 for DHX. Any other OID leaves dh
    // null and ends in the same decode error as bad DER.
    switch (OBJ_obj2nid(paobj)) {
    case EVP_PKEY_DH:
        dh.reset(d2i_DH_domain_params(nullptr, &pm, pmlen));
        break;
    case EVP_PKEY_DHX:
        dh.reset(d2i_DH_x942_params(nullptr, &pm, pmlen));
        break;
    default:
        break;
    }
    if (dh == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_DECODE_ERROR);
        return nullptr;
    }
    kvrl::own::SecretBn privkey_bn(BN_secure_new());
    if (privkey_bn == nullptr || ASN1_INTEGER_to_BN(privkey.get(), privkey_bn.get()) == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_BN_ERROR);
        return nullptr;
    }
    // Set before the number goes into the key, so that the computation of the public value below
    // already sees the flag.
    BN_set_flags(privkey_bn.get(), BN_FLG_CONSTTIME);
    if (!DH_set0_key_pair(dh.get(), nullptr, privkey_bn.get())) {
        return nullptr;
    }
    (void)privkey_bn.release();
    // The private value is in place, so this step has just the public value to derive from it. A
    // failure drops the whole key through its owner.
    if (!DH_make_key_pair(dh.get())) {
        return nullptr;
    }
    return dh.release();
}
