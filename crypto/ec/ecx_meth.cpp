// The legacy key methods of X25519, X448, Ed25519 and Ed448: one set of
// operations over an ECX_KEY, each taking the key type from the method the
// key object holds.  These keys have no parameters: their public key and
// their algorithm identifiers carry none (RFC 8410 section 3), and their
// private key is an OCTET STRING of the raw key inside the PKCS#8 form
// (section 7).
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>

#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/provider.h"
#include "internal/x509.h"

#include <cstring>

namespace {

// Ties a numeric identifier to the internal kind and to the figures the size and strength
// callbacks return. The size is not the raw key length: Ed25519 has 64 here but a 32-byte key, so
// code that copies keys must use keylen_of.
struct EcxType {
    int id;
    ECX_KIND kind;
    int size;  // the largest output: the key for exchange, the signature for signing
    int bits;
    int security_bits;
};

// The first row is also what type_of returns for an identifier it does not find, so the order of
// the rows matters.
constexpr EcxType kTypes[] = {
    {KVRL_NID_X25519, ECX_KIND_X25519, 32, 253, 128},
    {KVRL_NID_X448, ECX_KIND_X448, 56, 448, 224},
    {KVRL_NID_ED25519, ECX_KIND_ED25519, 64, 253, 128},
    {KVRL_NID_ED448, ECX_KIND_ED448, 114, 456, 224},
};

// The row of the key object's method (every caller holds one of the four).
const EcxType &type_of(const EVP_PKEY *pk) {
    // An attached method wins over the object's own type field, which counts only while no method
    // is set.
    const int id = pk->legacy_meth != nullptr ? pk->legacy_meth->pkey_id : pk->type;
    for (const EcxType &t : kTypes) {
        if (t.id == id) {
            return t;
        }
    }
    return kTypes[0];
}

// A borrowed pointer, null while no key is attached; no reference is taken. Callers test it before
// they read the key.
const ECX_KEY *key_of(const EVP_PKEY *pk) { return static_cast<const ECX_KEY *>(pk->legacy_key); }

// Taken from the method and not from the ECX_KEY, so it also answers for an object without a key.
// It fits the attached key only while both have the same type, which is why decoding compares them
// before attaching.
size_t keylen_of(const EVP_PKEY *pk) { return kvrl_ecx_key_length(type_of(pk).kind); }

// Hands a new key to the key object; a refused attach releases it.
int attach(EVP_PKEY *pk, int id, ECX_KEY *key) {
    // Accepting null lets callers pass the result of a key operation straight in. Whatever this
    // returns, the caller no longer owns the key and must not release it.
    if (key == nullptr) {
        return 0;
    }
    if (!EVP_PKEY_attach_legacy_key(pk, id, key)) {
        kvrl_ecx_key_release(key);
        return 0;
    }
    return 1;
}

int ecx_pub_decode(EVP_PKEY *pkey, const X509_PUBKEY *pubkey) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    const unsigned char *p = nullptr;
    int pklen = 0;
    X509_ALGOR *palg = nullptr;
    if (!X509_PUBKEY_get0_libctx(&libctx, &propq, pubkey) ||
        !X509_PUBKEY_get0_components(nullptr, &p, &pklen, &palg, pubkey)) {
        return 0;
    }
    // Passing the object's id along with the identifier from the encoding makes the key operation
    // demand that they agree, so an Ed25519 public key is not loaded into an X25519 object.
    const int id = type_of(pkey).id;
    return attach(pkey, id, kvrl_ecx_key_op(palg, p, pklen, id, KVRL_ECX_KEY_OP_PUBLIC, libctx, propq));
}

