// The key-to-text encoders ("output=text"): one per key type, each a
// printer of the provider's key record that writes a header line naming
// the part and its size, then every component as a labelled number or a
// labelled byte dump (internal/key_text.h).  The encoders keep no state:
// their context is the provider context.
//
// The printers check everything they need before they print: a printer
// that fails for a missing part leaves nothing in the output; one that
// fails on a refused write leaves what was written.
#include <kovrel/bio.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/ffc.h"
#include "internal/handout.h"
#include "internal/key_text.h"
#include "internal/mem.h"
#include "internal/ml_dsa.h"
#include "internal/ml_kem.h"
#include "internal/rsa.h"
#include "internal/slh_dsa.h"
#include "endecoder_common.h"
#include "ml_codecs.h"
#include "pkey_tables.h"
#include "text_blob_encoders.h"

#include <array>

namespace {

constexpr int kSelPriv = KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
constexpr int kSelPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kSelParams = KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;
constexpr int kSelOther = KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;
constexpr int kNidSha1 = 64, kNidMgf1 = 911, kNidSm2Curve = 1172;

bool put(int written) { return written > 0; }

// A buffer the printers fill from a key; wiped when it held a secret.
struct Octets {
    unsigned char *data = nullptr;
    size_t len = 0;
    bool secret = false;
    Octets() = default;
    explicit Octets(bool s) : secret(s) {}
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;
    ~Octets() {
        if (data != nullptr && secret) {
            KVRL_CLEAR_FREE(data, len);
        } else {
            KVRL_FREE(data);
        }
    }
};

// ---- Finite-field keys -----------------------------------------------------------

struct FfcLabels {
    const char *priv_type, *pub_type, *params_type;
    const char *priv, *pub;
};

// DH and DSA share one layout; only the labels and DH's private-length
// line differ.
int ffc_to_text(BIO *out, const BIGNUM *priv, const BIGNUM *pub, const FFC_PARAMS *params, int32_t priv_length,
                int selection, const FfcLabels &l) {
    const char *type = (selection & kSelPriv) != 0     ? l.priv_type
                       : (selection & kSelPub) != 0    ? l.pub_type
                       : (selection & kSelParams) != 0 ? l.params_type
                                                       : nullptr;
    if ((selection & kSelPriv) != 0 && priv == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PRIVATE_KEY);
        return 0;
    }
    if ((selection & (kSelPriv | kSelPub)) != 0 && pub == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return 0;
    }
    if ((selection & kSelParams) != 0 && params == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_PARAMETERS);
        return 0;
    }
    if (params == nullptr || params->p == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    // Without a key part in the selection there is no label: "(null)", as
    // the library writes absent texts elsewhere (a null %s is not for
    // every system's formatter).
    if (!put(BIO_printf(out, "%s: (%d bit)\n", type != nullptr ? type : "(null)", BN_num_bits(params->p)))) {
        return 0;
    }
    if (((selection & kSelPriv) != 0 && !kvrl_bio_print_labeled_bignum(out, l.priv, priv)) ||
        ((selection & (kSelPriv | kSelPub)) != 0 && !kvrl_bio_print_labeled_bignum(out, l.pub, pub)) ||
        ((selection & kSelParams) != 0 && !kvrl_bio_print_ffc_params(out, params))) {
        return 0;
    }
    if (priv_length > 0 &&
        !put(BIO_printf(out, "recommended-private-length: %ld bits\n", static_cast<long>(priv_length)))) {
        return 0;
    }
    return 1;
}

int dh_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *dh = static_cast<const DH *>(key);
    static constexpr FfcLabels kLabels = {"DH Private-Key", "DH Public-Key", "DH Parameters",
                                          "private-key:", "public-key:"};
    return ffc_to_text(out, dh->priv_key, dh->pub_key, &dh->params, dh->length, selection, kLabels);
}

int dsa_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *dsa = static_cast<const DSA *>(key);
    static constexpr FfcLabels kLabels = {"Private-Key", "Public-Key", "DSA-Parameters", "priv:", "pub: "};
    return ffc_to_text(out, dsa->priv_key, dsa->pub_key, &dsa->params, 0, selection, kLabels);
}

