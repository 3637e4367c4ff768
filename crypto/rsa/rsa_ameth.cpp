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
#include <kovrel/x509.h>

#include "internal/asn1.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rsa.h"
#include "internal/rsa_params.h"
#include "internal/x509.h"

#include <algorithm>
#include <cstring>

namespace {

// Null while no key is attached, which the callers below test for.
const RSA *rsa_of(const EVP_PKEY *pk) { return static_cast<const RSA *>(pk->legacy_key); }

// Compares addresses, so the method must be the global record itself and not a copy of it.
// Decoding relies on this, because the new RSA object does not carry its type yet; is_pss_key
// below asks the RSA object instead.
bool is_pss_record(const EVP_PKEY *pk) { return pk->legacy_meth == &kvrl_rsa_pss_asn1_meth; }
int id_of(const EVP_PKEY *pk) { return is_pss_record(pk) ? EVP_PKEY_RSA_PSS : EVP_PKEY_RSA; }

// The type is a field of several bits, so the whole field is compared and not a single bit tested.
bool is_pss_key(const RSA *rsa) { return RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK) == KVRL_RSA_FLAG_TYPE_PSS; }

// The algorithm parameter of a key: NULL for rsaEncryption, none for an
// unrestricted PSS key, else the packed RSASSA-PSS-params.
[[nodiscard]] bool param_of(const RSA *rsa, int *ptype, void **pval) {
    *pval = nullptr;
    // Only the restricted PSS case allocates: *pval is then a new string that the caller must hand
    // on or release with free_param. In the other two cases it stays null.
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
        // *ptype is not written here, so callers start it at V_ASN1_UNDEF.
        return false;
    }
    // Typed SEQUENCE, as a decoded parameter is, so that a record written
    // here compares equal to its own DER read back.
    packed->type = V_ASN1_SEQUENCE;
    *ptype = V_ASN1_SEQUENCE;
    *pval = packed;
    return true;
}

// The key's type flag set by the record: RSA-PSS keys sign with PSS only.
void set_type_flag(RSA *rsa, bool pss) {
    // The old type goes first, since adding bits alone could leave a mixture of two types.
    RSA_remove_flags(rsa, KVRL_RSA_FLAG_TYPE_MASK);
    RSA_add_flags(rsa, pss ? KVRL_RSA_FLAG_TYPE_PSS : KVRL_RSA_FLAG_TYPE_RSA);
}

// Takes the key over in every case: on success pk owns it, on failure it is freed when rsa goes
// out of scope. The release therefore has to wait until the attach has worked.
int attach(EVP_PKEY *pk, int id, kvrl::own::Rsa rsa) {
    if (!EVP_PKEY_attach_legacy_key(pk, id, rsa.get())) {
        return 0;
    }
    (void)rsa.release();
    return 1;
}

int rsa_pub_decode(EVP_PKEY *pkey, const X509_PUBKEY *pubkey) {
    const unsigned char *p = nullptr;
    int pklen = 0;
    X509_ALGOR *alg = nullptr;
    if (!X509_PUBKEY_get0_components(nullptr, &p, &pklen, &alg, pubkey)) {
        return 0;
    }
    // p points into pubkey, which keeps the bytes; the decoder only moves this local pointer.
    kvrl::own::Rsa rsa(d2i_RSA_public_key(nullptr, &p, pklen));
    if (rsa == nullptr || !kvrl_rsa_param_decode(rsa.get(), alg)) {
        return 0;
    }
    // The RSAPublicKey sequence looks the same for both kinds of key, so the type has to come from
    // the method record of pkey.
    set_type_flag(rsa.get(), is_pss_record(pkey));
    return attach(pkey, id_of(pkey), std::move(rsa));
}

// The parameter param_of made, freed when it is a string.
void free_param(int ptype, void *pval) {
    // The other types come with a null pval, so calling this after any successful param_of is
    // right.
    if (ptype == V_ASN1_SEQUENCE) {
        ASN1_STRING_free(static_cast<ASN1_STRING *>(pval));
    }
}

int rsa_pub_encode(X509_PUBKEY *pk, const EVP_PKEY *pkey) {
    const RSA *rsa = rsa_of(pkey);
    void *str = nullptr;
    int strtype = V_ASN1_UNDEF;
    if (rsa == nullptr || !param_of(rsa, &strtype, &str)) {
        return 0;
    }
    // A null start makes the encoder allocate the buffer, which belongs to this function until the
    // call below takes it.
    unsigned char *penc = nullptr;
    const int penclen = i2d_RSA_public_key(rsa, &penc);
    if (penclen <= 0) {
        free_param(strtype, str);
        return 0;
    }
    // On success pk owns both str and penc, so neither is freed afterwards. On failure both are
    // still owned here, and each has to be freed.
    if (!X509_PUBKEY_set0_components(pk, OBJ_nid2obj(id_of(pkey)), strtype, str, penc, penclen)) {
        KVRL_FREE(penc);
        free_param(strtype, str);
        return 0;
    }
    return 1;
}

