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
#include <kovrel/bn.h>
#include <kovrel/ec.h>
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
#include "internal/owned.h"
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

// Selections are bit masks, so the printers test each part with & and one call may ask for
// several.
constexpr int kSelPriv = KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
constexpr int kSelPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kSelParams = KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;
constexpr int kSelOther = KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;
// Object identifiers compared with what the key accessors report. The field kind is itself such an
// identifier: it is compared with kNidCharTwoField and also turned into a name for the output.
constexpr int kNidSha1 = 64, kNidMgf1 = 911, kNidSm2Curve = 1172, kNidCharTwoField = 407;

// Folds BIO_printf's count into a yes or no. A count of 0 is a failure too, so use it only for
// formats that print at least one character.
bool put(int written) { return written > 0; }

// A buffer the printers fill from a key; wiped when it held a secret.
struct Octets {
    // Filled through its address by the key-to-buffer calls; from then on this object owns the
    // memory.
    unsigned char *data = nullptr;
    // Must hold the real size before destruction, because the wipe covers exactly this many bytes.
    size_t len = 0;
    bool secret = false;
    Octets() = default;
    explicit Octets(bool s) : secret(s) {}
    // A copy would free the same memory twice.
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;
    ~Octets() {
        // A secret buffer that was never filled takes the plain branch, so the wipe never gets a
        // null pointer.
        if (data != nullptr && secret) {
            KVRL_CLEAR_FREE(data, len);
        } else {
            KVRL_FREE(data);
        }
    }
};

// ---- Finite-field keys -----------------------------------------------------------

struct FfcLabels {
    // The first three are header texts, of which one is printed; the last two label the numbers.
    const char *priv_type, *pub_type, *params_type;
    const char *priv, *pub;
};

// DH and DSA share one layout; only the labels and DH's private-length
// line differ.
int ffc_to_text(BIO *out, const BIGNUM *priv, const BIGNUM *pub, const FFC_PARAMS *params, const BIGNUM *p,
                int32_t priv_length, int selection, const FfcLabels &l) {
    // The most private part selected names the header: private, public and parameters together
    // give priv_type. The order of the tests is the rule.
    const char *type = (selection & kSelPriv) != 0     ? l.priv_type
                       : (selection & kSelPub) != 0    ? l.pub_type
                       : (selection & kSelParams) != 0 ? l.params_type
                                                       : nullptr;
    if ((selection & kSelPriv) != 0 && priv == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PRIVATE_KEY);
        return 0;
    }
    // A private selection needs the public number as well, because the private text prints both. A
    // key holding only the private number therefore fails here.
    if ((selection & (kSelPriv | kSelPub)) != 0 && pub == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return 0;
    }
    if ((selection & kSelParams) != 0 && params == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_PARAMETERS);
        return 0;
    }
    // Needed for every selection, even one without parameters, because the header states the bit
    // size of p. It comes last so that a missing selected part gets its own error first.
    if (p == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    // Without a key part in the selection there is no label: "(null)", as
    // the library writes absent texts elsewhere (a null %s is not for
    // every system's formatter).
    if (!put(BIO_printf(out, "%s: (%d bit)\n", type != nullptr ? type : "(null)", BN_num_bits(p)))) {
        return 0;
    }
    // Evaluation order is output order: private, public, parameters. The first refused write stops
    // the rest.
    if (((selection & kSelPriv) != 0 && !kvrl_bio_print_labeled_bignum(out, l.priv, priv)) ||
        ((selection & (kSelPriv | kSelPub)) != 0 && !kvrl_bio_print_labeled_bignum(out, l.pub, pub)) ||
        ((selection & kSelParams) != 0 && !kvrl_bio_print_ffc_params(out, params))) {
        return 0;
    }
    // Zero or less means no recommendation and no line. DSA passes 0, so its text never has one.
    if (priv_length > 0 &&
        !put(BIO_printf(out, "recommended-private-length: %ld bits\n", static_cast<long>(priv_length)))) {
        return 0;
    }
    return 1;
}

