// KEM recipients: round trips for the three ML-KEM sizes under CBC and GCM
// content ciphers with the fields the message shows (kind, oriType, kem
// from the certificate, HKDF-SHA256, kekLength and the wrap that follow the
// content key), user keying material, and the refusals: a wrong key, a
// tampered ciphertext or wrapped key, a kdf with parameters, a wrap that
// does not fit kekLength, an oversized kekLength, no private key, and the
// accessors on another kind of recipient.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/cms.h"

#include <algorithm>

namespace {

using namespace cms_test;

const std::string kMsg = "KEM recipient content for the CMS tests, longer than one cipher block.\n";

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

CMS_RecipientInfo *recipient(CMS_ContentInfo *cms, int i = 0) {
    return static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(cms), i));
}

std::string str_of(BIO *b) {
    const Bytes v = bytes_of(b);
    return std::string(v.begin(), v.end());
}

std::string oid_of(const ASN1_OBJECT *obj) {
    char buf[80] = {0};
    OBJ_obj2txt(buf, sizeof(buf), obj, 1);
    return buf;
}

struct Party {
    Key key;
    Cert cert;
};

Party kem_party(const char *type, long serial) {
    Party p;
    p.key = generated(type);
    Key ca = generated("EC", "P-256");
    if (p.key != nullptr && ca != nullptr) {
        p.cert = issued_cert(p.key.get(), type, ca.get(), serial);
    }
    return p;
}

// The DER of a message for the recipients (CMS_PARTIAL left open so that
// the caller can adjust a recipient first, when `adjust` is given).
template <class Adjust>
Bytes encrypt_to(std::initializer_list<X509 *> certs, const char *cipher, unsigned flags, Adjust adjust) {
    kvrl::own::Cipher c(EVP_CIPHER_fetch(nullptr, cipher, nullptr));
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(nullptr, in.get(), c.get(), CMS_BINARY | CMS_PARTIAL));
    EXPECT_NE(cms, nullptr);
    if (cms == nullptr) {
        return {};
    }
    for (X509 *x : certs) {
        CMS_RecipientInfo *ri = CMS_add1_recipient_cert(cms.get(), x, flags);
        EXPECT_NE(ri, nullptr);
        if (ri == nullptr) {
            return {};
        }
        adjust(ri);
    }
    EXPECT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    return der_of(cms.get());
}
Bytes encrypt_to(std::initializer_list<X509 *> certs, const char *cipher, unsigned flags = 0) {
    return encrypt_to(certs, cipher, flags, [](CMS_RecipientInfo *) {});
}

// CMS_decrypt of the DER: 1 with the content in *out, or 0.
int decrypt(const Bytes &der, EVP_PKEY *pk, X509 *cert, std::string *out = nullptr) {
    Cms cms = decode(der);
    if (cms == nullptr) {
        return -1;
    }
    Bio b(BIO_new(BIO_s_mem()));
    const int r = CMS_decrypt(cms.get(), pk, cert, nullptr, b.get(), CMS_BINARY);
    if (out != nullptr) {
        *out = str_of(b.get());
    }
    return r;
}

struct RoundCase {
    const char *name;
    const char *kem;
    const char *cipher;
    unsigned flags;
    int kek_len;
    int wrap_nid;
    int content_nid;
};

constexpr RoundCase kRoundCases[] = {
    {"mlkem512_aes128", "ML-KEM-512", "AES-128-CBC", 0, 16, NID_id_aes128_wrap, NID_pkcs7_envelopedData},
    {"mlkem768_aes256", "ML-KEM-768", "AES-256-CBC", 0, 32, NID_id_aes256_wrap, NID_pkcs7_envelopedData},
    {"mlkem768_aes192_keyid", "ML-KEM-768", "AES-192-CBC", CMS_USE_KEYID, 24, NID_id_aes192_wrap,
     NID_pkcs7_envelopedData},
    {"mlkem1024_aes256gcm", "ML-KEM-1024", "AES-256-GCM", 0, 32, NID_id_aes256_wrap, NID_id_smime_ct_authEnvelopedData},
    {"mlkem512_aes128gcm_keyid", "ML-KEM-512", "AES-128-GCM", CMS_USE_KEYID, 16, NID_id_aes128_wrap,
     NID_id_smime_ct_authEnvelopedData},
};

