// SM2 public-key encryption (GB/T 32918.4-2016 sections 6 and 7): C1 = k x
// G, the mask t = KDF(x2 || y2) of the shared point k x P, C2 = M xor t and
// C3 = digest(x2 || M || y2), held in the DER structure "SM2_Ciphertext".
// The mask comes from the X9.63 KDF with the caller's digest.
//
// Decryption handles the shared point, the mask and the plaintext as
// secrets: the ladder's blinded output is made public for its affine
// conversion only, its coordinates are secret again once written out, and
// C3 is compared in constant time.
#include "internal/owned.h"
#include "internal/sm2.h"

#include <kovrel/asn1.h>
#include <kovrel/bn.h>
#include <kovrel/crypto.h>

#include "internal/asn1_item.h"
#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

constexpr ASN1_TEMPLATE kCiphertextFields[] = {
    KVRL_ASN1_FIELD(SM2_Ciphertext, C1x, BIGNUM),
    KVRL_ASN1_FIELD(SM2_Ciphertext, C1y, BIGNUM),
    KVRL_ASN1_FIELD(SM2_Ciphertext, C3, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(SM2_Ciphertext, C2, ASN1_OCTET_STRING),
};
constexpr ASN1_ITEM kCiphertext = tpl::sequence(kCiphertextFields, sizeof(SM2_Ciphertext), "SM2_Ciphertext");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(SM2_Ciphertext, kCiphertext)
KVRL_ASN1_FUNCTIONS(SM2_Ciphertext, SM2_Ciphertext)

namespace {

using Ciphertext = kvrl::Owned<SM2_Ciphertext, SM2_Ciphertext_free>;

// The longest message: its DER lengths stay within an int.
constexpr size_t kMaxMessage = 0x3FFFFFFF;

// A secret buffer wiped and freed when its scope ends.
struct SecretBytes {
    unsigned char *p;
    size_t n;
    explicit SecretBytes(size_t len) : p(static_cast<unsigned char *>(KVRL_ZALLOC(len > 0 ? len : 1))), n(len) {}
    ~SecretBytes() {
        if (p != nullptr) {
            KVRL_CLEAR_FREE(p, n > 0 ? n : 1);
        }
    }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
};

// F: the byte length of the field prime, 0 without one.
size_t field_size(const EC_GROUP *group) {
    const BIGNUM *p = group != nullptr ? EC_GROUP_get0_field_bn(group) : nullptr;
    return p != nullptr ? static_cast<size_t>(BN_num_bytes(p)) : 0;
}

// All ones when the n bytes are all zero.  CT: only n leaks.
bool all_zero(const unsigned char *p, size_t n) {
    unsigned char acc = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = static_cast<unsigned char>(acc | p[i]);
    }
    return kvrl::ct::declassify(kvrl::ct::Mask<uint8_t>::is_zero(acc).value()) != 0;
}

// The shared point's affine coordinates. The ladder's output is blinded by
// its random projective factor and made public for the affine conversion.
[[nodiscard]] bool shared_affine(const EC_GROUP *group, EC_POINT *point, BIGNUM *x, BIGNUM *y, BN_CTX *ctx) {
    kvrl::ec::declassify_point(point);
    return EC_POINT_get_affine_coordinates(group, point, x, y, ctx) != 0;
}

// x2 || y2 (F bytes each) written out; the bytes are secret again.
[[nodiscard]] bool write_coordinates(BIGNUM *x, BIGNUM *y, unsigned char *x2y2, size_t f) {
    const auto len = static_cast<int>(f);
    const bool ok = BN_bn2binpad(x, x2y2, len) == len && BN_bn2binpad(y, x2y2 + f, len) == len;
    kvrl::ct::classify_range(x2y2, 2 * f);
    return ok;
}

// digest(x2 || msg || y2) into out, with the digest md.
[[nodiscard]] bool c3_hash(EVP_MD_CTX *hash, const EVP_MD *md, const unsigned char *x2y2, size_t f,
                           const unsigned char *msg, size_t msg_len, unsigned char *out) {
    return EVP_DigestInit(hash, md) != 0 && EVP_DigestUpdate(hash, x2y2, f) != 0 &&
           (msg_len == 0 || EVP_DigestUpdate(hash, msg, msg_len) != 0) && EVP_DigestUpdate(hash, x2y2 + f, f) != 0 &&
           EVP_DigestFinal(hash, out, nullptr) != 0;
}

}  // namespace