int rsa_priv_decode(EVP_PKEY *pkey, const PKCS8_PRIV_KEY_INFO *p8) {
    kvrl::own::Rsa rsa(kvrl_rsa_key_from_pkcs8(p8, nullptr, nullptr));
    return rsa != nullptr ? attach(pkey, id_of(pkey), std::move(rsa)) : 0;
}

int rsa_priv_encode(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pkey) {
    const RSA *rsa = rsa_of(pkey);
    void *str = nullptr;
    int strtype = V_ASN1_UNDEF;
    if (rsa == nullptr || !param_of(rsa, &strtype, &str)) {
        return 0;
    }
    unsigned char *rk = nullptr;
    const int rklen = i2d_RSA_private_key(rsa, &rk);
    if (rklen <= 0) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_ASN1_LIB);
        free_param(strtype, str);
        return 0;
    }
    // The same handover as in rsa_pub_encode, with version 0. When it fails, rk still holds the
    // encoded private key, so it is cleared over its full length before it is freed.
    if (!PKCS8_pkey_set0(p8, OBJ_nid2obj(id_of(pkey)), 0, strtype, str, rk, rklen)) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_ASN1_LIB);
        free_param(strtype, str);
        KVRL_CLEAR_FREE(rk, static_cast<size_t>(rklen));
        return 0;
    }
    return 1;
}

// Keys of a method that keeps them elsewhere (flag 1) are not compared.
int rsa_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    const RSA *ra = rsa_of(a);
    const RSA *rb = rsa_of(b);
    if (ra == nullptr || rb == nullptr) {
        return 0;
    }
    // This comes before the test for missing numbers, because such a key may have none to show
    // here. One flagged key is enough for the pair to count as equal.
    if ((RSA_get_method_flags(ra) & 1u) != 0 || (RSA_get_method_flags(rb) & 1u) != 0) {
        return 1;
    }
    // A missing number means no match, even when both keys lack the same one.
    if (ra->n == nullptr || rb->n == nullptr || ra->e == nullptr || rb->e == nullptr) {
        return 0;
    }
    return BN_cmp(ra->n, rb->n) == 0 && BN_cmp(ra->e, rb->e) == 0 ? 1 : 0;
}

// Writing nothing counts as failure as well as an error does, so the text must not be empty.
[[nodiscard]] bool write(BIO *bp, const char *text) { return BIO_puts(bp, text) > 0; }

// The restrictions of a key (key true) or the parameters of a signature.
int rsa_pss_params_write_text(BIO *bp, bool key, const RSA_PSS_PARAMS *pss, int indent) {
    if (BIO_indent(bp, indent, 128) <= 0) {
        return 0;
    }
    // For a key, null means that it is unrestricted; for a signature, that its parameters were
    // absent or could not be decoded. Both print a line and succeed.
    if (pss == nullptr) {
        return write(bp, key ? "No PSS parameter restrictions\n" : "(INVALID PSS PARAMETERS)\n") ? 1 : 0;
    }
    if ((key && !write(bp, "PSS parameter restrictions:")) || !write(bp, "\n")) {
        return 0;
    }
    // A key's fields sit two columns under the heading. A signature has no heading, only the line
    // break, so its indent stays.
    if (key) {
        indent += 2;
    }
    const ASN1_OBJECT *obj = nullptr;
    if (BIO_indent(bp, indent, 128) <= 0 || !write(bp, "Hash Algorithm: ")) {
        return 0;
    }
    // A null field is one the DER left out, which stands for the default value, so each field has
    // a default text of its own.
    if (pss->hashAlgorithm != nullptr) {
        X509_ALGOR_get0(&obj, nullptr, nullptr, pss->hashAlgorithm);
        if (i2a_ASN1_OBJECT(bp, obj) <= 0) {
            return 0;
        }
    } else if (!write(bp, "sha1 (default)")) {
        return 0;
    }
    if (!write(bp, "\n") || BIO_indent(bp, indent, 128) <= 0 || !write(bp, "Mask Algorithm: ")) {
        return 0;
    }
    if (pss->maskGenAlgorithm != nullptr) {
        X509_ALGOR_get0(&obj, nullptr, nullptr, pss->maskGenAlgorithm);
        if (i2a_ASN1_OBJECT(bp, obj) <= 0 || !write(bp, " with ")) {
            return 0;
        }
        // The MGF1 digest sits inside the parameter of the mask algorithm and has to be decoded
        // separately. If that fails, the text says so and printing goes on.
        kvrl::own::Algor hash(kvrl_x509_algor_mgf1_decode(pss->maskGenAlgorithm));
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
    // The number is printed in hexadecimal: the default salt length of 20 shows as 14, and a salt
    // of 32 bytes as 20.
    if (BIO_indent(bp, indent, 128) <= 0 || BIO_printf(bp, "%s Salt Length: 0x", key ? "Minimum" : "") <= 0) {
        return 0;
    }
    // The condition is true on failure in either branch: printing the given integer, or writing
    // the default text.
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
    // A key without a modulus is shown as 0 bits.
    const int bits = rsa->n != nullptr ? BN_num_bits(rsa->n) : 0;
    const int extra = RSA_get_extra_prime_count(rsa);
    if (BIO_indent(bp, indent, 128) <= 0 ||
        BIO_printf(bp, "%s ", pk->type == EVP_PKEY_RSA_PSS ? "RSA-PSS" : "RSA") <= 0) {
        return 0;
    }
    const char *mod_label = "Modulus:";
    const char *exp_label = "Exponent:";
    // A key without d gets the public heading and labels even when the private print was asked
    // for.
    if (priv && rsa->d != nullptr) {
        // The count is p and q plus the extra primes of a multi-prime key.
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
            // The first extra prime is the third of the key, so i = 0 prints prime3, exponent3 and
            // coefficient3. BIO_printf writes the numbered label, which is why ASN1_bn_print gets
            // an empty one.
            for (const auto &row : numbered) {
                if (BIO_indent(bp, indent, 128) <= 0 || BIO_printf(bp, row.format, i + 3) <= 0 ||
                    !ASN1_bn_print(bp, "", row.value, nullptr, indent)) {
                    return 0;
                }
            }
        }
    }
    // The restrictions come last, for public and private prints alike. Null parameters are printed
    // as a line saying that there are none.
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
        kvrl::own::RsaPssParams pss;
        // pss stays null when the parameter is not a sequence or does not decode. The print then
        // shows invalid parameters and still succeeds, so a malformed signature can be displayed.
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
    // Without a signature value only the algorithm part is printed, which counts as success.
    return sig != nullptr ? X509_signature_hex_print(bp, sig, indent) : 1;
}