// Serves both the dh and dhx rows. The key's const is cast away only because the accessors take a
// non-const DH; the printer only reads.
int dh_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    auto *dh = static_cast<DH *>(const_cast<void *>(key));
    static constexpr FfcLabels kLabels = {"DH Private-Key", "DH Public-Key", "DH Parameters",
                                          "private-key:", "public-key:"};
    return ffc_to_text(out, DH_get0_private_bn(dh), DH_get0_public_bn(dh), kvrl_dh_get0_ffc_params(dh),
                       DH_get0_prime(dh), DH_get_private_length(dh), selection, kLabels);
}

// The same path as DH with other labels and no private length.
int dsa_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    auto *dsa = static_cast<DSA *>(const_cast<void *>(key));
    static constexpr FfcLabels kLabels = {"Private-Key", "Public-Key", "DSA-Parameters", "priv:", "pub: "};
    return ffc_to_text(out, DSA_get0_private_bn(dsa), DSA_get0_public_bn(dsa), kvrl_dsa_get0_ffc_params(dsa),
                       DSA_get0_prime(dsa), 0, selection, kLabels);
}

// ---- Elliptic-curve keys -------------------------------------------------------------

// The group's curve name(s) for a named curve, else every explicit part.
// Fails without a raise on a part the group lacks or a write refused.
int ec_param_to_text(BIO *out, const EC_KEY *ec, const EC_GROUP *group) {
    // A named curve is described by name alone, and the function returns before the explicit
    // parts.
    if ((EC_GROUP_get_encoding_flag(group) & EC_ENCODING_NAMED_CURVE) != 0) {
        const int nid = EC_GROUP_get_curve_nid(group);
        // A group flagged as named but without an identifier has nothing to print, so it fails.
        if (nid == 0 || !put(BIO_printf(out, "%s: %s\n", "ASN1 OID", OBJ_nid2sn(nid)))) {
            return 0;
        }
        const char *nist = EC_curve_nid_to_nist_name(nid);
        // The NIST name is an extra: a curve without one is still complete after the OID line.
        return nist == nullptr || put(BIO_printf(out, "%s: %s\n", "NIST CURVE", nist)) ? 1 : 0;
    }
    // Built in the key's own library context, and shared by the curve query and the generator
    // encoding below.
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(ec)));
    const BIGNUM *order = EC_GROUP_get0_order_bn(group);
    if (ctx == nullptr || order == nullptr) {
        return 0;
    }
    const int field = EC_GROUP_get_field_kind(group);
    if (!put(BIO_printf(out, "Field Type: %s\n", OBJ_nid2sn(field)))) {
        return 0;
    }
    kvrl::own::Bn p(BN_new());
    kvrl::own::Bn a(BN_new());
    kvrl::own::Bn b(BN_new());
    // One call fills all three numbers. For a characteristic-two field p receives the reduction
    // polynomial instead of a prime, which is why its label is chosen below.
    if (p == nullptr || a == nullptr || b == nullptr ||
        !EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get())) {
        return 0;
    }
    const char *plabel = "Prime:";
    // Only binary fields have a basis, so the extra line and the other label belong to them alone.
    // A basis of 0 means none is known and fails.
    if (field == kNidCharTwoField) {
        const int basis = EC_GROUP_get_basis_kind(group);
        if (basis == 0 || !put(BIO_printf(out, "Basis Type: %s\n", OBJ_nid2sn(basis)))) {
            return 0;
        }
        plabel = "Polynomial:";
    }
    if (!kvrl_bio_print_labeled_bignum(out, plabel, p.get()) || !kvrl_bio_print_labeled_bignum(out, "A:   ", a.get()) ||
        !kvrl_bio_print_labeled_bignum(out, "B:   ", b.get())) {
        return 0;
    }
    const int form = EC_GROUP_get_point_form(group);
    // The label follows the group's own point form, and the generator is encoded in that same form
    // so that text and bytes agree. An unknown form gives null and fails below.
    const char *glabel = form == EC_POINT_FORM_UNCOMPRESSED ? "Generator (uncompressed):"
                         : form == EC_POINT_FORM_HYBRID     ? "Generator (hybrid):"
                         : form == EC_POINT_FORM_COMPRESSED ? "Generator (compressed):"
                                                            : nullptr;
    const EC_POINT *generator = EC_GROUP_get0_generator_point(group);
    if (glabel == nullptr || generator == nullptr) {
        return 0;
    }
    Octets gen(true);
    // The call allocates into gen.data and returns the length; 0 means the encoding failed.
    gen.len = EC_POINT_to_alloc_octets(group, generator, form, &gen.data, ctx.get());
    if (gen.len == 0 || !kvrl_bio_print_labeled_buf(out, glabel, gen.data, gen.len) ||
        !kvrl_bio_print_labeled_bignum(out, "Order: ", order)) {
        return 0;
    }
    const BIGNUM *cofactor = EC_GROUP_get0_cofactor_bn(group);
    // The cofactor is optional: null or zero leaves the line out and is not a failure.
    if (cofactor != nullptr && !BN_is_zero(cofactor) && !kvrl_bio_print_labeled_bignum(out, "Cofactor: ", cofactor)) {
        return 0;
    }
    const unsigned char *seed = EC_GROUP_get0_seed_bytes(group);
    // The seed is optional too, and its length is asked for only when there is one.
    return seed == nullptr || kvrl_bio_print_labeled_buf(out, "Seed:", seed, EC_GROUP_get_seed_length(group)) ? 1 : 0;
}