int ecx_pub_encode(X509_PUBKEY *pk, const EVP_PKEY *pkey) {
    const ECX_KEY *ecxkey = key_of(pkey);
    if (ecxkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_KEY);
        return 0;
    }
    const size_t len = keylen_of(pkey);
    auto *penc = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (penc == nullptr) {
        return 0;
    }
    std::memcpy(penc, ecxkey->pubkey, len);
    // On success the buffer belongs to the X509_PUBKEY; it is freed here only when the call
    // refuses it.
    if (!X509_PUBKEY_set0_components(pk, OBJ_nid2obj(type_of(pkey).id), V_ASN1_UNDEF, nullptr, penc,
                                     static_cast<int>(len))) {
        KVRL_FREE(penc);
        KVRL_RAISE(ERR_LIB_EC, ERR_R_X509_LIB);
        return 0;
    }
    return 1;
}

int ecx_priv_decode_ex(EVP_PKEY *pkey, const PKCS8_PRIV_KEY_INFO *p8, KVRL_LIB_CTX *libctx, const char *propq) {
    ECX_KEY *ecx = kvrl_ecx_key_from_pkcs8(p8, libctx, propq);
    // The key takes its type from the algorithm identifier; a key object of
    // another type would read and write it with its own, other, length
    // (past the end of a shorter key).
    if (ecx != nullptr && ecx->type != type_of(pkey).kind) {
        kvrl_ecx_key_release(ecx);
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    // A failed decode arrives as null, skips the type test above and becomes 0 in attach.
    return attach(pkey, type_of(pkey).id, ecx);
}

int ecx_priv_encode(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pkey) {
    const ECX_KEY *ecxkey = key_of(pkey);
    if (ecxkey == nullptr || ecxkey->privkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
        return 0;
    }
    // The private key is the DER OCTET STRING of the raw key; its
    // intermediate string is wiped with it.
    kvrl::Owned<ASN1_STRING, ASN1_STRING_clear_free> oct(ASN1_OCTET_STRING_new());
    // With penc null the encoder allocates the buffer itself. A 32-byte key gives 34 bytes: tag
    // 0x04, length 0x20, then the key. penclen starts at -1 so that a failed allocation, a failed
    // copy and a failed encoding all end in the one test below.
    unsigned char *penc = nullptr;
    int penclen = -1;
    if (oct != nullptr && ASN1_OCTET_STRING_set(oct.get(), ecxkey->privkey, static_cast<int>(keylen_of(pkey)))) {
        penclen = i2d_ASN1_OCTET_STRING(oct.get(), &penc);
    }
    if (penclen < 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return 0;
    }
    if (!PKCS8_pkey_set0(p8, OBJ_nid2obj(type_of(pkey).id), 0, V_ASN1_UNDEF, nullptr, penc, penclen)) {
        // After a refusal the encoding is still owned here, and it holds the private key, so it is
        // wiped as well as freed.
        KVRL_CLEAR_FREE(penc, static_cast<size_t>(penclen));
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return 0;
    }
    return 1;
}

// Gives 1 for equal, 0 for different and -2 when either object has no key. The length comes from
// the first object alone, so both are expected to be of one type.
int ecx_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
    const ECX_KEY *ka = key_of(a);
    const ECX_KEY *kb = key_of(b);
    if (ka == nullptr || kb == nullptr) {
        return -2;
    }
    return CRYPTO_mem_differ(ka->pubkey, kb->pubkey, keylen_of(a)) == 0 ? 1 : 0;
}

// Selects how much ecx_key_print shows: priv prints the private and then the public bytes, pub the
// public ones only.
enum class Kind { priv, pub };