// Size, bits and security bits are all 0 while no key is attached.
int rsa_size(const EVP_PKEY *pk) { return rsa_of(pk) != nullptr ? RSA_get_modulus_bytes(rsa_of(pk)) : 0; }
int rsa_bits(const EVP_PKEY *pk) { return rsa_of(pk) != nullptr ? RSA_get_modulus_bits(rsa_of(pk)) : 0; }
int rsa_security_bits(const EVP_PKEY *pk) { return rsa_of(pk) != nullptr ? RSA_get_security_strength(rsa_of(pk)) : 0; }

void rsa_free(EVP_PKEY *pk) { RSA_release(static_cast<RSA *>(pk->legacy_key)); }

int rsa_pkey_ctrl(EVP_PKEY *pk, int op, long, void *arg2) {
    // -2 tells the caller that the operation is not supported, as opposed to 0 for one that
    // failed.
    if (op != EVP_PKEY_CTRL_DEFAULT_MD_NID) {
        return -2;
    }
    // No key and an unrestricted key are treated alike: SHA-256 is returned with 1, a default that
    // the caller may replace, unlike the 2 at the end.
    const RSA_PSS_PARAMS *pss = rsa_of(pk) != nullptr ? kvrl_rsa_get0_legacy_pss_params(rsa_of(pk)) : nullptr;
    if (pss == nullptr) {
        *static_cast<int *>(arg2) = NID_SHA256;
        return 1;
    }
    const EVP_MD *md = nullptr;
    if (!kvrl_rsa_pss_params_checked(pss, &md, nullptr, nullptr)) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    *static_cast<int *>(arg2) = EVP_MD_get_type(md);
    return 2;  // a restricted key signs with its hash only
}

// The bare RSAPrivateKey sequence carries no algorithm identifier, so the result is a plain RSA
// key. Only the RSA record has this decoder and the encoder below. On success *pder has moved past
// the bytes read.
int old_rsa_priv_decode(EVP_PKEY *pk, const unsigned char **pder, int derlen) {
    kvrl::own::Rsa rsa(d2i_RSA_private_key(nullptr, pder, derlen));
    return rsa != nullptr ? attach(pk, EVP_PKEY_RSA, std::move(rsa)) : 0;
}

int old_rsa_priv_encode(const EVP_PKEY *pk, unsigned char **pder) {
    return rsa_of(pk) != nullptr ? i2d_RSA_private_key(rsa_of(pk), pder) : 0;
}

int rsa_pkey_check(const EVP_PKEY *pk) {
    return rsa_of(pk) != nullptr ? RSA_check_key_with_callback(rsa_of(pk), nullptr) : 0;
}

uint32_t rsa_dirty_cnt(const EVP_PKEY *pk) {
    return rsa_of(pk) != nullptr ? static_cast<uint32_t>(rsa_of(pk)->dirty_cnt.load()) : 0;
}

