// The legacy key method of EC keys (id-ecPublicKey; SM2 keys reach it
// through their alias): the RFC 5480 SubjectPublicKeyInfo (the point's
// octets, the curve as a named curve's OBJECT or ECParameters), the RFC
// 5915 ECPrivateKey inside PKCS#8 (the parameters in the algorithm, not in
// the key), the traditional ECPrivateKey, printing, checks and the move to
// and from a provider's key management.  Also the keys of those forms.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/x509.h>

#include "internal/ec.h"
#include "internal/ec_key.h"
#include "internal/ec_params.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/param_decode.h"

#include <algorithm>
#include <cstring>

namespace {

// The one identifier used in this module for the key type: keys are attached under it, the table
// below carries it, and its OBJECT is written as the algorithm of both public and private
// encodings.
constexpr int kIdEc = 408;

// A buffer of a key's encoding, freed on every exit; a secret one is wiped.
struct Buffer {
    // Null while nothing has been encoded, which the printing code also uses to tell whether a
    // part is present.
    unsigned char *data = nullptr;
    size_t len = 0;
    // A secret buffer is cleared over len octets, so len has to be set whenever data is. For an
    // ordinary buffer len plays no part in the release.
    bool secret = false;
    Buffer() = default;
    explicit Buffer(bool is_secret) : secret(is_secret) {}
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() {
        if (data == nullptr) {
            return;
        }
        if (secret) {
            KVRL_CLEAR_FREE(data, len);
        } else {
            KVRL_FREE(data);
        }
    }
};

// The cast is unchecked: the key object must hold an EC key or nothing. An empty object yields
// null, which callers have to expect.
const EC_KEY *key_of(const EVP_PKEY *pk) { return static_cast<const EC_KEY *>(pk->legacy_key); }
EC_KEY *key_of(EVP_PKEY *pk) { return static_cast<EC_KEY *>(pk->legacy_key); }

// Hands a key to the key object as an EC key (the attach makes it SM2 on
// the SM2 curve); a refused attach releases it.
int attach(EVP_PKEY *pk, kvrl::own::EcKey key) {
    // Accepting null lets callers pass a decoder's or allocator's result straight in. The holder
    // gives up the key only after the attach has succeeded, so each key is released exactly once
    // on either path.
    if (key == nullptr || !EVP_PKEY_attach_legacy_key(pk, kIdEc, key.get())) {
        return 0;
    }
    (void)key.release();
    return 1;
}

// The algorithm parameter of a key: the curve's OBJECT when its group is
// marked named and has an identifier, else ECParameters as a SEQUENCE;
// 1, or 0.
int eckey_param2type(int *ptype, void **pval, const EC_KEY *key) {
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PARAMETERS);
        return 0;
    }
    const int nid = EC_GROUP_get_curve_nid(group);
    // Both conditions are needed. A curve with an identifier is still written out in full if its
    // group is not marked named, and a group marked named but without an identifier has nothing to
    // be named by.
    if (EC_GROUP_get_encoding_flag(group) != 0 && nid != 0) {
        ASN1_OBJECT *obj = OBJ_nid2obj(nid);
        // An identifier can be known by number yet have no encoded OID, and an OBJECT of length
        // zero would be useless to a reader.
        if (obj == nullptr || OBJ_length(obj) == 0) {
            ASN1_OBJECT_free(obj);
            KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_OID);
            return 0;
        }
        *pval = obj;
        *ptype = V_ASN1_OBJECT;
        return 1;
    }
    kvrl::own::Asn1String str(ASN1_STRING_new());
    if (str == nullptr) {
        return 0;
    }
    // Starting from null makes the encoder allocate the buffer. ASN1_STRING_set0 then takes it
    // over, so from there on freeing the string frees the encoding too.
    unsigned char *der = nullptr;
    const int len = i2d_ECParameters(key, &der);
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    ASN1_STRING_set0(str.get(), der, len);
    // Typed SEQUENCE, as a decoded parameter is, so that a record written
    // here compares equal to its own DER read back.
    str->type = V_ASN1_SEQUENCE;
    *pval = str.release();
    *ptype = V_ASN1_SEQUENCE;
    return 1;
}