// A missing key is not a failure: a placeholder line is printed and 1 returned, and 0 means that
// output failed. The "%*s" with an empty string writes indent spaces; the key bytes are set four
// columns deeper.
int ecx_key_print(BIO *bp, const EVP_PKEY *pk, int indent, Kind kind) {
    const ECX_KEY *key = key_of(pk);
    const char *name = OBJ_nid2ln(type_of(pk).id);
    const size_t len = keylen_of(pk);
    if (kind == Kind::priv) {
        if (key == nullptr || key->privkey == nullptr) {
            return BIO_printf(bp, "%*s<INVALID PRIVATE KEY>\n", indent, "") > 0 ? 1 : 0;
        }
        if (BIO_printf(bp, "%*s%s Private-Key:\n", indent, "", name) <= 0 ||
            BIO_printf(bp, "%*spriv:\n", indent, "") <= 0 || !ASN1_buf_print(bp, key->privkey, len, indent + 4)) {
            return 0;
        }
    } else {
        if (key == nullptr) {
            return BIO_printf(bp, "%*s<INVALID PUBLIC KEY>\n", indent, "") > 0 ? 1 : 0;
        }
        if (BIO_printf(bp, "%*s%s Public-Key:\n", indent, "", name) <= 0) {
            return 0;
        }
    }
    if (BIO_printf(bp, "%*spub:\n", indent, "") <= 0 || !ASN1_buf_print(bp, key->pubkey, len, indent + 4)) {
        return 0;
    }
    return 1;
}

int ecx_priv_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return ecx_key_print(bp, pk, indent, Kind::priv);
}

int ecx_pub_print(BIO *bp, const EVP_PKEY *pk, int indent, ASN1_PCTX *) {
    return ecx_key_print(bp, pk, indent, Kind::pub);
}

int ecx_size(const EVP_PKEY *pk) { return type_of(pk).size; }
int ecx_bits(const EVP_PKEY *pk) { return type_of(pk).bits; }
int ecx_security_bits(const EVP_PKEY *pk) { return type_of(pk).security_bits; }

int ecx_param_cmp(const EVP_PKEY *, const EVP_PKEY *) { return 1; }

// Drops one reference; the key is wiped and freed only if it was the last.
void ecx_free(EVP_PKEY *pk) { kvrl_ecx_key_release(static_cast<ECX_KEY *>(pk->legacy_key)); }

// X25519 and X448: the TLS key share is the raw public key.
int ecx_ctrl(EVP_PKEY *pk, int op, long arg1, void *arg2) {
    // The meaning of the result depends on the operation: setting gives 1 or 0, getting gives the
    // length of the share (32 for X25519) or 0, and an unknown operation gives -2.
    switch (op) {
    case EVP_PKEY_CTRL_SET1_TLS_ENCPT: {
        const int id = type_of(pk).id;
        // There is no algorithm identifier in a key share, so id alone fixes the type and arg1
        // must be exactly that type's key length.
        return attach(pk, id,
                      kvrl_ecx_key_op(nullptr, static_cast<const unsigned char *>(arg2), static_cast<int>(arg1), id,
                                      KVRL_ECX_KEY_OP_PUBLIC, nullptr, nullptr));
    }
    case EVP_PKEY_CTRL_GET1_TLS_ENCPT: {
        const ECX_KEY *key = key_of(pk);
        if (key == nullptr) {
            return 0;
        }
        const size_t len = keylen_of(pk);
        // The peer of this buffer is the caller: it receives the copy through arg2 and has to free
        // it, while the key keeps its own bytes.
        auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(len));
        if (copy == nullptr) {
            return 0;
        }
        std::memcpy(copy, key->pubkey, len);
        *static_cast<unsigned char **>(arg2) = copy;
        return static_cast<int>(len);
    }
    default:
        return -2;
    }
}

// Ed25519 and Ed448 sign the message itself: no digest, and that is final.
int ecd_ctrl(EVP_PKEY *, int op, long, void *arg2) {
    // The answer has two parts: identifier 0 stands for no digest, and the result 2, in place of a
    // plain 1, marks it as binding.
    if (op == EVP_PKEY_CTRL_DEFAULT_MD_NID) {
        *static_cast<int *>(arg2) = 0;
        return 2;
    }
    return -2;
}