// The whole key with its type flag, PSS restrictions and parameters.
int rsa_copy(EVP_PKEY *to, EVP_PKEY *from) {
    const RSA *src = rsa_of(from);
    // Copying from a key object with nothing attached succeeds and leaves the target alone.
    if (src == nullptr) {
        return 1;
    }
    kvrl::own::Rsa dup(kvrl_rsa_duplicate(src, KVRL_KEYMGMT_SELECT_ALL));
    if (dup == nullptr) {
        return 0;
    }
    // Taking the type of the source keeps an RSA-PSS key from turning into an RSA key.
    return attach(to, from->type, std::move(dup));
}

// The key to a key management: its numbers (the private ones when it has
// d) and, for an RSA-PSS key, its restrictions, in one array.
int rsa_export_to_provider(const EVP_PKEY *from, void *to_keydata, kvrl_pkey_import_fn importer, KVRL_LIB_CTX *,
                           const char *) {
    const RSA *rsa = rsa_of(from);
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    if (rsa == nullptr || bld == nullptr || RSA_get0_modulus(rsa) == nullptr ||
        RSA_get0_public_exponent(rsa) == nullptr) {
        return 0;
    }
    // d alone decides whether the export counts as private. The same answer sets the selection and
    // the numbers put into the builder, so the importer is told what the array really holds.
    const bool priv = RSA_get0_private_exponent(rsa) != nullptr;
    int selection = KVRL_KEYMGMT_SELECT_PUBLIC_KEY | (priv ? KVRL_KEYMGMT_SELECT_PRIVATE_KEY : 0);
    if (!rsa_key_todata_decoder(rsa, bld.get(), nullptr, priv ? 1 : 0)) {
        return 0;
    }
    // Only parameters restrict a key: an RSA-PSS key without them goes
    // over as its numbers alone, like an RSA key.
    if (const RSA_PSS_PARAMS *pss = kvrl_rsa_get0_legacy_pss_params(rsa); pss != nullptr) {
        const EVP_MD *md = nullptr;
        const EVP_MD *mgf1md = nullptr;
        int saltlen = 0;
        // The defaults fill the whole record first, and the setters then replace the digest, the
        // MGF1 digest and the salt length. The trailer field is not asked for. A failure anywhere
        // in the chain ends the export before the importer is called.
        RSA_PSS_RESTRICTIONS rec = {};
        if (!kvrl_rsa_pss_params_unpack(pss, &md, &mgf1md, &saltlen, nullptr) ||
            !kvrl_rsa_pss_restrictions_set_defaults(&rec) ||
            !kvrl_rsa_pss_restrictions_set_digest_nid(&rec, EVP_MD_get_type(md)) ||
            !kvrl_rsa_pss_restrictions_set_mgf1_digest_nid(&rec, EVP_MD_get_type(mgf1md)) ||
            !kvrl_rsa_pss_restrictions_set_salt_length(&rec, saltlen) ||
            !kvrl_rsa_pss_restrictions_to_builder(&rec, bld.get(), nullptr)) {
            return 0;
        }
        // Tells the importer that the array carries restrictions besides the numbers.
        selection |= KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;
    }
    // The array is released when this function returns, so the importer must copy whatever it
    // keeps.
    kvrl::Owned<KVRL_PARAM, KVRL_PARAM_wipe_release> params(KVRL_PARAM_BLD_to_param(bld.get()));
    return params != nullptr ? importer(to_keydata, selection, params.get()) : 0;
}

// This decoder and the next differ in the field table they pass, and so in the parameter names
// they know.
bool rsa_pkey_import_from_decoder(const KVRL_PARAM params[], kvrl::rsa::RsaImportParsed &r) {
    return kvrl::params::decode(params, kvrl::rsa::kRsaImportFields, r, "rsa_pkey_import_from_decoder",
                                kvrl::rsa::kParamsSource);
}

bool rsa_pss_pkey_import_from_decoder(const KVRL_PARAM params[], kvrl::rsa::RsaImportParsed &r) {
    return kvrl::params::decode(params, kvrl::rsa::kRsaPssImportFields, r, "rsa_pss_pkey_import_from_decoder",
                                kvrl::rsa::kParamsSource);
}

