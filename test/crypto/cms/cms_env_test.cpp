// EnvelopedData, AuthEnvelopedData and EncryptedData: round trips per
// recipient kind (key transport, KEK, password), the silent random-key
// rule of key-transport decryption, tags and padding as the content check,
// the KEK recipient over the Wycheproof AES key-wrap vectors, the bare
// EnvelopedData decryption and sign-then-encrypt that certificate
// management uses, and the errors of the recipient builders.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rsa.h>

#include "internal/cms.h"
#include "internal/err.h"
#include "internal/strings.h"
#include "test/support/released_blocks.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace cms_test;

const std::string kMsg = "Enveloped content for the CMS tests, long enough for several blocks.\n";

Key fresh_rsa() {
    kvrl::own::PkeyCtx ctx(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    EVP_PKEY *pk = nullptr;
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(EVP_PKEY_init_keygen(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_generate(ctx.get(), &pk), 1);
    return Key(pk);
}

std::string str_of(BIO *b) {
    const Bytes v = bytes_of(b);
    return std::string(v.begin(), v.end());
}

// The reasons on the queue, oldest first; the queue is emptied.
std::vector<int> cms_reasons() {
    std::vector<int> out;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        if (ERR_CODE_LIB(code) == ERR_LIB_CMS) {
            out.push_back(ERR_CODE_REASON(code) & 0xFFF);
        }
    }
    return out;
}

bool has(const std::vector<int> &v, int r) { return std::find(v.begin(), v.end(), r) != v.end(); }

struct KtriCase {
    const char *name;
    const char *cipher;
    unsigned flags;
    int content_nid;
    int version;
};

constexpr KtriCase kKtriCases[] = {
    {"aes128cbc", "AES-128-CBC", CMS_BINARY, NID_pkcs7_envelopedData, 0},
    {"aes256cbc_keyid", "AES-256-CBC", CMS_BINARY | CMS_USE_KEYID, NID_pkcs7_envelopedData, 2},
    {"aes256gcm", "AES-256-GCM", CMS_BINARY, NID_id_smime_ct_authEnvelopedData, 0},
    {"aes128gcm_keyid", "AES-128-GCM", CMS_BINARY | CMS_USE_KEYID, NID_id_smime_ct_authEnvelopedData, 0},
};

class KtriRoundTrip : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<KtriCase> {};

// What we write decodes again and opens with the recipient's key, with
// and without its certificate.
TEST_P(KtriRoundTrip, EncryptsAndDecrypts) {
    const KtriCase &c = GetParam();
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, c.cipher, nullptr));
    ASSERT_NE(cipher, nullptr);
    KOVREL_SK *certs = cert_list({rc.get()});
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(certs, in.get(), cipher.get(), c.flags));
    KOVREL_sk_release(certs);
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), c.content_nid);
    const Bytes der = der_of(cms.get());
    Cms back = decode(der);
    ASSERT_NE(back, nullptr);
    if (c.content_nid == NID_pkcs7_envelopedData) {
        EXPECT_EQ(back->d.envelopedData->version, c.version);
    }
    KOVREL_SK *ris = CMS_get0_RecipientInfo_list(back.get());
    ASSERT_EQ(KOVREL_sk_count(ris), 1);
    auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(ris, 0));
    EXPECT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_TRANS);
    EXPECT_EQ(CMS_RecipientInfo_ktri_cert_cmp(ri, rc.get()), 0);
    X509_ALGOR *alg = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg), 1);
    EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_rsaEncryption);
    for (X509 *with : {rc.get(), static_cast<X509 *>(nullptr)}) {
        Cms msg = decode(der);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(CMS_decrypt(msg.get(), rk.get(), with, nullptr, out.get(), CMS_BINARY), 1);
        EXPECT_EQ(str_of(out.get()), kMsg);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, KtriRoundTrip, ::testing::ValuesIn(kKtriCases),
                         [](const auto &info) { return std::string(info.param.name); });

class EnvelopeTest : public kvrl_test::OpenerTest {
  protected:
    Bytes encrypt_to_rsa(const char *cipher_name, unsigned flags = CMS_BINARY) {
        Cert rc = cert("rsa");
        kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, cipher_name, nullptr));
        KOVREL_SK *certs = cert_list({rc.get()});
        Bio in = mem_of(kMsg);
        Cms cms(CMS_encrypt(certs, in.get(), cipher.get(), flags));
        KOVREL_sk_release(certs);
        EXPECT_NE(cms, nullptr);
        return cms != nullptr ? der_of(cms.get()) : Bytes{};
    }
};

// A wrong key does not show as a recipient failure: without
// CMS_DEBUG_DECRYPT the content decrypts under a random key and fails only
// at its padding or tag check, with nothing written for AuthEnvelopedData.
TEST_F(EnvelopeTest, WrongKeyShowsOnlyAsContentFailure) {
    Key other = fresh_rsa();
    ASSERT_NE(other, nullptr);
    for (const char *name : {"AES-128-CBC", "AES-256-GCM"}) {
        SCOPED_TRACE(name);
        const Bytes der = encrypt_to_rsa(name);
        Cms cms = decode(der);
        ASSERT_EQ(CMS_decrypt_set1_pkey(cms.get(), other.get(), nullptr), 1);
        EXPECT_TRUE(cms_reasons().empty());
        Cms again = decode(der);
        Bio out(BIO_new(BIO_s_mem()));
        const int r = CMS_decrypt(again.get(), other.get(), nullptr, nullptr, out.get(), CMS_BINARY);
        // A random key passes CBC's padding check about one time in 256;
        // the tag check never lets it through.
        if (std::strcmp(name, "AES-256-GCM") == 0) {
            EXPECT_EQ(r, 0);
        }
        const std::vector<int> reasons = cms_reasons();
        EXPECT_FALSE(has(reasons, CMS_R_DECRYPT_ERROR));
        EXPECT_FALSE(has(reasons, CMS_R_NO_MATCHING_RECIPIENT));
        if (std::strcmp(name, "AES-256-GCM") == 0) {
            EXPECT_TRUE(bytes_of(out.get()).empty());
        } else {
            EXPECT_NE(str_of(out.get()), kMsg);
        }
        // With the certificate named and the debug flag the decryption
        // still fails (implicit rejection gives a key that does not open
        // the content), and reports why.
        Cert rc = cert("rsa");
        Cms dbg = decode(der);
        Bio out2(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_decrypt(dbg.get(), other.get(), rc.get(), nullptr, out2.get(), CMS_BINARY | CMS_DEBUG_DECRYPT),
                  0);
        EXPECT_NE(str_of(out2.get()), kMsg);
        EXPECT_NE(ERR_peek_oldest_code(), 0u);
        ERR_clear_all();
    }
}

// CMS_decrypt with nothing to decrypt with or into only sets the flags of
// the encrypted content; a later call with the key opens the message.
TEST_F(EnvelopeTest, DecryptWithNothingOnlySetsTheFlags) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    Bio in = mem_of(kMsg);
    KOVREL_SK *recips = cert_list({rc.get()});
    Cms cms(CMS_encrypt(recips, in.get(), EVP_aes_128_cbc(), CMS_BINARY));
    KOVREL_sk_release(recips);
    ASSERT_NE(cms, nullptr);
    CMS_EncryptedContentInfo *ec = cms->d.envelopedData->encryptedContentInfo;
    EXPECT_EQ(CMS_decrypt(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_DEBUG_DECRYPT), 1);
    EXPECT_EQ(ec->debug, 1);
    EXPECT_EQ(ec->havenocert, 1);
    EXPECT_EQ(ec->key, nullptr);
    EXPECT_TRUE(cms_reasons().empty());
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(CMS_decrypt(cms.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY), 1);
    EXPECT_EQ(ec->debug, 0);
    EXPECT_EQ(ec->havenocert, 0);
    EXPECT_EQ(str_of(out.get()), kMsg);
}

// Without a certificate every key-transport recipient is tried, and a
// recipient whose decryption gives a key of the content's length replaces
// what the earlier ones left.  With implicit rejection another
// recipient's block decrypts under the caller's key to a substitute that
// now and then has exactly that length (about one time in 250 for
// RSA-2048), and nothing may tell it from a genuine key: so the caller's
// key survives a later recipient only when the substitute has another
// length.  A caller who holds the certificate names it and avoids this.
// RecipientInfos is a SET OF, written in DER order, so the decoded order
// need not be the order of adding: the test finds each recipient by its
// identifier (ours by key identifier, the other by issuer and serial).
TEST_F(EnvelopeTest, MatchingRecipientAmongOthers) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    Key other = fresh_rsa();
    for (bool ours_first : {true, false}) {
        SCOPED_TRACE(ours_first);
        Cms cms(CMS_EnvelopedData_create(EVP_aes_256_cbc()));
        auto add_other = [&] {
            // A recipient for the other key, named by our certificate's
            // issuer and serial (what names it does not matter here).
            CMS_RecipientInfo *ri = CMS_add1_recipient_cert(cms.get(), rc.get(), 0);
            ASSERT_NE(ri, nullptr);
            ASSERT_EQ(EVP_PKEY_add_ref(other.get()), 1);
            EVP_PKEY_release(ri->d.ktri->pkey);
            ri->d.ktri->pkey = other.get();
        };
        if (!ours_first) {
            add_other();
        }
        ASSERT_NE(CMS_add1_recipient_cert(cms.get(), rc.get(), CMS_USE_KEYID), nullptr);
        if (ours_first) {
            add_other();
        }
        ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
        Bio in = mem_of(kMsg);
        ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
        Cms back = decode(der_of(cms.get()));
        KOVREL_SK *ris = CMS_get0_RecipientInfo_list(back.get());
        ASSERT_EQ(KOVREL_sk_count(ris), 2);
        const auto *first = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(ris, 0));
        const bool ours_decoded_first = first->d.ktri->rid->type == CMS_SIGNERINFO_KEYIDENTIFIER;
        // What the other recipient's block gives under our key.
        auto *other_ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(ris, ours_decoded_first ? 1 : 0));
        ASSERT_EQ(other_ri->d.ktri->rid->type, CMS_SIGNERINFO_ISSUER_SERIAL);
        const ASN1_OCTET_STRING *ek = other_ri->d.ktri->encryptedKey;
        kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(nullptr, rk.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_decrypt(pctx.get()), 1);
        Bytes sub(512);
        size_t sublen = sub.size();
        const bool same_length =
            EVP_PKEY_decrypt(pctx.get(), sub.data(), &sublen, ek->data, static_cast<size_t>(ek->length)) > 0 &&
            sublen == 32;
        Bio out(BIO_new(BIO_s_mem()));
        const int r = CMS_decrypt(back.get(), rk.get(), nullptr, nullptr, out.get(), CMS_BINARY);
        if (ours_decoded_first && same_length) {
            EXPECT_NE(str_of(out.get()), kMsg);
        } else {
            ASSERT_EQ(r, 1);
            EXPECT_EQ(str_of(out.get()), kMsg);
        }
    }
}