// Checks the algorithm identifier and prepares the context with no digest. The result 2 says only
// that the context is ready: the item and the signature are not looked at here, so the
// verification itself is still to be done.
int ecd_item_verify(EVP_MD_CTX *ctx, const ASN1_ITEM *, const void *, const X509_ALGOR *sigalg, const ASN1_BIT_STRING *,
                    EVP_PKEY *pk) {
    const ASN1_OBJECT *obj = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&obj, &ptype, nullptr, sigalg);
    const int nid = OBJ_obj2nid(obj);
    // RFC 8410 section 3: the parameters must be absent, not even NULL.
    if ((nid != KVRL_NID_ED25519 && nid != KVRL_NID_ED448) || ptype != V_ASN1_UNDEF) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    return EVP_DigestVerifyInit_by_md(ctx, nullptr, nullptr, nullptr, pk) ? 2 : 0;
}

// Writes the signing key's own identifier, without parameters, into both places where a signed
// structure may carry one. alg2 may be null when there is just one; the item and the signature
// stay untouched.
int ecd_item_sign(EVP_MD_CTX *ctx, const ASN1_ITEM *, const void *, X509_ALGOR *alg1, X509_ALGOR *alg2,
                  ASN1_BIT_STRING *) {
    const EVP_PKEY *pk = EVP_PKEY_CTX_get0_key(EVP_MD_CTX_get_pkey_ctx(ctx));
    if (pk == nullptr) {
        return 0;
    }
    const int id = type_of(pk).id;
    if (!X509_ALGOR_set0(alg1, OBJ_nid2obj(id), V_ASN1_UNDEF, nullptr)) {
        return 0;
    }
    if (alg2 != nullptr && !X509_ALGOR_set0(alg2, OBJ_nid2obj(id), V_ASN1_UNDEF, nullptr)) {
        return 0;
    }
    return 3;  // the identifiers are set; the caller signs
}

// Raw keys are made in the library context of the key management's
// provider when the key object has one.
KVRL_LIB_CTX *raw_key_libctx(const EVP_PKEY *pk) {
    // Null is a valid answer and is passed on as the library context of the new key.
    if (pk->keymgmt == nullptr) {
        return nullptr;
    }
    return kvrl_provider_libctx(pk->keymgmt->h.prov);
}

// The operation decides how the bytes are read. For a private key the public part is derived as
// well, so both raw getters work afterwards; for a public key there is no private part.
int ecx_set_raw(EVP_PKEY *pk, const unsigned char *bytes, size_t len, int op) {
    const int id = type_of(pk).id;
    KVRL_LIB_CTX *libctx = raw_key_libctx(pk);
    return attach(pk, id, kvrl_ecx_key_op(nullptr, bytes, static_cast<int>(len), id, op, libctx, nullptr));
}

int ecx_set_priv_key(EVP_PKEY *pk, const unsigned char *priv, size_t len) {
    return ecx_set_raw(pk, priv, len, KVRL_ECX_KEY_OP_PRIVATE);
}

int ecx_set_pub_key(EVP_PKEY *pk, const unsigned char *pub, size_t len) {
    return ecx_set_raw(pk, pub, len, KVRL_ECX_KEY_OP_PUBLIC);
}

// With a null out only the size is reported, even if there are no bytes. Otherwise *len holds the
// capacity on entry and the bytes written on return: for a 32-byte key 64 becomes 32, while 31
// gives 0 and stays unchanged.
int ecx_get_raw(const unsigned char *bytes, size_t keylen, unsigned char *out, size_t *len) {
    if (out == nullptr) {
        *len = keylen;
        return 1;
    }
    if (bytes == nullptr || *len < keylen) {
        return 0;
    }
    *len = keylen;
    std::memcpy(out, bytes, keylen);
    return 1;
}

int ecx_get_priv_key(const EVP_PKEY *pk, unsigned char *priv, size_t *len) {
    const ECX_KEY *key = key_of(pk);
    // A missing key and a key without a private part both arrive as null bytes, so copying is
    // refused while a size query is still answered.
    return ecx_get_raw(key != nullptr ? key->privkey : nullptr, keylen_of(pk), priv, len);
}

