// The legacy key methods of RSA keys: rsaEncryption (RFC 8017 appendix A.1,
// its algorithm parameter an explicit NULL) and RSASSA-PSS keys (RFC 4055
// section 3.1: no parameter when the key is unrestricted, else the
// RSASSA-PSS-params that restrict its signatures).  Both take the key as
// the RSAPublicKey or RSAPrivateKey DER sequence.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rsa.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/rsa.h"

#include <algorithm>
#include <cstring>

namespace {

using OwnedRsa = kvrl::Owned<RSA, RSA_release>;
using OwnedPss = kvrl::Owned<RSA_PSS_PARAMS, RSA_PSS_PARAMS_release>;
using OwnedAlgor = kvrl::Owned<X509_ALGOR, X509_ALGOR_free>;

const RSA *rsa_of(const EVP_PKEY *pk) { return static_cast<const RSA *>(pk->legacy_key); }

bool is_pss_record(const EVP_PKEY *pk) { return pk->legacy_meth == &kvrl_rsa_pss_asn1_meth; }
int id_of(const EVP_PKEY *pk) { return is_pss_record(pk) ? EVP_PKEY_RSA_PSS : EVP_PKEY_RSA; }

bool is_pss_key(const RSA *rsa) { return RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK) == KVRL_RSA_FLAG_TYPE_PSS; }

// The algorithm parameter of a key: NULL for rsaEncryption, none for an
// unrestricted PSS key, else the packed RSASSA-PSS-params.
[[nodiscard]] bool param_of(const RSA *rsa, int *ptype, void **pval) {
    *pval = nullptr;
    if (!is_pss_key(rsa)) {
        *ptype = V_ASN1_NULL;
        return true;
    }
    const RSA_PSS_PARAMS *pss = kvrl_rsa_get0_legacy_pss_params(rsa);
    if (pss == nullptr) {
        *ptype = V_ASN1_UNDEF;
        return true;
    }
    ASN1_STRING *packed = ASN1_item_pack(const_cast<RSA_PSS_PARAMS *>(pss), kvrl_rsa_pss_params_item(), nullptr);
    if (packed == nullptr) {
        return false;
    }
    *ptype = V_ASN1_SEQUENCE;
    *pval = packed;
    return true;
}

// The hash inside an MGF1 mask generation identifier, or null.
X509_ALGOR *mgf1_hash(const X509_ALGOR *mgf) {
    if (mgf == nullptr) {
        return nullptr;
    }
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, mgf);
    const ASN1_STRING *seq = kvrl_pkey_sequence_param(mgf);
    if (OBJ_obj2nid(obj) != NID_MGF1 || seq == nullptr) {
        return nullptr;
    }
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    return d2i_X509_ALGOR(nullptr, &p, ASN1_STRING_length(seq));
}

// The PSS parameters of an RSASSA-PSS algorithm identifier into the key
// (none when the parameter is absent), and the key's type flag set by the
// record; rsaEncryption keys take no parameters.
[[nodiscard]] bool take_params(RSA *rsa, const X509_ALGOR *alg, bool pss) {
    RSA_remove_flags(rsa, KVRL_RSA_FLAG_TYPE_MASK);
    RSA_add_flags(rsa, pss ? KVRL_RSA_FLAG_TYPE_PSS : KVRL_RSA_FLAG_TYPE_RSA);
    if (!pss) {
        return true;
    }
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    if (ptype == V_ASN1_UNDEF) {
        return true;
    }
    const ASN1_STRING *seq = kvrl_pkey_sequence_param(alg);
    if (seq == nullptr) {
        return false;
    }
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    OwnedPss params(d2i_RSA_PSS_params(nullptr, &p, ASN1_STRING_length(seq)));
    if (params == nullptr) {
        return false;
    }
    if (params->maskGenAlgorithm != nullptr && (params->maskHash = mgf1_hash(params->maskGenAlgorithm)) == nullptr) {
        return false;
    }
    return kvrl_rsa_set0_legacy_pss_params(rsa, params.release()) != 0;
}

int attach(EVP_PKEY *pk, int id, OwnedRsa rsa) {
    if (!EVP_PKEY_attach_legacy_key(pk, id, rsa.get())) {
        return 0;
    }
    (void)rsa.release();
    return 1;
}

int rsa_pub_decode_parts(EVP_PKEY *pk, const X509_ALGOR *alg, const unsigned char *key, int keylen, KVRL_LIB_CTX *,
                         const char *) {
    const unsigned char *p = key;
    OwnedRsa rsa(d2i_RSA_public_key(nullptr, &p, keylen));
    if (rsa == nullptr || !take_params(rsa.get(), alg, is_pss_record(pk))) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_ASN1_LIB);
        return 0;
    }
    return attach(pk, id_of(pk), std::move(rsa));
}