// The tag is the AuthEnvelopedData's content check: a changed tag, a
// changed ciphertext byte or a tag of a length no cipher takes fail, and
// nothing reaches the output.
TEST_F(EnvelopeTest, AuthEnvelopedTamperingFails) {
    Key rk = key("rsa");
    const Bytes der = encrypt_to_rsa("AES-256-GCM");
    struct Tamper {
        const char *name;
        void (*apply)(CMS_AuthEnvelopedData *);
        int reason;  // 0: the tag check at the content's end
    };
    const Tamper cases[] = {
        {"mac", [](CMS_AuthEnvelopedData *a) { a->mac->data[0] ^= 1; }, 0},
        {"content", [](CMS_AuthEnvelopedData *a) { a->authEncryptedContentInfo->encryptedContent->data[3] ^= 0x80; },
         0},
        {"mac_3", [](CMS_AuthEnvelopedData *a) { a->mac->length = 3; }, CMS_R_CIPHER_AEAD_SET_TAG_ERROR},
        {"mac_17",
         [](CMS_AuthEnvelopedData *a) {
             static unsigned char m17[17];
             ASN1_STRING_set1_data(a->mac, m17, 17);
         },
         CMS_R_CIPHER_AEAD_SET_TAG_ERROR},
    };
    for (const Tamper &t : cases) {
        SCOPED_TRACE(t.name);
        Cms cms = decode(der);
        t.apply(cms->d.authEnvelopedData);
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_decrypt(cms.get(), rk.get(), nullptr, nullptr, out.get(), CMS_BINARY), 0);
        EXPECT_TRUE(bytes_of(out.get()).empty());
        const std::vector<int> reasons = cms_reasons();
        if (t.reason != 0) {
            EXPECT_TRUE(has(reasons, t.reason));
        }
    }
}

// The content-encryption parameters of AES-GCM are RFC 5084's
// GCMParameters, the nonce first and the ICV length after it, always
// written.  The ICV length read is not what the tag is checked against
// (that is the length of mac), so a default 12 written out opens as well,
// and so does the nonce alone (DER leaves the DEFAULT 12 out, as other
// writers do); the INTEGER before the nonce is refused before any content
// is decrypted.
TEST_F(EnvelopeTest, GcmParametersInTheOrderOfRfc5084) {
    Key rk = key("rsa");
    const Bytes der = encrypt_to_rsa("AES-128-GCM");
    Cms cms = decode(der);
    ASSERT_NE(cms, nullptr);
    const ASN1_TYPE *param = cms->d.authEnvelopedData->authEncryptedContentInfo->contentEncryptionAlgorithm->parameter;
    ASSERT_NE(param, nullptr);
    ASSERT_EQ(param->type, V_ASN1_SEQUENCE);
    const Bytes written(param->value.sequence->data, param->value.sequence->data + param->value.sequence->length);
    ASSERT_EQ(written.size(), 19u);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), (Bytes{0x30, 0x11, 0x04, 0x0c}));
    EXPECT_EQ(Bytes(written.end() - 3, written.end()), (Bytes{0x02, 0x01, 0x10}));
    const Bytes nonce(written.begin() + 2, written.begin() + 16);  // 04 0c and the nonce
    const auto seq = [](const Bytes &a, const Bytes &b) {
        Bytes out = {0x30, static_cast<unsigned char>(a.size() + b.size())};
        out.insert(out.end(), a.begin(), a.end());
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    const struct {
        const char *name;
        Bytes params;
        bool opens;
    } cases[] = {
        {"as written", written, true},
        {"nonce alone", seq(nonce, {}), true},
        {"default written out", seq(nonce, {0x02, 0x01, 0x0c}), true},
        {"integer first", seq({0x02, 0x01, 0x10}, nonce), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cms msg = decode(der);
        ASN1_TYPE *p = msg->d.authEnvelopedData->authEncryptedContentInfo->contentEncryptionAlgorithm->parameter;
        ASSERT_EQ(ASN1_STRING_set1_data(p->value.sequence, c.params.data(), static_cast<int>(c.params.size())), 1);
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_decrypt(msg.get(), rk.get(), nullptr, nullptr, out.get(), CMS_BINARY), c.opens ? 1 : 0);
        if (c.opens) {
            EXPECT_EQ(str_of(out.get()), kMsg);
        } else {
            EXPECT_TRUE(bytes_of(out.get()).empty());
            EXPECT_TRUE(has(cms_reasons(), CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR));
        }
        ERR_clear_all();
    }
}

// AES-CCM has no AlgorithmIdentifier parameters in the envelope layer:
// an AuthEnvelopedData cannot be written with it.
TEST_F(EnvelopeTest, CcmContentHasNoParameters) {
    Cert rc = cert("rsa");
    kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr));
    ASSERT_NE(cipher, nullptr);
    KOVREL_SK *certs = cert_list({rc.get()});
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(certs, in.get(), cipher.get(), CMS_BINARY));
    KOVREL_sk_release(certs);
    EXPECT_EQ(cms, nullptr);
    bool unsupported = false;
    std::vector<int> cms_seen;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        unsupported |= ERR_CODE_LIB(code) == ERR_LIB_EVP && ERR_CODE_REASON(code) == EVP_R_UNSUPPORTED_CIPHER;
        if (ERR_CODE_LIB(code) == ERR_LIB_CMS) {
            cms_seen.push_back(ERR_CODE_REASON(code) & 0xFFF);
        }
    }
    EXPECT_TRUE(unsupported);
    EXPECT_TRUE(has(cms_seen, CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR));
}

// Authenticated attributes are additional data of the tag: they round-trip
// and a changed one fails the tag check, writing nothing.
TEST_F(EnvelopeTest, AuthAttributesAreAuthenticated) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    Cms cms(CMS_AuthEnvelopedData_create(EVP_aes_128_gcm()));
    ASSERT_NE(CMS_add1_recipient_cert(cms.get(), rc.get(), 0), nullptr);
    CMS_AuthEnvelopedData *aenv = cms->d.authEnvelopedData;
    aenv->authAttrs = KOVREL_sk_create();
    X509_ATTRIBUTE *attr = X509_ATTRIBUTE_create(NID_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
    ASSERT_NE(attr, nullptr);
    ASSERT_GT(KOVREL_sk_append(aenv->authAttrs, attr), 0);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    Bio in = mem_of(kMsg);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    const Bytes der = der_of(cms.get());
    {
        Cms back = decode(der);
        ASSERT_EQ(KOVREL_sk_count(back->d.authEnvelopedData->authAttrs), 1);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(CMS_decrypt(back.get(), rk.get(), nullptr, nullptr, out.get(), CMS_BINARY), 1);
        EXPECT_EQ(str_of(out.get()), kMsg);
    }
    {
        // The attribute's value becomes id-signedData: one content octet changes.
        Bytes bad = der;
        static const unsigned char kData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
        // The last id-data is the attribute's (the content type comes first).
        auto it = std::find_end(bad.begin(), bad.end(), std::begin(kData), std::end(kData));
        ASSERT_NE(it, bad.end());
        it[10] = 0x02;
        Cms back = decode(bad);
        ASSERT_NE(back, nullptr);
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_decrypt(back.get(), rk.get(), nullptr, nullptr, out.get(), CMS_BINARY), 0);
        EXPECT_TRUE(bytes_of(out.get()).empty());
        ERR_clear_all();
    }
}

// An EnvelopedData made with an AEAD cipher is encrypted and written with
// the AEAD parameters (the encryption path takes the creator's cipher as
// it is), but it has nowhere to keep the tag: its decryption set-up refuses
// the cipher.
TEST_F(EnvelopeTest, AeadCipherInEnvelopedDataIsWrittenButNotOpened) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    kvrl::own::Cipher gcm(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
    Cms cms(CMS_EnvelopedData_create(gcm.get()));
    ASSERT_NE(cms, nullptr);
    ASSERT_NE(CMS_add1_recipient_cert(cms.get(), rc.get(), 0), nullptr);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    Bio in = mem_of(kMsg);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1) << ERR_peek_oldest_code();
    Cms env = decode(der_of(cms.get()));
    ASSERT_NE(env, nullptr);
    const X509_ALGOR *calg = env->d.envelopedData->encryptedContentInfo->contentEncryptionAlgorithm;
    EXPECT_EQ(OBJ_obj2nid(calg->algorithm), NID_id_aes128_GCM);
    // GCMParameters: a 12-octet nonce and the 16-octet tag length.
    ASSERT_NE(calg->parameter, nullptr);
    ASSERT_EQ(calg->parameter->type, V_ASN1_SEQUENCE);
    const ASN1_STRING *p = calg->parameter->value.sequence;
    const Bytes written(p->data, p->data + p->length);
    ASSERT_EQ(written.size(), 19u);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), (Bytes{0x30, 0x11, 0x04, 0x0c}));
    EXPECT_EQ(Bytes(written.end() - 3, written.end()), (Bytes{0x02, 0x01, 0x10}));
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(CMS_decrypt(env.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY | CMS_DEBUG_DECRYPT), 0);
    EXPECT_TRUE(has(cms_reasons(), CMS_R_CIPHER_AEAD_IN_ENVELOPED_DATA));
    EXPECT_TRUE(bytes_of(out.get()).empty());
    // A CBC cipher in an AuthEnvelopedData is refused when it is read.
    Cms auth = decode(encrypt_to_rsa("AES-256-GCM"));
    ASN1_OBJECT_free(auth->d.authEnvelopedData->authEncryptedContentInfo->contentEncryptionAlgorithm->algorithm);
    auth->d.authEnvelopedData->authEncryptedContentInfo->contentEncryptionAlgorithm->algorithm =
        OBJ_nid2obj(NID_AES_256_CBC);
    ASN1_TYPE_free(auth->d.authEnvelopedData->authEncryptedContentInfo->contentEncryptionAlgorithm->parameter);
    ASN1_OCTET_STRING *iv = ASN1_OCTET_STRING_new();
    static const unsigned char kIv[16] = {0};
    ASN1_STRING_set1_data(iv, kIv, 16);
    auth->d.authEnvelopedData->authEncryptedContentInfo->contentEncryptionAlgorithm->parameter = ASN1_TYPE_new();
    ASN1_TYPE_set(auth->d.authEnvelopedData->authEncryptedContentInfo->contentEncryptionAlgorithm->parameter,
                  V_ASN1_OCTET_STRING, iv);
    Bio out2(BIO_new(BIO_s_mem()));
    EXPECT_EQ(CMS_decrypt(auth.get(), rk.get(), nullptr, nullptr, out2.get(), CMS_BINARY), 0);
    EXPECT_TRUE(has(cms_reasons(), CMS_R_UNSUPPORTED_CONTENT_ENCRYPTION_ALGORITHM));
}