int ecx_get_pub_key(const EVP_PKEY *pk, unsigned char *pub, size_t *len) {
    const ECX_KEY *key = key_of(pk);
    return ecx_get_raw(key != nullptr ? key->pubkey : nullptr, keylen_of(pk), pub, len);
}

// The raw key has no change counter of its own.
uint32_t ecx_dirty_cnt(const EVP_PKEY *) { return 1; }

// Hands the key to another key management as a parameter array. The public part is required, the
// private one added if present, and selection grows with each push so that it names exactly the
// parts in the array.
int ecx_export_to(const EVP_PKEY *from, void *to_keydata, kvrl_pkey_import_fn importer, KVRL_LIB_CTX *, const char *) {
    const ECX_KEY *key = key_of(from);
    kvrl::own::ParamBld bld(KVRL_PARAM_BLD_create());
    if (key == nullptr || bld == nullptr) {
        return 0;
    }
    const size_t len = key->keylen;
    int selection = 0;
    if (!KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PUB_KEY, key->pubkey, len)) {
        return 0;
    }
    selection |= KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
    if (key->privkey != nullptr) {
        if (!KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, key->privkey, len)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
    }
    kvrl::own::SecretParams params(KVRL_PARAM_BLD_to_param(bld.get()));
    if (params == nullptr) {
        return 0;
    }
    // The array is released when this function returns, so the importer must copy what it wants to
    // keep. Its result is passed back unchanged.
    return importer(to_keydata, selection, params.get());
}

int ecx_generic_import_from(const KVRL_PARAM params[], void *vpctx, int id) {
    auto *ctx = static_cast<EVP_PKEY_CTX *>(vpctx);
    EVP_PKEY *pk = EVP_PKEY_CTX_get0_key(ctx);
    ECX_KIND kind = ECX_KIND_X25519;
    // Each of the four wrappers below passes an id from the table, so the starting kind is
    // replaced by the matching one.
    for (const EcxType &t : kTypes) {
        if (t.id == id) {
            kind = t.kind;
        }
    }
    // Created with haspubkey 0, because kvrl_ecx_key_from_params sets the flag once the public
    // part is stored or derived.
    ECX_KEY *key = kvrl_ecx_key_create(ctx->libctx, kind, 0, ctx->propquery);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // Either entry may be missing and is then null; the callee decides which combinations make a
    // key, and checks that a pair belongs together.
    if (!kvrl_ecx_key_from_params(key, KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_PUB_KEY),
                                  KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_PRIV_KEY), 1)) {
        // A private part may already have been read when the import fails; the release wipes it
        // along with the key.
        kvrl_ecx_key_release(key);
        return 0;
    }
    return attach(pk, id, key);
}

// The import callback is given no identifier, so each key type needs a function of its own to
// supply one.
int x25519_import_from(const KVRL_PARAM params[], void *vpctx) {
    return ecx_generic_import_from(params, vpctx, KVRL_NID_X25519);
}
int x448_import_from(const KVRL_PARAM params[], void *vpctx) {
    return ecx_generic_import_from(params, vpctx, KVRL_NID_X448);
}
int ed25519_import_from(const KVRL_PARAM params[], void *vpctx) {
    return ecx_generic_import_from(params, vpctx, KVRL_NID_ED25519);
}
int ed448_import_from(const KVRL_PARAM params[], void *vpctx) {
    return ecx_generic_import_from(params, vpctx, KVRL_NID_ED448);
}

int ecx_copy(EVP_PKEY *to, EVP_PKEY *from) {
    const ECX_KEY *key = key_of(from);
    // A source without a key copies successfully and leaves the target as it was.
    if (key == nullptr) {
        return 1;
    }
    // A full duplicate and not a further reference, so the two objects share no key state
    // afterwards.
    ECX_KEY *dup = kvrl_ecx_key_dup(key, KVRL_KEYMGMT_SELECT_ALL);
    if (dup == nullptr) {
        return 0;
    }
    return attach(to, from->type, dup);
}