// ---- Elliptic-curve keys -------------------------------------------------------------

int ec_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *ec = static_cast<const EC_KEY *>(key);
    const EC_GROUP *group = EC_KEY_get0_curve_group(ec);
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    Octets priv(true);
    Octets pub;
    const char *type = nullptr;
    if ((selection & kSelPriv) != 0) {
        if (EC_KEY_get0_private_bn(ec) == nullptr) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PRIVATE_KEY);
            return 0;
        }
        priv.len = EC_KEY_private_to_buffer(ec, &priv.data);
        if (priv.len == 0) {
            return 0;
        }
        type = "Private-Key";
    } else if ((selection & kSelPub) != 0) {
        type = "Public-Key";
    } else if ((selection & kSelParams) != 0 && EC_GROUP_get_curve_nid(group) != kNidSm2Curve) {
        type = "EC-Parameters";
    }
    if ((selection & (kSelPriv | kSelPub)) != 0) {
        if (EC_KEY_get0_public_point(ec) == nullptr) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
            return 0;
        }
        pub.len = EC_KEY_public_to_buffer(ec, EC_KEY_get_point_form(ec), &pub.data, nullptr);
        if (pub.len == 0) {
            return 0;
        }
    }
    if (type != nullptr && !put(BIO_printf(out, "%s: (%d bit field, %d bit security level)\n", type,
                                           EC_GROUP_get_degree(group), EC_GROUP_get_security_strength(group)))) {
        return 0;
    }
    if ((priv.data != nullptr && !kvrl_bio_print_labeled_buf(out, "priv:", priv.data, priv.len)) ||
        (pub.data != nullptr && !kvrl_bio_print_labeled_buf(out, "pub:", pub.data, pub.len))) {
        return 0;
    }
    // The key parts alone are a complete text; the parameter block is the
    // one EC parameters print as everywhere.
    return (selection & kSelParams) != 0 ? kvrl_ec_group_print_text(out, group) : 1;
}

int ecx_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *ecx = static_cast<const ECX_KEY *>(key);
    static constexpr std::array<const char *, 4> kNames = {"X25519", "X448", "ED25519", "ED448"};
    const auto kind = static_cast<size_t>(ecx->type);
    if (kind >= kNames.size()) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    const char *name = kNames[kind];
    if ((selection & kSelPriv) != 0) {
        if (ecx->privkey == nullptr) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PRIVATE_KEY);
            return 0;
        }
        if (!put(BIO_printf(out, "%s Private-Key:\n", name)) ||
            !kvrl_bio_print_labeled_buf(out, "priv:", ecx->privkey, ecx->keylen)) {
            return 0;
        }
    } else if ((selection & kSelPub) != 0) {
        if (!ecx->haspubkey) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
            return 0;
        }
        if (!put(BIO_printf(out, "%s Public-Key:\n", name))) {
            return 0;
        }
    }
    return kvrl_bio_print_labeled_buf(out, "pub:", ecx->pubkey, ecx->keylen);
}

// ---- RSA -------------------------------------------------------------------------------

// The numbers of an RSA key's primes, their CRT exponents and
// coefficients, extra primes included (at most five primes).
struct RsaFactors {
    std::array<const BIGNUM *, KVRL_RSA_MAX_PRIME_NUM> primes{}, exps{}, coeffs{};
    size_t nprimes = 0, nexps = 0, ncoeffs = 0;