// The parameter eckey_param2type made, freed when it is a string (an
// object is the database's).
void free_param(int ptype, void *pval) {
    if (ptype == V_ASN1_SEQUENCE) {
        ASN1_STRING_free(static_cast<ASN1_STRING *>(pval));
    }
}

// The parameter and the point's octets are made separately and handed over together.
// X509_PUBKEY_set0_components owns both once it succeeds; before that, or when it fails, they are
// still this function's to free.
int eckey_pub_encode(X509_PUBKEY *pk, const EVP_PKEY *pkey) {
    const EC_KEY *ec_key = key_of(pkey);
    void *pval = nullptr;
    int ptype = V_ASN1_UNDEF;
    if (!eckey_param2type(&ptype, &pval, ec_key)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // A first call without a buffer gives the length. When it is not positive, penc stays null and
    // the shared failure path below runs.
    const int penclen = i2o_ECPublicKey(ec_key, nullptr);
    unsigned char *penc =
        penclen > 0 ? static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(penclen))) : nullptr;
    // The encoder advances the pointer it is given, so a second one is used and penc keeps the
    // start of the buffer.
    unsigned char *p = penc;
    if (penc == nullptr || i2o_ECPublicKey(ec_key, &p) != penclen ||
        !X509_PUBKEY_set0_components(pk, OBJ_nid2obj(kIdEc), ptype, pval, penc, penclen)) {
        free_param(ptype, pval);
        KVRL_FREE(penc);
        return 0;
    }
    return 1;
}

// The curve comes from the algorithm's parameters and has to be in the key before the point is
// read, because the octets can only be interpreted on a known curve.
int eckey_pub_decode(EVP_PKEY *pkey, const X509_PUBKEY *pubkey) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    const unsigned char *p = nullptr;
    int pklen = 0;
    X509_ALGOR *palg = nullptr;
    if (!X509_PUBKEY_get0_libctx(&libctx, &propq, pubkey) ||
        !X509_PUBKEY_get0_components(nullptr, &p, &pklen, &palg, pubkey)) {
        return 0;
    }
    kvrl::own::EcKey eckey(kvrl_ec_key_param_from_x509_algor(palg, libctx, propq));
    if (eckey == nullptr) {
        return 0;
    }
    // A plain pointer for the decoder to fill the existing key through; ownership stays with
    // eckey, which releases it on failure.
    EC_KEY *raw = eckey.get();
    if (o2i_ECPublicKey(&raw, &p, pklen) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    return attach(pkey, std::move(eckey));
}

// A field-by-field view of a key, whose encoding flags may be changed
// without touching the key (the view owns nothing).
struct KeyView {
    ec_key_st view{};
    // Copies pointers, not what they point to, so the view must not outlive the key and must never
    // be released as a key. Fields not copied here keep their initial value, which matters if an
    // encoder comes to need another one.
    explicit KeyView(const EC_KEY *key) {
        view.key_ops = key->key_ops;
        view.format_version = key->format_version;
        view.curve_group = key->curve_group;
        view.public_point = key->public_point;
        view.private_scalar = key->private_scalar;
        view.encoding_flags = key->encoding_flags;
        view.key_flags = key->key_flags;
        view.lib_ctx = key->lib_ctx;
        view.prop_query = key->prop_query;
        view.dirty_count = key->dirty_count;
    }
};