// The recipient kind of a key, and whether a key serves a kind: only its
// own kind.
TEST_F(EnvelopeTest, KeysServeTheirOwnRecipientKind) {
    const struct {
        const char *type;
        const char *group;
        int kind;
    } cases[] = {
        {"RSA", nullptr, CMS_RECIPINFO_TRANS},
        {"EC", "P-256", CMS_RECIPINFO_AGREE},
        {"ML-KEM-768", nullptr, CMS_RECIPINFO_KEM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Key k = generated(c.type, c.group);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(kvrl_cms_pkey_get_ri_type(k.get()), c.kind);
        for (const int kind : {CMS_RECIPINFO_TRANS, CMS_RECIPINFO_AGREE, CMS_RECIPINFO_KEK, CMS_RECIPINFO_PASS,
                               CMS_RECIPINFO_OTHER, CMS_RECIPINFO_KEM}) {
            EXPECT_EQ(kvrl_cms_pkey_is_ri_type_supported(k.get(), kind), kind == c.kind ? 1 : 0) << kind;
        }
    }
}

// A key-agreement recipient whose derivation context holds no key yet has
// no envelope step to run: its decryption fails without claiming that a
// key type is unsupported.
TEST_F(EnvelopeTest, KeyAgreementWithoutKeyFailsWithoutAKeyTypeError) {
    Cert ec = cert("ec");
    KOVREL_SK *certs = cert_list({ec.get()});
    Bio in = mem_of(kMsg);
    Cms cms(CMS_encrypt(certs, in.get(), EVP_aes_128_cbc(), CMS_BINARY));
    KOVREL_sk_release(certs);
    ASSERT_NE(cms, nullptr);
    Cms back = decode(der_of(cms.get()));
    ASSERT_NE(back, nullptr);
    auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(back.get()), 0));
    ASSERT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_AGREE);
    ASSERT_EQ(CMS_RecipientInfo_get0_pkey_ctx(ri), nullptr);
    auto *rek = static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(CMS_RecipientInfo_kari_get0_reks(ri), 0));
    ASSERT_NE(rek, nullptr);
    EXPECT_EQ(CMS_RecipientInfo_kari_decrypt(back.get(), ri, rek), 0);
    EXPECT_FALSE(has(cms_reasons(), CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE));
    EXPECT_EQ(back->d.envelopedData->encryptedContentInfo->key, nullptr);
}

// OAEP through CMS_KEY_PARAM: the parameters set on the recipient's
// context are written (SHA-256 digests, a label) and read back.
TEST_F(EnvelopeTest, OaepParametersRoundTrip) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    CMS_RecipientInfo *ri = CMS_add1_recipient_cert(cms.get(), rc.get(), CMS_KEY_PARAM);
    ASSERT_NE(ri, nullptr);
    EVP_PKEY_CTX *pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    ASSERT_NE(pctx, nullptr);
    ASSERT_GT(EVP_PKEY_CTX_choose_rsa_padding(pctx, KVRL_RSA_PAD_OAEP), 0);
    ASSERT_GT(EVP_PKEY_CTX_choose_rsa_oaep_md(pctx, EVP_sha256()), 0);
    ASSERT_GT(EVP_PKEY_CTX_choose_rsa_mgf1_md(pctx, EVP_sha256()), 0);
    auto *label = static_cast<unsigned char *>(KVRL_MALLOC(5));
    std::memcpy(label, "label", 5);
    ASSERT_GT(EVP_PKEY_CTX_set0_rsa_oaep_label(pctx, label, 5), 0);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    Bio in = mem_of(kMsg);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    Cms back = decode(der_of(cms.get()));
    ASSERT_NE(back, nullptr);
    auto *bri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(back.get()), 0));
    X509_ALGOR *alg = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_ktri_get0_algs(bri, nullptr, nullptr, &alg), 1);
    EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_RSAES_OAEP);
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(CMS_decrypt(back.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY | CMS_DEBUG_DECRYPT), 1);
    EXPECT_EQ(str_of(out.get()), kMsg);
    // A label source other than pSpecified is refused.
    Cms bad = decode(der_of(cms.get()));
    auto *badri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(bad.get()), 0));
    X509_ALGOR *badalg = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_ktri_get0_algs(badri, nullptr, nullptr, &badalg), 1);
    ASN1_STRING *seq = badalg->parameter->value.sequence;
    // pSpecified's last arc (9) becomes 8 (MGF1) in place.
    unsigned char *p = seq->data;
    for (int i = 0; i + 9 <= seq->length; ++i) {
        static const unsigned char kPs[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x09};
        if (i + 11 <= seq->length && std::memcmp(p + i, kPs, sizeof kPs) == 0) {
            p[i + 10] = 0x08;
        }
    }
    Bio out2(BIO_new(BIO_s_mem()));
    EXPECT_EQ(CMS_decrypt(bad.get(), rk.get(), rc.get(), nullptr, out2.get(), CMS_BINARY | CMS_DEBUG_DECRYPT), 0);
    EXPECT_TRUE(has(cms_reasons(), CMS_R_UNSUPPORTED_LABEL_SOURCE));
}

// What a key-transport decryption refuses in a received key-encryption
// identifier, each refusal with its own reason and no content opened.
TEST_F(EnvelopeTest, OaepIdentifierRefusals) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    ASSERT_NE(CMS_add1_recipient_cert(cms.get(), rc.get(), 0), nullptr);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    Bio in = mem_of(kMsg);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    const Bytes sealed = der_of(cms.get());

    // An AlgorithmIdentifier: the OID and, unless NID_undef, a parameter.
    auto algor = [](int nid, int ptype, void *pval) {
        X509_ALGOR *a = X509_ALGOR_new();
        EXPECT_EQ(X509_ALGOR_set0(a, OBJ_nid2obj(nid), ptype, pval), 1);
        return a;
    };
    struct Case {
        const char *name;
        int lib;
        int reason;
        std::function<void(RSA_OAEP_PARAMS *)> fill;  // null: not rsaesOaep
    };
    const Case cases[] = {
        {"not rsaesOaep", ERR_LIB_CMS, CMS_R_UNSUPPORTED_ENCRYPTION_TYPE, nullptr},
        {"mask generation not MGF1", ERR_LIB_CMS, CMS_R_INVALID_OAEP_PARAMETERS,
         [&](RSA_OAEP_PARAMS *o) { o->maskGenFunc = algor(NID_SHA256, V_ASN1_UNDEF, nullptr); }},
        {"MGF1 without digest", ERR_LIB_CMS, CMS_R_INVALID_OAEP_PARAMETERS,
         [&](RSA_OAEP_PARAMS *o) { o->maskGenFunc = algor(NID_MGF1, V_ASN1_NULL, nullptr); }},
        {"unknown digest", ERR_LIB_ASN1, ASN1_R_UNKNOWN_DIGEST,
         [&](RSA_OAEP_PARAMS *o) { o->hashFunc = algor(NID_id_aes128_wrap, V_ASN1_UNDEF, nullptr); }},
        {"label not an octet string", ERR_LIB_CMS, CMS_R_INVALID_LABEL,
         [&](RSA_OAEP_PARAMS *o) { o->pSourceFunc = algor(NID_PSPECIFIED, V_ASN1_NULL, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cms back = decode(sealed);
        auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(back.get()), 0));
        X509_ALGOR *alg = nullptr;
        ASSERT_EQ(CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg), 1);
        if (c.fill == nullptr) {
            ASSERT_EQ(X509_ALGOR_set0(alg, OBJ_nid2obj(NID_id_aes128_wrap), V_ASN1_UNDEF, nullptr), 1);
        } else {
            kvrl::Owned<RSA_OAEP_PARAMS, RSA_OAEP_PARAMS_release> oaep(RSA_OAEP_PARAMS_create());
            ASSERT_NE(oaep, nullptr);
            c.fill(oaep.get());
            unsigned char *der = nullptr;
            const int n = i2d_RSA_OAEP_params(oaep.get(), &der);
            ASSERT_GT(n, 0);
            ASN1_STRING *seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
            ASN1_STRING_set0(seq, der, n);
            ASSERT_EQ(X509_ALGOR_set0(alg, OBJ_nid2obj(NID_RSAES_OAEP), V_ASN1_SEQUENCE, seq), 1);
        }
        Cms again = decode(der_of(back.get()));
        Bio out(BIO_new(BIO_s_mem()));
        ERR_clear_all();
        EXPECT_EQ(CMS_decrypt(again.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY | CMS_DEBUG_DECRYPT), 0);
        EXPECT_TRUE(raised(c.lib, c.reason));
        EXPECT_TRUE(bytes_of(out.get()).empty());
        ERR_clear_all();
    }
}

