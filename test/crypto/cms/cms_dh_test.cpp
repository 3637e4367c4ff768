// Key-agreement recipients over finite-field DH (ESDH): round trips on
// X9.42 DH keys under CBC and GCM content ciphers with the fields the
// message shows (a dhpublicnumber originator holding the DER INTEGER of the
// ephemeral value, id-smime-alg-ESDH around the wrap of the content key's
// size), user keying material, and the refusals: a wrong key, a
// key-encryption algorithm that is not ESDH, an originator value that is
// no INTEGER or lies outside the group, a plain DH key, a preset digest
// other than SHA-1.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/bn.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/cms.h"

#include <algorithm>

namespace {

using namespace cms_test;

const std::string kMsg = "ESDH content for the CMS tests, over more than one cipher block.\n";

// Empties the whole error queue, so a second call without new errors returns an empty list. Codes
// from other libraries are taken off and dropped. Tests that look for one failure clear the queue
// first, run the call, then read the reasons once.
std::vector<int> cms_reasons() {
    std::vector<int> out;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        if (ERR_CODE_LIB(code) == ERR_LIB_CMS) {
            out.push_back(ERR_CODE_REASON(code) & 0xFFF);
        }
    }
    return out;
}

bool has_reason(const std::vector<int> &v, int r) { return std::find(v.begin(), v.end(), r) != v.end(); }

// The pointer is borrowed from the message and must not outlive it. Index 0 is enough because the
// messages built here have a single recipient.
CMS_RecipientInfo *recipient(CMS_ContentInfo *cms) {
    return static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(cms), 0));
}

struct Party {
    Key key;
    Cert cert;
};

// A DH key cannot sign, so a fresh P-256 key issues the certificate. If either key generation
// fails, cert stays null; callers assert on it or find out when encryption returns nothing.
Party dh_party(const char *type, const char *group, long serial) {
    Party p;
    p.key = generated(type, group);
    Key ca = generated("EC", "P-256");
    if (p.key != nullptr && ca != nullptr) {
        p.cert = issued_cert(p.key.get(), "DH recipient", ca.get(), serial);
    }
    return p;
}

// An X9.42 DH recipient on the 2048-bit group with a 256-bit subgroup.
Party dhx(long serial = 5) { return dh_party("DHX", "dh_2048_256", serial); }

// Returns the encoded message, or no bytes when a step fails, which is how a test sees a refusal
// at encryption. CMS_PARTIAL leaves the message open so that the recipient can be added and
// changed before CMS_final reads the content and finishes it.
Bytes encrypt_to(X509 *cert, const char *cipher, unsigned flags = 0, void (*adjust)(CMS_RecipientInfo *) = nullptr) {
    kvrl::own::Cipher c(EVP_CIPHER_fetch(nullptr, cipher, nullptr));
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(nullptr, in.get(), c.get(), CMS_BINARY | CMS_PARTIAL));
    EXPECT_NE(cms, nullptr);
    // CMS_KEY_PARAM gives the recipient a key context at once, which an adjust callback can reach
    // through CMS_RecipientInfo_get0_pkey_ctx.
    CMS_RecipientInfo *ri = cms != nullptr ? CMS_add1_recipient_cert(cms.get(), cert, flags | CMS_KEY_PARAM) : nullptr;
    EXPECT_NE(ri, nullptr);
    if (ri == nullptr) {
        return {};
    }
    if (adjust != nullptr) {
        // Has to run before CMS_final, where the KEK is derived and the content key wrapped; a ukm
        // or digest set later would not take part.
        adjust(ri);
    }
    if (CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) {
        return {};
    }
    return der_of(cms.get());
}

