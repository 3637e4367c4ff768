// ESDH and KEM recipients recomputed outside the library.  ESDH: GMP raises
// the originator's value to the recipient's exponent, Nettle's SHA-1 runs
// the X9.42 KDF over the OtherInfo written out here byte by byte, and its
// AES key unwrap gives the content key our decryption must install.  KEM:
// Wycheproof's ML-KEM encapsulation cases, their randomness set on the
// recipient's KEM context, must give the published ciphertext, and
// Nettle's HKDF-SHA256 over the CMSORIforKEMOtherInfo and its key unwrap
// and CBC decryption must open the message; the decapsulation cases, with
// a wrapped key made by Nettle under the published secret, must install
// that key (and a ciphertext of the wrong length must install none).  The
// same runs record every released block: no shared secret, KEK or content
// key may be left in one.  The host build links Nettle, hogweed and GMP.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/bn.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>

#include "internal/cms.h"
#include "test/support/released_blocks.h"

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/nist-keywrap.h>
#include <nettle/sha1.h>

#include <cstring>

namespace {

using namespace cms_test;

const std::string kMsg = "Content whose key Nettle recovers on its own, for the ESDH and KEM recipients.\n";

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

CMS_RecipientInfo *recipient(CMS_ContentInfo *cms) {
    return static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(cms), 0));
}

const uint8_t kIv[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};

Bytes nettle_unwrap128(const Bytes &kek, const ASN1_OCTET_STRING *wrapped) {
    EXPECT_EQ(kek.size(), 16u);
    Bytes out(static_cast<size_t>(wrapped->length) - 8);
    struct aes128_ctx ctx;
    aes128_set_decrypt_key(&ctx, kek.data());
    EXPECT_EQ(aes128_keyunwrap(&ctx, kIv, out.size(), out.data(), wrapped->data), 1);
    return out;
}

Bytes nettle_wrap128(const Bytes &kek, const Bytes &key) {
    Bytes out(key.size() + 8);
    struct aes128_ctx ctx;
    aes128_set_encrypt_key(&ctx, kek.data());
    aes128_keywrap(&ctx, kIv, out.size(), out.data(), key.data());
    return out;
}

// AES-128-CBC decryption of the message's content with its IV, padding
// removed.
std::string nettle_cbc_open(CMS_ContentInfo *cms, const Bytes &key) {
    const CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    const ASN1_TYPE *param = ec->contentEncryptionAlgorithm->parameter;
    EXPECT_NE(param, nullptr);
    if (param == nullptr || param->type != V_ASN1_OCTET_STRING || param->value.octet_string->length != 16) {
        return "";
    }
    Bytes iv(param->value.octet_string->data, param->value.octet_string->data + 16);
    const ASN1_OCTET_STRING *ct = ec->encryptedContent;
    Bytes pt(static_cast<size_t>(ct->length));
    struct aes128_ctx actx;
    aes128_set_decrypt_key(&actx, key.data());
    cbc_decrypt(&actx, reinterpret_cast<nettle_cipher_func *>(aes128_decrypt), 16, iv.data(), pt.size(), pt.data(),
                ct->data);
    const size_t pad = pt.empty() ? 0 : pt.back();
    EXPECT_TRUE(pad >= 1 && pad <= 16);
    pt.resize(pt.size() - std::min(pad, pt.size()));
    return as_string(pt);
}

// Records every block released in the opener that runs `body`.
template <class Body>
void recorded(Body body) {
    kvrl_test::Opener o;
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        kvrl_test::g_released.clear();
        body();
    });
}

// ---- ESDH -----------------------------------------------------------------

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz &) = delete;
    Mpz &operator=(const Mpz &) = delete;
    void set(const Bytes &b) { mpz_import(v, b.size(), 1, 1, 1, 0, b.data()); }
};

Bytes bn_param(EVP_PKEY *k, const char *name) {
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bignum_param(k, name, &bn), 1);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// ZZ = y^x mod p, as many bytes as p.
Bytes gmp_shared_secret(EVP_PKEY *rk, const ASN1_BIT_STRING *pub) {
    const unsigned char *p = pub->data;
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> yi(d2i_ASN1_INTEGER(nullptr, &p, pub->length));
    EXPECT_NE(yi, nullptr);
    kvrl::own::Bn ybn(ASN1_INTEGER_to_BN(yi.get(), nullptr));
    Bytes yb(static_cast<size_t>(BN_num_bytes(ybn.get())));
    BN_bn2bin(ybn.get(), yb.data());
    const Bytes pb = bn_param(rk, "p");
    Mpz y, x, m, z;
    y.set(yb);
    x.set(bn_param(rk, "priv"));
    m.set(pb);
    mpz_powm(z.v, y.v, x.v, m.v);
    Bytes out(pb.size(), 0);
    size_t n = 0;
    mpz_export(out.data() + pb.size() - mpz_sizeinbase(z.v, 256), &n, 1, 1, 1, 0, z.v);
    return out;
}