// KEK recipients: a round trip for each AES wrap, the identifier search,
// and a wrong key-encryption key.
TEST_F(EnvelopeTest, KekRecipients) {
    for (size_t kl : {16u, 24u, 32u}) {
        SCOPED_TRACE(kl);
        Bytes kek(kl);
        for (size_t i = 0; i < kl; ++i) {
            kek[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        Cms cms(CMS_EnvelopedData_create(EVP_aes_256_cbc()));
        auto *k = static_cast<unsigned char *>(KVRL_MALLOC(kl));
        std::memcpy(k, kek.data(), kl);
        auto *id = static_cast<unsigned char *>(KVRL_MALLOC(3));
        std::memcpy(id, "kid", 3);
        CMS_RecipientInfo *ri = CMS_add0_recipient_key(cms.get(), 0, k, kl, id, 3, nullptr, nullptr, nullptr);
        ASSERT_NE(ri, nullptr);
        EXPECT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_KEK);
        ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
        Bio in = mem_of(kMsg);
        ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
        const Bytes der = der_of(cms.get());
        {
            Cms back = decode(der);
            EXPECT_EQ(back->d.envelopedData->version, 2);
            ASSERT_EQ(
                CMS_decrypt_set1_key(back.get(), kek.data(), kl, reinterpret_cast<const unsigned char *>("kid"), 3), 1);
            Bio out(BIO_new(BIO_s_mem()));
            ASSERT_EQ(CMS_decrypt(back.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY), 1);
            EXPECT_EQ(str_of(out.get()), kMsg);
        }
        {
            Cms back = decode(der);
            EXPECT_EQ(
                CMS_decrypt_set1_key(back.get(), kek.data(), kl, reinterpret_cast<const unsigned char *>("xx"), 2), 0);
            EXPECT_TRUE(has(cms_reasons(), CMS_R_NO_MATCHING_RECIPIENT));
            Bytes wrong = kek;
            wrong[0] ^= 1;
            EXPECT_EQ(
                CMS_decrypt_set1_key(back.get(), wrong.data(), kl, reinterpret_cast<const unsigned char *>("kid"), 3),
                0);
            EXPECT_TRUE(has(cms_reasons(), CMS_R_UNWRAP_ERROR));
        }
    }
}

TEST_F(EnvelopeTest, KekRecipientBuilderErrors) {
    struct Case {
        int nid;
        size_t keylen;
        int reason;
    };
    const Case cases[] = {
        {0, 20, CMS_R_INVALID_KEY_LENGTH},
        {NID_id_aes192_wrap, 16, CMS_R_INVALID_KEY_LENGTH},
        {NID_AES_128_CBC, 16, CMS_R_UNSUPPORTED_KEK_ALGORITHM},
    };
    for (const Case &c : cases) {
        Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
        unsigned char key[32] = {1};
        unsigned char id[1] = {1};
        EXPECT_EQ(CMS_add0_recipient_key(cms.get(), c.nid, key, c.keylen, id, 1, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(cms_reasons(), std::vector<int>{c.reason});
    }
    // Not an enveloped object.
    Bio in = mem_of(kMsg);
    Cms data(CMS_data_create(in.get(), CMS_BINARY));
    unsigned char key[16] = {0};
    EXPECT_EQ(CMS_add0_recipient_key(data.get(), 0, key, 16, key, 1, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_CONTENT_TYPE_NOT_ENVELOPED_DATA});
    EXPECT_EQ(CMS_get0_RecipientInfo_list(data.get()), nullptr);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_CONTENT_TYPE_NOT_ENVELOPED_DATA});
}

// The Wycheproof AES key-wrap cases through a KEK recipient: valid ones
// unwrap to the message; every invalid one fails with the exact reason and
// leaves the content key as it was.
TEST_F(EnvelopeTest, WycheproofKeyWrapThroughKek) {
    const kvrl_test::Json doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("wycheproof/aes_wrap_test.json"));
    size_t ran = 0;
    for (const kvrl_test::Json &group : doc["testGroups"].array()) {
        for (const kvrl_test::Json &t : group["tests"].array()) {
            SCOPED_TRACE(t["tcId"].integer());
            const Bytes kek = t.hex("key"), msg = t.hex("msg"), ct = t.hex("ct");
            Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
            auto *k = static_cast<unsigned char *>(KVRL_MALLOC(kek.size()));
            std::memcpy(k, kek.data(), kek.size());
            auto *id = static_cast<unsigned char *>(KVRL_MALLOC(1));
            id[0] = 7;
            CMS_RecipientInfo *ri =
                CMS_add0_recipient_key(cms.get(), 0, k, kek.size(), id, 1, nullptr, nullptr, nullptr);
            ASSERT_NE(ri, nullptr);
            ASN1_STRING_set1_data(ri->d.kekri->encryptedKey, ct.data(), static_cast<int>(ct.size()));
            CMS_EncryptedContentInfo *ec = cms->d.envelopedData->encryptedContentInfo;
            static const unsigned char kSentinel[4] = {0xA5, 0xA5, 0xA5, 0xA5};
            ec->key = static_cast<unsigned char *>(KVRL_MALLOC(4));
            std::memcpy(ec->key, kSentinel, 4);
            ec->keylen = 4;
            const int r = CMS_RecipientInfo_decrypt(cms.get(), ri);
            const std::vector<int> reasons = cms_reasons();
            // An "acceptable" case (an 8-byte key) may go either way, but
            // only the two ways the valid and invalid cases go.
            if (t["result"].str() == "invalid" || (t["result"].str() == "acceptable" && r == 0)) {
                EXPECT_EQ(r, 0);
                ASSERT_EQ(reasons.size(), 1u);
                EXPECT_TRUE(reasons[0] == CMS_R_INVALID_ENCRYPTED_KEY_LENGTH || reasons[0] == CMS_R_UNWRAP_ERROR)
                    << reasons[0];
                ASSERT_EQ(ec->keylen, 4u);
                EXPECT_EQ(std::memcmp(ec->key, kSentinel, 4), 0);
            } else {
                ASSERT_EQ(r, 1);
                EXPECT_EQ(Bytes(ec->key, ec->key + ec->keylen), msg);
            }
            ++ran;
        }
    }
    EXPECT_GT(ran, 0u);
}

// The Wycheproof RSA PKCS#1 v1.5 decryption cases through a key-transport
// recipient: a valid block gives its message as the content key; every
// block, valid or not, put in front of content it does not open gives
// garbage content, with no recipient error on the queue.
TEST_F(EnvelopeTest, WycheproofPkcs1ThroughKeyTransport) {
    size_t ran = 0;
    for (const char *file : {"wycheproof/rsa_pkcs1_2048_test.json", "wycheproof/rsa_pkcs1_3072_test.json",
                             "wycheproof/rsa_pkcs1_4096_test.json"}) {
        SCOPED_TRACE(file);
        const kvrl_test::Json doc = kvrl_test::Json::parse_file(kvrl_test::vector_path(file));
        for (const kvrl_test::Json &group : doc["testGroups"].array()) {
            const Bytes p8 = group.hex("privateKeyPkcs8");
            const unsigned char *pp = p8.data();
            Key pk(d2i_AutoPrivateKey(nullptr, &pp, static_cast<long>(p8.size())));
            ASSERT_NE(pk, nullptr);
            for (const kvrl_test::Json &t : group["tests"].array()) {
                SCOPED_TRACE(t["tcId"].integer());
                const Bytes msg = t.hex("msg"), ct = t.hex("ct");
                Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
                auto *ri = reinterpret_cast<CMS_RecipientInfo *>(ASN1_item_new(CMS_RecipientInfo_it()));
                auto *ktri =
                    reinterpret_cast<CMS_KeyTransRecipientInfo *>(ASN1_item_new(CMS_KeyTransRecipientInfo_it()));
                ASSERT_TRUE(ri != nullptr && ktri != nullptr);
                ri->d.ktri = ktri;
                ri->encoded_type = ri->type = CMS_RECIPINFO_TRANS;
                ASSERT_EQ(EVP_PKEY_add_ref(pk.get()), 1);
                ktri->pkey = pk.get();
                ktri->cms_ctx = &cms->ctx;
                ASSERT_EQ(
                    X509_ALGOR_set0(ktri->keyEncryptionAlgorithm, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr),
                    1);
                KOVREL_SK **ris = &cms->d.envelopedData->recipientInfos;
                if (*ris == nullptr) {
                    *ris = KOVREL_sk_create();
                }
                ASSERT_GT(KOVREL_sk_append(*ris, ri), 0);
                ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
                Bio in = mem_of(kMsg);
                ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
                ASN1_STRING_set1_data(ktri->encryptedKey, ct.data(), static_cast<int>(ct.size()));
                CMS_EncryptedContentInfo *ec = cms->d.envelopedData->encryptedContentInfo;
                if (t["result"].str() == "valid" && !msg.empty()) {
                    ec->debug = 1;
                    ec->havenocert = 0;
                    ASSERT_EQ(CMS_RecipientInfo_decrypt(cms.get(), ri), 1);
                    EXPECT_EQ(Bytes(ec->key, ec->key + ec->keylen), msg);
                }
                // A random key passes CBC's padding check now and then
                // (about one time in 256), so the verdict is the content.
                Bio out(BIO_new(BIO_s_mem()));
                (void)CMS_decrypt(cms.get(), pk.get(), nullptr, nullptr, out.get(), CMS_BINARY);
                EXPECT_NE(str_of(out.get()), kMsg);
                const std::vector<int> reasons = cms_reasons();
                for (int r : {CMS_R_DECRYPT_ERROR, CMS_R_NO_MATCHING_RECIPIENT, CMS_R_NO_PRIVATE_KEY,
                              CMS_R_INVALID_KEY_LENGTH}) {
                    EXPECT_FALSE(has(reasons, r)) << r;
                }
                ++ran;
            }
        }
    }
    EXPECT_GT(ran, 0u);
}

