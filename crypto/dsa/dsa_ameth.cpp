// The legacy key method of DSA keys: the RFC 3279 section 2.3.2 forms (the
// public value as an INTEGER, the domain parameters p, q, g as the
// algorithm's SEQUENCE parameter, or absent when inherited), the private
// value as an INTEGER inside PKCS#8, the traditional DER private key,
// printing, and the move to and from a provider's key management.
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/dsa.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/x509.h>

#include "internal/dsa.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/ffc.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

// Connects DSA keys to the generic EVP_PKEY layer through a table of functions, built at compile
// time at the end. Decoders and importers build a DSA in an owning handle and attach it to the
// EVP_PKEY, which then owns it; encoders, printers and comparisons borrow it through dsa_of, which
// gives null for an EVP_PKEY without a key. Values passed to set0 calls change owner only on
// success, so handles are released after the call and not before. The dirty_cnt of the DSA records
// changes and is reported through the table.
const DSA *dsa_of(const EVP_PKEY *pk) { return static_cast<const DSA *>(pk->legacy_key); }
DSA *dsa_of(EVP_PKEY *pk) { return static_cast<DSA *>(pk->legacy_key); }

// Takes the handle by value: if attaching fails, its destructor frees the DSA, so callers have
// nothing to clean up. The handle is released only once pk owns the key.
int attach(EVP_PKEY *pk, kvrl::own::Dsa dsa) {
    ++dsa->dirty_cnt;
    if (!EVP_PKEY_attach_legacy_key(pk, EVP_PKEY_DSA, dsa.get())) {
        return 0;
    }
    (void)dsa.release();
    return 1;
}

// The type of the algorithm parameter picks the start: a SEQUENCE is decoded into p, q and g,
// while NULL or an absent parameter gives an empty DSA. The public INTEGER is then added to either
// one.
int dsa_pub_decode(EVP_PKEY *pkey, const X509_PUBKEY *pubkey) {
    const unsigned char *p = nullptr;
    int pklen = 0;
    X509_ALGOR *palg = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_PUBKEY_get0_components(nullptr, &p, &pklen, &palg, pubkey);
    X509_ALGOR_get0(nullptr, &ptype, &pval, palg);
    kvrl::own::Dsa dsa;
    if (ptype == V_ASN1_SEQUENCE) {
        const auto *pstr = static_cast<const ASN1_STRING *>(pval);
        // The decoder advances the pointer it is given, so it gets this local one and the string
        // itself stays untouched.
        const unsigned char *pm = ASN1_STRING_get0_data(pstr);
        dsa.reset(d2i_DSA_params(nullptr, &pm, ASN1_STRING_length(pstr)));
        if (dsa == nullptr) {
            KVRL_RAISE(ERR_LIB_DSA, DSA_R_DECODE_ERROR);
            return 0;
        }
    } else if (ptype == V_ASN1_NULL || ptype == V_ASN1_UNDEF) {
        // No parameters: the key inherits them.
        dsa.reset(DSA_create());
        if (dsa == nullptr) {
            KVRL_RAISE(ERR_LIB_DSA, ERR_R_DSA_LIB);
            return 0;
        }
    } else {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_PARAMETER_ENCODING_ERROR);
        return 0;
    }
    BIGNUM *pub = nullptr;
    // The helper separates two failures: 0 means that the INTEGER did not decode, a negative value
    // that it could not be turned into a BIGNUM.
    if (const int r = kvrl_pkey_der_integer_to_bn(p, pklen, false, &pub); r <= 0) {
        KVRL_RAISE(ERR_LIB_DSA, r == 0 ? DSA_R_DECODE_ERROR : DSA_R_BN_DECODE_ERROR);
        return 0;
    }
    (void)DSA_set0_key_pair(dsa.get(), pub, nullptr);
    // The DSA holds pub by now, so a failed attach frees both through the handle.
    return attach(pkey, std::move(dsa));
}

// All three numbers are required; a partial set counts as no parameters.
bool has_params(const DSA *dsa) {
    return dsa->params.p != nullptr && dsa->params.q != nullptr && dsa->params.g != nullptr;
}