// A key management's export, parsed, into a new legacy key of the
// context's key object: an RSA key (type flag 0) or an RSA-PSS key
// (0x1000), with the restrictions read before the numbers.
int rsa_int_import_from(const kvrl::rsa::RsaImportParsed &parsed, EVP_PKEY_CTX *ctx, int rsa_type) {
    EVP_PKEY *pk = EVP_PKEY_CTX_get0_key(ctx);
    // The new key is built up completely on its own and attached only at the end, so a failure on
    // the way leaves pk without a half-filled key.
    kvrl::own::Rsa rsa(kvrl_rsa_new_for_libctx(ctx->libctx));
    if (pk == nullptr || rsa == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_RSA_LIB);
        return 0;
    }
    RSA_remove_flags(rsa.get(), KVRL_RSA_FLAG_TYPE_MASK);
    RSA_add_flags(rsa.get(), static_cast<uint32_t>(rsa_type));
    const bool pss = rsa_type == KVRL_RSA_FLAG_TYPE_PSS;
    int defaults_set = 0;
    // Fills the restrictions inside the RSA object; defaults_set only satisfies the call and is
    // not read afterwards.
    if (!kvrl_rsa_pss_restrictions_from_parsed(&rsa->pss_params, &defaults_set, &parsed.pss, ctx->libctx)) {
        return 0;
    }
    const bool restricted = !kvrl_rsa_pss_restrictions_is_default(&rsa->pss_params);
    // An RSA key has no restrictions (its decoder knows none of their keys).
    if (!pss && restricted) {
        return 0;
    }
    // A restricted key carries its restrictions as RSASSA-PSS parameters
    // too, which its encodings and signatures name.
    if (pss && restricted) {
        const RSA_PSS_RESTRICTIONS &r = rsa->pss_params;
        // The restrictions hold digests as numbers, so each is looked up by its short name. If
        // either is unknown, nothing is built and the import fails below.
        const EVP_MD *md = EVP_get_digestbyname(OBJ_nid2sn(r.hash_nid));
        const EVP_MD *mgf1md = EVP_get_digestbyname(OBJ_nid2sn(r.mgf1_hash_nid));
        kvrl::own::RsaPssParams built(
            md != nullptr && mgf1md != nullptr ? kvrl_rsa_pss_params_build(md, mgf1md, r.salt_length) : nullptr);
        // The key owns the parameters only once the call has worked. Until then built frees them,
        // so the release comes after it.
        if (built == nullptr || !kvrl_rsa_set0_legacy_pss_params(rsa.get(), built.get())) {
            return 0;
        }
        (void)built.release();
    }
    if (!kvrl_rsa_fromdata_parsed(rsa.get(), &parsed.key, 1)) {
        return 0;
    }
    // The type of pk must agree with the flag set above, since the printing code goes by the type
    // and the encoders by the flag.
    return attach(pk, pss ? EVP_PKEY_RSA_PSS : EVP_PKEY_RSA, std::move(rsa));
}

// vpctx must be an EVP_PKEY_CTX, whose key object receives the new key.
int rsa_pkey_import_from(const KVRL_PARAM params[], void *vpctx) {
    kvrl::rsa::RsaImportParsed parsed;
    if (!rsa_pkey_import_from_decoder(params, parsed)) {
        return 0;
    }
    return rsa_int_import_from(parsed, static_cast<EVP_PKEY_CTX *>(vpctx), KVRL_RSA_FLAG_TYPE_RSA);
}

int rsa_pss_pkey_import_from(const KVRL_PARAM params[], void *vpctx) {
    kvrl::rsa::RsaImportParsed parsed;
    if (!rsa_pss_pkey_import_from_decoder(params, parsed)) {
        return 0;
    }
    return rsa_int_import_from(parsed, static_cast<EVP_PKEY_CTX *>(vpctx), KVRL_RSA_FLAG_TYPE_PSS);
}

// The PSS parameters a context's settings give: its digest, MGF1 digest
// and salt length, the salt-length rules resolved against the key.
RSA_PSS_PARAMS *rsa_pss_params_from_ctx(EVP_PKEY_CTX *ctx) {
    const EVP_MD *md = nullptr;
    const EVP_MD *mgf1md = nullptr;
    int saltlen = 0;
    // All three settings are needed; a missing digest or a failed query gives null.
    if (EVP_PKEY_CTX_get_signature_md(ctx, &md) <= 0 || md == nullptr ||
        EVP_PKEY_CTX_read_rsa_mgf1_md(ctx, &mgf1md) <= 0 || EVP_PKEY_CTX_read_rsa_pss_saltlen(ctx, &saltlen) <= 0) {
        return nullptr;
    }
    const int mdsize = EVP_MD_get_size(md);
    if (mdsize <= 0) {
        return nullptr;
    }
    // An upper limit for the salt length, where -1 means no limit.
    int max = -1;
    // Special values stand for rules and not for lengths. The digest rule is settled at once. The
    // automatic rule capped at the digest becomes the maximum rule with a limit, so it passes
    // through the calculation below as well.
    if (saltlen == KVRL_RSA_PSS_SALTLEN_DIGEST) {
        saltlen = mdsize;
    } else if (saltlen == KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX) {
        saltlen = KVRL_RSA_PSS_SALTLEN_MAX;
        max = mdsize;
    }
    if (saltlen == KVRL_RSA_PSS_SALTLEN_MAX || saltlen == KVRL_RSA_PSS_SALTLEN_AUTO) {
        // RFC 8017 section 9.1.1: emLen = ceil((modBits - 1) / 8) >= hLen +
        // sLen + 2, one byte less when modBits - 1 is a multiple of 8.
        const EVP_PKEY *pk = EVP_PKEY_CTX_get0_key(ctx);
        // A 2048-bit key with SHA-256 gives 256 - 32 - 2 = 222, or 32 when the digest limit
        // applies. A 1025-bit key has 129 bytes, but 1025 & 7 is 1, so 95 drops to 94, matching an
        // emLen of 128.
        saltlen = EVP_PKEY_get_size(pk) - mdsize - 2;
        if ((EVP_PKEY_get_bits(pk) & 0x7) == 1) {
            --saltlen;
        }
        // The key is too short for this digest: 512 bits with SHA-512 give 64 - 64 - 2 = -2.
        if (saltlen < 0) {
            return nullptr;
        }
        if (max >= 0 && saltlen > max) {
            saltlen = max;
        }
    }
    return kvrl_rsa_pss_params_build(md, mgf1md, saltlen);
}