// Gives -1 when the bytes do not decode, so a test expecting 0 knows that the message was read and
// its decryption refused. With a non-null out, whatever reached the BIO is stored even after a
// failed decryption; after -1, out is left as it was.
int decrypt(const Bytes &der, EVP_PKEY *pk, X509 *cert, std::string *out = nullptr) {
    Cms cms = decode(der);
    if (cms == nullptr) {
        return -1;
    }
    Bio b(BIO_new(BIO_s_mem()));
    const int r = CMS_decrypt(cms.get(), pk, cert, nullptr, b.get(), CMS_BINARY);
    if (out != nullptr) {
        const Bytes v = bytes_of(b.get());
        *out = std::string(v.begin(), v.end());
    }
    return r;
}

struct RoundCase {
    const char *name;
    const char *cipher;
    unsigned flags;
    int wrap_nid;
    int content_nid;
};

// The expected wrap follows the content cipher's key size: AES-192-GCM content, for example, needs
// the AES-192 wrap, and triple DES its own CMS wrap. The GCM row also changes the content type to
// AuthEnvelopedData.
constexpr RoundCase kRoundCases[] = {
    {"aes128", "AES-128-CBC", 0, NID_id_aes128_wrap, NID_pkcs7_envelopedData},
    {"aes256_keyid", "AES-256-CBC", CMS_USE_KEYID, NID_id_aes256_wrap, NID_pkcs7_envelopedData},
    {"aes192gcm", "AES-192-GCM", 0, NID_id_aes192_wrap, NID_id_smime_ct_authEnvelopedData},
    {"des3", "DES-EDE3-CBC", 0, NID_id_smime_alg_CMS3DESwrap, NID_pkcs7_envelopedData},
};

class DhRoundTrip : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<RoundCase> {};

TEST_P(DhRoundTrip, EncryptsAndDecrypts) {
    const RoundCase &c = GetParam();
    const Party r = dhx();
    ASSERT_NE(r.cert, nullptr);
    const Bytes der = encrypt_to(r.cert.get(), c.cipher, c.flags);
    ASSERT_FALSE(der.empty()) << ERR_CODE_REASON(ERR_peek_oldest_code());
    Cms back = decode(der);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(back.get())), c.content_nid);
    CMS_RecipientInfo *ri = recipient(back.get());
    ASSERT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_AGREE);

    // The originator: dhpublicnumber without parameters, and a DER INTEGER
    // of the ephemeral value, in the recipient's group.
    X509_ALGOR *pubalg = nullptr;
    ASN1_BIT_STRING *pub = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_kari_get0_orig_id(ri, &pubalg, &pub, nullptr, nullptr, nullptr), 1);
    ASSERT_NE(pubalg, nullptr);
    EXPECT_EQ(OBJ_obj2nid(pubalg->algorithm), NID_dhpublicnumber);
    // A null pointer means the parameters are absent, which differs from an encoded ASN.1 NULL.
    EXPECT_EQ(pubalg->parameter, nullptr);
    ASSERT_NE(pub, nullptr);
    const unsigned char *p = pub->data;
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> y(d2i_ASN1_INTEGER(nullptr, &p, pub->length));
    ASSERT_NE(y, nullptr);
    // d2i moves p past what it parsed, so this shows that the BIT STRING holds the INTEGER and no
    // trailing bytes.
    EXPECT_EQ(p, pub->data + pub->length);
    kvrl::own::Bn ybn(ASN1_INTEGER_to_BN(y.get(), nullptr));
    BIGNUM *prime = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bignum_param(r.key.get(), "p", &prime), 1);
    // The parameter getter allocated the number; pbn takes it over and frees it.
    kvrl::own::Bn pbn(prime);
    // The value is reduced modulo a 2048-bit prime and may start with zero bits, so an exact
    // length would fail now and then. 1500 is a loose floor that still catches a truncated or
    // trivial value.
    EXPECT_GT(BN_num_bits(ybn.get()), 1500);
    EXPECT_LT(BN_cmp(ybn.get(), pbn.get()), 0);

    X509_ALGOR *kekalg = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_kari_get0_alg(ri, &kekalg, nullptr), 1);
    EXPECT_EQ(OBJ_obj2nid(kekalg->algorithm), NID_id_smime_alg_ESDH);
    ASSERT_NE(kekalg->parameter, nullptr);
    ASSERT_EQ(kekalg->parameter->type, V_ASN1_SEQUENCE);
    // The parameter of the ESDH identifier is itself an AlgorithmIdentifier, the one naming the
    // wrap cipher.
    kvrl::own::Algor wrap(static_cast<X509_ALGOR *>(ASN1_TYPE_unpack_sequence(X509_ALGOR_it(), kekalg->parameter)));
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(OBJ_obj2nid(wrap->algorithm), c.wrap_nid);
    auto *rek = static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(CMS_RecipientInfo_kari_get0_reks(ri), 0));
    EXPECT_EQ(CMS_RecipientEncryptedKey_cert_cmp(rek, r.cert.get()), 0);

    std::string out;
    EXPECT_EQ(decrypt(der, r.key.get(), r.cert.get(), &out), 1);
    EXPECT_EQ(out, kMsg);
    out.clear();
    // Without a certificate the recipient has to be found by trying the key alone.
    EXPECT_EQ(decrypt(der, r.key.get(), nullptr, &out), 1);
    EXPECT_EQ(out, kMsg);
}