// Prints EC and SM2 keys. Both key parts are encoded into buffers before the header is written, so
// a missing part or failed encoding fails with the output still empty. The curve description
// follows only if parameters were selected.
int ec_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *ec = static_cast<const EC_KEY *>(key);
    const EC_GROUP *group = EC_KEY_get0_curve_group(ec);
    // Even a text of the key parts alone needs the group, since the header takes its field size
    // and strength from it.
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    // Marked secret so that the encoded private key is wiped on every return path, including the
    // early failures.
    Octets priv(true);
    Octets pub;
    // Stays null when no header is due: nothing relevant was selected, or only the parameters of
    // the SM2 curve.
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
    // As with the finite-field keys, a private selection also prints the public key and so
    // requires it.
    if ((selection & (kSelPriv | kSelPub)) != 0) {
        if (EC_KEY_get0_public_point(ec) == nullptr) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
            return 0;
        }
        // Uses the key's point form, not the group's; the generator in the parameters uses the
        // group's, so the two can differ in one text.
        pub.len = EC_KEY_public_to_buffer(ec, EC_KEY_get_point_form(ec), &pub.data, nullptr);
        if (pub.len == 0) {
            return 0;
        }
    }
    // Skipped for a null type. A parameters-only selection on the SM2 curve thus starts directly
    // with the curve's own lines.
    if (type != nullptr && !put(BIO_printf(out, "%s: (%d bit field, %d bit security level)\n", type,
                                           EC_GROUP_get_degree(group), EC_GROUP_get_security_strength(group)))) {
        return 0;
    }
    // A non-null buffer doubles as the sign that the part was selected. With only the public bit
    // set priv.data is still null and no "priv:" dump appears.
    if ((priv.data != nullptr && !kvrl_bio_print_labeled_buf(out, "priv:", priv.data, priv.len)) ||
        (pub.data != nullptr && !kvrl_bio_print_labeled_buf(out, "pub:", pub.data, pub.len))) {
        return 0;
    }
    // The key parts alone are a complete text.
    return (selection & kSelParams) != 0 ? ec_param_to_text(out, ec, group) : 1;
}