// The key's DER form in *out: the public or the private sequence.
int encode_key(const RSA *rsa, bool priv, kvrl_pkey_asn1_parts *parts) {
    unsigned char *der = nullptr;
    const int len = priv ? i2d_RSA_private_key(rsa, &der) : i2d_RSA_public_key(rsa, &der);
    if (len <= 0) {
        return 0;
    }
    parts->key = der;
    parts->keylen = len;
    return 1;
}

int encode_parts(kvrl_pkey_asn1_parts *out, const EVP_PKEY *pk, bool priv) {
    const RSA *rsa = rsa_of(pk);
    kvrl_pkey_asn1_parts parts{id_of(pk), V_ASN1_UNDEF, nullptr, nullptr, 0};
    if (rsa == nullptr || !param_of(rsa, &parts.ptype, &parts.pval)) {
        return 0;
    }
    if (!encode_key(rsa, priv, &parts)) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_ASN1_LIB);
        kvrl_pkey_asn1_parts_clear(&parts);
        return 0;
    }
    *out = parts;
    return 1;
}

int rsa_pub_encode_parts(kvrl_pkey_asn1_parts *out, const EVP_PKEY *pk) { return encode_parts(out, pk, false); }
int rsa_priv_encode_parts(kvrl_pkey_asn1_parts *out, const EVP_PKEY *pk) { return encode_parts(out, pk, true); }

int rsa_priv_decode_parts(EVP_PKEY *pk, const X509_ALGOR *alg, const unsigned char *key, int keylen,
                          KVRL_LIB_CTX *libctx, const char *) {
    const unsigned char *p = key;
    OwnedRsa rsa(d2i_RSA_private_key(nullptr, &p, keylen));
    if (rsa == nullptr || !take_params(rsa.get(), alg, is_pss_record(pk))) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_ASN1_LIB);
        return 0;
    }
    if (libctx != nullptr) {
        kvrl_rsa_set_libctx(rsa.get(), libctx);
    }
    return attach(pk, id_of(pk), std::move(rsa));
}

// Keys of a method that keeps them elsewhere (flag 1) are not compared.
int rsa_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    const RSA *ra = rsa_of(a);
    const RSA *rb = rsa_of(b);
    if (ra == nullptr || rb == nullptr) {
        return 0;
    }
    if ((RSA_get_method_flags(ra) & 1u) != 0 || (RSA_get_method_flags(rb) & 1u) != 0) {
        return 1;
    }
    if (ra->n == nullptr || rb->n == nullptr || ra->e == nullptr || rb->e == nullptr) {
        return 0;
    }
    return BN_cmp(ra->n, rb->n) == 0 && BN_cmp(ra->e, rb->e) == 0 ? 1 : 0;
}

[[nodiscard]] bool write(BIO *bp, const char *text) { return BIO_puts(bp, text) > 0; }

// The restrictions of a key (key true) or the parameters of a signature.
int rsa_pss_params_write_text(BIO *bp, bool key, const RSA_PSS_PARAMS *pss, int indent) {
    if (BIO_indent(bp, indent, 128) <= 0) {
        return 0;
    }
    if (pss == nullptr) {
        return write(bp, key ? "No PSS parameter restrictions\n" : "(INVALID PSS PARAMETERS)\n") ? 1 : 0;
    }
    if ((key && !write(bp, "PSS parameter restrictions:")) || !write(bp, "\n")) {
        return 0;
    }
    if (key) {
        indent += 2;
    }
    const ASN1_OBJECT *obj = nullptr;
    if (BIO_indent(bp, indent, 128) <= 0 || !write(bp, "Hash Algorithm: ")) {
        return 0;
    }
    if (pss->hashAlgorithm != nullptr) {
        X509_ALGOR_get0(&obj, nullptr, nullptr, pss->hashAlgorithm);
        if (i2a_ASN1_OBJECT(bp, obj) <= 0) {
            return 0;
        }
    } else if (!write(bp, "sha1 (default)")) {
        return 0;
    }
    (void)write(bp, "\n");
    if (BIO_indent(bp, indent, 128) <= 0 || !write(bp, "Mask Algorithm: ")) {
        return 0;
    }
    if (pss->maskGenAlgorithm != nullptr) {
        X509_ALGOR_get0(&obj, nullptr, nullptr, pss->maskGenAlgorithm);
        if (i2a_ASN1_OBJECT(bp, obj) <= 0 || !write(bp, " with ")) {
            return 0;
        }
        OwnedAlgor hash(mgf1_hash(pss->maskGenAlgorithm));
        if (hash != nullptr) {
            X509_ALGOR_get0(&obj, nullptr, nullptr, hash.get());
            if (i2a_ASN1_OBJECT(bp, obj) <= 0) {
                return 0;
            }
        } else if (!write(bp, "INVALID")) {
            return 0;
        }
    } else if (!write(bp, "mgf1 with sha1 (default)")) {
        return 0;
    }
    (void)write(bp, "\n");
    if (BIO_indent(bp, indent, 128) <= 0 || BIO_printf(bp, "%s Salt Length: 0x", key ? "Minimum" : "") <= 0) {
        return 0;
    }
    if (pss->saltLength != nullptr ? i2a_ASN1_INTEGER(bp, pss->saltLength) <= 0 : !write(bp, "14 (default)")) {
        return 0;
    }
    (void)write(bp, "\n");
    if (BIO_indent(bp, indent, 128) <= 0 || !write(bp, "Trailer Field: 0x")) {
        return 0;
    }
    if (pss->trailerField != nullptr ? i2a_ASN1_INTEGER(bp, pss->trailerField) <= 0 : !write(bp, "01 (default)")) {
        return 0;
    }
    (void)write(bp, "\n");
    return 1;
}