// The Wycheproof RSA-OAEP cases, labels included, through a key-transport
// recipient whose rsaesOaep parameters were written from the case's
// digests and label: valid blocks give their message, invalid ones fail
// the recipient and leave no key.
TEST_F(EnvelopeTest, WycheproofOaepThroughKeyTransport) {
    size_t ran = 0, labelled = 0;
    for (const char *file :
         {"wycheproof/rsa_oaep_2048_sha1_mgf1sha1_test.json", "wycheproof/rsa_oaep_2048_sha256_mgf1sha256_test.json",
          "wycheproof/rsa_oaep_2048_sha256_mgf1sha1_test.json",
          "wycheproof/rsa_oaep_3072_sha512_mgf1sha512_test.json"}) {
        SCOPED_TRACE(file);
        const kvrl_test::Json doc = kvrl_test::Json::parse_file(kvrl_test::vector_path(file));
        for (const kvrl_test::Json &group : doc["testGroups"].array()) {
            const Bytes p8 = group.hex("privateKeyPkcs8");
            const unsigned char *pp = p8.data();
            Key pk(d2i_AutoPrivateKey(nullptr, &pp, static_cast<long>(p8.size())));
            ASSERT_NE(pk, nullptr);
            kvrl::own::Md md(EVP_MD_fetch(nullptr, group["sha"].str().c_str(), nullptr));
            kvrl::own::Md mgf1(EVP_MD_fetch(nullptr, group["mgfSha"].str().c_str(), nullptr));
            ASSERT_TRUE(md != nullptr && mgf1 != nullptr);
            for (const kvrl_test::Json &t : group["tests"].array()) {
                SCOPED_TRACE(t["tcId"].integer());
                const Bytes msg = t.hex("msg"), ct = t.hex("ct"), label = t.hex("label");
                Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
                auto *ri = reinterpret_cast<CMS_RecipientInfo *>(ASN1_item_new(CMS_RecipientInfo_it()));
                auto *ktri =
                    reinterpret_cast<CMS_KeyTransRecipientInfo *>(ASN1_item_new(CMS_KeyTransRecipientInfo_it()));
                ASSERT_TRUE(ri != nullptr && ktri != nullptr);
                ri->d.ktri = ktri;
                ri->encoded_type = ri->type = CMS_RECIPINFO_TRANS;
                kvrl::Owned<CMS_RecipientInfo, kvrl::cms::free_recipient> owned(ri);
                ASSERT_EQ(EVP_PKEY_add_ref(pk.get()), 1);
                ktri->pkey = pk.get();
                ktri->cms_ctx = &cms->ctx;
                // The identifier as a CMS_KEY_PARAM recipient writes it.
                ktri->pctx = EVP_PKEY_CTX_new_for_key(nullptr, pk.get(), nullptr);
                ASSERT_EQ(EVP_PKEY_init_encrypt(ktri->pctx), 1);
                ASSERT_GT(EVP_PKEY_CTX_choose_rsa_padding(ktri->pctx, KVRL_RSA_PAD_OAEP), 0);
                ASSERT_GT(EVP_PKEY_CTX_choose_rsa_oaep_md(ktri->pctx, md.get()), 0);
                ASSERT_GT(EVP_PKEY_CTX_choose_rsa_mgf1_md(ktri->pctx, mgf1.get()), 0);
                if (!label.empty()) {
                    auto *l = static_cast<unsigned char *>(KVRL_MALLOC(label.size()));
                    std::memcpy(l, label.data(), label.size());
                    ASSERT_GT(EVP_PKEY_CTX_set0_rsa_oaep_label(ktri->pctx, l, static_cast<int>(label.size())), 0);
                    ++labelled;
                }
                ASSERT_TRUE(kvrl::cms::kvrl_cms_rsa_envelope(ri, 0));
                EVP_PKEY_CTX_release(ktri->pctx);
                ktri->pctx = nullptr;
                KOVREL_SK **ris = &cms->d.envelopedData->recipientInfos;
                if (*ris == nullptr) {
                    *ris = KOVREL_sk_create();
                }
                ASSERT_GT(KOVREL_sk_append(*ris, owned.release()), 0);
                ASN1_STRING_set1_data(ktri->encryptedKey, ct.data(), static_cast<int>(ct.size()));
                CMS_EncryptedContentInfo *ec = cms->d.envelopedData->encryptedContentInfo;
                ec->debug = 1;
                const int r = CMS_RecipientInfo_decrypt(cms.get(), ri);
                if (t["result"].str() == "valid" && !msg.empty()) {
                    ASSERT_EQ(r, 1);
                    EXPECT_EQ(Bytes(ec->key, ec->key + ec->keylen), msg);
                } else if (t["result"].str() == "invalid") {
                    EXPECT_EQ(r, 0);
                    EXPECT_EQ(ec->key, nullptr);
                }
                ERR_clear_all();
                ++ran;
            }
        }
    }
    EXPECT_GT(ran, 0u);
    EXPECT_GT(labelled, 0u);
}

// Recipients tried before the one that opens leave no errors behind the
// success; an error already on the queue before the call stays, and a call
// in which nothing opens keeps the errors of every attempt.
TEST_F(EnvelopeTest, RecipientsTriedBeforeTheOneThatOpensLeaveNoErrors) {
    // Each case opens with each recipient's own secret in turn: the encoding
    // sorts the recipients, so one of the two comes second and is reached
    // after a failed attempt.
    const auto opens_leaving_no_errors = [](const Bytes &der, const std::function<int(CMS_ContentInfo *)> &open) {
        Cms back = decode(der);
        ERR_clear_all();
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_CONNECT_ERROR);
        ASSERT_EQ(open(back.get()), 1);
        const uint32_t earlier = ERR_take_oldest_code();
        EXPECT_EQ(ERR_CODE_REASON(earlier), BIO_R_CONNECT_ERROR) << "an earlier error stays";
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << "errors of a recipient that did not open";
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(CMS_decrypt(back.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY), 1);
        EXPECT_EQ(str_of(out.get()), kMsg);
    };
    {
        SCOPED_TRACE("two password recipients");
        Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
        const std::string passwords[] = {"first password", "second password"};
        for (const std::string &pw : passwords) {
            auto *copy = reinterpret_cast<unsigned char *>(KVRL_STRDUP(pw.c_str()));
            ASSERT_NE(CMS_add0_recipient_password(cms.get(), 0, 0, 0, copy, -1, nullptr), nullptr);
        }
        ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
        Bio in = mem_of(kMsg);
        ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
        const Bytes der = der_of(cms.get());
        for (const std::string &pw : passwords) {
            SCOPED_TRACE(pw);
            std::string copy = pw;
            opens_leaving_no_errors(der, [&](CMS_ContentInfo *c) {
                return CMS_decrypt_set1_password(c, reinterpret_cast<unsigned char *>(copy.data()), -1);
            });
        }
        Cms none = decode(der);
        unsigned char wrong[] = "third password";
        EXPECT_EQ(CMS_decrypt_set1_password(none.get(), wrong, -1), 0);
        EXPECT_EQ(cms_reasons(), (std::vector<int>{CMS_R_UNWRAP_FAILURE, CMS_R_UNWRAP_FAILURE}));
    }
    {
        SCOPED_TRACE("key agreement, P-256 and P-384, no certificate");
        Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
        for (const char *name : {"ec", "ec384"}) {
            Cert c = cert(name);
            ASSERT_NE(CMS_add1_recipient_cert(cms.get(), c.get(), 0), nullptr);
        }
        ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
        Bio in = mem_of(kMsg);
        ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
        const Bytes der = der_of(cms.get());
        for (const char *name : {"ec", "ec384"}) {
            SCOPED_TRACE(name);
            Key k = key(name);
            opens_leaving_no_errors(der,
                                    [&](CMS_ContentInfo *c) { return CMS_decrypt_set1_pkey(c, k.get(), nullptr); });
        }
    }
}

// Password recipients: a round trip, a wrong password, and the version.
TEST_F(EnvelopeTest, PasswordRecipients) {
    Cms cms(CMS_EnvelopedData_create(EVP_aes_256_cbc()));
    auto *pass = reinterpret_cast<unsigned char *>(KVRL_STRDUP("correct horse"));
    CMS_RecipientInfo *ri = CMS_add0_recipient_password(cms.get(), 0, 0, 0, pass, -1, nullptr);
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(CMS_RecipientInfo_type(ri), CMS_RECIPINFO_PASS);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    Bio in = mem_of(kMsg);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    EXPECT_EQ(cms->d.envelopedData->version, 3);
    // A 32-byte content key under AES wraps to three blocks.
    EXPECT_EQ(ri->d.pwri->encryptedKey->length, 48);
    const Bytes der = der_of(cms.get());
    {
        Cms back = decode(der);
        unsigned char pw[] = "correct horse";
        ASSERT_EQ(CMS_decrypt_set1_password(back.get(), pw, -1), 1);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(CMS_decrypt(back.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY), 1);
        EXPECT_EQ(str_of(out.get()), kMsg);
    }
    {
        Cms back = decode(der);
        unsigned char pw[] = "wrong horse";
        EXPECT_EQ(CMS_decrypt_set1_password(back.get(), pw, -1), 0);
        EXPECT_TRUE(has(cms_reasons(), CMS_R_UNWRAP_FAILURE));
        EXPECT_EQ(back->d.envelopedData->encryptedContentInfo->key, nullptr);
    }
    {
        Cms back = decode(der);
        auto *bri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(back.get()), 0));
        X509_ALGOR_free(bri->d.pwri->keyDerivationAlgorithm);
        bri->d.pwri->keyDerivationAlgorithm = nullptr;
        unsigned char pw[] = "correct horse";
        EXPECT_EQ(CMS_decrypt_set1_password(back.get(), pw, -1), 0);
        EXPECT_TRUE(has(cms_reasons(), CMS_R_INVALID_KEY_ENCRYPTION_PARAMETER));
    }
    // The builder's refusals.
    Cms other(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    unsigned char pw[] = "x";
    EXPECT_EQ(CMS_add0_recipient_password(other.get(), 0, NID_id_aes128_wrap, 0, pw, 1, nullptr), nullptr);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_UNSUPPORTED_KEY_ENCRYPTION_ALGORITHM});
    EXPECT_EQ(CMS_add0_recipient_password(other.get(), 0, 0, 0, pw, 1, EVP_aes_128_gcm()), nullptr);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_UNSUPPORTED_KEK_ALGORITHM});
}