// Prints the four X and Ed key types from the record's raw bytes. There are no parameters to show,
// and one keylen gives the length of both the private and the public dump.
int ecx_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto *ecx = static_cast<const ECX_KEY *>(key);
    // Indexed by the key's type value, so the order has to match that enumeration. A new type
    // needs its name at the matching place.
    static constexpr std::array<const char *, 4> kNames = {"X25519", "X448", "ED25519", "ED448"};
    // The cast to an unsigned type turns a negative value into a huge one, so the single
    // comparison below rejects values out of range on either side.
    const auto kind = static_cast<size_t>(ecx->type);
    if (kind >= kNames.size()) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    const char *name = kNames[kind];
    // Private is tested first, so a selection with both bits gets one header, the private one.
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

// Element i of one of the factor lists, null past its end.
const BIGNUM *factor(const KOVREL_SK *list, int i) {
    // Only the upper end is tested; callers must pass an index of 0 or more, as all those below
    // do.
    return i < KOVREL_sk_count(list) ? static_cast<const BIGNUM *>(KOVREL_sk_get(list, i)) : nullptr;
}

// Describes the PSS limits according to the key's type flag. A plain RSA key should have none, so
// it prints nothing when they are at their defaults and a warning line otherwise. The warning is
// not a failure: the answer is still 1 if it was written.
int rsa_pss_restrictions_to_text(BIO *out, RSA *rsa) {
    const RSA_PSS_RESTRICTIONS *r = kvrl_rsa_get0_pss_restrictions(rsa);
    switch (RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK)) {
    case KVRL_RSA_FLAG_TYPE_RSA:
        return kvrl_rsa_pss_restrictions_is_default(r) || put(BIO_printf(out, "(INVALID PSS PARAMETERS)\n")) ? 1 : 0;
    case KVRL_RSA_FLAG_TYPE_PSS:
        break;
    default:
        // Any other type has no PSS text, which counts as success.
        return 1;
    }
    // An unrestricted PSS key gets one line of its own, so the reader can tell it from a plain RSA
    // key.
    if (kvrl_rsa_pss_restrictions_is_default(r)) {
        return put(BIO_printf(out, "No PSS parameter restrictions\n")) ? 1 : 0;
    }
    const int hash = kvrl_rsa_pss_restrictions_digest_nid(r);
    const int mgf = kvrl_rsa_pss_restrictions_mgf_nid(r);
    const int mgf1_hash = kvrl_rsa_pss_restrictions_mgf1_digest_nid(r);
    const int salt = kvrl_rsa_pss_restrictions_salt_length(r);
    const int trailer = kvrl_rsa_pss_restrictions_trailer(r);
    // Appended to each value equal to its default, so the reader sees which limits were really
    // chosen. A salt length of 20 prints "20 (default)", one of 32 just "32".
    const char *dflt = " (default)";
    // Five writes joined by &&, so the first refused one ends the text and gives 0. The mask line
    // is marked default only if both the function and its hash match: MGF1 with another hash is
    // not.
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