// Each given identifier replaced by the DER AlgorithmIdentifier.
[[nodiscard]] bool algor_from_der(X509_ALGOR *alg, const unsigned char *der, size_t len) {
    // A null target means the caller did not ask for this identifier, which is no failure.
    if (alg == nullptr) {
        return true;
    }
    const unsigned char *p = der;
    kvrl::own::Algor got(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(len)));
    // The content is copied into the caller's object, so got can be freed here and the same DER
    // can serve several targets.
    return got != nullptr && X509_ALGOR_copy(alg, got.get()) == 1;
}

// The identifiers of a signature: 2 for PKCS#1 v1.5 and the other paddings
// (the caller takes them from the signature table), 3 for PSS, whose
// RSASSA-PSS identifier with its parameters is set here; 0 on failure.
int rsa_item_sign(EVP_MD_CTX *ctx, const ASN1_ITEM *, const void *, X509_ALGOR *alg1, X509_ALGOR *alg2,
                  ASN1_BIT_STRING *) {
    EVP_PKEY_CTX *pkctx = EVP_MD_CTX_get_pkey_ctx(ctx);
    if (pkctx == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    int pad = 0;
    if (EVP_PKEY_CTX_read_rsa_padding(pkctx, &pad) <= 0) {
        return 0;
    }
    if (pad != KVRL_RSA_PAD_PSS) {
        return 2;
    }
    if (evp_pkey_ctx_op_state(pkctx) == kvrl_pkey_op_state::provider) {
        // The provider's operation knows its parameters best.
        unsigned char der[128];
        // The provider writes the finished DER identifier into this buffer, so it has to fit in
        // 128 bytes. A successful call is not enough: the entry must also be marked as set and
        // have a length above 0.
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id", der, sizeof der), KVRL_PARAM_make_end()};
        if (EVP_PKEY_CTX_get_params(pkctx, params) <= 0 || !KVRL_PARAM_was_set(&params[0]) ||
            params[0].return_size == 0) {
            return 0;
        }
        return algor_from_der(alg1, der, params[0].return_size) && algor_from_der(alg2, der, params[0].return_size) ? 3
                                                                                                                    : 0;
    }
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> os1(kvrl_rsa_ctx_pss_params_packed(pkctx));
    if (os1 == nullptr) {
        return 0;
    }
    // Each identifier owns its parameter string, so alg2 needs a duplicate. It is handled first,
    // while os1 is still owned here and can be copied.
    if (alg2 != nullptr) {
        kvrl::Owned<ASN1_STRING, ASN1_STRING_free> os2(ASN1_STRING_dup(os1.get()));
        if (os2 == nullptr || !X509_ALGOR_set0(alg2, OBJ_nid2obj(EVP_PKEY_RSA_PSS), V_ASN1_SEQUENCE, os2.get())) {
            return 0;
        }
        (void)os2.release();
    }
    // os1 is released only after alg1 has taken it. If this fails, alg2 may already be set, and
    // the 0 tells the caller to use neither.
    if (!X509_ALGOR_set0(alg1, OBJ_nid2obj(EVP_PKEY_RSA_PSS), V_ASN1_SEQUENCE, os1.get())) {
        return 0;
    }
    (void)os1.release();
    return 3;
}

// Only RSASSA-PSS identifiers come here (the others name their digest):
// the verification is set up from its parameters, and the caller verifies.
int rsa_item_verify(EVP_MD_CTX *ctx, const ASN1_ITEM *, const void *, const X509_ALGOR *sigalg, const ASN1_BIT_STRING *,
                    EVP_PKEY *pkey) {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigalg);
    if (OBJ_obj2nid(obj) != EVP_PKEY_RSA_PSS) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_UNSUPPORTED_SIGNATURE_TYPE);
        return -1;
    }
    // 2 means that the context is ready and the check itself is still to be done; any failure
    // becomes -1. The null second argument goes with pkey, from which the call makes its own key
    // context.
    return kvrl_rsa_pss_to_ctx(ctx, nullptr, sigalg, pkey) > 0 ? 2 : -1;
}