// The wrapped key is whole KEK blocks, at least two: a short content key is
// padded up to them, one of fewer than three bytes (no check bytes) or of
// more than 255 cannot be wrapped; a wrapped key of a broken length is an
// unwrap failure that leaves no key.  PBKDF2 counts 2048 rounds by default.
TEST_F(EnvelopeTest, PasswordWrapLengths) {
    struct Case {
        size_t keylen;
        int wrapped;  // 0: refused
    };
    const Case cases[] = {{1, 0},   {2, 0},   {3, 32},  {5, 32},    {8, 32}, {12, 32},
                          {16, 32}, {28, 32}, {29, 48}, {255, 272}, {256, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keylen);
        Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
        auto *pass = reinterpret_cast<unsigned char *>(KVRL_STRDUP("pw"));
        CMS_RecipientInfo *ri = CMS_add0_recipient_password(cms.get(), 0, 0, 0, pass, -1, nullptr);
        ASSERT_NE(ri, nullptr);
        CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms.get());
        kvrl::cms::wipe_key(&ec->key, &ec->keylen);
        ec->key = static_cast<unsigned char *>(KVRL_MALLOC(c.keylen));
        for (size_t i = 0; i < c.keylen; ++i) {
            ec->key[i] = static_cast<unsigned char>(0x40 + i);
        }
        ec->keylen = c.keylen;
        const Bytes want(ec->key, ec->key + ec->keylen);
        ASSERT_EQ(CMS_RecipientInfo_encrypt(cms.get(), ri), c.wrapped != 0 ? 1 : 0);
        if (c.wrapped == 0) {
            ERR_clear_all();
            continue;
        }
        EXPECT_EQ(ri->d.pwri->encryptedKey->length, c.wrapped);
        kvrl::cms::wipe_key(&ec->key, &ec->keylen);
        ASSERT_EQ(CMS_RecipientInfo_decrypt(cms.get(), ri), 1);
        EXPECT_EQ(Bytes(ec->key, ec->key + ec->keylen), want);
    }

    Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    auto *pass = reinterpret_cast<unsigned char *>(KVRL_STRDUP("pw"));
    CMS_RecipientInfo *ri = CMS_add0_recipient_password(cms.get(), 0, 0, 0, pass, -1, nullptr);
    ASSERT_NE(ri, nullptr);
    unsigned char *der = nullptr;
    const int n = i2d_X509_ALGOR(ri->d.pwri->keyDerivationAlgorithm, &der);
    ASSERT_GT(n, 4);
    // PBKDF2-params { salt (16 bytes), iterationCount 2048 }, HMAC-SHA1 absent.
    EXPECT_EQ(Bytes(der + n - 4, der + n), (Bytes{0x02, 0x02, 0x08, 0x00}));
    EXPECT_EQ(n, 0x25);
    KVRL_FREE(der);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    Bio in = mem_of(kMsg);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    const Bytes sealed = der_of(cms.get());
    for (int len : {31, 16, 8}) {
        SCOPED_TRACE(len);
        Cms back = decode(sealed);
        auto *bri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(CMS_get0_RecipientInfo_list(back.get()), 0));
        ASSERT_GE(bri->d.pwri->encryptedKey->length, len);
        bri->d.pwri->encryptedKey->length = len;
        unsigned char pw[] = "pw";
        ERR_clear_all();
        EXPECT_EQ(CMS_decrypt_set1_password(back.get(), pw, -1), 0);
        EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_UNWRAP_FAILURE});
        EXPECT_EQ(back->d.envelopedData->encryptedContentInfo->key, nullptr);
    }
}

// EncryptedData: a caller's key both ways, a wrong key that does not give
// the content, and the setter's refusals.
TEST_F(EnvelopeTest, EncryptedData) {
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bio in = mem_of(kMsg);
    Cms cms(CMS_EncryptedData_encrypt(in.get(), EVP_aes_128_cbc(), key, sizeof key, CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_encryptedData);
    const Bytes der = der_of(cms.get());
    {
        Cms back = decode(der);
        EXPECT_EQ(back->d.encryptedData->version, 0);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(CMS_EncryptedData_decrypt(back.get(), key, sizeof key, nullptr, out.get(), CMS_BINARY), 1);
        EXPECT_EQ(str_of(out.get()), kMsg);
    }
    {
        Cms back = decode(der);
        unsigned char wrong[16];
        std::memcpy(wrong, key, 16);
        wrong[15] ^= 0x55;
        Bio out(BIO_new(BIO_s_mem()));
        // The padding check catches a wrong key all but about one time in
        // 256; the content never comes out right.
        (void)CMS_EncryptedData_decrypt(back.get(), wrong, sizeof wrong, nullptr, out.get(), CMS_BINARY);
        EXPECT_NE(str_of(out.get()), kMsg);
        ERR_clear_all();
    }
    EXPECT_EQ(CMS_EncryptedData_set1_key(cms.get(), EVP_aes_128_gcm(), key, sizeof key), 0);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_UNSUPPORTED_CONTENT_ENCRYPTION_ALGORITHM});
    EXPECT_EQ(CMS_EncryptedData_set1_key(cms.get(), EVP_aes_128_cbc(), nullptr, 0), 0);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_NO_KEY});
    Bio in2 = mem_of(kMsg);
    Cms data(CMS_data_create(in2.get(), CMS_BINARY));
    EXPECT_EQ(CMS_EncryptedData_set1_key(data.get(), nullptr, key, sizeof key), 0);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_NOT_ENCRYPTED_DATA});
    EXPECT_EQ(CMS_EncryptedData_encrypt(in2.get(), nullptr, key, sizeof key, 0), nullptr);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_NO_CIPHER});
}

// What certificate management uses: sign, then envelope the bare
// SignedData; the bare EnvelopedData decrypts by key and by password and
// survives the call.
TEST_F(EnvelopeTest, SignEncryptAndBareDecrypt) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    Cert ec = cert("ec");
    Key ek = key("ec");
    Bio in = mem_of(kMsg);
    KOVREL_SK *recips = cert_list({rc.get()});
    kvrl::Owned<CMS_EnvelopedData, CMS_EnvelopedData_free> env(kvrl_cms_sign_encrypt(
        in.get(), ec.get(), nullptr, ek.get(), CMS_BINARY, recips, EVP_aes_256_cbc(), CMS_BINARY, nullptr, nullptr));
    KOVREL_sk_release(recips);
    ASSERT_NE(env, nullptr);
    Bio out(CMS_EnvelopedData_decrypt(env.get(), nullptr, rk.get(), rc.get(), nullptr, 0, nullptr, nullptr));
    ASSERT_NE(out, nullptr);
    const Bytes inner = bytes_of(out.get());
    const unsigned char *p = inner.data();
    kvrl::Owned<CMS_SignedData, CMS_SignedData_free> sd(static_cast<CMS_SignedData *>(
        static_cast<void *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(inner.size()), CMS_SignedData_it()))));
    ASSERT_NE(sd, nullptr);
    Bio content(CMS_SignedData_verify(sd.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY, nullptr, nullptr));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(str_of(content.get()), kMsg);
    // The record is still whole: it encodes and decrypts again.
    unsigned char *der = nullptr;
    EXPECT_GT(i2d_CMS_EnvelopedData(env.get(), &der), 0);
    KVRL_FREE(der);
    Bio again(CMS_EnvelopedData_decrypt(env.get(), nullptr, rk.get(), nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_NE(again, nullptr);
    // An AEAD cipher makes AuthEnvelopedData, which is no EnvelopedData
    // record to hand back.
    Bio in3 = mem_of(kMsg);
    KOVREL_SK *recips3 = cert_list({rc.get()});
    EXPECT_EQ(kvrl_cms_sign_encrypt(in3.get(), ec.get(), nullptr, ek.get(), CMS_BINARY, recips3, EVP_aes_128_gcm(),
                                    CMS_BINARY, nullptr, nullptr),
              nullptr);
    KOVREL_sk_release(recips3);
    EXPECT_EQ(cms_reasons(), std::vector<int>{CMS_R_CONTENT_TYPE_NOT_ENVELOPED_DATA});

    // By password.
    Cms pw(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    auto *pass = reinterpret_cast<unsigned char *>(KVRL_STRDUP("secret"));
    ASSERT_NE(CMS_add0_recipient_password(pw.get(), 1000, 0, 0, pass, -1, nullptr), nullptr);
    ASSERT_EQ(CMS_set_detached(pw.get(), 0), 1);
    Bio in2 = mem_of(kMsg);
    ASSERT_EQ(CMS_final(pw.get(), in2.get(), nullptr, CMS_BINARY), 1);
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> secret(ASN1_OCTET_STRING_new());
    ASN1_STRING_set1_data(secret.get(), "secret", 6);
    Bio out2(CMS_EnvelopedData_decrypt(pw->d.envelopedData, nullptr, nullptr, nullptr, secret.get(), CMS_BINARY,
                                       nullptr, nullptr));
    ASSERT_NE(out2, nullptr);
    EXPECT_EQ(str_of(out2.get()), kMsg);
    EXPECT_EQ(CMS_EnvelopedData_decrypt(nullptr, nullptr, rk.get(), nullptr, nullptr, 0, nullptr, nullptr), nullptr);
    ERR_clear_all();
}

// The key-derivation inputs: ECC-CMS-SharedInfo carries the KEK length in
// bits as four big-endian octets (RFC 5753 section 7.2), the KEM info the
// length in bytes (RFC 9629 section 5); user keying material when given.
TEST_F(EnvelopeTest, KeyDerivationInputs) {
    kvrl::own::Algor wrap(X509_ALGOR_new());
    ASSERT_EQ(X509_ALGOR_set0(wrap.get(), OBJ_nid2obj(NID_id_aes128_wrap), V_ASN1_UNDEF, nullptr), 1);
    const Bytes wrap_der = {0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x05};
    struct Case {
        int bytes;
        Bytes supp;
    };
    for (const Case &c : {Case{16, {0x00, 0x00, 0x00, 0x80}}, Case{32, {0x00, 0x00, 0x01, 0x00}}}) {
        unsigned char *der = nullptr;
        const int n = CMS_SharedInfo_encode(&der, wrap.get(), nullptr, c.bytes);
        ASSERT_GT(n, 0);
        Bytes want = {0x30, 0x15};
        want.insert(want.end(), wrap_der.begin(), wrap_der.end());
        want.insert(want.end(), {0xA2, 0x06, 0x04, 0x04});
        want.insert(want.end(), c.supp.begin(), c.supp.end());
        EXPECT_EQ(Bytes(der, der + n), want);
        KVRL_FREE(der);
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ukm(ASN1_OCTET_STRING_new());
    ASN1_STRING_set1_data(ukm.get(), "\x01\x02", 2);
    unsigned char *der = nullptr;
    const int n = kvrl_cms_KEMOtherInfo_encode(&der, wrap.get(), ukm.get(), 16);
    ASSERT_GT(n, 0);
    Bytes want = {0x30, 0x16};
    want.insert(want.end(), wrap_der.begin(), wrap_der.end());
    want.insert(want.end(), {0x02, 0x01, 0x10, 0xA0, 0x04, 0x04, 0x02, 0x01, 0x02});
    EXPECT_EQ(Bytes(der, der + n), want);
    KVRL_FREE(der);
}

// Recipient kinds on decoding: an ori of type id-smime-ori-kem is a KEM
// recipient, another ori stays "other"; a new recipient has no kind.
TEST_F(EnvelopeTest, RecipientKindsFollowTheEncoding) {
    kvrl::Owned<CMS_RecipientInfo, kvrl::cms::free_recipient> fresh(
        reinterpret_cast<CMS_RecipientInfo *>(ASN1_item_new(CMS_RecipientInfo_it())));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(CMS_RecipientInfo_type(fresh.get()), CMS_RECIPINFO_NONE);
    // [4] { oriType, value }: an arbitrary type with a NULL value.
    const unsigned char other[] = {0xA4, 0x07, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x05, 0x00};
    const unsigned char *p = other;
    kvrl::Owned<CMS_RecipientInfo, kvrl::cms::free_recipient> ri(
        reinterpret_cast<CMS_RecipientInfo *>(ASN1_item_d2i(nullptr, &p, sizeof other, CMS_RecipientInfo_it())));
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(CMS_RecipientInfo_type(ri.get()), CMS_RECIPINFO_OTHER);
    // The same with id-smime-ori-kem and a minimal KEMRecipientInfo.
    const Bytes kem = {0xA4, 0x35, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                       0x01, 0x09, 0x10, 0x0D, 0x03, 0x30, 0x26, 0x02, 0x01, 0x00,  // version
                       0x80, 0x01, 0x01,                                            // rid [0] keyid
                       0x30, 0x03, 0x06, 0x01, 0x01,                                // kem
                       0x04, 0x01, 0x02,                                            // kemct
                       0x30, 0x03, 0x06, 0x01, 0x01,                                // kdf
                       0x02, 0x01, 0x10,                                            // kekLength
                       0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,        // wrap
                       0x03, 0x04, 0x01, 0x05, 0x04, 0x01, 0x03};                   // encryptedKey
    p = kem.data();
    kvrl::Owned<CMS_RecipientInfo, kvrl::cms::free_recipient> kri(reinterpret_cast<CMS_RecipientInfo *>(
        ASN1_item_d2i(nullptr, &p, static_cast<long>(kem.size()), CMS_RecipientInfo_it())));
    ASSERT_NE(kri, nullptr);
    EXPECT_EQ(CMS_RecipientInfo_type(kri.get()), CMS_RECIPINFO_KEM);
    EXPECT_EQ(kri->d.ori->d.kemri->kekLength, 16);
    ERR_clear_all();
}

// Content of a length, in a pattern that no key or header holds.
Bytes content_of(size_t len) {
    static const char kMark[] = "OPENED-CONTENT-MARKER:";
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) {
        b[i] = static_cast<uint8_t>(i % 64 < sizeof kMark - 1 ? kMark[i % 64] : 'a' + (i / 64) % 26);
    }
    return b;
}

Bytes enveloped_to(X509 *rc, const char *cipher_name, const Bytes &data) {
    kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, cipher_name, nullptr));
    KOVREL_SK *certs = cert_list({rc});
    Bio in = mem_of(data);
    Cms cms(CMS_encrypt_ex(certs, in.get(), cipher.get(), CMS_BINARY, nullptr, nullptr));
    KOVREL_sk_release(certs);
    EXPECT_NE(cms, nullptr);
    return cms != nullptr ? der_of(cms.get()) : Bytes{};
}