// The signature information of the Edwards curves (RFC 8032): no separate
// digest, the curve's strength, acceptable for TLS 1.3 (RFC 8446 section
// 4.2.3).
int ed25519_sig_info(x509_sig_info_st *siginf, const X509_ALGOR *, const ASN1_STRING *) {
    // The strength repeats the security bits in kTypes, 128 here and 224 for Ed448; a change to
    // one has to be made in both.
    X509_SIG_INFO_set(siginf, 0, KVRL_NID_ED25519, 128, X509_SIG_INFO_TLS);
    return 1;
}

int ed448_sig_info(x509_sig_info_st *siginf, const X509_ALGOR *, const ASN1_STRING *) {
    X509_SIG_INFO_set(siginf, 0, KVRL_NID_ED448, 224, X509_SIG_INFO_TLS);
    return 1;
}

// Fills one method table from the shared callbacks; fields not set here stay zero from the
// initializer. Being constexpr, it lets the tables below be constant-initialized, before any
// dynamic initializer could use them.
constexpr EVP_PKEY_LEGACY_ASN1_METHOD make(int id, const char *pem, const char *info,
                                           int (*import_from)(const KVRL_PARAM[], void *), bool signing) {
    EVP_PKEY_LEGACY_ASN1_METHOD m{};
    m.pkey_id = id;
    m.pkey_base_id = id;
    m.pem_str = pem;
    m.info = info;
    m.pub_cmp = ecx_pub_cmp;
    m.pub_print = ecx_pub_print;
    m.priv_print = ecx_priv_print;
    m.pkey_size = ecx_size;
    m.pkey_bits = ecx_bits;
    m.pkey_security_bits = ecx_security_bits;
    m.param_cmp = ecx_param_cmp;
    m.pkey_free = ecx_free;
    // Exchange keys get the key share controls, signing keys the digest answer and the item hooks
    // below.
    m.pkey_ctrl = signing ? ecd_ctrl : ecx_ctrl;
    if (signing) {
        m.item_verify = ecd_item_verify;
        m.item_sign = ecd_item_sign;
        // Any signing id other than Ed25519 gets the Ed448 information, so signing must be true
        // only for those two.
        m.siginf_set = id == KVRL_NID_ED25519 ? ed25519_sig_info : ed448_sig_info;
    }
    m.set_priv_key = ecx_set_priv_key;
    m.set_pub_key = ecx_set_pub_key;
    m.get_priv_key = ecx_get_priv_key;
    m.get_pub_key = ecx_get_pub_key;
    m.dirty_cnt = ecx_dirty_cnt;
    m.export_to = ecx_export_to;
    m.import_from = import_from;
    m.copy = ecx_copy;
    m.pub_decode = ecx_pub_decode;
    m.pub_encode = ecx_pub_encode;
    m.priv_encode = ecx_priv_encode;
    m.priv_decode_ex = ecx_priv_decode_ex;
    return m;
}

}  // namespace

// The id, the import function and the signing flag must agree in each of these tables: the import
// function attaches keys under its own id, and the flag decides whether the signature hooks are
// present.
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_x25519_asn1_meth =
    make(KVRL_NID_X25519, "X25519", "Kovrel X25519 algorithm", x25519_import_from, false);
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_x448_asn1_meth =
    make(KVRL_NID_X448, "X448", "Kovrel X448 algorithm", x448_import_from, false);
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_ed25519_asn1_meth =
    make(KVRL_NID_ED25519, "ED25519", "Kovrel ED25519 algorithm", ed25519_import_from, true);
constinit const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_ed448_asn1_meth =
    make(KVRL_NID_ED448, "ED448", "Kovrel ED448 algorithm", ed448_import_from, true);