    explicit RsaFactors(const RSA *rsa) {
        add(rsa->p, rsa->dmp1, nullptr);
        add(rsa->q, rsa->dmq1, rsa->iqmp);
        const int extra = RSA_get_extra_prime_count(rsa);
        for (int i = 0; i < extra && nprimes < primes.size(); ++i) {
            const auto *info = static_cast<const RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, i));
            add(info->r, info->d, info->t);
        }
    }
    void add(const BIGNUM *p, const BIGNUM *e, const BIGNUM *c) {
        if (p != nullptr) {
            primes[nprimes++] = p;
        }
        if (e != nullptr) {
            exps[nexps++] = e;
        }
        if (c != nullptr) {
            coeffs[ncoeffs++] = c;
        }
    }
    const BIGNUM *prime(size_t i) const { return i < nprimes ? primes[i] : nullptr; }
    const BIGNUM *exp(size_t i) const { return i < nexps ? exps[i] : nullptr; }
    const BIGNUM *coeff(size_t i) const { return i < ncoeffs ? coeffs[i] : nullptr; }
};

int rsa_pss_restrictions_to_text(BIO *out, const RSA *rsa) {
    const RSA_PSS_RESTRICTIONS *r = &rsa->pss_params;
    switch (RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK)) {
    case KVRL_RSA_FLAG_TYPE_RSA:
        return kvrl_rsa_pss_restrictions_is_default(r) || put(BIO_printf(out, "(INVALID PSS PARAMETERS)\n")) ? 1 : 0;
    case KVRL_RSA_FLAG_TYPE_PSS:
        break;
    default:
        return 1;
    }
    if (kvrl_rsa_pss_restrictions_is_default(r)) {
        return put(BIO_printf(out, "No PSS parameter restrictions\n")) ? 1 : 0;
    }
    const int hash = kvrl_rsa_pss_restrictions_digest_nid(r);
    const int mgf = kvrl_rsa_pss_restrictions_mgf_nid(r);
    const int mgf1_hash = kvrl_rsa_pss_restrictions_mgf1_digest_nid(r);
    const int salt = kvrl_rsa_pss_restrictions_salt_length(r);
    const int trailer = kvrl_rsa_pss_restrictions_trailer(r);
    const char *dflt = " (default)";
    return put(BIO_printf(out, "PSS parameter restrictions:\n")) &&
                   put(BIO_printf(out, "  Hash Algorithm: %s%s\n", kvrl_rsa_pss_digest_nid_to_name(hash),
                                  hash == kNidSha1 ? dflt : "")) &&
                   put(BIO_printf(out, "  Mask Algorithm: %s with %s%s\n", kvrl_rsa_mgf_nid_to_name(mgf),
                                  kvrl_rsa_pss_digest_nid_to_name(mgf1_hash),
                                  mgf == kNidMgf1 && mgf1_hash == kNidSha1 ? dflt : "")) &&
                   put(BIO_printf(out, "  Minimum Salt Length: %d%s\n", salt, salt == 20 ? dflt : "")) &&
                   put(BIO_printf(out, "  Trailer Field: 0x%x%s\n", static_cast<unsigned>(trailer),
                                  trailer == 1 ? dflt : ""))
               ? 1
               : 0;
}

int rsa_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *rsa = static_cast<const RSA *>(key);
    const bool priv = (selection & kSelPriv) != 0;
    const char *type = "RSA key";
    const char *mod_label = nullptr;
    const char *exp_label = nullptr;
    if (priv) {
        type = "Private-Key";
        mod_label = "modulus:";
        exp_label = "publicExponent:";
    } else if ((selection & kSelPub) != 0) {
        type = "Public-Key";
        mod_label = "Modulus:";
        exp_label = "Exponent:";
    }
    const RsaFactors f(rsa);
    const int bits = rsa->n != nullptr ? BN_num_bits(rsa->n) : 0;
    const int header = priv ? BIO_printf(out, "%s: (%d bit, %d primes)\n", type, bits, static_cast<int>(f.nprimes))
                            : BIO_printf(out, "%s: (%d bit)\n", type, bits);
    if (!put(header) || !kvrl_bio_print_labeled_bignum(out, mod_label, rsa->n) ||
        !kvrl_bio_print_labeled_bignum(out, exp_label, rsa->e)) {
        return 0;
    }
    if (priv) {
        if (!kvrl_bio_print_labeled_bignum(out, "privateExponent:", rsa->d) ||
            !kvrl_bio_print_labeled_bignum(out, "prime1:", f.prime(0)) ||
            !kvrl_bio_print_labeled_bignum(out, "prime2:", f.prime(1)) ||
            !kvrl_bio_print_labeled_bignum(out, "exponent1:", f.exp(0)) ||
            !kvrl_bio_print_labeled_bignum(out, "exponent2:", f.exp(1)) ||
            !kvrl_bio_print_labeled_bignum(out, "coefficient:", f.coeff(0))) {
            return 0;
        }
        // The extra primes: a numbered label line, then the number without
        // a label.
        for (size_t i = 2; i < f.nprimes; ++i) {
            const int number = static_cast<int>(i) + 1;
            if (!put(BIO_printf(out, "prime%d:", number)) || !kvrl_bio_print_labeled_bignum(out, nullptr, f.prime(i)) ||
                !put(BIO_printf(out, "exponent%d:", number)) ||
                !kvrl_bio_print_labeled_bignum(out, nullptr, f.exp(i)) ||
                !put(BIO_printf(out, "coefficient%d:", number)) ||
                !kvrl_bio_print_labeled_bignum(out, nullptr, f.coeff(i - 1))) {
                return 0;
            }
        }
    }
    return (selection & kSelOther) != 0 ? rsa_pss_restrictions_to_text(out, rsa) : 1;
}