long pass_through(BIO *, int, const char *, size_t, int, long, int ret, size_t *) { return ret; }

// The opened content reaches the caller's BIO whole, for lengths around
// the pieces it moves in and both kinds of content cipher: an empty memory
// BIO (AEAD content moves into it whole), one holding bytes already (they
// stay first), one with a callback (written through it); a read-only one
// fails the call.  A tampered tag leaves each of them as it was.
TEST_F(EnvelopeTest, OpenedContentReachesEveryKindOfOutput) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    enum Out { kEmpty, kHolding, kObserved, kReadOnly };
    static const char kNothing[] = "";
    const Bytes kept = {'k', 'e', 'p', 't'};
    for (const char *name : {"AES-256-CBC", "AES-256-GCM"}) {
        const bool aead = std::strcmp(name, "AES-256-GCM") == 0;
        for (const size_t len :
             {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65536}, size_t{300001}}) {
            const Bytes data = content_of(len);
            Bytes der = enveloped_to(rc.get(), name, data);
            ASSERT_FALSE(der.empty());
            for (const bool tampered : {false, true}) {
                if (tampered && !aead) {
                    continue;  // CBC has no tag; its padding check is not a tamper check
                }
                if (tampered) {
                    der.back() ^= 0x01;  // the last byte of the tag
                }
                for (const Out kind : {kEmpty, kHolding, kObserved, kReadOnly}) {
                    SCOPED_TRACE(std::string(name) + " " + std::to_string(len) + " output " + std::to_string(kind) +
                                 (tampered ? " tampered" : ""));
                    Bio out(kind == kReadOnly ? BIO_new_mem_buf(kNothing, 0) : BIO_new(BIO_s_mem()));
                    if (kind == kHolding) {
                        ASSERT_EQ(BIO_write(out.get(), kept.data(), 4), 4);
                    } else if (kind == kObserved) {
                        BIO_set_op_callback(out.get(), pass_through);
                    }
                    Cms cms = decode(der);
                    const int r = CMS_decrypt(cms.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY);
                    ERR_clear_all();
                    BIO_set_op_callback(out.get(), nullptr);
                    if (kind == kReadOnly) {
                        EXPECT_EQ(r, len == 0 && !tampered ? 1 : 0);  // nothing to write: no failure
                        continue;
                    }
                    Bytes want = kind == kHolding ? kept : Bytes{};
                    if (!tampered) {
                        want.insert(want.end(), data.begin(), data.end());
                    }
                    EXPECT_EQ(r, tampered ? 0 : 1);
                    EXPECT_EQ(BIO_ctrl(out.get(), BIO_C_PENDING, 0, nullptr), static_cast<long>(want.size()));
                    EXPECT_TRUE(bytes_of(out.get()) == want);
                }
            }
        }
    }
}

// No key-encryption key, password or caller's content key is left in a
// released block, on the encrypting side or the decrypting one, with the
// right secret or a wrong one.
TEST(CmsEnvelopeWipe, KeysAndPasswordsAreWiped) {
    kvrl_test::Opener o;
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        const std::string kek = "KEK-MARKER-0123456789abcdefghijk";
        const std::string pw = "PASSWORD-MARKER-0123456789";
        const std::string ck = "CONTENTKEYMARK16";
        ASSERT_EQ(kek.size(), 32u);
        kvrl_test::g_released.clear();
        {
            Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
            auto *k = static_cast<unsigned char *>(CRYPTO_mem_alloc(kek.size(), __FILE__, __LINE__));
            std::memcpy(k, kek.data(), kek.size());
            auto *id = static_cast<unsigned char *>(CRYPTO_mem_alloc(1, __FILE__, __LINE__));
            id[0] = 9;
            ASSERT_NE(CMS_add0_recipient_key(cms.get(), 0, k, kek.size(), id, 1, nullptr, nullptr, nullptr), nullptr);
            auto *p = static_cast<unsigned char *>(CRYPTO_mem_alloc(pw.size() + 1, __FILE__, __LINE__));
            std::memcpy(p, pw.c_str(), pw.size() + 1);
            ASSERT_NE(CMS_add0_recipient_password(cms.get(), 1, 0, 0, p, -1, nullptr), nullptr)
                << ERR_CODE_LIB(ERR_peek_oldest_code()) << "/" << ERR_CODE_REASON(ERR_peek_oldest_code());
            ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
            Bio in = mem_of(kMsg);
            ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
            const Bytes der = der_of(cms.get());
            for (bool wrong : {false, true}) {
                std::string kk = kek, pp = pw;
                if (wrong) {
                    kk[31] ^= 1;
                    pp[25] ^= 1;
                }
                Cms a = decode(der);
                Bio out(BIO_new(BIO_s_mem()));
                EXPECT_EQ(
                    CMS_decrypt_set1_key(a.get(), reinterpret_cast<unsigned char *>(kk.data()), kk.size(), nullptr, 0),
                    wrong ? 0 : 1);
                (void)CMS_decrypt(a.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY);
                Cms b = decode(der);
                EXPECT_EQ(CMS_decrypt_set1_password(b.get(), reinterpret_cast<unsigned char *>(pp.data()),
                                                    static_cast<int>(pp.size())),
                          wrong ? 0 : 1);
                ERR_clear_all();
            }
        }
        {
            Bio in = mem_of(kMsg);
            const auto *key = reinterpret_cast<const unsigned char *>(ck.data());
            Cms cms(CMS_EncryptedData_encrypt(in.get(), EVP_aes_128_cbc(), key, ck.size(), CMS_BINARY));
            ASSERT_NE(cms, nullptr);
            Cms back = decode(der_of(cms.get()));
            Bio out(BIO_new(BIO_s_mem()));
            EXPECT_EQ(CMS_EncryptedData_decrypt(back.get(), key, ck.size(), nullptr, out.get(), CMS_BINARY), 1);
        }
        EXPECT_FALSE(kvrl_test::released_holds(kek.substr(0, 16)));
        EXPECT_FALSE(kvrl_test::released_holds(kek.substr(16)));
        EXPECT_FALSE(kvrl_test::released_holds(pw.substr(0, 16)));
        EXPECT_FALSE(kvrl_test::released_holds(ck.substr(0, 12)));
        EXPECT_FALSE(kvrl_test::g_released.empty());
    });
}