int eckey_priv_encode(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pkey) {
    const EC_KEY *key = key_of(pkey);
    // The call with null arguments is made for its error entry alone: with a null key it returns
    // before touching its output pointers.
    if (key == nullptr) {
        // A key object without a key has no parameters to write.
        (void)eckey_param2type(nullptr, nullptr, nullptr);
        KVRL_RAISE(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    KeyView ec_key(key);
    void *pval = nullptr;
    int ptype = V_ASN1_UNDEF;
    if (!eckey_param2type(&ptype, &pval, &ec_key.view)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    // RFC 5915 section 3: the parameters travel in the algorithm, and are
    // left out of the key.
    ec_key.view.encoding_flags |= EC_KEY_ENC_NO_PARAMETERS;
    // Allocated by the encoder, as it starts from null. It holds the private scalar, so the
    // failure path below clears it before freeing.
    unsigned char *ep = nullptr;
    const int eplen = i2d_ECPrivateKey(&ec_key.view, &ep);
    if (eplen <= 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        free_param(ptype, pval);
        return 0;
    }
    // On success the PKCS#8 structure owns both the parameter and the key octets, and neither may
    // be freed here.
    if (!PKCS8_pkey_set0(p8, OBJ_nid2obj(kIdEc), 0, ptype, pval, ep, eplen)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        KVRL_CLEAR_FREE(ep, static_cast<size_t>(eplen));
        free_param(ptype, pval);
        return 0;
    }
    return 1;
}

// Returns 1 for equal, 0 for different and -2 when the keys cannot be compared. The comparison
// runs on b's group, and the curves themselves are not compared here; that is the work of
// eckey_param_cmp.
int eckey_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    const EC_KEY *ka = key_of(a);
    const EC_KEY *kb = key_of(b);
    const EC_GROUP *group = kb != nullptr ? EC_KEY_get0_curve_group(kb) : nullptr;
    const EC_POINT *pa = ka != nullptr ? EC_KEY_get0_public_point(ka) : nullptr;
    const EC_POINT *pb = kb != nullptr ? EC_KEY_get0_public_point(kb) : nullptr;
    if (group == nullptr || pa == nullptr || pb == nullptr) {
        return -2;
    }
    const int r = EC_POINT_cmp(group, pa, pb, nullptr);
    // EC_POINT_cmp uses the opposite sense: its 0 becomes 1, its 1 becomes 0, and its error value
    // becomes -2.
    return r == 0 ? 1 : r == 1 ? 0 : -2;
}

enum class Kind { priv = 0, pub = 1, params = 2 };

// Encodes everything it needs before printing, then writes through one chain in which the first
// failure stops the rest. Text already written stays in the BIO. A private or public part that the
// key lacks is left out without an error, so a private print of a public key still succeeds.
int do_print(BIO *bp, const EC_KEY *key, int off, Kind kind) {
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    Buffer pub;
    // Marked secret so that the scalar's octets are wiped on every way out.
    Buffer priv(true);
    bool ok = true;
    // The public point is printed for private keys as well; only the parameter form leaves it out.
    if (kind != Kind::params && EC_KEY_get0_public_point(key) != nullptr) {
        pub.len = EC_KEY_public_to_buffer(key, EC_KEY_get_point_form(key), &pub.data, nullptr);
        ok = pub.len != 0;
    }
    if (ok && kind == Kind::priv && EC_KEY_get0_private_bn(key) != nullptr) {
        priv.len = EC_KEY_private_to_buffer(key, &priv.data);
        ok = priv.len != 0;
    }
    const char *title = kind == Kind::priv ? "Private-Key" : kind == Kind::pub ? "Public-Key" : "ECDSA-Parameters";
    ok = ok && BIO_indent(bp, off, 128) > 0 &&
         BIO_printf(bp, "%s: (%d bit)\n", title, EC_GROUP_get_order_bit_count(group)) > 0;
    // The label is indented by off and the octets by four more: with off = 4, the label starts
    // after 4 spaces and the dump after 8.
    if (ok && priv.data != nullptr) {
        ok = BIO_printf(bp, "%*spriv:\n", off, "") > 0 && ASN1_buf_print(bp, priv.data, priv.len, off + 4);
    }
    if (ok && pub.data != nullptr) {
        ok = BIO_printf(bp, "%*spub:\n", off, "") > 0 && ASN1_buf_print(bp, pub.data, pub.len, off + 4);
    }
    ok = ok && ECPKParameters_print(bp, group, off);
    if (!ok) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    return 1;
}

int eckey_priv_print(BIO *bp, const EVP_PKEY *pk, int off, ASN1_PCTX *) {
    return do_print(bp, key_of(pk), off, Kind::priv);
}
int eckey_pub_print(BIO *bp, const EVP_PKEY *pk, int off, ASN1_PCTX *) {
    return do_print(bp, key_of(pk), off, Kind::pub);
}
int eckey_param_print(BIO *bp, const EVP_PKEY *pk, int off, ASN1_PCTX *) {
    return do_print(bp, key_of(pk), off, Kind::params);
}

int eckey_size(const EVP_PKEY *pk) { return ECDSA_sig_max_der_size(key_of(pk)); }

// Null covers both a key object without a key and a key without a curve, so the callers below need
// one test for the two cases.
const EC_GROUP *group_of(const EVP_PKEY *pk) {
    const EC_KEY *key = key_of(pk);
    return key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
}

// Counts the bits of the group order, not of the field, and gives 0 when there is no curve.
int eckey_bits(const EVP_PKEY *pk) {
    const EC_GROUP *group = group_of(pk);
    return group != nullptr ? EC_GROUP_get_order_bit_count(group) : 0;
}

int eckey_security_bits(const EVP_PKEY *pk) {
    const EC_GROUP *group = group_of(pk);
    return group != nullptr ? EC_GROUP_get_security_strength(group) : 0;
}

// A failed decode arrives at attach as null and comes back as 0, so there is no separate check
// here.
int eckey_param_decode(EVP_PKEY *pk, const unsigned char **pder, int derlen) {
    return attach(pk, kvrl::own::EcKey(d2i_ECParameters(nullptr, pder, derlen)));
}

int eckey_param_encode(const EVP_PKEY *pk, unsigned char **pder) { return i2d_ECParameters(key_of(pk), pder); }

int eckey_param_missing(const EVP_PKEY *pk) { return group_of(pk) == nullptr ? 1 : 0; }

// Fails when the source has no curve. An existing key in the target has only its group replaced;
// otherwise a new key is made for it.
int eckey_param_copy(EVP_PKEY *to, const EVP_PKEY *from) {
    const EC_GROUP *src = group_of(from);
    kvrl::own::EcGroup group(src != nullptr ? EC_GROUP_duplicate(src) : nullptr);
    if (group == nullptr) {
        return 0;
    }
    if (key_of(to) == nullptr) {
        // A new key takes the group before it is attached, so that the
        // attach sees its curve (SM2 or not).
        kvrl::own::EcKey fresh(EC_KEY_create());
        if (fresh == nullptr || !EC_KEY_assign_group(fresh.get(), group.get())) {
            return 0;
        }
        return attach(to, std::move(fresh));
    }
    return EC_KEY_assign_group(key_of(to), group.get()) ? 1 : 0;
}

// Returns 1 for the same curve, 0 otherwise and -2 when either side has none. A comparison that
// fails also counts as 0, since only the result 0 of EC_GROUP_compare means equal.
int eckey_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    const EC_GROUP *ga = group_of(a);
    const EC_GROUP *gb = group_of(b);
    if (ga == nullptr || gb == nullptr) {
        return -2;
    }
    return EC_GROUP_compare(ga, gb, nullptr) == 0 ? 1 : 0;
}

void eckey_free(EVP_PKEY *pk) { EC_KEY_release(key_of(pk)); }

// The meaning of arg1 and arg2 depends on op: octets and their length for setting a point, a
// buffer pointer to fill for getting one, and an int to fill for the digest. Unknown operations
// return -2, which is distinct from the failure value 0.
int eckey_ctrl(EVP_PKEY *pk, int op, long arg1, void *arg2) {
    switch (op) {
    case EVP_PKEY_CTRL_SET1_TLS_ENCPT: {
        EC_KEY *key = key_of(pk);
        // A negative length would read as a huge one.
        if (key == nullptr || pk->keymgmt != nullptr || arg1 < 0) {
            return 0;
        }
        return EC_KEY_public_from_octets(key, static_cast<const unsigned char *>(arg2), static_cast<size_t>(arg1),
                                         nullptr);
    }
    case EVP_PKEY_CTRL_GET1_TLS_ENCPT: {
        const EC_KEY *key = key_of(pk);
        if (key == nullptr) {
            return 0;
        }
        // The encoder allocates the buffer and arg2 receives it, so the caller has to free it. The
        // returned length is 0 on failure.
        const size_t len =
            EC_KEY_public_to_buffer(key, EC_POINT_FORM_UNCOMPRESSED, static_cast<unsigned char **>(arg2), nullptr);
        return static_cast<int>(std::min<size_t>(len, INT_MAX));
    }
    case EVP_PKEY_CTRL_DEFAULT_MD_NID:
        // SM2 signatures are defined over SM3 only (GB/T 32918.2).
        if (pk->type == EVP_PKEY_SM2) {
            *static_cast<int *>(arg2) = NID_SM3;
            // By the convention of this control, 2 says that the digest is mandatory, while the 1
            // below only recommends one.
            return 2;
        }
        *static_cast<int *>(arg2) = NID_SHA256;
        return 1;
    default:
        return -2;
    }
}

// Reads the traditional form, in which the curve is expected inside the key itself; no algorithm
// identifier is at hand here to supply it, unlike in PKCS#8.
int old_eckey_priv_decode(EVP_PKEY *pk, const unsigned char **pder, int derlen) {
    return attach(pk, kvrl::own::EcKey(d2i_ECPrivateKey(nullptr, pder, derlen)));
}

int old_eckey_priv_encode(const EVP_PKEY *pk, unsigned char **pder) { return i2d_ECPrivateKey(key_of(pk), pder); }

// Asks for a private scalar before the general check. The public check below runs the same
// EC_KEY_check_key without that demand, so a key with only a public point can pass there and not
// here.
int ec_pkey_check(const EVP_PKEY *pk) {
    const EC_KEY *key = key_of(pk);
    if (key == nullptr || EC_KEY_get0_private_bn(key) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
        return 0;
    }
    return EC_KEY_check_key(key);
}

int ec_pkey_public_check(const EVP_PKEY *pk) {
    const EC_KEY *key = key_of(pk);
    return key != nullptr ? EC_KEY_check_key(key) : 0;
}

int ec_pkey_param_check(const EVP_PKEY *pk) {
    const EC_GROUP *group = group_of(pk);
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PARAMETERS);
        return 0;
    }
    return EC_GROUP_check(group, nullptr);
}