// ---- Post-quantum keys -------------------------------------------------------------------

int ml_kem_to_text(BIO *out, const void *key, int selection) {
    return kvrl_ml_kem_key_to_text(out, static_cast<const ML_KEM_KEY *>(key), selection);
}
int ml_dsa_to_text(BIO *out, const void *key, int selection) {
    return kvrl_ml_dsa_key_to_text(out, static_cast<const ML_DSA_KEY *>(key), selection);
}
int slh_dsa_to_text(BIO *out, const void *key, int selection) {
    return kvrl_slh_dsa_key_to_text(out, static_cast<const SLH_DSA_KEY *>(key), selection);
}

// ---- The encoders ------------------------------------------------------------------------

using Printer = int (*)(BIO *out, const void *key, int selection);

void *key2text_newctx(void *provctx) { return provctx; }
void key2text_freectx(void *) {}

template <const KVRL_DISPATCH *Keymgmt>
void *key2text_import_object(void *provctx, int selection, const KVRL_PARAM params[]) {
    return kvrl_prov_import_key(Keymgmt, provctx, selection, params);
}

template <const KVRL_DISPATCH *Keymgmt>
void key2text_free_object(void *key) {
    kvrl_prov_free_key(Keymgmt, key);
}

// The encoder of one row: the key as text through its printer.  The
// passphrase is never needed.
template <Printer Print, const char *Name>
int key2text_encode(void *provctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[], int selection,
                    KVRL_PASSPHRASE_CALLBACK, void *) {
    if (key_abstract != nullptr) {
        kvrl_err_raise(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT, __FILE__, __LINE__, Name, nullptr);
        return 0;
    }
    BIO *out = kvrl_bio_new_from_core_bio(static_cast<PROV_CTX *>(provctx), cout);
    if (out == nullptr) {
        return 0;
    }
    const int r = Print(out, key, selection);
    BIO_free(out);
    return r;
}

}  // namespace