INSTANTIATE_TEST_SUITE_P(Dh, DhRoundTrip, ::testing::ValuesIn(kRoundCases),
                         [](const ::testing::TestParamInfo<RoundCase> &i) { return std::string(i.param.name); });

class DhErrors : public kvrl_test::OpenerTest {};

// The ukm goes into the X9.42 KDF input: carried in the message it opens;
// dropped on the way the KEK differs and the unwrap fails.
TEST_F(DhErrors, UserKeyingMaterialEntersTheKdf) {
    const Party r = dhx();
    const Bytes der = encrypt_to(r.cert.get(), "AES-128-CBC", 0, [](CMS_RecipientInfo *ri) {
        ASN1_OCTET_STRING *ukm = ASN1_OCTET_STRING_new();
        // Sets all 30 characters of the literal, without the terminating zero.
        ASN1_OCTET_STRING_set(ukm, reinterpret_cast<const unsigned char *>("sixty-four bytes of partyAInfo"), 30);
        // The recipient now owns the string, and it is released with the message.
        ri->d.kari->ukm = ukm;
    });
    ASSERT_FALSE(der.empty());
    std::string out;
    EXPECT_EQ(decrypt(der, r.key.get(), r.cert.get(), &out), 1);
    EXPECT_EQ(out, kMsg);
    Cms cms = decode(der);
    CMS_RecipientInfo *ri = recipient(cms.get());
    ASSERT_NE(ri->d.kari->ukm, nullptr);
    ASN1_OCTET_STRING_free(ri->d.kari->ukm);
    // The pointer must be cleared after the free, or encoding would read released memory. Null
    // also means the optional field is left out when the message is encoded again.
    ri->d.kari->ukm = nullptr;
    ERR_clear_all();
    EXPECT_EQ(decrypt(der_of(cms.get()), r.key.get(), r.cert.get()), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_UNWRAP_ERROR));
}

// One way to damage a decoded recipient in place. Each listed reason must be on the queue, but
// further reasons do not fail the test.
struct FaultCase {
    const char *name;
    void (*spoil)(CMS_KeyAgreeRecipientInfo *);
    std::vector<int> reasons;  // CMS reasons expected on the queue
};

void set_public(CMS_KeyAgreeRecipientInfo *kari, const Bytes &b) {
    ASN1_BIT_STRING *pub = kari->originator->d.originatorKey->publicKey;
    // The extra byte keeps the allocation non-empty when b is empty. ASN1_STRING_set0 takes the
    // block over, so it is not freed here.
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(b.size() + 1));
    std::copy(b.begin(), b.end(), copy);
    ASN1_STRING_set0(pub, copy, static_cast<int>(b.size()));
}