// The domain parameters as a new string; null with DSA "ASN1 lib".
ASN1_STRING *params_string(const DSA *dsa) {
    kvrl::own::Asn1String str(ASN1_STRING_new());
    if (str == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // Starting from null makes i2d_DSA_params allocate the buffer.
    unsigned char *der = nullptr;
    const int len = i2d_DSA_params(dsa, &der);
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The string takes the buffer over, so der is not freed separately after this.
    ASN1_STRING_set0(str.get(), der, len);
    // Typed SEQUENCE, as a decoded parameter is, so that a record written
    // here compares equal to its own DER read back.
    str->type = V_ASN1_SEQUENCE;
    return str.release();
}

// Writes the parameters only if save_parameters is set and the set is complete. Otherwise the type
// stays V_ASN1_UNDEF, which dsa_pub_decode reads as inherited parameters.
int dsa_pub_encode(X509_PUBKEY *pk, const EVP_PKEY *pkey) {
    const DSA *dsa = dsa_of(pkey);
    // A key object without a key has nothing to write.
    if (dsa == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_ASN1_LIB);
        return 0;
    }
    kvrl::own::Asn1String str;
    int ptype = V_ASN1_UNDEF;
    if (pkey->save_parameters != 0 && has_params(dsa)) {
        str.reset(params_string(dsa));
        if (str == nullptr) {
            return 0;
        }
        ptype = V_ASN1_SEQUENCE;
    }
    // A key without a public value has nothing to write.
    ASN1_INTEGER *pubint = dsa->pub_key != nullptr ? BN_to_ASN1_INTEGER(dsa->pub_key, nullptr) : nullptr;
    if (pubint == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_ASN1_LIB);
        return 0;
    }
    unsigned char *penc = nullptr;
    const int penclen = i2d_ASN1_INTEGER(pubint, &penc);
    // The DER in penc is a separate buffer, so the INTEGER can go before the length is checked,
    // which covers both outcomes.
    ASN1_INTEGER_free(pubint);
    if (penclen <= 0) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_ASN1_LIB);
        return 0;
    }
    // On success pk owns both str and penc. On failure both are still ours: penc is freed by hand
    // and str by its handle.
    if (!X509_PUBKEY_set0_components(pk, OBJ_nid2obj(EVP_PKEY_DSA), ptype, str.get(), penc, penclen)) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_ASN1_LIB);
        KVRL_FREE(penc);
        return 0;
    }
    (void)str.release();
    return 1;
}

// The PKCS#8 structure carries the parameters together with the private INTEGER, so a single
// helper builds the whole DSA.
int dsa_priv_decode(EVP_PKEY *pkey, const PKCS8_PRIV_KEY_INFO *p8) {
    kvrl::own::Dsa dsa(kvrl_dsa_key_from_pkcs8(p8, nullptr, nullptr));
    if (dsa == nullptr || !EVP_PKEY_attach_legacy_key(pkey, EVP_PKEY_DSA, dsa.get())) {
        return 0;
    }
    (void)dsa.release();
    return 1;
}

// Unlike the public form, this one writes the parameters whatever save_parameters says.
int dsa_priv_encode(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pkey) {
    const DSA *dsa = dsa_of(pkey);
    if (dsa == nullptr || dsa->priv_key == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_MISSING_PARAMETERS);
        return 0;
    }
    kvrl::own::Asn1String params(params_string(dsa));
    if (params == nullptr) {
        return 0;
    }
    ASN1_INTEGER *prkey = BN_to_ASN1_INTEGER(dsa->priv_key, nullptr);
    if (prkey == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_BN_ERROR);
        return 0;
    }
    unsigned char *dp = nullptr;
    const int dplen = i2d_ASN1_INTEGER(prkey, &dp);
    // Cleared as well as freed, because this INTEGER holds the private value.
    ASN1_STRING_clear_free(prkey);
    if (dplen <= 0) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_BN_ERROR);
        return 0;
    }
    // p8 takes params and dp only on success. On failure dp, an encoding of the private value, is
    // wiped before it is freed, and the handle frees params.
    if (!PKCS8_pkey_set0(p8, OBJ_nid2obj(EVP_PKEY_DSA), 0, V_ASN1_SEQUENCE, params.get(), dp, dplen)) {
        KVRL_CLEAR_FREE(dp, static_cast<size_t>(dplen));
        return 0;
    }
    (void)params.release();
    return 1;
}

