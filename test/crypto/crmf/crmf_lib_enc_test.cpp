// Encrypted values and keys: EncryptedValues made here (AES-CBC, the key
// wrapped to an RSA-2048 key, the IV in symmAlg) decrypt to a certificate
// and a private key, and refuse a short IV and a wrong key length; the
// envelopedData form made with the CMS calls yields a key signed by a
// certificate with id-kp-cmKGA and refuses one without; and the check sets
// its purpose on its own verification only, never on the shared store,
// while another thread verifies a TLS server chain against that store.
#include "test/crypto/cmp/cmp_support.h"

#include <kovrel/cms.h>
#include <kovrel/rand.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/cms.h"
#include "internal/owned.h"

#include "test/support/task.h"

#include <atomic>
#include <thread>

namespace {

using namespace cmp_test;

// Builds encrypted certificates and keys as a sender would, with plain EVP and CMS calls, then
// passes them to the CRMF receiving calls and compares what comes out with what went in.
// make_value gives the EncryptedValue form and central_key the signed, then enveloped form; both
// encrypt to the public key in leaf_, so tests open them with rsa_. The signed form also needs
// store_, whose root must vouch for the signer. Error checks read the shared queue straight after
// the failing call, so their order within a test matters.
class CrmfEnc : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so here and at the assertion
        // below no test goes on with missing certificates or keys.
        if (!fixtures().ready) {
            FAIL() << "certtool not installed or the fixtures could not be made";
        }
        root_ = load_cert("root");
        leaf_ = load_cert("leaf");
        rsa_ = load_key("rsa");
        kga_ = load_cert("kga");
        kga_key_ = load_key("kga");
        plain_ = load_cert("plain");
        ASSERT_TRUE(root_ && leaf_ && rsa_ && kga_ && kga_key_ && plain_);
        store_.reset(X509_STORE_new());
        ASSERT_EQ(1, X509_STORE_add_cert(store_.get(), root_.get()));
        // Tests look at the oldest error, so anything queued while loading has to be gone before
        // they start.
        ERR_clear_all();
    }

    // An EncryptedValue of plain under cipher, its key wrapped to the
    // leaf's RSA key (wrapped_len bytes of key, iv_len bytes of IV).
    kvrl::Owned<KVRL_CRMF_ENCRYPTEDVALUE, KVRL_CRMF_ENCRYPTEDVALUE_free> make_value(const Bytes &plain, int nid,
                                                                                    int wrapped_len = -1,
                                                                                    int iv_len = -1) {
        kvrl::Owned<KVRL_CRMF_ENCRYPTEDVALUE, KVRL_CRMF_ENCRYPTEDVALUE_free> ev(KVRL_CRMF_ENCRYPTEDVALUE_new());
        const EVP_CIPHER *cipher = EVP_get_cipherbyname(OBJ_nid2sn(nid));
        EXPECT_NE(cipher, nullptr);
        const int keylen = EVP_CIPHER_get_key_length(cipher);
        const int ivlen = EVP_CIPHER_get_iv_length(cipher);
        // Sized for the largest cipher used, AES-256 with its 16-byte CBC IV. A caller's
        // wrapped_len may not exceed 32 nor iv_len 16, or the code below would read past these
        // arrays.
        unsigned char key[32], iv[16];
        RAND_bytes(key, sizeof key);
        RAND_bytes(iv, sizeof iv);
        // CBC padding adds 1 to 16 bytes: 32 bytes of plain become 48, 33 also become 48.
        Bytes out(plain.size() + 16);
        int n1 = 0, n2 = 0;
        kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> c(EVP_CIPHER_CTX_new());
        // Encryption uses the full key and IV whatever lengths the caller asked for. Only the
        // recorded IV and the wrapped key are cut, so the ciphertext itself stays well formed.
        EXPECT_EQ(1, EVP_EncryptInit_ex(c.get(), cipher, nullptr, key, iv));
        EXPECT_EQ(1, EVP_EncryptUpdate(c.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size())));
        EXPECT_EQ(1, EVP_EncryptFinal_ex(c.get(), out.data() + n1, &n2));
        set_bits(ev->encValue, out.data(), static_cast<size_t>(n1 + n2));
        ev->symmAlg = X509_ALGOR_new();
        ASN1_TYPE *param = ASN1_TYPE_new();
        // A negative iv_len means the cipher's own length; 15 records the first 15 of the 16
        // bytes.
        ASN1_TYPE_set_octetstring(param, iv, iv_len < 0 ? ivlen : iv_len);
        X509_ALGOR_set0(ev->symmAlg, OBJ_nid2obj(nid), V_ASN1_OCTET_STRING, param->value.octet_string);
        // The algorithm now owns the octet string, so the pointer is cleared before param is
        // freed; otherwise the string would be freed twice.
        param->value.octet_string = nullptr;
        ASN1_TYPE_free(param);
        PkeyCtx pc(EVP_PKEY_CTX_new_for_key(nullptr, X509_get0_pkey(leaf_.get()), nullptr));
        EXPECT_EQ(1, EVP_PKEY_init_encrypt(pc.get()));
        unsigned char wrapped[512];
        // Goes in as the room available and comes back as the length written, which for RSA is the
        // modulus size: 256 bytes for a 2048-bit key.
        size_t wlen = sizeof wrapped;
        // Wraps only the first wrapped_len bytes. With 16 for AES-256 the RSA step still succeeds
        // for the receiver, but it yields half the key the cipher needs.
        EXPECT_EQ(1, EVP_PKEY_encrypt(pc.get(), wrapped, &wlen, key,
                                      static_cast<size_t>(wrapped_len < 0 ? keylen : wrapped_len)));
        ev->encSymmKey = ASN1_BIT_STRING_new();
        set_bits(ev->encSymmKey, wrapped, wlen);
        return ev;
    }

    // The key DER signed by signer and enveloped to the leaf's key.
    kvrl::Owned<KVRL_CRMF_ENCRYPTEDKEY, KVRL_CRMF_ENCRYPTEDKEY_free> central_key(const Bytes &key_der, X509 *signer,
                                                                                 EVP_PKEY *signer_key) {
        kvrl::own::Bio data(BIO_new_mem_buf(key_der.data(), static_cast<int>(key_der.size())));
        // CMS_BINARY keeps the DER from being treated as text, where line-end conversion would
        // alter its bytes.
        kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> signed_ci(
            CMS_sign(signer, signer_key, nullptr, data.get(), CMS_BINARY));
        EXPECT_TRUE(signed_ci);
        // Encodes the SignedData alone, without the ContentInfo around it, and this becomes the
        // content to be enveloped.
        const Bytes sd = der_item(signed_ci->d.signedData, CMS_SignedData_it());
        kvrl::own::Bio sd_bio(BIO_new_mem_buf(sd.data(), static_cast<int>(sd.size())));
        KOVREL_SK *recips = KOVREL_sk_create();
        // The list only borrows leaf_, which the fixture keeps for later calls, so just the list
        // is released afterwards.
        KOVREL_sk_append(recips, leaf_.get());
        kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> env_ci(
            CMS_encrypt(recips, sd_bio.get(), EVP_aes_128_cbc(), CMS_BINARY));
        KOVREL_sk_release(recips);
        EXPECT_TRUE(env_ci);
        // env_ci frees its own EnvelopedData on return, so the encrypted key is given a deep copy.
        auto *env =
            reinterpret_cast<CMS_EnvelopedData *>(ASN1_item_dup(CMS_EnvelopedData_it(), env_ci->d.envelopedData));
        kvrl::Owned<KVRL_CRMF_ENCRYPTEDKEY, KVRL_CRMF_ENCRYPTEDKEY_free> ek(KVRL_CRMF_ENCRYPTEDKEY_init_envdata(env));
        EXPECT_EQ(KVRL_CRMF_ENCRYPTEDKEY_ENVELOPEDDATA, ek->type);
        return ek;
    }

    // With out null the encoder allocates the buffer, which is freed once copied. A failed
    // encoding gives empty Bytes rather than a negative range.
    Bytes key_der(EVP_PKEY *k) {
        unsigned char *out = nullptr;
        const int n = i2d_PrivateKey(k, &out);
        Bytes b(out, out + (n > 0 ? n : 0));
        KOVREL_free(out);
        return b;
    }

    // plain_ is signed with under kga_key_ as well, so the accepted and the refused signer differ
    // in their certificate and not in their key.
    Cert root_, leaf_, kga_, plain_;
    Key rsa_, kga_key_;
    kvrl::Owned<X509_STORE, X509_STORE_free> store_;
};