const FaultCase kFaults[] = {
    {"kek_algorithm_not_esdh",
     [](CMS_KeyAgreeRecipientInfo *k) {
         ASN1_OBJECT_free(k->keyEncryptionAlgorithm->algorithm);
         // Only the OID changes; the wrap algorithm in the parameter stays valid, so the refusal
         // is due to the scheme alone.
         k->keyEncryptionAlgorithm->algorithm = OBJ_nid2obj(NID_dhSinglePass_stdDH_sha1kdf_scheme);
     },
     {CMS_R_KDF_PARAMETER_ERROR, CMS_R_SHARED_INFO_ERROR}},
    {"wrap_not_a_wrap_cipher",
     [](CMS_KeyAgreeRecipientInfo *k) {
         X509_ALGOR *w = X509_ALGOR_new();
         X509_ALGOR_set0(w, OBJ_nid2obj(NID_AES_128_CBC), V_ASN1_UNDEF, nullptr);
         ASN1_TYPE_free(k->keyEncryptionAlgorithm->parameter);
         // The parameter remains a well-formed AlgorithmIdentifier, but it names a content cipher.
         // Packing encodes w into a new value, so w is still freed here.
         k->keyEncryptionAlgorithm->parameter = ASN1_TYPE_pack_sequence(X509_ALGOR_it(), w, nullptr);
         X509_ALGOR_free(w);
     },
     {CMS_R_SHARED_INFO_ERROR}},
    {"originator_algorithm_with_parameters",
     [](CMS_KeyAgreeRecipientInfo *k) {
         X509_ALGOR_set0(k->originator->d.originatorKey->algorithm, OBJ_nid2obj(NID_dhpublicnumber), V_ASN1_INTEGER,
                         ASN1_INTEGER_new());
     },
     {CMS_R_PEER_KEY_ERROR}},
    {"originator_algorithm_ec",
     [](CMS_KeyAgreeRecipientInfo *k) {
         X509_ALGOR_set0(k->originator->d.originatorKey->algorithm, OBJ_nid2obj(NID_id_ecPublicKey), V_ASN1_UNDEF,
                         nullptr);
     },
     {CMS_R_PEER_KEY_ERROR}},
    {"public_value_not_an_integer",
     [](CMS_KeyAgreeRecipientInfo *k) {
         // Well-formed DER with the wrong tag: an OCTET STRING of one byte.
         set_public(k, {0x04, 0x01, 0x05});
     },
     {CMS_R_PEER_KEY_ERROR}},
    {"public_value_empty", [](CMS_KeyAgreeRecipientInfo *k) { set_public(k, {}); }, {CMS_R_PEER_KEY_ERROR}},
    // 1 is no member of the prime-order subgroup: the derivation refuses it.
    {"public_value_one",
     [](CMS_KeyAgreeRecipientInfo *k) {
         set_public(k, {0x02, 0x01, 0x01});
     },
     {CMS_R_PEER_KEY_ERROR}},
    {"public_value_longer_than_prime",
     [](CMS_KeyAgreeRecipientInfo *k) {
         // The header 02 82 01 02 announces 0x102 = 258 content bytes, so the whole encoding is 4
         // + 258 = 262 bytes. The leading 01 keeps the INTEGER positive and makes it 257 * 8 + 1 =
         // 2057 bits long, more than the 2048-bit prime.
         Bytes b = {0x02, 0x82, 0x01, 0x02, 0x01};
         b.resize(4 + 0x102, 0xff);
         b[4] = 0x01;
         set_public(k, b);
     },
     {CMS_R_PEER_KEY_ERROR}},
    {"tampered_encrypted_key",
     [](CMS_KeyAgreeRecipientInfo *k) {
         auto *rek = static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(k->recipientEncryptedKeys, 0));
         // One flipped bit is enough, since AES key wrap checks integrity when unwrapping.
         rek->encryptedKey->data[3] ^= 0x40;
     },
     {CMS_R_UNWRAP_ERROR}},
};