// Gives 1 for equal and 0 for different public values, and -2 when either side has none to
// compare. The domain parameters are not looked at here; dsa_param_cmp compares those.
int dsa_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    const DSA *da = dsa_of(a);
    const DSA *db = dsa_of(b);
    if (da == nullptr || db == nullptr || da->pub_key == nullptr || db->pub_key == nullptr) {
        return -2;
    }
    return BN_cmp(da->pub_key, db->pub_key) == 0 ? 1 : 0;
}

// kind 0 parameters, 1 public, 2 private.
int do_dsa_print(BIO *bp, const DSA *dsa, int indent, int kind) {
    if (dsa == nullptr) {
        return 0;
    }
    const BIGNUM *priv = kind == 2 ? dsa->priv_key : nullptr;
    const BIGNUM *pub = kind >= 1 ? dsa->pub_key : nullptr;
    // The title shows the size of p, or 0 without one: a 2048-bit key printed with kind 2 starts
    // with "Private-Key: (2048 bit)".
    const int bits = dsa->params.p != nullptr ? BN_num_bits(dsa->params.p) : 0;
    // The title follows the kind asked for; only a present private value
    // puts it at the indent.
    static constexpr const char *kTitles[] = {"DSA-Parameters", "Public-Key", "Private-Key"};
    if (priv != nullptr && BIO_indent(bp, indent, 128) <= 0) {
        return 0;
    }
    if (BIO_printf(bp, "%s: (%d bit)\n", kTitles[kind], bits) <= 0) {
        return 0;
    }
    if (!ASN1_bn_print(bp, "priv:", priv, nullptr, indent) || !ASN1_bn_print(bp, "pub: ", pub, nullptr, indent) ||
        !kvrl_ffc_params_write_text(bp, &dsa->params, indent)) {
        return 0;
    }
    return 1;
}

int dsa_param_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return do_dsa_print(bp, dsa_of(pk), indent, 0);
}
int dsa_pub_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return do_dsa_print(bp, dsa_of(pk), indent, 1);
}
int dsa_priv_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return do_dsa_print(bp, dsa_of(pk), indent, 2);
}

// The size is the largest DER signature, which is what a caller needs for its buffer, not the size
// of the key. Without a key it is 0, as for the bit counts below.
int dsa_size(const EVP_PKEY *pk) { return dsa_of(pk) != nullptr ? DSA_sig_max_der_size(dsa_of(pk)) : 0; }
int dsa_bits(const EVP_PKEY *pk) {
    const DSA *dsa = dsa_of(pk);
    return dsa != nullptr && dsa->params.p != nullptr ? BN_num_bits(dsa->params.p) : 0;
}
int dsa_security_bits(const EVP_PKEY *pk) { return dsa_of(pk) != nullptr ? DSA_get_security_strength(dsa_of(pk)) : 0; }

// The result holds parameters only, with no public or private value. pder is handed straight to
// the decoder, which moves the caller's pointer past what it read.
int dsa_param_decode(EVP_PKEY *pk, const unsigned char **pder, int derlen) {
    kvrl::own::Dsa dsa(d2i_DSA_params(nullptr, pder, derlen));
    if (dsa == nullptr) {
        return 0;
    }
    return attach(pk, std::move(dsa));
}

// Returns the DER length, or 0 without a key; the handling of pder is that of i2d_DSA_params.
int dsa_param_encode(const EVP_PKEY *pk, unsigned char **pder) {
    return dsa_of(pk) != nullptr ? i2d_DSA_params(dsa_of(pk), pder) : 0;
}

// Answers 1 when something is missing, so an EVP_PKEY without a key and one with only p and g both
// give 1.
int dsa_param_missing(const EVP_PKEY *pk) {
    const DSA *dsa = dsa_of(pk);
    return dsa == nullptr || !has_params(dsa) ? 1 : 0;
}