extern "C" {

int kvrl_sm2_ciphertext_size(const EC_KEY *key, const EVP_MD *digest, size_t msg_len, size_t *ct_size) {
    const size_t f = field_size(EC_KEY_get0_curve_group(key));
    const int md_size = EVP_MD_get_size(digest);
    if (f == 0 || md_size <= 0 || msg_len > kMaxMessage) {
        return 0;
    }
    const int integer = ASN1_object_size(0, static_cast<int>(f + 1), V_ASN1_INTEGER);
    const int content = 2 * integer + ASN1_object_size(0, md_size, V_ASN1_OCTET_STRING) +
                        ASN1_object_size(0, static_cast<int>(msg_len), V_ASN1_OCTET_STRING);
    *ct_size = static_cast<size_t>(ASN1_object_size(1, content, V_ASN1_SEQUENCE));
    return 1;
}

int kvrl_sm2_plaintext_size(const unsigned char *ct, size_t ct_size, size_t *pt_size) {
    const unsigned char *p = ct;
    const Ciphertext c(ct_size <= kMaxMessage * 2 ? d2i_SM2_Ciphertext(nullptr, &p, static_cast<long>(ct_size))
                                                  : nullptr);
    if (!c || p != ct + ct_size) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
        return 0;
    }
    *pt_size = static_cast<size_t>(ASN1_STRING_length(c->C2));
    return 1;
}

int kvrl_sm2_encrypt(const EC_KEY *key, const EVP_MD *digest, const uint8_t *msg, size_t msg_len,
                     uint8_t *ciphertext_buf, size_t *ciphertext_len) {
    // An empty message has no mask that is not all zero: refused here,
    // where the redraw rule below would otherwise never end.
    if (msg_len == 0 || msg_len > kMaxMessage) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    const EC_POINT *pub = EC_KEY_get0_public_point(key);
    const BIGNUM *order = group != nullptr ? EC_GROUP_get0_order_bn(group) : nullptr;
    const kvrl::own::MdCtx hash(EVP_MD_CTX_new());
    const int md_size = EVP_MD_get_size(digest);
    if (!hash || md_size <= 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const size_t f = field_size(group);
    if (f == 0 || pub == nullptr || order == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const kvrl::own::SecretEcPoint kg(EC_POINT_new(group)), kp(EC_POINT_new(group));
    if (!kg || !kp) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EC_LIB);
        return 0;
    }
    KVRL_LIB_CTX *libctx = kvrl_ec_key_libctx(key);
    const char *propq = kvrl_ec_key_propq(key);
    const kvrl::own::BnCtx ctx(BN_CTX_secure_new_ex(libctx));
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *k = ctx ? BN_CTX_get(ctx.get()) : nullptr, *x1 = ctx ? BN_CTX_get(ctx.get()) : nullptr;
    BIGNUM *y1 = ctx ? BN_CTX_get(ctx.get()) : nullptr, *x2 = ctx ? BN_CTX_get(ctx.get()) : nullptr;
    BIGNUM *y2 = ctx ? BN_CTX_get(ctx.get()) : nullptr;
    if (y2 == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return 0;
    }
    const kvrl::bn::ClearedAtExit clear(k, x2, y2);
    const SecretBytes x2y2(2 * f);
    unsigned char c3[EVP_MAX_MD_SIZE];
    if (x2y2.p == nullptr) {
        return 0;
    }
    // The buffer is zeroed before the mask's allocation can fail.
    std::memset(ciphertext_buf, 0, *ciphertext_len);
    const SecretBytes mask(msg_len);
    if (mask.p == nullptr) {
        return 0;
    }
    for (;;) {
        if (BN_priv_rand_range_ex(k, order, 0, ctx.get()) == 0) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        if (EC_POINT_mul(group, kg.get(), k, nullptr, nullptr, ctx.get()) == 0 ||
            EC_POINT_get_affine_coordinates(group, kg.get(), x1, y1, ctx.get()) == 0 ||
            EC_POINT_mul(group, kp.get(), nullptr, pub, k, ctx.get()) == 0 ||
            !shared_affine(group, kp.get(), x2, y2, ctx.get())) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_EC_LIB);
            return 0;
        }
        if (!write_coordinates(x2, y2, x2y2.p, f)) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        if (kvrl_ecdh_x963_kdf_derive(mask.p, msg_len, x2y2.p, 2 * f, nullptr, 0, digest, libctx, propq) == 0) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
            return 0;
        }
        if (!all_zero(mask.p, msg_len)) {
            break;
        }
        KOVREL_mem_wipe(x2y2.p, 2 * f);
    }
    for (size_t i = 0; i < msg_len; ++i) {
        mask.p[i] = static_cast<unsigned char>(mask.p[i] ^ msg[i]);
    }
    const kvrl::own::Md fetched(EVP_MD_fetch(libctx, EVP_MD_get0_name(digest), propq));
    if (!fetched) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (!c3_hash(hash.get(), fetched.get(), x2y2.p, f, msg, msg_len, c3)) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
        return 0;
    }
    // The ciphertext is public.
    kvrl::ct::declassify_range(mask.p, msg_len);
    SM2_Ciphertext c{x1, y1, ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_new()};
    struct Strings {
        SM2_Ciphertext &c;
        ~Strings() {
            ASN1_OCTET_STRING_free(c.C3);
            ASN1_OCTET_STRING_free(c.C2);
        }
    } strings{c};
    if (c.C3 == nullptr || c.C2 == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_ASN1_LIB);
        return 0;
    }
    if (ASN1_OCTET_STRING_set(c.C3, c3, md_size) == 0 ||
        ASN1_OCTET_STRING_set(c.C2, mask.p, static_cast<int>(msg_len)) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const int len = i2d_SM2_Ciphertext(&c, nullptr);
    if (len < 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (static_cast<size_t>(len) > *ciphertext_len) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_BUFFER_TOO_SMALL);
        return 0;
    }
    unsigned char *out = ciphertext_buf;
    if (i2d_SM2_Ciphertext(&c, &out) < 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    *ciphertext_len = static_cast<size_t>(len);
    return 1;
}