// Each row: (table name stem, key management, printer).  The encode
// function's name is the stem with "2text_encode".
// clang-format off
#define KVRL_KEY2TEXT_ROWS(X)                                   \
    X(rsa, kvrl_rsa_keymgmt_functions, rsa_to_text)             \
    X(rsapss, kvrl_rsapss_keymgmt_functions, rsa_to_text)       \
    X(dh, kvrl_dh_keymgmt_functions, dh_to_text)                \
    X(dhx, kvrl_dhx_keymgmt_functions, dh_to_text)              \
    X(dsa, kvrl_dsa_keymgmt_functions, dsa_to_text)             \
    X(ec, kvrl_ec_keymgmt_functions, ec_to_text)                \
    X(ed25519, kvrl_ed25519_keymgmt_functions, ecx_to_text)     \
    X(ed448, kvrl_ed448_keymgmt_functions, ecx_to_text)         \
    X(x25519, kvrl_x25519_keymgmt_functions, ecx_to_text)       \
    X(x448, kvrl_x448_keymgmt_functions, ecx_to_text)           \
    X(sm2, kvrl_sm2_keymgmt_functions, ec_to_text)              \
    X(ml_kem_512, kvrl_ml_kem_512_keymgmt_functions, ml_kem_to_text)   \
    X(ml_kem_768, kvrl_ml_kem_768_keymgmt_functions, ml_kem_to_text)   \
    X(ml_kem_1024, kvrl_ml_kem_1024_keymgmt_functions, ml_kem_to_text) \
    X(ml_dsa_44, kvrl_ml_dsa_44_keymgmt_functions, ml_dsa_to_text)     \
    X(ml_dsa_65, kvrl_ml_dsa_65_keymgmt_functions, ml_dsa_to_text)     \
    X(ml_dsa_87, kvrl_ml_dsa_87_keymgmt_functions, ml_dsa_to_text)     \
    X(slh_dsa_sha2_128s, kvrl_slh_dsa_sha2_128s_keymgmt_functions, slh_dsa_to_text)   \
    X(slh_dsa_sha2_128f, kvrl_slh_dsa_sha2_128f_keymgmt_functions, slh_dsa_to_text)   \
    X(slh_dsa_sha2_192s, kvrl_slh_dsa_sha2_192s_keymgmt_functions, slh_dsa_to_text)   \
    X(slh_dsa_sha2_192f, kvrl_slh_dsa_sha2_192f_keymgmt_functions, slh_dsa_to_text)   \
    X(slh_dsa_sha2_256s, kvrl_slh_dsa_sha2_256s_keymgmt_functions, slh_dsa_to_text)   \
    X(slh_dsa_sha2_256f, kvrl_slh_dsa_sha2_256f_keymgmt_functions, slh_dsa_to_text)   \
    X(slh_dsa_shake_128s, kvrl_slh_dsa_shake_128s_keymgmt_functions, slh_dsa_to_text) \
    X(slh_dsa_shake_128f, kvrl_slh_dsa_shake_128f_keymgmt_functions, slh_dsa_to_text) \
    X(slh_dsa_shake_192s, kvrl_slh_dsa_shake_192s_keymgmt_functions, slh_dsa_to_text) \
    X(slh_dsa_shake_192f, kvrl_slh_dsa_shake_192f_keymgmt_functions, slh_dsa_to_text) \
    X(slh_dsa_shake_256s, kvrl_slh_dsa_shake_256s_keymgmt_functions, slh_dsa_to_text) \
    X(slh_dsa_shake_256f, kvrl_slh_dsa_shake_256f_keymgmt_functions, slh_dsa_to_text)
// clang-format on

#define KVRL_KEY2TEXT_NAME(stem, keymgmt, printer) constexpr char k_##stem##_2text[] = #stem "2text_encode";
namespace {
KVRL_KEY2TEXT_ROWS(KVRL_KEY2TEXT_NAME)
}  // namespace
#undef KVRL_KEY2TEXT_NAME

#define KVRL_KEY2TEXT_TABLE(stem, keymgmt, printer)                                                            \
    KVRL_DISPATCH_TABLE(kvrl_##stem##_to_text_encoder_functions, (KVRL_FUNC_ENCODER_NEWCTX, &key2text_newctx), \
                        (KVRL_FUNC_ENCODER_FREECTX, &key2text_freectx),                                        \
                        (KVRL_FUNC_ENCODER_IMPORT_OBJECT, &key2text_import_object<keymgmt>),                   \
                        (KVRL_FUNC_ENCODER_FREE_OBJECT, &key2text_free_object<keymgmt>),                       \
                        (KVRL_FUNC_ENCODER_ENCODE, &key2text_encode<printer, k_##stem##_2text>));
KVRL_KEY2TEXT_ROWS(KVRL_KEY2TEXT_TABLE)
#undef KVRL_KEY2TEXT_TABLE