// Copies the numbers into the target's own DSA and leaves its public and private values alone, so
// a key decoded without parameters can be completed from another key.
int dsa_param_copy(EVP_PKEY *to, const EVP_PKEY *from) {
    const DSA *src = dsa_of(from);
    if (src == nullptr) {
        return 0;
    }
    // A target without a key first gets an empty DSA; dst is read only afterwards, since the
    // pointer was null before.
    if (dsa_of(to) == nullptr) {
        kvrl::own::Dsa fresh(DSA_create());
        if (fresh == nullptr || !EVP_PKEY_attach_legacy_key(to, EVP_PKEY_DSA, fresh.get())) {
            return 0;
        }
        (void)fresh.release();
    }
    DSA *dst = dsa_of(to);
    if (!kvrl_ffc_params_duplicate_into(&dst->params, &src->params)) {
        return 0;
    }
    // The parameters changed in place, without going through attach, so the counter is raised
    // here.
    ++dst->dirty_cnt;
    return 1;
}

// DSA parameters compare by p and g; q is not looked at.
int dsa_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    const DSA *da = dsa_of(a);
    const DSA *db = dsa_of(b);
    // Missing numbers on either side give 0, the same answer as different ones; two keys that both
    // lack parameters therefore do not compare equal.
    if (da == nullptr || db == nullptr || da->params.p == nullptr || da->params.g == nullptr ||
        db->params.p == nullptr || db->params.g == nullptr) {
        return 0;
    }
    return BN_cmp(da->params.p, db->params.p) == 0 && BN_cmp(da->params.g, db->params.g) == 0 ? 1 : 0;
}

// Prints r and s when the signature decodes as DSA's DER pair. One that does not decode is dumped
// as hex and is no error; a null signature prints just a newline.
int dsa_sig_print(BIO *bp, const X509_ALGOR *, const ASN1_STRING *sig, int indent, ASN1_PCTX *) {
    if (sig == nullptr) {
        return BIO_puts(bp, "\n") > 0 ? 1 : 0;
    }
    const unsigned char *p = ASN1_STRING_get0_data(sig);
    DSA_SIG *value = d2i_DSA_SIG_value(nullptr, &p, ASN1_STRING_length(sig));
    if (value == nullptr) {
        return BIO_puts(bp, "\n") > 0 && X509_signature_hex_print(bp, sig, indent) ? 1 : 0;
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    DSA_SIG_get0_values(value, &r, &s);
    const int ok = BIO_puts(bp, "\n") > 0 && ASN1_bn_print(bp, "r:   ", r, nullptr, indent) &&
                   ASN1_bn_print(bp, "s:   ", s, nullptr, indent);
    // r and s are borrowed from value, so it is released only after both are printed.
    DSA_SIG_release(value);
    return ok ? 1 : 0;
}

void dsa_free(EVP_PKEY *pk) { DSA_release(dsa_of(pk)); }

// Answers one question, the default digest, by writing SHA-256's nid to arg2, which must point to
// an int. Other operations get -2, for not supported.
int dsa_ctrl(EVP_PKEY *, int op, long, void *arg2) {
    if (op == EVP_PKEY_CTRL_DEFAULT_MD_NID) {
        *static_cast<int *>(arg2) = NID_SHA256;
        return 1;
    }
    return -2;
}

// Reads the traditional DER private key, which holds the parameters and both key values, so
// nothing has to be inherited.
int old_dsa_priv_decode(EVP_PKEY *pk, const unsigned char **pder, int derlen) {
    kvrl::own::Dsa dsa(d2i_DSA_private_key(nullptr, pder, derlen));
    if (dsa == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_DSA_LIB);
        return 0;
    }
    return attach(pk, std::move(dsa));
}

int old_dsa_priv_encode(const EVP_PKEY *pk, unsigned char **pder) {
    return dsa_of(pk) != nullptr ? i2d_DSA_private_key(dsa_of(pk), pder) : 0;
}

// A caller can keep the number and compare it later to learn whether the key changed. No key gives
// 0.
uint32_t dsa_dirty_cnt(const EVP_PKEY *pk) {
    return dsa_of(pk) != nullptr ? static_cast<uint32_t>(dsa_of(pk)->dirty_cnt) : 0;
}