int rsa_key_write_text(BIO *bp, const EVP_PKEY *pk, int indent, bool priv) {
    const RSA *rsa = rsa_of(pk);
    if (rsa == nullptr) {
        return 0;
    }
    const int bits = rsa->n != nullptr ? BN_num_bits(rsa->n) : 0;
    const int extra = RSA_get_extra_prime_count(rsa);
    if (BIO_indent(bp, indent, 128) <= 0 ||
        BIO_printf(bp, "%s ", pk->type == EVP_PKEY_RSA_PSS ? "RSA-PSS" : "RSA") <= 0) {
        return 0;
    }
    const char *mod_label = "Modulus:";
    const char *exp_label = "Exponent:";
    if (priv && rsa->d != nullptr) {
        if (BIO_printf(bp, "Private-Key: (%d bit, %d primes)\n", bits, 2 + extra) <= 0) {
            return 0;
        }
        mod_label = "modulus:";
        exp_label = "publicExponent:";
    } else if (BIO_printf(bp, "Public-Key: (%d bit)\n", bits) <= 0) {
        return 0;
    }
    if (!ASN1_bn_print(bp, mod_label, rsa->n, nullptr, indent) ||
        !ASN1_bn_print(bp, exp_label, rsa->e, nullptr, indent)) {
        return 0;
    }
    if (priv) {
        const struct {
            const char *label;
            const BIGNUM *value;
        } rows[] = {{"privateExponent:", rsa->d}, {"prime1:", rsa->p},       {"prime2:", rsa->q},
                    {"exponent1:", rsa->dmp1},    {"exponent2:", rsa->dmq1}, {"coefficient:", rsa->iqmp}};
        for (const auto &row : rows) {
            if (!ASN1_bn_print(bp, row.label, row.value, nullptr, indent)) {
                return 0;
            }
        }
        for (int i = 0; i < extra; ++i) {
            const auto *info = static_cast<const RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, i));
            const struct {
                const char *format;
                const BIGNUM *value;
            } numbered[] = {{"prime%d:", info->r}, {"exponent%d:", info->d}, {"coefficient%d:", info->t}};
            for (const auto &row : numbered) {
                if (BIO_indent(bp, indent, 128) <= 0 || BIO_printf(bp, row.format, i + 3) <= 0 ||
                    !ASN1_bn_print(bp, "", row.value, nullptr, indent)) {
                    return 0;
                }
            }
        }
    }
    if (pk->type == EVP_PKEY_RSA_PSS &&
        !rsa_pss_params_write_text(bp, true, kvrl_rsa_get0_legacy_pss_params(rsa), indent)) {
        return 0;
    }
    return 1;
}

int rsa_pub_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return rsa_key_write_text(bp, pk, indent, false);
}
int rsa_priv_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return rsa_key_write_text(bp, pk, indent, true);
}