// Gives 0 for an empty key object, and the count kept in the key otherwise. The cast fixes the
// result to the 32 bits of the table's slot.
uint32_t ec_pkey_dirty_cnt(const EVP_PKEY *pk) {
    const EC_KEY *key = key_of(pk);
    return key != nullptr ? static_cast<uint32_t>(key->dirty_count) : 0;
}

// The numbers the group export takes from the context live in its frame
// until the array is built.
struct Frame {
    BN_CTX *ctx;
    // Start and end are paired by the object's lifetime, so each early return in the export closes
    // the frame.
    explicit Frame(BN_CTX *c) : ctx(c) { BN_CTX_start(ctx); }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    ~Frame() { BN_CTX_end(ctx); }
};

// Turns the key into a parameter array and passes it to importer. The curve is required, while the
// public point and the private scalar are added when present, and selection records which parts
// went in. It must match the array, since it is all that tells the importer what to expect.
int ec_pkey_export_to(const EVP_PKEY *from, void *to_keydata, kvrl_pkey_import_fn importer, KVRL_LIB_CTX *libctx,
                      const char *propq) {
    const EC_KEY *key = key_of(from);
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    if (group == nullptr) {
        return 0;
    }
    kvrl::own::ParamBld bld(KVRL_PARAM_BLD_create());
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(libctx));
    if (bld == nullptr || ctx == nullptr) {
        return 0;
    }
    // Declared after ctx so that it ends before the context is freed, and kept to the end of the
    // function because the builder is still to be read when the array is made.
    Frame frame(ctx.get());
    // Receives an allocation made while the group is described. Like pub, it lives at function
    // scope so that its memory outlasts the building of the array.
    Buffer gen;
    Buffer pub;
    if (!ec_group_todata_decoder(group, bld.get(), nullptr, libctx, propq, ctx.get(), &gen.data)) {
        return 0;
    }
    int selection = KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;
    if (EC_KEY_get0_public_point(key) != nullptr) {
        pub.len = EC_KEY_public_to_buffer(key, EC_KEY_get_point_form(key), &pub.data, ctx.get());
        // A length of 0 is a failed encoding. It ends the export instead of passing on a key whose
        // public part was silently dropped.
        if (pub.len == 0 || !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PUB_KEY, pub.data, pub.len)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
    }
    if (const BIGNUM *priv = EC_KEY_get0_private_bn(key); priv != nullptr) {
        const int bits = EC_GROUP_get_order_bit_count(group);
        const int cofactor = (EC_KEY_get_flag_bits(key) & EC_KEY_FLAG_COFACTOR_ECDH) != 0 ? 1 : 0;
        // The scalar always takes the order's whole length.
        if (bits <= 0 ||
            !KVRL_PARAM_BLD_push_BN_pad(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, priv, static_cast<size_t>(bits + 7) / 8) ||
            !KVRL_PARAM_BLD_push_int(bld.get(), "use-cofactor-flag", cofactor)) {
            return 0;
        }
        // The cofactor setting is pushed together with the scalar, which is why both selections
        // are added in one step.
        selection |= KVRL_KEYMGMT_SELECT_PRIVATE_KEY | KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;
    }
    kvrl::own::SecretParams params(KVRL_PARAM_BLD_to_param(bld.get()));
    // The array lives only until this function returns, so the importer has to take what it needs
    // during the call. Its result is returned as it is.
    return params != nullptr ? importer(to_keydata, selection, params.get()) : 0;
}