// RFC 2631 OtherInfo for id-aes128-wrap, counter 1 and a 128-bit KEK:
// SEQUENCE { SEQUENCE { OID, OCTET STRING counter }, [2] { OCTET STRING } }.
const Bytes kEsdhOtherInfo = {0x30, 0x1b, 0x30, 0x11, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x05,
                              0x04, 0x04, 0x00, 0x00, 0x00, 0x01, 0xa2, 0x06, 0x04, 0x04, 0x00, 0x00, 0x00, 0x80};

Bytes x942_kek(const Bytes &zz) {
    struct sha1_ctx h;
    sha1_init(&h);
    sha1_update(&h, zz.size(), zz.data());
    sha1_update(&h, kEsdhOtherInfo.size(), kEsdhOtherInfo.data());
    Bytes d(SHA1_DIGEST_SIZE);
    sha1_digest(&h, d.size(), d.data());
    d.resize(16);
    return d;
}

TEST(CmsKemPeer, EsdhKekAndContentKeyRecomputed) {
    recorded([] {
        Bytes zz, kek, content_key;
        {
            Key rk = generated("DHX", "dh_2048_256");
            Key ca = generated("EC", "P-256");
            ASSERT_NE(rk, nullptr);
            Cert rc = issued_cert(rk.get(), "ESDH recipient", ca.get(), 3);
            kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
            KOVREL_SK *certs = cert_list({rc.get()});
            Bio in = mem_of(kMsg);
            Cms cms(CMS_encrypt(certs, in.get(), cipher.get(), CMS_BINARY));
            KOVREL_sk_release(certs);
            ASSERT_NE(cms, nullptr);
            Cms back = decode(der_of(cms.get()));
            ASSERT_NE(back, nullptr);
            CMS_RecipientInfo *ri = recipient(back.get());
            ASN1_BIT_STRING *pub = nullptr;
            ASSERT_EQ(CMS_RecipientInfo_kari_get0_orig_id(ri, nullptr, &pub, nullptr, nullptr, nullptr), 1);
            auto *rek =
                static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(CMS_RecipientInfo_kari_get0_reks(ri), 0));
            zz = gmp_shared_secret(rk.get(), pub);
            kek = x942_kek(zz);
            content_key = nettle_unwrap128(kek, rek->encryptedKey);
            ASSERT_EQ(content_key.size(), 16u);
            EXPECT_EQ(nettle_cbc_open(back.get(), content_key), kMsg);

            ASSERT_EQ(CMS_RecipientInfo_kari_set0_pkey(ri, rk.get()), 1);
            ASSERT_EQ(CMS_RecipientInfo_kari_decrypt(back.get(), ri, rek), 1);
            const CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(back.get());
            EXPECT_EQ(Bytes(ec->key, ec->key + ec->keylen), content_key);
            Bio out(BIO_new(BIO_s_mem()));
            Cms again = decode(der_of(cms.get()));
            EXPECT_EQ(CMS_decrypt(again.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY), 1);
            EXPECT_EQ(as_string(bytes_of(out.get())), kMsg);
        }
        EXPECT_FALSE(kvrl_test::released_holds(as_string(zz)));
        EXPECT_FALSE(kvrl_test::released_holds(as_string(kek)));
        EXPECT_FALSE(kvrl_test::released_holds(as_string(content_key)));
        EXPECT_FALSE(kvrl_test::g_released.empty());
    });
}

// ---- KEM ------------------------------------------------------------------

// CMSORIforKEMOtherInfo for id-aes128-wrap without parameters, kekLength
// 16 and no ukm.
const Bytes kKemOtherInfo = {0x30, 0x10, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                             0x01, 0x65, 0x03, 0x04, 0x01, 0x05, 0x02, 0x01, 0x10};

// HKDF-SHA256 (no salt) of the shared secret over the KDF input.
Bytes hkdf_kek(const Bytes &k) {
    struct hmac_sha256_ctx ctx;
    uint8_t prk[SHA256_DIGEST_SIZE];
    hmac_sha256_set_key(&ctx, 0, reinterpret_cast<const uint8_t *>(""));
    hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func *>(hmac_sha256_update),
                 reinterpret_cast<nettle_hash_digest_func *>(hmac_sha256_digest), SHA256_DIGEST_SIZE, k.size(),
                 k.data(), prk);
    hmac_sha256_set_key(&ctx, sizeof(prk), prk);
    Bytes kek(16);
    hkdf_expand(&ctx, reinterpret_cast<nettle_hash_update_func *>(hmac_sha256_update),
                reinterpret_cast<nettle_hash_digest_func *>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
                kKemOtherInfo.size(), kKemOtherInfo.data(), kek.size(), kek.data());
    return kek;
}