int rsa_sig_print(BIO *bp, const X509_ALGOR *sigalg, const ASN1_STRING *sig, int indent, ASN1_PCTX *) {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigalg);
    if (OBJ_obj2nid(obj) == EVP_PKEY_RSA_PSS) {
        OwnedPss pss;
        if (const ASN1_STRING *seq = kvrl_pkey_sequence_param(sigalg); seq != nullptr) {
            const unsigned char *p = ASN1_STRING_get0_data(seq);
            pss.reset(d2i_RSA_PSS_params(nullptr, &p, ASN1_STRING_length(seq)));
        }
        if (!rsa_pss_params_write_text(bp, false, pss.get(), indent)) {
            return 0;
        }
    } else if (!write(bp, "\n")) {
        return 0;
    }
    return sig != nullptr ? kvrl_pkey_signature_hex_print(bp, sig, indent) : 1;
}

int rsa_size(const EVP_PKEY *pk) { return rsa_of(pk) != nullptr ? RSA_get_modulus_bytes(rsa_of(pk)) : 0; }
int rsa_bits(const EVP_PKEY *pk) { return rsa_of(pk) != nullptr ? RSA_get_modulus_bits(rsa_of(pk)) : 0; }
int rsa_security_bits(const EVP_PKEY *pk) { return rsa_of(pk) != nullptr ? RSA_get_security_strength(rsa_of(pk)) : 0; }

void rsa_free(EVP_PKEY *pk) { RSA_release(static_cast<RSA *>(pk->legacy_key)); }

// The hash a PSS restriction names (SHA-1 when it names none), after the
// checks of RFC 4055 section 3.1: a salt length not below 0 and trailer
// field 1; 0 when they fail.
int pss_restricted_hash(const RSA_PSS_PARAMS *pss) {
    if (pss->saltLength != nullptr && ASN1_INTEGER_get(pss->saltLength) < 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_SALT_LENGTH);
        return 0;
    }
    if (pss->trailerField != nullptr && ASN1_INTEGER_get(pss->trailerField) != 1) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_TRAILER);
        return 0;
    }
    if (pss->hashAlgorithm == nullptr) {
        return NID_SHA1;
    }
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, pss->hashAlgorithm);
    return OBJ_obj2nid(obj);
}

int rsa_pkey_ctrl(EVP_PKEY *pk, int op, long, void *arg2) {
    if (op != EVP_PKEY_CTRL_DEFAULT_MD_NID) {
        return -2;
    }
    const RSA_PSS_PARAMS *pss = rsa_of(pk) != nullptr ? kvrl_rsa_get0_legacy_pss_params(rsa_of(pk)) : nullptr;
    if (pss == nullptr) {
        *static_cast<int *>(arg2) = NID_SHA256;
        return 1;
    }
    const int nid = pss_restricted_hash(pss);
    if (nid == NID_UNDEF) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    *static_cast<int *>(arg2) = nid;
    return 2;  // a restricted key signs with its hash only
}

int old_rsa_priv_decode(EVP_PKEY *pk, const unsigned char **pder, int derlen) {
    OwnedRsa rsa(d2i_RSA_private_key(nullptr, pder, derlen));
    if (rsa == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_RSA_LIB);
        return 0;
    }
    return attach(pk, EVP_PKEY_RSA, std::move(rsa));
}

int old_rsa_priv_encode(const EVP_PKEY *pk, unsigned char **pder) {
    return rsa_of(pk) != nullptr ? i2d_RSA_private_key(rsa_of(pk), pder) : 0;
}

int rsa_pkey_check(const EVP_PKEY *pk) { return rsa_of(pk) != nullptr ? RSA_check_key_plain(rsa_of(pk)) : 0; }

uint32_t rsa_dirty_cnt(const EVP_PKEY *pk) {
    return rsa_of(pk) != nullptr ? static_cast<uint32_t>(rsa_of(pk)->dirty_cnt.load()) : 0;
}

// The whole key with its type flag and PSS restrictions.
int rsa_copy(EVP_PKEY *to, EVP_PKEY *from) {
    const RSA *src = rsa_of(from);
    if (src == nullptr) {
        return 1;
    }
    OwnedRsa dup(src->d != nullptr ? RSA_private_key_copy(src) : RSA_public_key_copy(src));
    if (dup == nullptr) {
        return 0;
    }
    RSA_remove_flags(dup.get(), KVRL_RSA_FLAG_TYPE_MASK);
    RSA_add_flags(dup.get(), RSA_check_flag_bits(src, KVRL_RSA_FLAG_TYPE_MASK));
    if (!kvrl_rsa_pss_restrictions_copy(&dup->pss_params, &src->pss_params)) {
        return 0;
    }
    if (const RSA_PSS_PARAMS *pss = kvrl_rsa_get0_legacy_pss_params(src); pss != nullptr) {
        OwnedPss copy(RSA_PSS_PARAMS_copy(pss));
        if (copy == nullptr || !kvrl_rsa_set0_legacy_pss_params(dup.get(), copy.get())) {
            return 0;
        }
        (void)copy.release();
    }
    return attach(to, from->type, std::move(dup));
}