class KemRoundTrip : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<RoundCase> {};

// The message carries an ori of type id-smime-ori-kem whose KEMRecipientInfo
// names the certificate, its key algorithm, HKDF-SHA256 without parameters
// and the wrap of the content key's size, and opens with the recipient's
// key with and without its certificate.
TEST_P(KemRoundTrip, EncryptsAndDecrypts) {
    const RoundCase &c = GetParam();
    Party r = kem_party(c.kem, 11);
    ASSERT_NE(r.cert, nullptr);
    const Bytes der = encrypt_to({r.cert.get()}, c.cipher, c.flags);
    ASSERT_FALSE(der.empty());
    Cms back = decode(der);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(back.get())), c.content_nid);
    CMS_RecipientInfo *ri = recipient(back.get());
    ASSERT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_KEM);
    EXPECT_EQ(ri->encoded_type, CMS_RECIPINFO_OTHER);
    EXPECT_EQ(oid_of(ri->d.ori->oriType), "1.2.840.113549.1.9.16.13.3");
    const CMS_KEMRecipientInfo *kemri = ri->d.ori->d.kemri;
    EXPECT_EQ(kemri->version, 0);
    EXPECT_EQ(kemri->rid->type,
              (c.flags & CMS_USE_KEYID) != 0 ? CMS_SIGNERINFO_KEYIDENTIFIER : CMS_SIGNERINFO_ISSUER_SERIAL);
    EXPECT_EQ(CMS_RecipientInfo_kemri_cert_cmp(ri, r.cert.get()), 0);
    Party other = kem_party(c.kem, 12);
    EXPECT_NE(CMS_RecipientInfo_kemri_cert_cmp(ri, other.cert.get()), 0);

    X509_ALGOR *cert_alg = nullptr;
    ASSERT_EQ(X509_PUBKEY_get0_components(nullptr, nullptr, nullptr, &cert_alg, X509_get0_key(r.cert.get())), 1);
    EXPECT_EQ(X509_ALGOR_cmp(kemri->kem, cert_alg), 0);
    EVP_PKEY *pub = X509_get0_pkey(r.cert.get());
    EXPECT_EQ(static_cast<int>(kemri->kemct->length), EVP_PKEY_get_size(pub));

    const X509_ALGOR *kdf = CMS_RecipientInfo_kemri_get0_kdf_alg(ri);
    ASSERT_NE(kdf, nullptr);
    EXPECT_EQ(oid_of(kdf->algorithm), "1.2.840.113549.1.9.16.3.28");
    EXPECT_EQ(kdf->parameter, nullptr);
    EXPECT_EQ(kemri->kekLength, c.kek_len);
    EXPECT_EQ(OBJ_obj2nid(kemri->wrap->algorithm), c.wrap_nid);
    EXPECT_EQ(kemri->wrap->parameter, nullptr);
    EXPECT_EQ(kemri->ukm, nullptr);
    // AES key wrap adds one block to the content key.
    kvrl::own::Cipher cc(EVP_CIPHER_fetch(nullptr, c.cipher, nullptr));
    EXPECT_EQ(kemri->encryptedKey->length, EVP_CIPHER_get_key_length(cc.get()) + 8);

    std::string out;
    EXPECT_EQ(decrypt(der, r.key.get(), r.cert.get(), &out), 1);
    EXPECT_EQ(out, kMsg);
    out.clear();
    EXPECT_EQ(decrypt(der, r.key.get(), nullptr, &out), 1);
    EXPECT_EQ(out, kMsg);
}

INSTANTIATE_TEST_SUITE_P(Kem, KemRoundTrip, ::testing::ValuesIn(kRoundCases),
                         [](const ::testing::TestParamInfo<RoundCase> &i) { return std::string(i.param.name); });

class KemRecipients : public kvrl_test::OpenerTest {};

