// Key-agreement recipients recomputed through Nettle: from the message's
// originator point and the recipient's scalar, Nettle's curve arithmetic
// gives the shared secret, its hashes the X9.63 KDF over the shared
// information written out here byte by byte, and its AES key unwrap the
// content key, which must be the one our decryption installs.  The same
// run records every released block: neither the KEK nor the content key
// may be left in one.  The host build links Nettle, hogweed and GMP.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/bn.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/cms.h"
#include "test/support/released_blocks.h"

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/nettle-meta.h>
#include <nettle/nist-keywrap.h>

#include <cstring>

namespace {

using namespace cms_test;

// Encrypts to an EC fixture key and then finds the content key again outside the library.
// nettle_shared_secret gives Z, x963_kdf turns Z and shared_info into the KEK, and nettle_unwrap
// opens the wrapped key with it. The result is compared with the key that the library's own
// decryption installs. The library objects live in an inner scope, so that their release is on
// record before the released blocks are searched for both keys.
const std::string kMsg = "Content whose key Nettle recovers on its own.\n";

// Ties a GMP integer to a scope. Copying is deleted because two copies would share the same limbs
// and clear them twice.
struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz &) = delete;
    Mpz &operator=(const Mpz &) = delete;
    // Reads bytes with the most significant first, the order of coordinates and scalars in their
    // encodings.
    void set(const uint8_t *p, size_t n) { mpz_import(v, n, 1, 1, 1, 0, p); }
};

// The columns of a row depend on each other: the key length of cipher decides wrap_oid_last and
// keklen, and hash must be the digest named by md, or SHA-1 when md is null.
struct PeerCase {
    const char *name;
    const char *fixture;
    const struct ecc_curve *(*curve)();
    // Bytes in one coordinate: 32 on P-256, 48 on P-384.
    size_t field_len;
    const char *cipher;
    const char *md;  // preset on the derivation context, null for the default
    const struct nettle_hash *hash;
    uint8_t wrap_oid_last;  // aes128-wrap 5, aes192-wrap 25, aes256-wrap 45
    size_t keklen;
};

// The shared secret: the x-coordinate of the recipient's scalar times the
// originator's point.
Bytes nettle_shared_secret(const PeerCase &c, EVP_PKEY *rk, const ASN1_BIT_STRING *pub) {
    const struct ecc_curve *curve = c.curve();
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bignum_param(rk, "priv", &bn), 1);
    Bytes d(c.field_len);
    // Pads the scalar with leading zeros to the field length, so a small value still fills the
    // buffer.
    EXPECT_EQ(BN_bn2binpad(bn, d.data(), static_cast<int>(d.size())), static_cast<int>(d.size()));
    BN_free(bn);
    // An uncompressed point is one marker byte and two coordinates: 65 bytes on P-256, 97 on
    // P-384. The offsets below rely on this.
    EXPECT_EQ(static_cast<size_t>(pub->length), 1 + 2 * c.field_len);
    Mpz x, y, k, zx, zy;
    x.set(pub->data + 1, c.field_len);
    y.set(pub->data + 1 + c.field_len, c.field_len);
    k.set(d.data(), d.size());
    struct ecc_point p, z;
    struct ecc_scalar s;
    ecc_point_init(&p, curve);
    ecc_point_init(&z, curve);
    ecc_scalar_init(&s, curve);
    // Nettle answers 0 for coordinates that are not on the curve, so this also checks the point in
    // the message.
    EXPECT_EQ(ecc_point_set(&p, x.v, y.v), 1);
    EXPECT_EQ(ecc_scalar_set(&s, k.v), 1);
    ecc_point_mul(&z, &s, &p);
    ecc_point_get(&z, zx.v, zy.v);
    Bytes out(c.field_len, 0);
    size_t n = 0;
    // The value goes to the right end of the zeroed buffer. An x-coordinate that needs only 31 of
    // 32 bytes starts at offset 1 and keeps its leading zero; dropping that zero would change the
    // input of the hash and so the KEK.
    mpz_export(out.data() + c.field_len - mpz_sizeinbase(zx.v, 256), &n, 1, 1, 1, 0, zx.v);
    ecc_point_clear(&p);
    ecc_point_clear(&z);
    ecc_scalar_clear(&s);
    return out;
}