// The key to a key management: its numbers (the private ones when it has
// d) and, for an RSA-PSS key, its restrictions, in one array.
int rsa_export_to(const EVP_PKEY *from, void *to_keydata, kvrl_pkey_import_fn importer, KVRL_LIB_CTX *, const char *) {
    const RSA *rsa = rsa_of(from);
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    if (rsa == nullptr || bld == nullptr || RSA_get0_modulus(rsa) == nullptr) {
        return 0;
    }
    const bool priv = RSA_get0_private_exponent(rsa) != nullptr;
    int selection = KVRL_KEYMGMT_SELECT_PUBLIC_KEY | (priv ? KVRL_KEYMGMT_SELECT_PRIVATE_KEY : 0);
    if (!kvrl_rsa_todata(rsa, bld.get(), nullptr, priv ? 1 : 0)) {
        return 0;
    }
    if (is_pss_key(rsa)) {
        if (!kvrl_rsa_pss_restrictions_to_builder(&rsa->pss_params, bld.get(), nullptr)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;
    }
    kvrl::Owned<KVRL_PARAM, KVRL_PARAM_wipe_release> params(KVRL_PARAM_BLD_to_param(bld.get()));
    return params != nullptr ? importer(to_keydata, selection, params.get()) : 0;
}

// A key management's export into a new legacy key of the context's key
// object, of the object's type.
int rsa_import_from(const KVRL_PARAM params[], void *vpctx) {
    auto *ctx = static_cast<EVP_PKEY_CTX *>(vpctx);
    EVP_PKEY *pk = EVP_PKEY_CTX_get0_key(ctx);
    OwnedRsa rsa(kvrl_rsa_new_for_libctx(ctx->libctx));
    if (pk == nullptr || rsa == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_RSA_LIB);
        return 0;
    }
    const bool pss = is_pss_record(pk);
    RSA_remove_flags(rsa.get(), KVRL_RSA_FLAG_TYPE_MASK);
    RSA_add_flags(rsa.get(), pss ? KVRL_RSA_FLAG_TYPE_PSS : KVRL_RSA_FLAG_TYPE_RSA);
    int defaults_set = 0;
    if (!kvrl_rsa_fromdata(rsa.get(), params, 1) ||
        (pss && !kvrl_rsa_pss_restrictions_fromdata(&rsa->pss_params, &defaults_set, params, ctx->libctx))) {
        return 0;
    }
    return attach(pk, id_of(pk), std::move(rsa));
}

constexpr EVP_PKEY_LEGACY_ASN1_METHOD make(bool pss) {
    EVP_PKEY_LEGACY_ASN1_METHOD m{};
    m.pkey_id = pss ? EVP_PKEY_RSA_PSS : EVP_PKEY_RSA;
    m.pkey_base_id = m.pkey_id;
    m.pkey_flags = KVRL_PKEY_LEGACY_SIGPARAM_NULL;
    m.pem_str = pss ? "RSA-PSS" : "RSA";
    m.info = pss ? "Kovrel RSA-PSS method" : "Kovrel RSA method";
    m.pub_cmp = rsa_pub_cmp;
    m.pub_print = rsa_pub_print;
    m.priv_print = rsa_priv_print;
    m.pkey_size = rsa_size;
    m.pkey_bits = rsa_bits;
    m.pkey_security_bits = rsa_security_bits;
    m.sig_print = rsa_sig_print;
    m.pkey_free = rsa_free;
    m.pkey_ctrl = rsa_pkey_ctrl;
    if (!pss) {
        m.old_priv_decode = old_rsa_priv_decode;
        m.old_priv_encode = old_rsa_priv_encode;
    }
    m.pkey_check = rsa_pkey_check;
    m.dirty_cnt = rsa_dirty_cnt;
    m.export_to = rsa_export_to;
    m.import_from = rsa_import_from;
    m.copy = rsa_copy;
    kvrl_pkey_legacy_set_key_codecs(m, rsa_pub_decode_parts, rsa_pub_encode_parts, rsa_priv_decode_parts,
                                    rsa_priv_encode_parts);
    return m;
}

}  // namespace

constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_rsa_asn1_meth = make(false);
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_rsa_pss_asn1_meth = make(true);
