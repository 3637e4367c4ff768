// The legacy key methods of Diffie-Hellman keys: PKCS #3 DH (parameters as
// DHparams, p and g) and X9.42 DH (RFC 3279 section 2.3.3: DomainParameters
// with q, the "DHX" keys).  The two records share their operations; where
// they differ the operation asks which record the key object holds.
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>

#include "internal/dh.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/ffc.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/x509.h"

#include <algorithm>
#include <cstring>

namespace {

// Implements the key operations behind two legacy method tables, which make() fills mostly with
// the same functions. Each operation takes the DH object from the key's legacy_key, and is_dhx
// picks the parameter format where the two kinds differ. Decoders and importers build a DH in an
// owning handle and pass it to the key through attach, so an early return frees it. Encoders get
// their parameters from params_string and give up ownership only once the target structure has
// accepted them.
const DH *dh_of(const EVP_PKEY *pk) { return static_cast<const DH *>(pk->legacy_key); }
DH *dh_of(EVP_PKEY *pk) { return static_cast<DH *>(pk->legacy_key); }

// The kind is read from the address of the method table, not from the key's type number, so
// legacy_meth must be set before a decoder calls this.
bool is_dhx(const EVP_PKEY *pk) { return pk->legacy_meth == &kvrl_dhx_asn1_meth; }

// Takes the handle by value: if the key refuses the object, it is freed on return; if the key
// accepts it, release() leaves the key as the owner.
int attach(EVP_PKEY *pk, int id, kvrl::own::Dh dh) {
    if (!EVP_PKEY_attach_legacy_key(pk, id, dh.get())) {
        return 0;
    }
    (void)dh.release();
    return 1;
}

// The parameters in the form of the key object's record.
DH *decode_params(bool dhx, const unsigned char **pder, long len) {
    return dhx ? d2i_DH_x942_params(nullptr, pder, len) : d2i_DH_domain_params(nullptr, pder, len);
}

int encode_params(bool dhx, const DH *dh, unsigned char **pder) {
    return dhx ? i2d_DH_x942_params(dh, pder) : i2d_DH_domain_params(dh, pder);
}

int dh_pub_decode(EVP_PKEY *pk, const X509_PUBKEY *pubkey) {
    const unsigned char *p = nullptr;
    int pklen = 0;
    X509_ALGOR *palg = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_PUBKEY_get0_components(nullptr, &p, &pklen, &palg, pubkey);
    X509_ALGOR_get0(nullptr, &ptype, &pval, palg);
    // The value is an ASN1_STRING holding the parameters' DER only when the type is SEQUENCE, so
    // this check must come before the cast below. Absent parameters fail here as well.
    if (ptype != V_ASN1_SEQUENCE) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_PARAMETER_ENCODING_ERROR);
        return 0;
    }
    const auto *pstr = static_cast<const ASN1_STRING *>(pval);
    const unsigned char *pm = ASN1_STRING_get0_data(pstr);
    kvrl::own::Dh dh(decode_params(is_dhx(pk), &pm, ASN1_STRING_length(pstr)));
    if (dh == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_DECODE_ERROR);
        return 0;
    }
    BIGNUM *pub = nullptr;
    // The public value is itself a DER INTEGER inside the key bits. A result of 0 is reported as a
    // decoding error, a negative one as a bignum error.
    if (const int r = kvrl_pkey_der_integer_to_bn(p, pklen, false, &pub); r <= 0) {
        KVRL_RAISE(ERR_LIB_DH, r == 0 ? DH_R_DECODE_ERROR : DH_R_BN_DECODE_ERROR);
        return 0;
    }
    (void)DH_set0_key_pair(dh.get(), pub, nullptr);
    return attach(pk, pk->legacy_meth->pkey_id, std::move(dh));
}