// Two KEM recipients and an EC one: each opens the message with its own key,
// with or without its certificate; a key of none of them finds no match
// among the KEM recipients and opens nothing.
TEST_F(KemRecipients, SeveralRecipientsEachOpen) {
    Party a = kem_party("ML-KEM-768", 21);
    Party b = kem_party("ML-KEM-512", 22);
    Cert ec = cert("ec");
    Key eck = key("ec");
    const Bytes der = encrypt_to({a.cert.get(), ec.get(), b.cert.get()}, "AES-256-CBC");
    ASSERT_FALSE(der.empty());
    for (Party *p : {&a, &b}) {
        for (X509 *x : {p->cert.get(), static_cast<X509 *>(nullptr)}) {
            std::string out;
            EXPECT_EQ(decrypt(der, p->key.get(), x, &out), 1);
            EXPECT_EQ(out, kMsg);
        }
    }
    std::string out;
    EXPECT_EQ(decrypt(der, eck.get(), ec.get(), &out), 1);
    EXPECT_EQ(out, kMsg);

    Party stranger = kem_party("ML-KEM-768", 23);
    ERR_clear_all();
    EXPECT_EQ(decrypt(der, stranger.key.get(), nullptr), 0);
    EXPECT_FALSE(has_reason(cms_reasons(), CMS_R_NO_MATCHING_RECIPIENT));  // recipients were tried
    EXPECT_EQ(decrypt(der, stranger.key.get(), stranger.cert.get()), 0);
    // A message without KEM recipients has none to match.
    const Bytes ec_only = encrypt_to({ec.get()}, "AES-128-CBC");
    ERR_clear_all();
    EXPECT_EQ(decrypt(ec_only, a.key.get(), nullptr), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_NO_MATCHING_RECIPIENT));
}

// User keying material enters the KDF input: set on the sending side it is
// in the message, and the message opens; changed on the way, the KEK
// differs and the unwrap fails.  A null pointer with length 0 gives an
// empty ukm, with a length an argument error.
TEST_F(KemRecipients, UserKeyingMaterial) {
    Party r = kem_party("ML-KEM-768", 31);
    static const unsigned char kUkm[] = "user keying material";
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty ukm" : "ukm");
        const Bytes der = encrypt_to({r.cert.get()}, "AES-128-CBC", 0, [&](CMS_RecipientInfo *ri) {
            EXPECT_EQ(empty ? CMS_RecipientInfo_kemri_set_ukm(ri, nullptr, 0)
                            : CMS_RecipientInfo_kemri_set_ukm(ri, kUkm, sizeof(kUkm)),
                      1);
        });
        Cms back = decode(der);
        ASSERT_NE(back, nullptr);
        const CMS_KEMRecipientInfo *kemri = recipient(back.get())->d.ori->d.kemri;
        ASSERT_NE(kemri->ukm, nullptr);
        EXPECT_EQ(kemri->ukm->length, empty ? 0 : static_cast<int>(sizeof(kUkm)));
        std::string out;
        EXPECT_EQ(decrypt(der, r.key.get(), r.cert.get(), &out), 1);
        EXPECT_EQ(out, kMsg);

        // Empty and absent ukm are different KDF inputs.
        CMS_RecipientInfo *ri = recipient(back.get());
        ASN1_OCTET_STRING_free(ri->d.ori->d.kemri->ukm);
        ri->d.ori->d.kemri->ukm = nullptr;
        ERR_clear_all();
        EXPECT_EQ(decrypt(der_of(back.get()), r.key.get(), r.cert.get()), 0);
        EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_UNWRAP_ERROR));
    }
    Bio in = mem_of(kMsg);
    kvrl::own::Cipher c(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    Cms cms(CMS_encrypt(nullptr, in.get(), c.get(), CMS_PARTIAL));
    CMS_RecipientInfo *ri = CMS_add1_recipient_cert(cms.get(), r.cert.get(), 0);
    ASSERT_NE(ri, nullptr);
    ERR_clear_all();
    EXPECT_EQ(CMS_RecipientInfo_kemri_set_ukm(ri, nullptr, 4), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, ERR_R_PASSED_INVALID_ARGUMENT));
}