// Writes the RSA text using three empty lists supplied by rsa_to_text, which also frees them. The
// split lets this function return early anywhere without leaking a list.
int rsa_to_text_with(BIO *out, RSA *rsa, int selection, KOVREL_SK *primes, KOVREL_SK *exps, KOVREL_SK *coeffs) {
    const bool priv = (selection & kSelPriv) != 0;
    // Used when neither key part is selected; both labels then stay null.
    const char *type = "RSA key";
    const char *mod_label = nullptr;
    const char *exp_label = nullptr;
    // The modulus and exponent labels differ between private and public text in wording and
    // capitals. Tools may parse this output, so keep both sets as they are.
    if (priv) {
        type = "Private-Key";
        mod_label = "modulus:";
        exp_label = "publicExponent:";
    } else if ((selection & kSelPub) != 0) {
        type = "Public-Key";
        mod_label = "Modulus:";
        exp_label = "Exponent:";
    }
    const BIGNUM *n = nullptr;
    const BIGNUM *e = nullptr;
    const BIGNUM *d = nullptr;
    // Lends pointers to the key's own numbers; none of them is freed here.
    RSA_get0_key_parts(rsa, &n, &e, &d);
    // Fills all three lists, even for a public text. It runs before the header because the private
    // header states the number of primes.
    if (!kvrl_rsa_collect_all_factors(rsa, primes, exps, coeffs)) {
        return 0;
    }
    const int nprimes = KOVREL_sk_count(primes);
    // A key without a modulus is given as 0 bits, as BN_num_bits needs a number to measure.
    const int bits = n != nullptr ? BN_num_bits(n) : 0;
    const int header = priv ? BIO_printf(out, "%s: (%d bit, %d primes)\n", type, bits, nprimes)
                            : BIO_printf(out, "%s: (%d bit)\n", type, bits);
    if (!put(header) || !kvrl_bio_print_labeled_bignum(out, mod_label, n) ||
        !kvrl_bio_print_labeled_bignum(out, exp_label, e)) {
        return 0;
    }
    // The first two primes have fixed labels without a numbering scheme shared with the rest:
    // there are two exponents but only one coefficient, so the coefficient list runs one behind
    // the others.
    if (priv) {
        if (!kvrl_bio_print_labeled_bignum(out, "privateExponent:", d) ||
            !kvrl_bio_print_labeled_bignum(out, "prime1:", factor(primes, 0)) ||
            !kvrl_bio_print_labeled_bignum(out, "prime2:", factor(primes, 1)) ||
            !kvrl_bio_print_labeled_bignum(out, "exponent1:", factor(exps, 0)) ||
            !kvrl_bio_print_labeled_bignum(out, "exponent2:", factor(exps, 1)) ||
            !kvrl_bio_print_labeled_bignum(out, "coefficient:", factor(coeffs, 0))) {
            return 0;
        }
        // The extra primes: a numbered label line, then the number without
        // a label.
        for (int i = 2; i < nprimes; ++i) {
            if (!put(BIO_printf(out, "prime%d:", i + 1)) ||
                !kvrl_bio_print_labeled_bignum(out, nullptr, factor(primes, i)) ||
                !put(BIO_printf(out, "exponent%d:", i + 1)) ||
                !kvrl_bio_print_labeled_bignum(out, nullptr, factor(exps, i)) ||
                !put(BIO_printf(out, "coefficient%d:", i + 1)) ||
                !kvrl_bio_print_labeled_bignum(out, nullptr, factor(coeffs, i - 1))) {
                return 0;
            }
        }
    }
    // The PSS lines depend on the other-parameters bit alone, so they can follow a private or a
    // public text.
    return (selection & kSelOther) != 0 ? rsa_pss_restrictions_to_text(out, rsa) : 1;
}

int rsa_to_text(BIO *out, const void *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The lists borrow the key's numbers: only the lists are freed.
    KOVREL_SK *primes = KOVREL_sk_create();
    // All three are created before any is tested, so the one release block at the end covers every
    // outcome.
    KOVREL_SK *exps = KOVREL_sk_create();
    KOVREL_SK *coeffs = KOVREL_sk_create();
    int ok = 0;
    if (primes == nullptr || exps == nullptr || coeffs == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_CRYPTO_LIB);
    } else {
        // The result is kept rather than returned, because the lists must still be released.
        ok = rsa_to_text_with(out, static_cast<RSA *>(const_cast<void *>(key)), selection, primes, exps, coeffs);
    }
    KOVREL_sk_release(primes);
    KOVREL_sk_release(exps);
    KOVREL_sk_release(coeffs);
    return ok;
}

// ---- Post-quantum keys -------------------------------------------------------------------