// The parameters in the key object's form as a new string; null with DH
// "ASN1 lib".
ASN1_STRING *params_string(const EVP_PKEY *pk) {
    // The handle owns the string until the end, so each failure return below frees it.
    kvrl::own::Asn1String str(ASN1_STRING_new());
    if (str == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_ASN1_LIB);
        return nullptr;
    }
    unsigned char *der = nullptr;
    // A key object without a DH gives length 0 and takes the same error path as a failed encoding.
    // With der null, the encoder allocates the buffer.
    const int len = dh_of(pk) != nullptr ? encode_params(is_dhx(pk), dh_of(pk), &der) : 0;
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The string takes over der here, so no separate free is needed from this point.
    ASN1_STRING_set0(str.get(), der, len);
    // Typed SEQUENCE, as a decoded parameter is, so that a record written
    // here compares equal to its own DER read back.
    str->type = V_ASN1_SEQUENCE;
    return str.release();
}

int dh_pub_encode(X509_PUBKEY *pk, const EVP_PKEY *pkey) {
    const DH *dh = dh_of(pkey);
    // This must come before dh->pub_key is read: params_string returns null when the key has no
    // DH, which keeps the null pointer from being dereferenced.
    kvrl::own::Asn1String str(params_string(pkey));
    if (str == nullptr) {
        return 0;
    }
    // A key without a public value has nothing to convert.
    ASN1_INTEGER *pub_key = dh->pub_key != nullptr ? BN_to_ASN1_INTEGER(dh->pub_key, nullptr) : nullptr;
    if (pub_key == nullptr) {
        return 0;
    }
    unsigned char *penc = nullptr;
    const int penclen = i2d_ASN1_INTEGER(pub_key, &penc);
    ASN1_INTEGER_free(pub_key);
    if (penclen <= 0) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_ASN1_LIB);
        return 0;
    }
    // On success pk owns both the parameter string and penc. On failure both are still held here:
    // penc is freed by hand, the string by its handle.
    if (!X509_PUBKEY_set0_components(pk, OBJ_nid2obj(pkey->legacy_meth->pkey_id), V_ASN1_SEQUENCE, str.get(), penc,
                                     penclen)) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_ASN1_LIB);
        KVRL_FREE(penc);
        return 0;
    }
    (void)str.release();
    return 1;
}

int dh_priv_decode(EVP_PKEY *pk, const PKCS8_PRIV_KEY_INFO *p8) {
    kvrl::own::Dh dh(kvrl_dh_key_from_pkcs8(p8, nullptr, nullptr));
    if (dh == nullptr) {
        return 0;
    }
    // The key is attached under the type pk already has; the PKCS #8 data does not change it here.
    return attach(pk, pk->type, std::move(dh));
}

int dh_priv_encode(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pkey) {
    const DH *dh = dh_of(pkey);
    // As in dh_pub_encode, a null DH is caught by this call before dh->priv_key is read.
    kvrl::own::Asn1String params(params_string(pkey));
    if (params == nullptr) {
        return 0;
    }
    // A key without a private value has nothing to convert.
    ASN1_INTEGER *prkey = dh->priv_key != nullptr ? BN_to_ASN1_INTEGER(dh->priv_key, nullptr) : nullptr;
    if (prkey == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_BN_ERROR);
        return 0;
    }
    unsigned char *dp = nullptr;
    const int dplen = i2d_ASN1_INTEGER(prkey, &dp);
    // The integer holds the private value, so it is cleared before being freed, unlike the public
    // one in dh_pub_encode.
    ASN1_STRING_clear_free(prkey);
    if (dplen <= 0) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_BN_ERROR);
        return 0;
    }
    if (!PKCS8_pkey_set0(p8, OBJ_nid2obj(pkey->legacy_meth->pkey_id), 0, V_ASN1_SEQUENCE, params.get(), dp, dplen)) {
        // p8 did not take the buffer, which contains the encoded private value, so it is wiped as
        // well as freed. The params handle frees the string.
        KVRL_CLEAR_FREE(dp, static_cast<size_t>(dplen));
        return 0;
    }
    (void)params.release();
    return 1;
}

// q takes part in the comparison of X9.42 parameters only.
int dh_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    const DH *da = dh_of(a);
    const DH *db = dh_of(b);
    // Two keys that both lack a DH compare as different, not as equal.
    if (da == nullptr || db == nullptr) {
        return 0;
    }
    // Only a's kind decides whether q counts; the last argument is 1 for PKCS #3 keys and leaves q
    // out.
    return kvrl_ffc_params_equal(&da->params, &db->params, is_dhx(a) ? 0 : 1) ? 1 : 0;
}