// The reverse of the export: builds a fresh key from the parameters and attaches it to the key
// object of the given context. That object is changed only by the final attach, so a failure
// before it leaves it as it was.
int ec_pkey_import_from(const KVRL_PARAM params[], void *vpctx) {
    auto *ctx = static_cast<EVP_PKEY_CTX *>(vpctx);
    EVP_PKEY *pk = EVP_PKEY_CTX_get0_key(ctx);
    kvrl::own::EcKey key(EC_KEY_new_for_libctx(ctx->libctx, ctx->propquery));
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    EC_GROUP_PARSED_PARAMS slots{};
    // The order matters: the group comes before the point and the scalar, which belong to a curve.
    // The first step that fails ends the chain, and the unfinished key is released by its holder.
    if (!kvrl::params::decode(params, kvrl::ec::kImportFields, slots, nullptr, kvrl::ec::kParamsSource) ||
        !kvrl_ec_key_group_from_parsed_params(key.get(), &slots) ||
        !kvrl_ec_key_otherparams_from_parsed(key.get(), &slots) ||
        !kvrl_ec_key_from_parsed_params(key.get(), &slots, 1)) {
        return 0;
    }
    return attach(pk, std::move(key));
}

// A failed duplicate reaches attach as null and is reported as 0.
int ec_pkey_copy(EVP_PKEY *to, EVP_PKEY *from) {
    const EC_KEY *src = key_of(from);
    if (src == nullptr) {
        // An empty key object keeps its type (an empty SM2 key stays SM2).
        return EVP_PKEY_set_type_id(to, from->type);
    }
    return attach(to, kvrl::own::EcKey(EC_KEY_duplicate(src)));
}