// Hands the numbers to the importer of another key management. The parameters must be complete;
// the public and private values are passed as they are and may be null, as in a key that has only
// parameters.
int dsa_export_to(const EVP_PKEY *from, void *to_keydata, kvrl_pkey_import_fn importer, KVRL_LIB_CTX *, const char *) {
    const DSA *dsa = dsa_of(from);
    if (dsa == nullptr || !has_params(dsa)) {
        return 0;
    }
    return kvrl_pkey_ffc_export(dsa->params.p, dsa->params.q, dsa->params.g, true, 0, dsa->pub_key, dsa->priv_key,
                                to_keydata, importer);
}

// The reverse of dsa_export_to: builds a DSA from a parameter array. vpctx must be an
// EVP_PKEY_CTX, which supplies both the library context and the EVP_PKEY that receives the key.
int dsa_pkey_import_from(const KVRL_PARAM params[], void *vpctx) {
    auto *ctx = static_cast<EVP_PKEY_CTX *>(vpctx);
    kvrl::own::Dsa dsa(kvrl_dsa_new_for_libctx(ctx->libctx));
    if (dsa == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_DSA_LIB);
        return 0;
    }
    // The domain parameters are loaded first, then the key values. If either step fails, the
    // handle frees the half-built DSA and the target key is not touched.
    if (!kvrl_dsa_ffc_params_from_param_array(dsa.get(), params) ||
        !kvrl_dsa_key_from_param_array(dsa.get(), params, 1)) {
        return 0;
    }
    return attach(EVP_PKEY_CTX_get0_key(ctx), std::move(dsa));
}

// The whole key: parameters, public and private value.
int dsa_copy(EVP_PKEY *to, EVP_PKEY *from) {
    // An empty source is a success and leaves the target as it is. Otherwise the target gets a
    // duplicate of its own, so later changes to one key do not show in the other.
    const DSA *src = dsa_of(from);
    if (src == nullptr) {
        return 1;
    }
    kvrl::own::Dsa dup(kvrl_dsa_duplicate(src, KVRL_KEYMGMT_SELECT_ALL));
    if (dup == nullptr) {
        return 0;
    }
    return attach(to, std::move(dup));
}

// Fills the table by field name, so it does not depend on the order of the members. Hooks not
// named here stay null from the empty initialiser.
constexpr EVP_PKEY_LEGACY_ASN1_METHOD make() {
    EVP_PKEY_LEGACY_ASN1_METHOD m{};
    m.pkey_id = EVP_PKEY_DSA;
    m.pkey_base_id = EVP_PKEY_DSA;
    m.pem_str = "DSA";
    m.info = "Kovrel DSA method";
    m.pub_cmp = dsa_pub_cmp;
    m.pub_print = dsa_pub_print;
    m.priv_print = dsa_priv_print;
    m.pkey_size = dsa_size;
    m.pkey_bits = dsa_bits;
    m.pkey_security_bits = dsa_security_bits;
    m.param_decode = dsa_param_decode;
    m.param_encode = dsa_param_encode;
    m.param_missing = dsa_param_missing;
    m.param_copy = dsa_param_copy;
    m.param_cmp = dsa_param_cmp;
    m.param_print = dsa_param_print;
    m.sig_print = dsa_sig_print;
    m.pkey_free = dsa_free;
    m.pkey_ctrl = dsa_ctrl;
    m.old_priv_decode = old_dsa_priv_decode;
    m.old_priv_encode = old_dsa_priv_encode;
    m.dirty_cnt = dsa_dirty_cnt;
    m.export_to = dsa_export_to;
    m.import_from = dsa_pkey_import_from;
    m.copy = dsa_copy;
    m.pub_decode = dsa_pub_decode;
    m.pub_encode = dsa_pub_encode;
    m.priv_decode = dsa_priv_decode;
    m.priv_encode = dsa_priv_encode;
    return m;
}

}  // namespace

// constinit makes the compiler reject a table that would need code at start-up, so it is ready
// before any dynamic initialiser runs. Whatever make() uses must stay constant-evaluable.
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_dsa_asn1_meth = make();