// What an RSASSA-PSS signature is worth: its digest, half the digest's
// bits (SHA-1, MD5 and MD5+SHA-1 by their known strength), and usable in
// TLS when RFC 8446 section 4.2.3 allows it (SHA-256/384/512, the same
// MGF1 digest, a salt as long as the digest).
int rsa_pss_signature_info(x509_sig_info_st *siginf, const X509_ALGOR *sigalg, const ASN1_STRING *) {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigalg);
    if (OBJ_obj2nid(obj) != EVP_PKEY_RSA_PSS) {
        return 0;
    }
    kvrl::own::RsaPssParams pss(kvrl_rsa_pss_params_from_algor(sigalg));
    const EVP_MD *md = nullptr;
    const EVP_MD *mgf1md = nullptr;
    int saltlen = 0;
    // Parameters that do not decode or break the RFC's rules give no information at all, so siginf
    // is left as it was.
    if (pss == nullptr || !kvrl_rsa_pss_params_checked(pss.get(), &md, &mgf1md, &saltlen)) {
        return 0;
    }
    const int mdsize = EVP_MD_get_size(md);
    if (mdsize <= 0) {
        return 0;
    }
    const int mdnid = EVP_MD_get_type(md);
    uint32_t flags = 0;
    // The MGF1 digest is compared by its number, and a longer or shorter salt is enough to lose
    // the flag.
    if ((mdnid == NID_SHA256 || mdnid == NID_SHA384 || mdnid == NID_SHA512) && EVP_MD_get_type(mgf1md) == mdnid &&
        saltlen == mdsize) {
        flags |= X509_SIG_INFO_TLS;
    }
    // Four bits per digest byte are half its length in bits: 32 bytes of SHA-256 give 128. The
    // cases below replace results that would be too high, such as 80 for SHA-1.
    int secbits = mdsize * 4;
    switch (mdnid) {
    case NID_SHA1:
        secbits = 64;
        break;
    case NID_MD5_SHA1:
        secbits = 68;
        break;
    case NID_MD5:
        secbits = 39;
        break;
    default:
        break;
    }
    X509_SIG_INFO_set(siginf, mdnid, EVP_PKEY_RSA_PSS, secbits, flags);
    return 1;
}

// Both records come from one function, so they can differ only where pss is tested. Members not
// assigned here stay null or zero.
constexpr EVP_PKEY_LEGACY_ASN1_METHOD make(bool pss) {
    EVP_PKEY_LEGACY_ASN1_METHOD m{};
    m.pkey_id = pss ? EVP_PKEY_RSA_PSS : EVP_PKEY_RSA;
    // Each record is its own base, so the PSS record is no alias of the RSA one.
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
    // The bare private key format cannot say that a key is for PSS only, so that record has no
    // functions for it.
    if (!pss) {
        m.old_priv_decode = old_rsa_priv_decode;
        m.old_priv_encode = old_rsa_priv_encode;
    }
    m.pkey_check = rsa_pkey_check;
    m.dirty_cnt = rsa_dirty_cnt;
    m.export_to = rsa_export_to_provider;
    m.import_from = pss ? rsa_pss_pkey_import_from : rsa_pkey_import_from;
    m.copy = rsa_copy;
    m.item_verify = rsa_item_verify;
    m.item_sign = rsa_item_sign;
    m.siginf_set = rsa_pss_signature_info;
    m.pub_decode = rsa_pub_decode;
    m.pub_encode = rsa_pub_encode;
    m.priv_decode = rsa_priv_decode;
    m.priv_encode = rsa_priv_encode;
    return m;
}

}  // namespace

// constinit makes the compiler fill in the records, so they are ready before any constructor of a
// global object runs. is_pss_record depends on the address of the second one.
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_rsa_asn1_meth = make(false);
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_rsa_pss_asn1_meth = make(true);

// The result belongs to the caller. On every early return pss frees what has been built so far, so
// a failure leaves nothing behind.
RSA_PSS_PARAMS *kvrl_rsa_pss_params_build(const EVP_MD *md, const EVP_MD *mgf1md, int saltlen) {
    kvrl::own::RsaPssParams pss(RSA_PSS_PARAMS_create());
    if (pss == nullptr) {
        return nullptr;
    }
    // RFC 4055 section 3.1: the defaults (SHA-1, MGF1 with SHA-1, salt
    // length 20) are left out.
    if (saltlen != 20) {
        pss->saltLength = ASN1_INTEGER_new();
        // The integer belongs to pss from the moment it is assigned, so the return below needs no
        // free of its own.
        if (pss->saltLength == nullptr || !ASN1_INTEGER_set(pss->saltLength, saltlen)) {
            return nullptr;
        }
    }
    // The hash identifiers leave the parameter out where the digest does
    // (SHA-1, SHA-2, SHA-3): RFC 4055 section 2.1 has readers take an
    // absent parameter and a NULL one alike.
    if (!kvrl_x509_algor_new_from_md(&pss->hashAlgorithm, md)) {
        return nullptr;
    }
    // Without an MGF1 digest of its own, the mask uses the message digest.
    if (mgf1md == nullptr) {
        mgf1md = md;
    }
    // The mask algorithm and maskHash are made from the same digest and must keep naming the same
    // one.
    if (!kvrl_x509_algor_md_to_mgf1(&pss->maskGenAlgorithm, mgf1md) ||
        !kvrl_x509_algor_new_from_md(&pss->maskHash, mgf1md)) {
        return nullptr;
    }
    return pss.release();
}