// ECC-CMS-SharedInfo with the AES wrap identifier and no ukm.
Bytes shared_info(const PeerCase &c) {
    // The length is given in bits as four big-endian bytes: a 24-byte KEK gives 192, written 00 00
    // 00 c0.
    const uint32_t bits = static_cast<uint32_t>(c.keklen * 8);
    return {0x30,
            0x15,
            0x30,
            0x0b,
            0x06,
            0x09,
            0x60,
            0x86,
            0x48,
            0x01,
            0x65,
            0x03,
            0x04,
            0x01,
            c.wrap_oid_last,
            0xa2,
            0x06,
            0x04,
            0x04,
            static_cast<uint8_t>(bits >> 24),
            static_cast<uint8_t>(bits >> 16),
            static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits)};
}

// X9.63: Hash(Z || counter || SharedInfo) for counters 1, 2, ...
Bytes x963_kdf(const struct nettle_hash *h, const Bytes &z, const Bytes &si, size_t len) {
    Bytes out;
    // The hash is chosen at run time, so its state is a buffer of the size that Nettle reports.
    std::vector<uint8_t> state(h->context_size);
    Bytes digest(h->digest_size);
    // Each round adds one digest. SHA-1 gives 20 bytes for a 16-byte KEK, SHA-256 gives 32 for 24
    // and SHA-384 gives 48 for 32, so the present cases finish in one round.
    for (uint32_t counter = 1; out.size() < len; ++counter) {
        const uint8_t cb[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                               static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        h->init(state.data());
        h->update(state.data(), z.size(), z.data());
        h->update(state.data(), sizeof(cb), cb);
        h->update(state.data(), si.size(), si.data());
        h->digest(state.data(), digest.size(), digest.data());
        out.insert(out.end(), digest.begin(), digest.end());
    }
    // Drops what the last digest gave beyond the wanted length.
    out.resize(len);
    return out;
}

Bytes nettle_unwrap(const Bytes &kek, const ASN1_OCTET_STRING *wrapped) {
    // The default initial value of RFC 3394. Unwrapping must bring it back, and that is how a
    // wrong KEK is noticed.
    static const uint8_t kIv[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
    // Wrapping adds eight bytes, so 24 wrapped bytes hold a 16-byte key. The input must be at
    // least eight bytes long.
    Bytes out(static_cast<size_t>(wrapped->length) - 8);
    int ok = 0;
    // The KEK length picks the AES variant; whatever is not 16 or 24 bytes is taken as 32.
    if (kek.size() == 16) {
        struct aes128_ctx ctx;
        aes128_set_decrypt_key(&ctx, kek.data());
        ok = aes128_keyunwrap(&ctx, kIv, out.size(), out.data(), wrapped->data);
    } else if (kek.size() == 24) {
        struct aes192_ctx ctx;
        aes192_set_decrypt_key(&ctx, kek.data());
        ok = aes192_keyunwrap(&ctx, kIv, out.size(), out.data(), wrapped->data);
    } else {
        struct aes256_ctx ctx;
        aes256_set_decrypt_key(&ctx, kek.data());
        ok = aes256_keyunwrap(&ctx, kIv, out.size(), out.data(), wrapped->data);
    }
    EXPECT_EQ(ok, 1);
    return out;
}

// Rows without a digest name run with the library's default and are recomputed with SHA-1. The GCM
// row shows that the wrap follows the content key's length and not its mode.
const PeerCase kCases[] = {
    {"p256_sha1_aes128", "ec", nettle_get_secp_256r1, 32, "AES-128-CBC", nullptr, &nettle_sha1, 5, 16},
    {"p256_sha256_aes192", "ec", nettle_get_secp_256r1, 32, "AES-192-CBC", "SHA256", &nettle_sha256, 25, 24},
    {"p384_sha384_aes256", "ec384", nettle_get_secp_384r1, 48, "AES-256-CBC", "SHA384", &nettle_sha384, 45, 32},
    {"p384_sha1_aes128", "ec384", nettle_get_secp_384r1, 48, "AES-128-GCM", nullptr, &nettle_sha1, 5, 16},
};

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

// What we write, Nettle opens; and no KEK or content key byte is left in
// a block we release on either side.
TEST(CmsKariPeer, NettleRecomputesKekAndContentKey) {
    for (const PeerCase &c : kCases) {
        SCOPED_TRACE(c.name);
        kvrl_test::Opener o;
        // A fatal assertion in this lambda leaves the lambda only, so the remaining cases still
        // run.
        o.run([&] {
            // The hooks go in before the message objects are made, so that the blocks of those
            // objects pass through the recording release.
            ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                              kvrl_test::recording_release));
            kvrl_test::g_released.clear();
            // Declared outside the inner scope because the search needs them after the library
            // objects are gone.
            Bytes kek, content_key;
            {
                Cert rc = cert(c.fixture);
                Key rk = key(c.fixture);
                ASSERT_NE(rk, nullptr);
                kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, c.cipher, nullptr));
                Bio in = mem_of(kMsg);
                // CMS_PARTIAL leaves the message open without a recipient; the content is
                // encrypted only by CMS_final below.
                Cms cms(CMS_encrypt(nullptr, in.get(), cipher.get(), CMS_BINARY | CMS_PARTIAL));
                ASSERT_NE(cms, nullptr);
                // CMS_KEY_PARAM makes the derivation context available now, so that a digest can
                // be set before the KEK is derived.
                CMS_RecipientInfo *sri = CMS_add1_recipient_cert(cms.get(), rc.get(), CMS_KEY_PARAM);
                ASSERT_NE(sri, nullptr);
                if (c.md != nullptr) {
                    kvrl::own::Md md(EVP_MD_fetch(nullptr, c.md, nullptr));
                    ASSERT_EQ(EVP_PKEY_CTX_choose_ecdh_kdf_md(CMS_RecipientInfo_get0_pkey_ctx(sri), md.get()), 1);
                }
                ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
                // Works on a decoded copy, so the values given to Nettle are those that the
                // encoding carries.
                Cms back = decode(der_of(cms.get()));
                ASSERT_NE(back, nullptr);
                auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(back.get()), 0));
                X509_ALGOR *pubalg = nullptr;
                ASN1_BIT_STRING *pub = nullptr;
                ASSERT_EQ(CMS_RecipientInfo_kari_get0_orig_id(ri, &pubalg, &pub, nullptr, nullptr, nullptr), 1);
                auto *rek =
                    static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(CMS_RecipientInfo_kari_get0_reks(ri), 0));

                const Bytes z = nettle_shared_secret(c, rk.get(), pub);
                kek = x963_kdf(c.hash, z, shared_info(c), c.keklen);
                content_key = nettle_unwrap(kek, rek->encryptedKey);
                EXPECT_EQ(content_key.size(), static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())));

                // The private key must be set before the decrypt step, which derives the KEK with
                // it.
                ASSERT_EQ(CMS_RecipientInfo_kari_set0_pkey(ri, rk.get()), 1);
                ASSERT_EQ(CMS_RecipientInfo_kari_decrypt(back.get(), ri, rek), 1);
                const CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(back.get());
                ASSERT_NE(ec, nullptr);
                EXPECT_EQ(Bytes(ec->key, ec->key + ec->keylen), content_key);
                // The step released its derivation context.
                EXPECT_EQ(CMS_RecipientInfo_get0_pkey_ctx(ri), nullptr);

                // Decoded afresh, because back already holds its content key and would not
                // exercise the whole path.
                Cms again = decode(der_of(cms.get()));
                Bio out(BIO_new(BIO_s_mem()));
                EXPECT_EQ(CMS_decrypt(again.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY), 1);
                EXPECT_EQ(as_string(bytes_of(out.get())), kMsg);
            }
            // Stops here if the inner block left no KEK, as the searches below would then prove
            // nothing.
            ASSERT_FALSE(kek.empty());
            EXPECT_FALSE(kvrl_test::released_holds(as_string(kek)));
            EXPECT_FALSE(kvrl_test::released_holds(as_string(content_key)));
            // With no recorded blocks the two searches would pass without having looked at
            // anything.
            EXPECT_FALSE(kvrl_test::g_released.empty());
        });
    }
}

}  // namespace