int ec_priv_decode_ex(EVP_PKEY *pk, const PKCS8_PRIV_KEY_INFO *p8, KVRL_LIB_CTX *libctx, const char *propq) {
    return attach(pk, kvrl::own::EcKey(kvrl_ec_key_from_pkcs8(p8, libctx, propq)));
}

// Slots not assigned stay null through the value initialisation. The function is constexpr so that
// the table it returns can be a constant.
constexpr EVP_PKEY_LEGACY_ASN1_METHOD make() {
    EVP_PKEY_LEGACY_ASN1_METHOD m{};
    m.pkey_id = kIdEc;
    m.pkey_base_id = kIdEc;
    m.pem_str = "EC";
    m.info = "Kovrel EC algorithm";
    m.pub_cmp = eckey_pub_cmp;
    m.pub_print = eckey_pub_print;
    m.priv_print = eckey_priv_print;
    m.pkey_size = eckey_size;
    m.pkey_bits = eckey_bits;
    m.pkey_security_bits = eckey_security_bits;
    m.param_decode = eckey_param_decode;
    m.param_encode = eckey_param_encode;
    m.param_missing = eckey_param_missing;
    m.param_copy = eckey_param_copy;
    m.param_cmp = eckey_param_cmp;
    m.param_print = eckey_param_print;
    m.pkey_free = eckey_free;
    m.pkey_ctrl = eckey_ctrl;
    m.old_priv_decode = old_eckey_priv_decode;
    m.old_priv_encode = old_eckey_priv_encode;
    m.pkey_check = ec_pkey_check;
    m.pkey_public_check = ec_pkey_public_check;
    m.pkey_param_check = ec_pkey_param_check;
    m.dirty_cnt = ec_pkey_dirty_cnt;
    m.export_to = ec_pkey_export_to;
    m.import_from = ec_pkey_import_from;
    m.copy = ec_pkey_copy;
    m.pub_decode = eckey_pub_decode;
    m.pub_encode = eckey_pub_encode;
    m.priv_encode = eckey_priv_encode;
    // PKCS#8 keys are read in a library context only.
    m.priv_decode_ex = ec_priv_decode_ex;
    return m;
}

}  // namespace