int ml_kem_to_text(BIO *out, const void *key, int selection) {
    // Only adapts the key's type to the common printer signature; selection handling and layout
    // belong to the called function, whose answer is passed on unchanged. The next two do the
    // same.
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

// The provider context itself serves as the encoder context, so there is nothing to allocate.
void *key2text_newctx(void *provctx) { return provctx; }
// Must stay empty: the pointer is the provider's context, which this encoder does not own.
void key2text_freectx(void *) {}

// One instance per key management, as the dispatch signature cannot carry it. The first argument
// is the provider context directly, because newctx handed it out as such.
template <const KVRL_DISPATCH *Keymgmt>
void *key2text_import_object(void *provctx, int selection, const KVRL_PARAM params[]) {
    return kvrl_prov_import_key(Keymgmt, provctx, selection, params);
}

// Pairs with the import of the same key management.
template <const KVRL_DISPATCH *Keymgmt>
void key2text_free_object(void *key) {
    kvrl_prov_free_key(Keymgmt, key);
}

// The encoder of one row: the key as text through its printer.  The
// passphrase is never needed.
int key2text_encode(Printer print, const char *name, void *provctx, KVRL_CORE_BIO *cout, const void *key,
                    const KVRL_PARAM key_abstract[], int selection) {
    // A printer reads a real key record and cannot work from a parameter description, so this is
    // refused with an error under the row's function name.
    if (key_abstract != nullptr) {
        kvrl_err_raise(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT, __FILE__, __LINE__, name, nullptr);
        return 0;
    }
    // Wraps the caller's output for the printers, which know only BIO.
    BIO *out = kvrl_bio_new_from_core_bio(static_cast<PROV_CTX *>(provctx), cout);
    if (out == nullptr) {
        return 0;
    }
    // Held until the wrapper is freed, so the wrapper is released whether or not the printer
    // succeeded. The answer is the printer's alone.
    const int r = print(out, key, selection);
    BIO_free(out);
    return r;
}

}  // namespace

// Each row: (table name stem, key management, printer).  The encode
// function is named by the stem with "2text_encode".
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

// The encode function of each row, named by its stem.
#define KVRL_KEY2TEXT_ENCODE(stem, keymgmt, printer)                                                             \
    int stem##2text_encode(void *provctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[], \
                           int selection, KVRL_PASSPHRASE_CALLBACK, void *) {                                    \
        return key2text_encode(printer, #stem "2text_encode", provctx, cout, key, key_abstract, selection);      \
    }
namespace {
// Expands every row into an encode function: the rsapss row becomes rsapss2text_encode, which
// prints through rsa_to_text. This has to come before the tables below, which take these
// functions' addresses.
KVRL_KEY2TEXT_ROWS(KVRL_KEY2TEXT_ENCODE)
}  // namespace
#undef KVRL_KEY2TEXT_ENCODE

// Ties a row's five functions together. The key management argument selects the import and free
// instances, the stem the encode function. The printer argument goes unused here because the
// encode function already contains it.
#define KVRL_KEY2TEXT_TABLE(stem, keymgmt, printer)                                                            \
    KVRL_DISPATCH_TABLE(kvrl_##stem##_to_text_encoder_functions, (KVRL_FUNC_ENCODER_NEWCTX, &key2text_newctx), \
                        (KVRL_FUNC_ENCODER_FREECTX, &key2text_freectx),                                        \
                        (KVRL_FUNC_ENCODER_IMPORT_OBJECT, &key2text_import_object<keymgmt>),                   \
                        (KVRL_FUNC_ENCODER_FREE_OBJECT, &key2text_free_object<keymgmt>),                       \
                        (KVRL_FUNC_ENCODER_ENCODE, &stem##2text_encode));
// The same row list as above, so no table can lack its encode function. A new key type needs just
// one new row, plus a printer if no existing one fits.
KVRL_KEY2TEXT_ROWS(KVRL_KEY2TEXT_TABLE)
#undef KVRL_KEY2TEXT_TABLE