// No opened content is left in a released block: the content made on
// the way in, and on the way out the content a cipher gave, held back for
// its tag or not, written into an empty output or one holding bytes,
// with the tag right or wrong.
TEST(CmsEnvelopeWipe, OpenedContentIsWiped) {
    kvrl_test::Opener o;
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        kvrl_test::g_released.clear();
        {
            Cert rc = cert("rsa");
            Key rk = key("rsa");
            const Bytes data = content_of(40000);
            for (const char *name : {"AES-256-CBC", "AES-256-GCM"}) {
                Bytes der = enveloped_to(rc.get(), name, data);
                ASSERT_FALSE(der.empty());
                for (const bool tampered : {false, true}) {
                    if (tampered) {
                        der.back() ^= 0x01;
                    }
                    for (const bool holding : {false, true}) {
                        Cms cms = decode(der);
                        Bio out(BIO_new(BIO_s_mem()));
                        if (holding) {
                            ASSERT_EQ(BIO_write(out.get(), "kept", 4), 4);
                        }
                        (void)CMS_decrypt(cms.get(), rk.get(), rc.get(), nullptr, out.get(), CMS_BINARY);
                        ERR_clear_all();
                    }
                }
            }
        }
        EXPECT_FALSE(kvrl_test::released_holds("OPENED-CONTENT-MARKER:"));
        EXPECT_FALSE(kvrl_test::g_released.empty());
    });
}

// The recipient steps a program drives by hand, one kind after another:
// on a decoded message the recipient is found through its accessors, its
// secret is set on it (set0), CMS_RecipientInfo_decrypt installs the
// content key and CMS_decrypt then opens the content with no key given;
// a recipient of another kind refuses each kind's own call.
TEST_F(EnvelopeTest, RecipientStepsByHand) {
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    Cert ec = cert("ec");
    Key ek = key("ec");
    auto heap = [](const void *p, size_t n) {
        auto *b = static_cast<unsigned char *>(KVRL_MALLOC(n));
        std::memcpy(b, p, n);
        return b;
    };
    static const unsigned char kKek[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    static const char kPass[] = "by hand";
    Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    ASSERT_NE(CMS_add1_recipient_cert(cms.get(), rc.get(), CMS_USE_KEYID), nullptr);
    ASSERT_NE(CMS_add1_recipient_cert(cms.get(), ec.get(), 0), nullptr);
    ASSERT_NE(CMS_add0_recipient_key(cms.get(), 0, heap(kKek, 16), 16, heap("kid", 3), 3, nullptr, nullptr, nullptr),
              nullptr);
    ASSERT_NE(CMS_add0_recipient_password(cms.get(), 0, 0, 0, heap(kPass, sizeof kPass), -1, nullptr), nullptr);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    Bio in = mem_of(kMsg);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1) << ERR_peek_oldest_code();
    const Bytes der = der_of(cms.get());

    for (const int kind : {CMS_RECIPINFO_TRANS, CMS_RECIPINFO_AGREE, CMS_RECIPINFO_KEK, CMS_RECIPINFO_PASS}) {
        SCOPED_TRACE(kind);
        Cms back = decode(der);
        ASSERT_NE(back, nullptr);
        KOVREL_SK *ris = CMS_get0_RecipientInfo_list(back.get());
        CMS_RecipientInfo *ri = nullptr;
        for (int i = 0; i < KOVREL_sk_count(ris); ++i) {
            auto *r = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(ris, i));
            if (CMS_RecipientInfo_type(r) == kind) {
                ri = r;
            }
        }
        ASSERT_NE(ri, nullptr);
        switch (kind) {
        case CMS_RECIPINFO_TRANS: {
            ASN1_OCTET_STRING *keyid = nullptr;
            X509_NAME *issuer = nullptr;
            ASN1_INTEGER *sno = nullptr;
            ASSERT_EQ(CMS_RecipientInfo_ktri_get0_signer_id(ri, &keyid, &issuer, &sno), 1);
            ASSERT_NE(keyid, nullptr) << "CMS_USE_KEYID names the key";
            EXPECT_EQ(issuer, nullptr);
            const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(rc.get());
            ASSERT_NE(ski, nullptr);
            EXPECT_EQ(ASN1_OCTET_STRING_cmp(keyid, ski), 0);
            EXPECT_EQ(CMS_RecipientInfo_ktri_cert_cmp(ri, rc.get()), 0);
            ASSERT_EQ(EVP_PKEY_add_ref(rk.get()), 1);
            ASSERT_EQ(CMS_RecipientInfo_set0_pkey(ri, rk.get()), 1);
            EXPECT_EQ(CMS_RecipientInfo_set0_key(ri, nullptr, 0), 0);
            EXPECT_TRUE(has(cms_reasons(), CMS_R_NOT_KEK));
            break;
        }
        case CMS_RECIPINFO_AGREE:
            ASSERT_EQ(CMS_RecipientInfo_kari_set0_pkey_and_peer(ri, ek.get(), nullptr), 1) << ERR_peek_oldest_code();
            EXPECT_EQ(CMS_RecipientInfo_set0_pkey(ri, nullptr), 0);
            EXPECT_TRUE(has(cms_reasons(), CMS_R_NOT_KEY_TRANSPORT));
            break;
        case CMS_RECIPINFO_KEK: {
            X509_ALGOR *alg = nullptr;
            ASN1_OCTET_STRING *id = nullptr;
            ASN1_GENERALIZEDTIME *date = nullptr;
            ASN1_OBJECT *other_id = nullptr;
            ASN1_TYPE *other = nullptr;
            ASSERT_EQ(CMS_RecipientInfo_kekri_get0_id(ri, &alg, &id, &date, &other_id, &other), 1);
            ASSERT_NE(id, nullptr);
            EXPECT_EQ(Bytes(id->data, id->data + id->length), (Bytes{'k', 'i', 'd'}));
            EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_id_aes128_wrap);
            EXPECT_EQ(date, nullptr);
            EXPECT_EQ(other_id, nullptr);
            EXPECT_EQ(CMS_RecipientInfo_kekri_id_cmp(ri, reinterpret_cast<const unsigned char *>("kid"), 3), 0);
            EXPECT_NE(CMS_RecipientInfo_kekri_id_cmp(ri, reinterpret_cast<const unsigned char *>("kie"), 3), 0);
            EXPECT_NE(CMS_RecipientInfo_kekri_id_cmp(ri, reinterpret_cast<const unsigned char *>("ki"), 2), 0);
            ASSERT_EQ(CMS_RecipientInfo_set0_key(ri, heap(kKek, 16), 16), 1);
            EXPECT_EQ(CMS_RecipientInfo_set0_password(ri, nullptr, 0), 0);
            EXPECT_TRUE(has(cms_reasons(), CMS_R_NOT_PWRI));
            break;
        }
        default:
            ASSERT_EQ(CMS_RecipientInfo_set0_password(ri, heap(kPass, sizeof kPass), -1), 1);
            EXPECT_EQ(CMS_RecipientInfo_kekri_id_cmp(ri, nullptr, 0), -2);
            EXPECT_TRUE(has(cms_reasons(), CMS_R_NOT_KEK));
            break;
        }
        if (kind == CMS_RECIPINFO_AGREE) {
            // Key agreement opens one encrypted key of the recipient's.
            EXPECT_EQ(CMS_RecipientInfo_decrypt(back.get(), ri), 0);
            EXPECT_TRUE(has(cms_reasons(), CMS_R_UNSUPPORTED_RECIPIENTINFO_TYPE));
            auto *rek =
                static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(CMS_RecipientInfo_kari_get0_reks(ri), 0));
            ASSERT_EQ(CMS_RecipientInfo_kari_decrypt(back.get(), ri, rek), 1) << ERR_peek_oldest_code();
        } else {
            ASSERT_EQ(CMS_RecipientInfo_decrypt(back.get(), ri), 1) << ERR_peek_oldest_code();
        }
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(CMS_decrypt(back.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY), 1)
            << ERR_peek_oldest_code();
        EXPECT_EQ(str_of(out.get()), kMsg);
    }

    // The same key-agreement recipient through the one-call form with the
    // originator's certificate (none here: the originator is ephemeral).
    Cms back = decode(der);
    ASSERT_EQ(CMS_decrypt_set1_pkey_and_peer(back.get(), ek.get(), ec.get(), nullptr), 1) << ERR_peek_oldest_code();
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(CMS_decrypt(back.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY), 1);
    EXPECT_EQ(str_of(out.get()), kMsg);
}

// CMS_RecipientInfo_encrypt wraps the content key a message holds for a
// KEK recipient: over Wycheproof's AES key-wrap cases (valid, 16- to
// 32-byte keys under a 128-bit KEK) it writes exactly the case's ciphertext.
TEST_F(EnvelopeTest, RecipientEncryptWrapsTheContentKey) {
    const kvrl_test::Json doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("wycheproof/aes_wrap_test.json"));
    size_t ran = 0;
    for (const kvrl_test::Json &group : doc["testGroups"].array()) {
        for (const kvrl_test::Json &t : group["tests"].array()) {
            const Bytes kek = t.hex("key"), msg = t.hex("msg"), ct = t.hex("ct");
            if (t["result"].str() != "valid" || kek.size() != 16 || (msg.size() != 16 && msg.size() != 32)) {
                continue;
            }
            SCOPED_TRACE(t["tcId"].integer());
            Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
            auto *k = static_cast<unsigned char *>(KVRL_MALLOC(kek.size()));
            std::memcpy(k, kek.data(), kek.size());
            auto *id = static_cast<unsigned char *>(KVRL_MALLOC(1));
            id[0] = 7;
            CMS_RecipientInfo *ri =
                CMS_add0_recipient_key(cms.get(), 0, k, kek.size(), id, 1, nullptr, nullptr, nullptr);
            ASSERT_NE(ri, nullptr);
            CMS_EncryptedContentInfo *ec = cms->d.envelopedData->encryptedContentInfo;
            ec->key = static_cast<unsigned char *>(KVRL_MALLOC(msg.size()));
            std::memcpy(ec->key, msg.data(), msg.size());
            ec->keylen = msg.size();
            ASSERT_EQ(CMS_RecipientInfo_encrypt(cms.get(), ri), 1) << ERR_peek_oldest_code();
            const ASN1_OCTET_STRING *wrapped = ri->d.kekri->encryptedKey;
            EXPECT_EQ(Bytes(wrapped->data, wrapped->data + wrapped->length), ct);
            ++ran;
        }
    }
    EXPECT_GT(ran, 0u);
}

}  // namespace