// Public values mean something only within one group, so the parameters are compared first. A
// missing public value on either side counts as different.
int dh_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    if (dh_param_cmp(a, b) != 1) {
        return 0;
    }
    const DH *da = dh_of(a);
    const DH *db = dh_of(b);
    if (da->pub_key == nullptr || db->pub_key == nullptr) {
        return 0;
    }
    return BN_cmp(da->pub_key, db->pub_key) == 0 ? 1 : 0;
}

// kind 0 parameters, 1 public, 2 private.
int do_dh_print(BIO *bp, const DH *dh, int indent, int kind) {
    // The values are picked up only for the kinds that show them, so printing the parameters or
    // the public part of a full key never passes on its private value.
    const BIGNUM *priv = dh != nullptr && kind == 2 ? dh->priv_key : nullptr;
    const BIGNUM *pub = dh != nullptr && kind >= 1 ? dh->pub_key : nullptr;
    // Kind 2 needs the public value as well as the private one; a key with only a private value is
    // refused.
    if (dh == nullptr || dh->params.p == nullptr || (kind == 2 && priv == nullptr) || (kind >= 1 && pub == nullptr)) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    static constexpr const char *kTitles[] = {"DH Parameters", "DH Public-Key", "DH Private-Key"};
    const int in = indent + 4;
    // The chain stops at the first write that fails, so part of the text may already be in bp when
    // 0 is returned. A length of 0 means no recommendation and prints no line.
    if (BIO_indent(bp, indent, 128) <= 0 ||
        BIO_printf(bp, "%s: (%d bit)\n", kTitles[kind], BN_num_bits(dh->params.p)) <= 0 ||
        !ASN1_bn_print(bp, "private-key:", priv, nullptr, in) || !ASN1_bn_print(bp, "public-key:", pub, nullptr, in) ||
        !kvrl_ffc_params_write_text(bp, &dh->params, in) ||
        (dh->length != 0 &&
         (BIO_indent(bp, in, 128) <= 0 || BIO_printf(bp, "recommended-private-length: %d bits\n", dh->length) <= 0))) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_BUF_LIB);
        return 0;
    }
    return 1;
}

int dh_param_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return do_dh_print(bp, dh_of(pk), indent, 0);
}
int dh_pub_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) { return do_dh_print(bp, dh_of(pk), indent, 1); }
int dh_priv_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return do_dh_print(bp, dh_of(pk), indent, 2);
}

// The size is that of the prime in bytes, where dh_bits gives bits: a 2048-bit p yields 256 here
// and 2048 there.
int dh_size(const EVP_PKEY *pk) { return dh_of(pk) != nullptr ? DH_get_prime_bytes(dh_of(pk)) : 0; }
int dh_bits(const EVP_PKEY *pk) {
    const DH *dh = dh_of(pk);
    return dh != nullptr && dh->params.p != nullptr ? BN_num_bits(dh->params.p) : 0;
}
int dh_security_bits(const EVP_PKEY *pk) { return dh_of(pk) != nullptr ? DH_get_security_strength(dh_of(pk)) : 0; }

int dh_param_decode(EVP_PKEY *pk, const unsigned char **pder, int derlen) {
    kvrl::own::Dh dh(decode_params(is_dhx(pk), pder, derlen));
    if (dh == nullptr) {
        return 0;
    }
    // Moves the change counter that dh_dirty_cnt reports, so a holder of an earlier count can tell
    // that the contents are new.
    ++dh->dirty_cnt;
    return attach(pk, pk->type, std::move(dh));
}

int dh_param_encode(const EVP_PKEY *pk, unsigned char **pder) {
    return dh_of(pk) != nullptr ? encode_params(is_dhx(pk), dh_of(pk), pder) : 0;
}