struct FaultCase {
    const char *name;
    void (*spoil)(CMS_KEMRecipientInfo *);
    int reason;  // the CMS reason on the queue
};

void flip_last(ASN1_OCTET_STRING *s) { s->data[s->length - 1] ^= 0x01; }

const FaultCase kFaults[] = {
    // Decapsulation of a changed ciphertext gives another secret (implicit
    // rejection), so the unwrap's check fails.
    {"tampered_kemct", [](CMS_KEMRecipientInfo *k) { flip_last(k->kemct); }, CMS_R_UNWRAP_ERROR},
    {"tampered_encrypted_key", [](CMS_KEMRecipientInfo *k) { flip_last(k->encryptedKey); }, CMS_R_UNWRAP_ERROR},
    {"short_encrypted_key", [](CMS_KEMRecipientInfo *k) { k->encryptedKey->length = 8; }, CMS_R_UNWRAP_ERROR},
    {"kdf_with_parameters",
     [](CMS_KEMRecipientInfo *k) {
         ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
         ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char *>("salt"), 4);
         X509_ALGOR_set0(k->kdf, OBJ_nid2obj(NID_id_alg_hkdf_with_sha256), V_ASN1_OCTET_STRING, os);
     },
     CMS_R_UNSUPPORTED_KDF_ALGORITHM},
    {"wrap_longer_than_kek_length",
     [](CMS_KEMRecipientInfo *k) { X509_ALGOR_set0(k->wrap, OBJ_nid2obj(NID_id_aes256_wrap), V_ASN1_UNDEF, nullptr); },
     CMS_R_INVALID_KEY_LENGTH},
    {"kek_length_above_64", [](CMS_KEMRecipientInfo *k) { k->kekLength = 65; }, CMS_R_INVALID_KEY_LENGTH},
    {"kek_length_changed", [](CMS_KEMRecipientInfo *k) { k->kekLength = 32; }, CMS_R_INVALID_KEY_LENGTH},
};

// Each spoiled field fails decryption with its reason and installs no
// content key; the unspoiled message opens.
TEST_F(KemRecipients, DecryptionFailures) {
    Party r = kem_party("ML-KEM-768", 41);
    const Bytes der = encrypt_to({r.cert.get()}, "AES-128-CBC");
    ASSERT_FALSE(der.empty());
    for (const FaultCase &f : kFaults) {
        SCOPED_TRACE(f.name);
        Cms cms = decode(der);
        ASSERT_NE(cms, nullptr);
        CMS_RecipientInfo *ri = recipient(cms.get());
        f.spoil(ri->d.ori->d.kemri);
        ERR_clear_all();
        EXPECT_EQ(CMS_decrypt_set1_pkey(cms.get(), r.key.get(), r.cert.get()), 0);
        const std::vector<int> reasons = cms_reasons();
        EXPECT_TRUE(has_reason(reasons, f.reason)) << (reasons.empty() ? 0 : reasons.back());
        const CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms.get());
        EXPECT_EQ(ec->key, nullptr);
        EXPECT_EQ(CMS_RecipientInfo_get0_pkey_ctx(ri), nullptr);
    }
    Party wrong = kem_party("ML-KEM-768", 42);
    ERR_clear_all();
    EXPECT_EQ(decrypt(der, wrong.key.get(), r.cert.get()), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_UNWRAP_ERROR));
    // A key of another ML-KEM size cannot decapsulate the ciphertext.
    Party smaller = kem_party("ML-KEM-512", 43);
    EXPECT_EQ(decrypt(der, smaller.key.get(), r.cert.get()), 0);
    std::string out;
    EXPECT_EQ(decrypt(der, r.key.get(), r.cert.get(), &out), 1);
    EXPECT_EQ(out, kMsg);
}