Key ml_kem_key(const std::string &variant, const char *field, const Bytes &bytes) {
    kvrl::own::PkeyCtx ctx(EVP_PKEY_CTX_new_for_name(nullptr, variant.c_str(), nullptr));
    EVP_PKEY *pk = nullptr;
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string(field, const_cast<uint8_t *>(bytes.data()), bytes.size()),
                           KVRL_PARAM_make_end()};
    ERR_place_mark();
    const bool ok =
        ctx != nullptr && EVP_PKEY_init_fromdata(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &pk,
                          std::strcmp(field, "pub") == 0 ? KVRL_KEYMGMT_SELECT_PUBLIC_KEY : KVRL_KEYMGMT_SELECT_KEYPAIR,
                          params) == 1;
    ERR_unwind_to_mark();
    return ok ? Key(pk) : Key();
}

kvrl_test::Json wycheproof(const std::string &name) {
    return kvrl_test::Json::parse_file(kvrl_test::vector_path("wycheproof/" + name));
}

// A message to the encapsulation key with the encapsulation randomness m
// set on the recipient's KEM context (AES-128-CBC content).
Cms encrypt_with_m(EVP_PKEY *ek, const Bytes &m) {
    Key ca = generated("EC", "P-256");
    Cert rc = issued_cert(ek, "KEM recipient", ca.get(), 9);
    kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(nullptr, in.get(), cipher.get(), CMS_BINARY | CMS_PARTIAL));
    CMS_RecipientInfo *ri = cms != nullptr ? CMS_add1_recipient_cert(cms.get(), rc.get(), 0) : nullptr;
    EXPECT_NE(ri, nullptr);
    if (ri == nullptr) {
        return Cms();
    }
    if (!m.empty()) {
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("ikme", const_cast<uint8_t *>(m.data()), m.size()),
                               KVRL_PARAM_make_end()};
        EXPECT_EQ(EVP_PKEY_CTX_apply_params(CMS_RecipientInfo_get0_pkey_ctx(ri), params), 1);
    }
    EXPECT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    return decode(der_of(cms.get()));
}

// Encapsulation with the published randomness gives the published
// ciphertext, and the published secret opens the message through Nettle.
TEST(CmsKemPeer, WycheproofEncapsulationThroughKemRecipients) {
    for (const char *file :
         {"mlkem_512_encaps_test.json", "mlkem_768_encaps_test.json", "mlkem_1024_encaps_test.json"}) {
        SCOPED_TRACE(file);
        const kvrl_test::Json doc = wycheproof(file);
        int ran = 0;
        for (const kvrl_test::Json &g : doc["testGroups"].array()) {
            for (const kvrl_test::Json &t : g["tests"].array()) {
                if (t["result"].str() != "valid") {
                    continue;  // invalid encapsulation keys are the key reader's concern
                }
                ++ran;
                SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
                const Bytes k = t.hex("K");
                recorded([&] {
                    Bytes kek, content_key;
                    {
                        Key ek = ml_kem_key(g["parameterSet"].str(), "pub", t.hex("ek"));
                        ASSERT_NE(ek, nullptr);
                        Cms cms = encrypt_with_m(ek.get(), t.hex("m"));
                        ASSERT_NE(cms, nullptr);
                        const CMS_KEMRecipientInfo *kemri = recipient(cms.get())->d.ori->d.kemri;
                        EXPECT_EQ(Bytes(kemri->kemct->data, kemri->kemct->data + kemri->kemct->length), t.hex("c"));
                        kek = hkdf_kek(k);
                        content_key = nettle_unwrap128(kek, kemri->encryptedKey);
                        EXPECT_EQ(nettle_cbc_open(cms.get(), content_key), kMsg);
                    }
                    EXPECT_FALSE(kvrl_test::released_holds(as_string(k)));
                    EXPECT_FALSE(kvrl_test::released_holds(as_string(kek)));
                    EXPECT_FALSE(kvrl_test::released_holds(as_string(content_key)));
                });
            }
        }
        EXPECT_GT(ran, 0);
    }
}