int dh_param_missing(const EVP_PKEY *pk) {
    const DH *dh = dh_of(pk);
    // q is not asked for, even for X9.42 keys; p and g alone make the parameters count as present.
    return dh == nullptr || dh->params.p == nullptr || dh->params.g == nullptr ? 1 : 0;
}

int dh_param_copy(EVP_PKEY *to, const EVP_PKEY *from) {
    const DH *src = dh_of(from);
    if (src == nullptr) {
        return 0;
    }
    // A target without a DH first gets an empty one of the source's type. As in attach, the handle
    // lets go only after the key has accepted the object.
    if (dh_of(to) == nullptr) {
        kvrl::own::Dh fresh(DH_create());
        if (fresh == nullptr || !EVP_PKEY_attach_legacy_key(to, from->type, fresh.get())) {
            return 0;
        }
        (void)fresh.release();
    }
    DH *dst = dh_of(to);
    // The copy goes into the existing object, so a public or private value already in the target
    // is not touched here.
    if (!kvrl_ffc_params_duplicate_into(&dst->params, &src->params)) {
        return 0;
    }
    // The private length is carried over for PKCS #3 keys only; an X9.42 target keeps the length
    // it had.
    if (!is_dhx(from)) {
        dst->length = src->length;
    }
    ++dst->dirty_cnt;
    return 1;
}

void dh_free(EVP_PKEY *pk) { DH_release(dh_of(pk)); }

// PKCS #3 keys carry TLS key shares as the public value's bytes.
int dh_ctrl(EVP_PKEY *pk, int op, long arg1, void *arg2) {
    switch (op) {
    case EVP_PKEY_CTRL_SET1_TLS_ENCPT:
        // A negative length would read as a huge one.
        if (pk->keymgmt != nullptr || dh_of(pk) == nullptr || arg1 < 0) {
            return 0;
        }
        // The cast to size_t relies on the check for negative arg1 above.
        return kvrl_dh_buf2key(dh_of(pk), static_cast<const unsigned char *>(arg2), static_cast<size_t>(arg1));
    case EVP_PKEY_CTRL_GET1_TLS_ENCPT:
        if (dh_of(pk) == nullptr) {
            return 0;
        }
        return static_cast<int>(kvrl_dh_key2buf(dh_of(pk), static_cast<unsigned char **>(arg2), 0, 1));
    default:
        // -2 reports an operation that is not supported, as distinct from 0 for one that failed.
        return -2;
    }
}

// X9.42 keys support no control operation, so the TLS key share calls get -2 as well.
int dhx_ctrl(EVP_PKEY *, int, long, void *) { return -2; }

// A missing public value raises an error of its own, while dh_pkey_param_check returns 0 for a
// missing DH without raising one.
int dh_pkey_public_check(const EVP_PKEY *pk) {
    const DH *dh = dh_of(pk);
    if (dh == nullptr || dh->pub_key == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_MISSING_PUBKEY);
        return 0;
    }
    return DH_check_pub_key_ex(dh, dh->pub_key);
}

int dh_pkey_param_check(const EVP_PKEY *pk) {
    const DH *dh = dh_of(pk);
    return dh != nullptr ? DH_check_ex(dh) : 0;
}

uint32_t dh_dirty_cnt(const EVP_PKEY *pk) {
    return dh_of(pk) != nullptr ? static_cast<uint32_t>(dh_of(pk)->dirty_cnt) : 0;
}

int dh_export_to(const EVP_PKEY *from, void *to_keydata, kvrl_pkey_import_fn importer, KVRL_LIB_CTX *, const char *) {
    const DH *dh = dh_of(from);
    if (dh == nullptr) {
        return 0;
    }
    // Hands the numbers to the importer together with to_keydata. q is passed for both kinds of
    // key, not just for X9.42.
    return kvrl_pkey_ffc_export(dh->params.p, dh->params.q, dh->params.g, false, dh->length, dh->pub_key, dh->priv_key,
                                to_keydata, importer);
}