int kvrl_sm2_decrypt(const EC_KEY *key, const EVP_MD *digest, const uint8_t *ciphertext, size_t ciphertext_len,
                     uint8_t *ptext_buf, size_t *ptext_len) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    const size_t f = field_size(group);
    const int md_size = EVP_MD_get_size(digest);
    const size_t given = *ptext_len;
    if (f == 0 || md_size <= 0 || ciphertext_len > kMaxMessage * 2) {
        std::memset(ptext_buf, 0, given);
        return 0;
    }
    std::memset(ptext_buf, 0xFF, given);
    // Every failure from here leaves the buffer zeroed.
    struct ZeroOnFailure {
        uint8_t *p;
        size_t n;
        bool done = false;
        ~ZeroOnFailure() {
            if (!done) {
                KOVREL_mem_wipe(p, n);
            }
        }
    } guard{ptext_buf, given};
    const unsigned char *p = ciphertext;
    const Ciphertext c(d2i_SM2_Ciphertext(nullptr, &p, static_cast<long>(ciphertext_len)));
    if (!c) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_ASN1_ERROR);
        return 0;
    }
    // Bytes after the structure would make a second ciphertext of the
    // same message.
    if (p != ciphertext + ciphertext_len) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
        return 0;
    }
    if (ASN1_STRING_length(c->C3) != md_size) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
        return 0;
    }
    const auto c2_len = static_cast<size_t>(ASN1_STRING_length(c->C2));
    if (given < c2_len) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_BUFFER_TOO_SMALL);
        return 0;
    }
    const BIGNUM *d = EC_KEY_get0_private_bn(key);
    const kvrl::own::BnCtx ctx(BN_CTX_secure_new_ex(kvrl_ec_key_libctx(key)));
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *x2 = ctx ? BN_CTX_get(ctx.get()) : nullptr, *y2 = ctx ? BN_CTX_get(ctx.get()) : nullptr;
    if (y2 == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return 0;
    }
    const kvrl::bn::ClearedAtExit clear(x2, y2);
    const SecretBytes x2y2(2 * f), mask(c2_len), computed(static_cast<size_t>(md_size));
    if (x2y2.p == nullptr || mask.p == nullptr || computed.p == nullptr) {
        return 0;
    }
    const kvrl::own::SecretEcPoint c1(EC_POINT_new(group)), shared(EC_POINT_new(group));
    if (!c1 || !shared || d == nullptr ||
        EC_POINT_set_affine_coordinates(group, c1.get(), c->C1x, c->C1y, ctx.get()) == 0 ||
        EC_POINT_mul(group, shared.get(), nullptr, c1.get(), d, ctx.get()) == 0 ||
        !shared_affine(group, shared.get(), x2, y2, ctx.get())) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EC_LIB);
        return 0;
    }
    // An empty C2 gets an empty mask (the KDF refuses to derive nothing),
    // which counts as all zero below.
    if (!write_coordinates(x2, y2, x2y2.p, f) ||
        (c2_len != 0 && kvrl_ecdh_x963_kdf_derive(mask.p, c2_len, x2y2.p, 2 * f, nullptr, 0, digest,
                                                  kvrl_ec_key_libctx(key), kvrl_ec_key_propq(key)) == 0)) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (all_zero(mask.p, c2_len)) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
        return 0;
    }
    const unsigned char *c2 = ASN1_STRING_get0_data(c->C2);
    for (size_t i = 0; i < c2_len; ++i) {
        ptext_buf[i] = static_cast<uint8_t>(c2[i] ^ mask.p[i]);
    }
    const kvrl::own::MdCtx hash(EVP_MD_CTX_new());
    if (!hash) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
        return 0;
    }
    if (!c3_hash(hash.get(), digest, x2y2.p, f, ptext_buf, c2_len, computed.p)) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
        return 0;
    }
    const int differ = CRYPTO_mem_differ(computed.p, ASN1_STRING_get0_data(c->C3), static_cast<size_t>(md_size));
    if (kvrl::ct::declassify(differ) != 0) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_DIGEST);
        return 0;
    }
    guard.done = true;
    *ptext_len = c2_len;
    return 1;
}

}  // extern "C"