TEST_F(CrmfEnc, EncryptedValuesDecryptToACertificateAndAKey) {
    const Bytes cert = kvrl_test::der_of(root_.get(), i2d_X509);
    // The two ciphers need wrapped keys of 16 and 32 bytes, so both lengths pass through the same
    // unwrapping.
    for (const int nid : {NID_AES_128_CBC, NID_AES_256_CBC}) {
        SCOPED_TRACE(nid);
        auto ev = make_value(cert, nid);
        X509 *got = KVRL_CRMF_ENCRYPTEDVALUE_get1_encCert(ev.get(), nullptr, nullptr, rsa_.get());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(0, X509_compare(got, root_.get()));
        X509_free(got);
        // The same as an EncryptedKey.
        kvrl::Owned<KVRL_CRMF_ENCRYPTEDKEY, KVRL_CRMF_ENCRYPTEDKEY_free> ek(KVRL_CRMF_ENCRYPTEDKEY_new());
        ek->type = KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE;
        // release() hands the value to ek, which frees it from here on; ev is empty and must not
        // be used again. The type set above tells which member of the union is in use.
        ek->value.encryptedValue = ev.release();
        got = KVRL_CRMF_ENCRYPTEDKEY_get1_encCert(ek.get(), nullptr, nullptr, rsa_.get(), 0);
        ASSERT_NE(got, nullptr);
        X509_free(got);
    }
    Key p256 = load_key("p256");
    kvrl::Owned<KVRL_CRMF_ENCRYPTEDKEY, KVRL_CRMF_ENCRYPTEDKEY_free> ek(KVRL_CRMF_ENCRYPTEDKEY_new());
    ek->type = KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE;
    ek->value.encryptedValue = make_value(key_der(p256.get()), NID_AES_256_CBC).release();
    // The store is null here and the call still succeeds: this form carries no signature to
    // verify, unlike the enveloped one.
    Key back(
        KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(ek.get(), nullptr, nullptr, rsa_.get(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(back);
    // Equal keys give 1, whereas X509_compare above gives 0 for equal certificates.
    EXPECT_EQ(1, EVP_PKEY_compare_keys(back.get(), p256.get()));
    // The encoding round-trips too.
    const Bytes der = der_item(ek.get(), KVRL_CRMF_ENCRYPTEDKEY_it());
    EXPECT_EQ(der, reencode(der, KVRL_CRMF_ENCRYPTEDKEY_it()));
    // Botan reads the same DER, so the encoding is not judged by the library's own decoder alone.
    EXPECT_TRUE(botan_reads(der));
}

TEST_F(CrmfEnc, ShortIvAndWrongKeyLengthAreRefused) {
    const Bytes cert = kvrl_test::der_of(root_.get(), i2d_X509);
    auto short_iv = make_value(cert, NID_AES_128_CBC, -1, 15);
    // Starts at a value that is not zero, so that the check below proves the failing call reset
    // it.
    int len = 7;
    EXPECT_EQ(nullptr, KVRL_CRMF_ENCRYPTEDVALUE_decrypt(short_iv.get(), nullptr, nullptr, rsa_.get(), &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(CRMF_R_MALFORMED_IV, first_error_of(ERR_LIB_CRMF).reason);
    // A 16-byte key for a 32-byte cipher: only our reason is left.
    auto short_key = make_value(cert, NID_AES_256_CBC, 16);
    EXPECT_EQ(nullptr, KVRL_CRMF_ENCRYPTEDVALUE_decrypt(short_key.get(), nullptr, nullptr, rsa_.get(), &len));
    // Takes one error and then expects an empty queue, which holds only if the checks before left
    // nothing behind and the unwrapping kept no lower-level error.
    const uint32_t code = ERR_take_oldest_code();
    EXPECT_EQ(ERR_LIB_CRMF, ERR_CODE_LIB(code));
    EXPECT_EQ(CRMF_R_ERROR_DECRYPTING_SYMMETRIC_KEY, ERR_CODE_REASON(code));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // A cipher that is none.
    ASN1_OBJECT_free(short_key->symmAlg->algorithm);
    // The value still has its 16-byte key, so getting the cipher's reason shows that the cipher is
    // examined before the key length.
    short_key->symmAlg->algorithm = OBJ_nid2obj(NID_SHA256);
    EXPECT_EQ(nullptr, KVRL_CRMF_ENCRYPTEDVALUE_decrypt(short_key.get(), nullptr, nullptr, rsa_.get(), &len));
    EXPECT_EQ(CRMF_R_UNSUPPORTED_CIPHER, first_error_of(ERR_LIB_CRMF).reason);
    // The cipher is still unusable, yet the null length pointer is what gets reported: arguments
    // are checked first.
    EXPECT_EQ(nullptr, KVRL_CRMF_ENCRYPTEDVALUE_decrypt(short_key.get(), nullptr, nullptr, rsa_.get(), nullptr));
    EXPECT_EQ(CRMF_R_NULL_ARGUMENT, first_error_of(ERR_LIB_CRMF).reason);
}

TEST_F(CrmfEnc, CentrallyGeneratedKeyNeedsAKeyGenerationAuthority) {
    Key p256 = load_key("p256");
    const Bytes der = key_der(p256.get());
    auto good = central_key(der, kga_.get(), kga_key_.get());
    Key got(KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(good.get(), store_.get(), nullptr, rsa_.get(), nullptr, nullptr, nullptr,
                                             nullptr));
    ASSERT_TRUE(got);
    EXPECT_EQ(1, EVP_PKEY_compare_keys(got.get(), p256.get()));
    // A second call reuses the purpose added by the first.
    const int id = X509_PURPOSE_find_by_short_name("cmKGA");
    // The lookup gives -1 for an unknown name, so this shows that the purpose is registered after
    // a successful check.
    EXPECT_GE(id, 0);
    Key again(KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(good.get(), store_.get(), nullptr, rsa_.get(), nullptr, nullptr, nullptr,
                                               nullptr));
    EXPECT_TRUE(again);
    EXPECT_EQ(id, X509_PURPOSE_find_by_short_name("cmKGA"));
    // Signed without the key usage: refused, the store's purpose unchanged.
    ASSERT_EQ(1, X509_STORE_set_purpose(store_.get(), X509_PURPOSE_SSL_SERVER));
    // Same content and same signing key as the good case, so the refusal comes from the
    // certificate.
    auto bad = central_key(der, plain_.get(), kga_key_.get());
    EXPECT_EQ(nullptr, KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(bad.get(), store_.get(), nullptr, rsa_.get(), nullptr, nullptr,
                                                        nullptr, nullptr));
    EXPECT_EQ(CRMF_R_ERROR_VERIFYING_ENCRYPTEDKEY, first_error_of(ERR_LIB_CRMF).reason);
    EXPECT_EQ(X509_PURPOSE_SSL_SERVER, X509_VERIFY_PARAM_get_purpose(X509_STORE_get0_param(store_.get())));
    // No store, a wrong decryption key.
    EXPECT_EQ(nullptr, KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(good.get(), nullptr, nullptr, rsa_.get(), nullptr, nullptr,
                                                        nullptr, nullptr));
    EXPECT_EQ(CRMF_R_NULL_ARGUMENT, first_error_of(ERR_LIB_CRMF).reason);
    // The envelope was made for the leaf's key, so kga_key_ cannot open it and the call fails
    // before any signature matters.
    EXPECT_EQ(nullptr, KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(good.get(), store_.get(), nullptr, kga_key_.get(), nullptr,
                                                        nullptr, nullptr, nullptr));
    EXPECT_EQ(CRMF_R_ERROR_DECRYPTING_ENCRYPTEDKEY, first_error_of(ERR_LIB_CRMF).reason);
}

// The purpose of the key check is its own: a chain verification running on
// the same store meanwhile keeps the store's purpose every time.
TEST_F(CrmfEnc, KeyCheckLeavesTheSharedStoresPurposeAlone) {
    // Set before the thread starts, so the test itself never writes to the store while it is being
    // read.
    ASSERT_EQ(1, X509_STORE_set_purpose(store_.get(), X509_PURPOSE_SSL_SERVER));
    Key p256 = load_key("p256");
    auto good = central_key(key_der(p256.get()), kga_.get(), kga_key_.get());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> runs{0};
    // The lambda uses the locals by reference, so the thread must be joined before they go out of
    // scope. The loop below therefore uses EXPECT, since an ASSERT would return with the thread
    // still running.
    std::thread verifier([&] {
        kvrl_test::Task task(opener_);
        while (!stop.load()) {
            kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
            // Counts a failure if the set-up or the verification fails, or if the context ends
            // with another purpose than the store's.
            if (X509_STORE_CTX_init(ctx.get(), store_.get(), leaf_.get(), nullptr) != 1 ||
                X509_verify_cert(ctx.get()) != 1 ||
                X509_VERIFY_PARAM_get_purpose(X509_STORE_CTX_get0_param(ctx.get())) != X509_PURPOSE_SSL_SERVER) {
                ++failures;
            }
            // Counted for failed rounds too, so the wait on runs ends even if every verification
            // fails.
            ++runs;
            ERR_clear_all();
        }
    });
    for (int i = 0; i < 40; ++i) {
        Key got(KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(good.get(), store_.get(), nullptr, rsa_.get(), nullptr, nullptr,
                                                 nullptr, nullptr));
        EXPECT_TRUE(got);
    }
    // Without this wait the key checks could finish before the thread had done much, and zero
    // failures would mean little; now they rest on at least 20 rounds.
    while (runs.load() < 20) {
        std::this_thread::yield();
    }
    // Must precede join, or the loop would never end. The failure count is final only after the
    // join.
    stop = true;
    verifier.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(X509_PURPOSE_SSL_SERVER, X509_VERIFY_PARAM_get_purpose(X509_STORE_get0_param(store_.get())));
}

}  // namespace