int dh_pkey_import_from_type(const KVRL_PARAM params[], void *vpctx, int type) {
    auto *ctx = static_cast<EVP_PKEY_CTX *>(vpctx);
    kvrl::own::Dh dh(kvrl_dh_new_for_libctx(ctx->libctx));
    if (dh == nullptr) {
        KVRL_RAISE(ERR_LIB_DH, ERR_R_DH_LIB);
        return 0;
    }
    // The type bits are cleared before one is set, so the object never carries the DH and DHX
    // marks together.
    DH_remove_flags(dh.get(), KVRL_DH_FLAG_TYPE_MASK);
    DH_add_flags(dh.get(), type == EVP_PKEY_DHX ? KVRL_DH_FLAG_TYPE_DHX : KVRL_DH_FLAG_TYPE_DH);
    // The parameters are read before the key values, and a failure in either drops the partly
    // filled object with its handle.
    if (!kvrl_dh_params_from_param_array(dh.get(), params) || !kvrl_dh_key_from_param_array(dh.get(), params, 1)) {
        return 0;
    }
    return attach(EVP_PKEY_CTX_get0_key(ctx), type, std::move(dh));
}

// The import callback has no type argument, so each table gets its own wrapper that fixes it.
int dh_pkey_import_from(const KVRL_PARAM params[], void *vpctx) {
    return dh_pkey_import_from_type(params, vpctx, EVP_PKEY_DH);
}
int dhx_pkey_import_from(const KVRL_PARAM params[], void *vpctx) {
    return dh_pkey_import_from_type(params, vpctx, EVP_PKEY_DHX);
}

// The whole key: parameters, private length, public and private value.
int dh_copy(EVP_PKEY *to, EVP_PKEY *from) {
    const DH *src = dh_of(from);
    if (src == nullptr) {
        // Nothing to copy counts as success and leaves the target as it was, whereas dh_param_copy
        // fails in the same case.
        return 1;
    }
    kvrl::own::Dh dup(kvrl_dh_duplicate(src, KVRL_KEYMGMT_SELECT_ALL));
    if (dup == nullptr) {
        return 0;
    }
    return attach(to, from->type, std::move(dup));
}

// Builds one table at compile time. The value-initialised m leaves each callback not assigned
// below null. Besides the ids and names, the two tables differ only in pkey_ctrl and import_from.
constexpr EVP_PKEY_LEGACY_ASN1_METHOD make(bool dhx) {
    EVP_PKEY_LEGACY_ASN1_METHOD m{};
    m.pkey_id = dhx ? EVP_PKEY_DHX : EVP_PKEY_DH;
    // The base id equals the id, so neither table is an alias of the other.
    m.pkey_base_id = m.pkey_id;
    m.pem_str = dhx ? "X9.42 DH" : "DH";
    m.info = dhx ? "Kovrel X9.42 DH method" : "Kovrel PKCS#3 DH method";
    m.pub_decode = dh_pub_decode;
    m.pub_encode = dh_pub_encode;
    m.pub_cmp = dh_pub_cmp;
    m.pub_print = dh_pub_print;
    m.priv_decode = dh_priv_decode;
    m.priv_encode = dh_priv_encode;
    m.priv_print = dh_priv_print;
    m.pkey_size = dh_size;
    m.pkey_bits = dh_bits;
    m.pkey_security_bits = dh_security_bits;
    m.param_decode = dh_param_decode;
    m.param_encode = dh_param_encode;
    m.param_missing = dh_param_missing;
    m.param_copy = dh_param_copy;
    m.param_cmp = dh_param_cmp;
    m.param_print = dh_param_print;
    m.pkey_free = dh_free;
    m.pkey_ctrl = dhx ? dhx_ctrl : dh_ctrl;
    m.pkey_public_check = dh_pkey_public_check;
    m.pkey_param_check = dh_pkey_param_check;
    m.dirty_cnt = dh_dirty_cnt;
    m.export_to = dh_export_to;
    m.import_from = dhx ? dhx_pkey_import_from : dh_pkey_import_from;
    m.copy = dh_copy;
    return m;
}

}  // namespace

// constinit makes the compiler reject a table that would need run-time initialisation, so both are
// ready before any dynamic initialiser runs.
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_dh_asn1_meth = make(false);
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_dhx_asn1_meth = make(true);