// The recipient-level calls: decryption needs a private key set (and set
// again after each attempt, which releases it); the accessors refuse other
// kinds; the KEM context is the public-key context of the recipient.
TEST_F(KemRecipients, RecipientLevelCalls) {
    Party r = kem_party("ML-KEM-512", 51);
    const Bytes der = encrypt_to({r.cert.get()}, "AES-128-CBC");
    Cms cms = decode(der);
    ASSERT_NE(cms, nullptr);
    CMS_RecipientInfo *ri = recipient(cms.get());
    ERR_clear_all();
    EXPECT_EQ(CMS_RecipientInfo_decrypt(cms.get(), ri), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_NO_PRIVATE_KEY));
    ASSERT_EQ(CMS_RecipientInfo_kemri_set0_pkey(ri, r.key.get()), 1);
    EXPECT_NE(CMS_RecipientInfo_get0_pkey_ctx(ri), nullptr);
    EXPECT_NE(CMS_RecipientInfo_kemri_get0_ctx(ri), nullptr);
    ASSERT_EQ(CMS_RecipientInfo_decrypt(cms.get(), ri), 1);
    const CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms.get());
    EXPECT_EQ(ec->keylen, 16u);
    EXPECT_EQ(CMS_RecipientInfo_get0_pkey_ctx(ri), nullptr);
    ERR_clear_all();
    EXPECT_EQ(CMS_RecipientInfo_decrypt(cms.get(), ri), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_NO_PRIVATE_KEY));
    // An Ed25519 key cannot be set up to decapsulate.
    Key edk = key("ed25519");
    EXPECT_EQ(CMS_RecipientInfo_kemri_set0_pkey(ri, edk.get()), 0);
    EXPECT_EQ(CMS_RecipientInfo_get0_pkey_ctx(ri), nullptr);
    EXPECT_EQ(CMS_RecipientInfo_kemri_set0_pkey(ri, nullptr), 1);

    // The accessors on a key-agreement recipient.
    Cert ec_cert = cert("ec");
    Cms ecm = decode(encrypt_to({ec_cert.get()}, "AES-128-CBC"));
    CMS_RecipientInfo *kari = recipient(ecm.get());
    ERR_clear_all();
    EXPECT_EQ(CMS_RecipientInfo_kemri_cert_cmp(kari, ec_cert.get()), -2);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_NOT_KEM));
    EXPECT_EQ(CMS_RecipientInfo_kemri_set0_pkey(kari, r.key.get()), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_NOT_KEM));
    EXPECT_EQ(CMS_RecipientInfo_kemri_set_ukm(kari, nullptr, 0), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_NOT_KEM));
    EXPECT_EQ(CMS_RecipientInfo_kemri_get0_ctx(kari), nullptr);
    EXPECT_EQ(CMS_RecipientInfo_kemri_get0_kdf_alg(kari), nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    // The KEM recipient is no key-agreement one either.
    EXPECT_EQ(CMS_RecipientInfo_kari_get0_ctx(ri), nullptr);
}

// An ori of another type stays an "other" recipient with its value kept as
// it came, and is written back unchanged.
TEST_F(KemRecipients, OtherOriTypeStaysOther) {
    Party r = kem_party("ML-KEM-512", 61);
    const Bytes der = encrypt_to({r.cert.get()}, "AES-128-CBC");
    // Rename the oriType in the DER: id-smime-ori-kem (…13.3) becomes …13.9.
    const Bytes oid = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x0d, 0x03};
    Bytes renamed = der;
    auto at = std::search(renamed.begin(), renamed.end(), oid.begin(), oid.end());
    ASSERT_NE(at, renamed.end());
    at[oid.size() - 1] = 0x09;
    Cms cms = decode(renamed);
    ASSERT_NE(cms, nullptr);
    CMS_RecipientInfo *ri = recipient(cms.get());
    EXPECT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_OTHER);
    ASSERT_NE(ri->d.ori->d.other, nullptr);
    EXPECT_EQ(ri->d.ori->d.other->type, V_ASN1_SEQUENCE);
    EXPECT_EQ(der_of(cms.get()), renamed);
    ERR_clear_all();
    EXPECT_EQ(CMS_decrypt(cms.get(), r.key.get(), r.cert.get(), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(has_reason(cms_reasons(), CMS_R_NO_MATCHING_RECIPIENT));
}

}  // namespace