// constinit makes the compiler reject any initialiser that would have to run at start-up, so the
// table is complete before other modules' static objects can ask for it.
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_ec_asn1_meth = make();

// Makes a key that has a curve but no point or scalar yet; the public decoder and the PKCS#8
// reader both start from it. The caller owns the result, and null means failure.
EC_KEY *kvrl_ec_key_param_from_x509_algor(const X509_ALGOR *alg, KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::own::EcKey key(EC_KEY_new_for_libctx(libctx, propq));
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    if (ptype == V_ASN1_SEQUENCE) {
        const auto *seq = static_cast<const ASN1_STRING *>(pval);
        // The decoder moves this pointer, so it works on a copy and the string inside the
        // algorithm stays as it is.
        const unsigned char *p = ASN1_STRING_get0_data(seq);
        EC_KEY *raw = key.get();
        if (d2i_ECParameters(&raw, &p, ASN1_STRING_length(seq)) != nullptr) {
            return key.release();
        }
    } else if (ptype == V_ASN1_OBJECT) {
        const int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(pval));
        kvrl::own::EcGroup group(EC_GROUP_new_by_curve_name_ex(libctx, propq, nid));
        if (group == nullptr) {
            return nullptr;
        }
        // Marks the group as named because it was read by name. Without the mark, eckey_param2type
        // would write the same key back with ECParameters in place of the OBJECT.
        EC_GROUP_set_encoding_flag(group.get(), EC_ENCODING_NAMED_CURVE);
        return EC_KEY_assign_group(key.get(), group.get()) ? key.release() : nullptr;
    }
    // Reached when explicit parameters do not decode and when the parameter is of any other type,
    // or absent.
    KVRL_RAISE(ERR_LIB_EC, EC_R_DECODE_ERROR);
    return nullptr;
}

namespace {
constexpr int kNidSm2Curve = 1172;
}  // namespace

// Answers 1 or 0 only: a parameter that is absent, of another type or impossible to decode counts
// as not naming the curve.
int kvrl_algor_names_sm2_curve(const X509_ALGOR *alg) {
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    if (ptype == V_ASN1_OBJECT) {
        return OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(pval)) == kNidSm2Curve ? 1 : 0;
    }
    if (ptype != V_ASN1_SEQUENCE) {
        return 0;
    }
    const auto *seq = static_cast<const ASN1_STRING *>(pval);
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    // Explicit parameters can match too, but only if the decoded group carries the curve's
    // identifier. The group is built just for this test and freed on return.
    kvrl::own::EcGroup group(d2i_ECPKParameters(nullptr, &p, ASN1_STRING_length(seq)));
    return group != nullptr && EC_GROUP_get_curve_nid(group.get()) == kNidSm2Curve ? 1 : 0;
}

// The curve is taken from the algorithm first, as the encoder above leaves the parameters out of
// the inner key. The inner ECPrivateKey is then decoded into that same key.
EC_KEY *kvrl_ec_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8, KVRL_LIB_CTX *libctx, const char *propq) {
    const unsigned char *der = nullptr;
    int len = 0;
    const X509_ALGOR *alg = nullptr;
    // The octets and the algorithm are borrowed from p8 and must not be freed here.
    if (PKCS8_pkey_get0(nullptr, &der, &len, &alg, p8) == 0) {
        return nullptr;
    }
    kvrl::own::EcKey key(kvrl_ec_key_param_from_x509_algor(alg, libctx, propq));
    if (key == nullptr) {
        return nullptr;
    }
    EC_KEY *raw = key.get();
    const unsigned char *p = der;
    // The decoder advances p and leaves der alone. An absent key octet string is reported like one
    // that does not decode.
    if (der == nullptr || d2i_ECPrivateKey(&raw, &p, len) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return nullptr;
    }
    return key.release();
}