TEST_F(DhErrors, DecryptionFailures) {
    const Party r = dhx();
    const Bytes der = encrypt_to(r.cert.get(), "AES-128-CBC");
    ASSERT_FALSE(der.empty());
    for (const FaultCase &f : kFaults) {
        SCOPED_TRACE(f.name);
        // Decoded afresh for each case, so that one fault does not carry over into the next.
        Cms cms = decode(der);
        ASSERT_NE(cms, nullptr);
        f.spoil(recipient(cms.get())->d.kari);
        ERR_clear_all();
        // Only recovers the content key; no content is decrypted, so the reasons come from the
        // recipient step.
        EXPECT_EQ(CMS_decrypt_set1_pkey(cms.get(), r.key.get(), r.cert.get()), 0);
        const std::vector<int> got = cms_reasons();
        for (int reason : f.reasons) {
            EXPECT_TRUE(has_reason(got, reason)) << reason;
        }
        // A failed recipient must not leave a content key in the message.
        EXPECT_EQ(kvrl_cms_get0_encrypted_content(cms.get())->key, nullptr);
    }
    // Another key on the same group derives another KEK.
    Party wrong = dhx(6);
    ERR_clear_all();
    // The certificate is still the right one, so the recipient matches and the failure comes from
    // the private key.
    EXPECT_EQ(decrypt(der, wrong.key.get(), r.cert.get()), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_UNWRAP_ERROR));
    std::string out;
    // The untouched message still opens, which ties the failures above to the faults and the wrong
    // key.
    EXPECT_EQ(decrypt(der, r.key.get(), r.cert.get(), &out), 1);
    EXPECT_EQ(out, kMsg);
}

// A plain DH key (no X9.42 domain parameters) encrypts as ESDH, but the
// decrypting side needs an X9.42 DH key to rebuild the originator's value.
TEST_F(DhErrors, PlainDhKeyCannotDecrypt) {
    Party r = dh_party("DH", "ffdhe2048", 7);
    ASSERT_NE(r.cert, nullptr);
    const Bytes der = encrypt_to(r.cert.get(), "AES-128-CBC");
    ASSERT_FALSE(der.empty());
    Cms cms = decode(der);
    // Shows that encryption did take the plain DH key as ESDH, so the failure below belongs to
    // decryption.
    EXPECT_EQ(OBJ_obj2nid(recipient(cms.get())->d.kari->keyEncryptionAlgorithm->algorithm), NID_id_smime_alg_ESDH);
    ERR_clear_all();
    EXPECT_EQ(decrypt(der, r.key.get(), r.cert.get()), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_PEER_KEY_ERROR));
}

// The message names X9.42 with SHA-1: a preset SHA-1 digest encrypts, any
// other digest or a KDF type already switched to X9.42 by hand with
// another digest is refused at encryption.
TEST_F(DhErrors, PresetKdfDigest) {
    const Party r = dhx();
    EXPECT_FALSE(encrypt_to(r.cert.get(), "AES-128-CBC", 0, [](CMS_RecipientInfo *ri) {
                     EXPECT_EQ(EVP_PKEY_CTX_choose_dh_kdf_md(CMS_RecipientInfo_get0_pkey_ctx(ri), EVP_sha1()), 1);
                 }).empty());
    ERR_clear_all();
    EXPECT_TRUE(encrypt_to(r.cert.get(), "AES-128-CBC", 0, [](CMS_RecipientInfo *ri) {
                    // Setting SHA-256 on the context succeeds; the refusal comes later, in
                    // CMS_final, and shows as the empty result.
                    EXPECT_EQ(EVP_PKEY_CTX_choose_dh_kdf_md(CMS_RecipientInfo_get0_pkey_ctx(ri), EVP_sha256()), 1);
                }).empty());
    ERR_clear_all();
}

}  // namespace