// Decapsulation: the published ciphertext and a key wrapped by Nettle
// under the KEK of the published secret; the decapsulation key installs
// exactly that key.  A ciphertext of the wrong length installs none.
TEST(CmsKemPeer, WycheproofDecapsulationThroughKemRecipients) {
    const Bytes chosen = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                          0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    for (const char *file : {"mlkem_512_semi_expanded_decaps_test.json", "mlkem_768_semi_expanded_decaps_test.json",
                             "mlkem_1024_semi_expanded_decaps_test.json"}) {
        SCOPED_TRACE(file);
        const kvrl_test::Json doc = wycheproof(file);
        for (const kvrl_test::Json &g : doc["testGroups"].array()) {
            for (const kvrl_test::Json &t : g["tests"].array()) {
                SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
                kvrl_test::Opener o;
                o.run([&] {
                    Key dk = ml_kem_key(g["parameterSet"].str(), "priv", t.hex("dk"));
                    const bool valid = t["result"].str() == "valid";
                    if (dk == nullptr) {
                        EXPECT_FALSE(valid);  // a key the reader refuses
                        return;
                    }
                    Key ek = ml_kem_key(g["parameterSet"].str(), "pub", t.hex("ek"));
                    ASSERT_NE(ek, nullptr);
                    Cms cms = encrypt_with_m(ek.get(), {});
                    ASSERT_NE(cms, nullptr);
                    CMS_KEMRecipientInfo *kemri = recipient(cms.get())->d.ori->d.kemri;
                    const Bytes c = t.hex("c");
                    ASSERT_EQ(ASN1_OCTET_STRING_set(kemri->kemct, c.data(), static_cast<int>(c.size())), 1);
                    // Invalid cases publish no secret: any will do.
                    const Bytes wrapped = nettle_wrap128(hkdf_kek(valid ? t.hex("K") : Bytes(32, 0)), chosen);
                    ASSERT_EQ(
                        ASN1_OCTET_STRING_set(kemri->encryptedKey, wrapped.data(), static_cast<int>(wrapped.size())),
                        1);
                    const int r = CMS_decrypt_set1_pkey(cms.get(), dk.get(), nullptr);
                    const CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms.get());
                    if (valid) {
                        EXPECT_EQ(r, 1);
                        ASSERT_NE(ec->key, nullptr);
                        EXPECT_EQ(Bytes(ec->key, ec->key + ec->keylen), chosen);
                    } else {
                        EXPECT_EQ(r, 0);
                        EXPECT_EQ(ec->key, nullptr);
                    }
                });
            }
        }
    }
}

// The failure path leaves no secret behind either: with the wrapped key
// damaged, neither the decapsulated secret, nor the KEK, nor the bytes the
// unwrap computes under that KEK (Nettle shows them) are in a released
// block.
TEST(CmsKemPeer, FailedUnwrapLeavesNothingBehind) {
    const kvrl_test::Json doc = wycheproof("mlkem_768_semi_expanded_decaps_test.json");
    const kvrl_test::Json &g = doc["testGroups"][0];
    const kvrl_test::Json &t = g["tests"][0];
    ASSERT_EQ(t["result"].str(), "valid");
    const Bytes chosen(16, 0x5c);
    const Bytes k = t.hex("K");
    const Bytes kek = hkdf_kek(k);
    Bytes wrapped = nettle_wrap128(kek, chosen);
    wrapped[3] ^= 0x10;
    Bytes garbage(16);
    struct aes128_ctx actx;
    aes128_set_decrypt_key(&actx, kek.data());
    ASSERT_EQ(aes128_keyunwrap(&actx, kIv, garbage.size(), garbage.data(), wrapped.data()), 0);
    recorded([&] {
        {
            Key dk = ml_kem_key(g["parameterSet"].str(), "priv", t.hex("dk"));
            Key ek = ml_kem_key(g["parameterSet"].str(), "pub", t.hex("ek"));
            ASSERT_NE(dk, nullptr);
            ASSERT_NE(ek, nullptr);
            Cms cms = encrypt_with_m(ek.get(), {});
            ASSERT_NE(cms, nullptr);
            CMS_KEMRecipientInfo *kemri = recipient(cms.get())->d.ori->d.kemri;
            const Bytes c = t.hex("c");
            ASSERT_EQ(ASN1_OCTET_STRING_set(kemri->kemct, c.data(), static_cast<int>(c.size())), 1);
            ASSERT_EQ(ASN1_OCTET_STRING_set(kemri->encryptedKey, wrapped.data(), static_cast<int>(wrapped.size())), 1);
            kvrl_test::g_released.clear();
            EXPECT_EQ(CMS_decrypt_set1_pkey(cms.get(), dk.get(), nullptr), 0);
            EXPECT_EQ(kvrl_cms_get0_encrypted_content(cms.get())->key, nullptr);
        }
        EXPECT_FALSE(kvrl_test::g_released.empty());
        EXPECT_FALSE(kvrl_test::released_holds(as_string(garbage)));
        EXPECT_FALSE(kvrl_test::released_holds(as_string(k)));
        EXPECT_FALSE(kvrl_test::released_holds(as_string(kek)));
    });
}

}  // namespace