ASN1_STRING *kvrl_rsa_ctx_pss_params_packed(EVP_PKEY_CTX *ctx) {
    // The structure is only needed for packing and is freed here. The caller owns the returned
    // string; null means that the settings gave no parameters or packing failed.
    kvrl::own::RsaPssParams pss(rsa_pss_params_from_ctx(ctx));
    return pss != nullptr ? ASN1_item_pack(pss.get(), kvrl_rsa_pss_params_item(), nullptr) : nullptr;
}

// The checks of RFC 4055 section 3.1 on parameters in use: a salt length
// not below 0, trailer field 1; each only when given.
int rsa_pss_verify_param(const EVP_MD **, const EVP_MD **, const int *psaltlen, const int *ptrailer) {
    if (psaltlen != nullptr && *psaltlen < 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_SALT_LENGTH);
        return 0;
    }
    if (ptrailer != nullptr && *ptrailer != 1) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_TRAILER);
        return 0;
    }
    return 1;
}

int kvrl_rsa_pss_params_checked(const RSA_PSS_PARAMS *pss, const EVP_MD **pmd, const EVP_MD **pmgf1md, int *psaltlen) {
    int saltlen = 0;
    int trailer = 0;
    // Unpacking comes first and supplies the values that are checked. The trailer starts at 0,
    // which the check refuses, so it has to be filled in. The digest pointers go straight through
    // and may be written even when 0 is returned.
    if (!kvrl_rsa_pss_params_unpack(pss, pmd, pmgf1md, &saltlen, &trailer) ||
        !rsa_pss_verify_param(pmd, pmgf1md, &saltlen, &trailer)) {
        return 0;
    }
    // The salt length is handed out only after it has passed, and only to callers that want it.
    if (psaltlen != nullptr) {
        *psaltlen = saltlen;
    }
    return 1;
}

int kvrl_rsa_pss_to_ctx(EVP_MD_CTX *ctx, EVP_PKEY_CTX *pkctx, const X509_ALGOR *sigalg, EVP_PKEY *pkey) {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigalg);
    if (OBJ_obj2nid(obj) != EVP_PKEY_RSA_PSS) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_UNSUPPORTED_SIGNATURE_TYPE);
        return -1;
    }
    kvrl::own::RsaPssParams pss(kvrl_rsa_pss_params_from_algor(sigalg));
    const EVP_MD *md = nullptr;
    const EVP_MD *mgf1md = nullptr;
    int saltlen = 0;
    if (pss == nullptr || !kvrl_rsa_pss_params_checked(pss.get(), &md, &mgf1md, &saltlen)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_PSS_PARAMETERS);
        return -1;
    }
    // With a key, verification starts here using the digest the signature names, and pkctx is
    // replaced by the context that the call sets up. Without one, the caller must bring a pkctx
    // that already has its digest.
    if (pkey != nullptr) {
        if (EVP_DigestVerifyInit_by_md(ctx, &pkctx, md, nullptr, pkey) <= 0) {
            return -1;
        }
    } else {
        const EVP_MD *checkmd = nullptr;
        if (pkctx == nullptr || EVP_PKEY_CTX_get_signature_md(pkctx, &checkmd) <= 0 || checkmd == nullptr) {
            return -1;
        }
        // The data is hashed with the digest already chosen, so the signature must name the same
        // one. Numbers are compared because one digest can be represented by different EVP_MD
        // objects.
        if (EVP_MD_get_type(md) != EVP_MD_get_type(checkmd)) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_DIGEST_DOES_NOT_MATCH);
            return -1;
        }
    }
    // The padding is chosen first, since the salt length and the MGF1 digest have a meaning only
    // under PSS. Taking both from the signature's own parameters makes the check follow what the
    // signer declared.
    if (EVP_PKEY_CTX_choose_rsa_padding(pkctx, KVRL_RSA_PAD_PSS) <= 0 ||
        EVP_PKEY_CTX_choose_rsa_pss_saltlen(pkctx, saltlen) <= 0 ||
        EVP_PKEY_CTX_choose_rsa_mgf1_md(pkctx, mgf1md) <= 0) {
        return -1;
    }
    return 1;
}
