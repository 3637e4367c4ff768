// The high-level PKCS#7 calls: signing and verification of RSA and P-256
// signers (attached, detached, without attributes), what verification
// refuses, encryption and decryption with their failures, the wiping of
// the content key, and S/MIME and streaming output.
#include "test/crypto/pkcs7/pk7_fixtures.h"

#include <kovrel/asn1.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/pkcs7.h"
#include "test/support/released_blocks.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace kvrl_test::pk7;

class Pkcs7Smime : public kvrl_test::OpenerTest {};

const std::string kText = "Kovrel signs this line.\r\nAnd this one.\r\n";

// Verifies with the CA store; the content copied out, or none on failure.
struct Verified {
    int ok;
    std::string out;
};
Verified verify(PKCS7 *p7, const std::string *detached, int flags = PKCS7_BINARY) {
    Store store = ca_store();
    Bio out = new_mem();
    Bio content = detached != nullptr ? mem_of(*detached) : nullptr;
    const int ok = PKCS7_verify(p7, nullptr, store.get(), content.get(), out.get(), flags);
    return {ok, mem_text(out.get())};
}

struct SignCase {
    const char *key;
    int flags;
};

// Every signer and form verifies (the content back out unchanged); a
// changed content fails with the reason its form gives.
TEST_F(Pkcs7Smime, SignedMessagesVerifyAndChangedContentFails) {
    const SignCase cases[] = {
        {"rsa", 0},  {"rsa", PKCS7_DETACHED},  {"rsa", PKCS7_NOATTR},  {"rsa", PKCS7_DETACHED | PKCS7_NOATTR},
        {"p256", 0}, {"p256", PKCS7_DETACHED}, {"p256", PKCS7_NOATTR}, {"p256", PKCS7_DETACHED | PKCS7_NOATTR},
    };
    for (const SignCase &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " flags " + std::to_string(c.flags));
        Signer s = signer(c.key);
        P7 made = sign(s, kText, c.flags);
        ASSERT_NE(made, nullptr);
        P7 p = from_der(der_of(made.get()));
        ASSERT_NE(p, nullptr);
        const bool detached = (c.flags & PKCS7_DETACHED) != 0;
        auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(p.get()), 0));
        EXPECT_EQ(std::max(0, KOVREL_sk_count(si->auth_attr)), (c.flags & PKCS7_NOATTR) ? 0 : 4)
            << "content type, SMIME capabilities, signing time, message digest";
        EXPECT_EQ(PKCS7_ctrl(p.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), detached ? 1 : 0);
        Verified v = verify(p.get(), detached ? &kText : nullptr);
        EXPECT_EQ(v.ok, 1) << ERR_reason_text(ERR_peek_oldest_code());
        EXPECT_EQ(v.out, kText);
        ERR_clear_all();

        if (detached) {
            const std::string changed = kText + "!";
            EXPECT_EQ(verify(p.get(), &changed).ok, 0);
            EXPECT_TRUE(queue_has(ERR_LIB_PKCS7,
                                  (c.flags & PKCS7_NOATTR) ? PKCS7_R_SIGNATURE_FAILURE : PKCS7_R_DIGEST_FAILURE));
            EXPECT_EQ(verify(p.get(), nullptr).ok, 0);
            EXPECT_EQ(first_reason(), PKCS7_R_NO_CONTENT);
        } else {
            ASN1_OCTET_STRING *os = PKCS7_get_octet_string(p->d.sign->contents);
            ASSERT_NE(os, nullptr);
            os->data[0] ^= 1;
            EXPECT_EQ(verify(p.get(), nullptr).ok, 0);
            EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_SIGNATURE_FAILURE));
            const std::string other = "x";
            EXPECT_EQ(verify(p.get(), &other, PKCS7_BINARY | PKCS7_NO_DUAL_CONTENT).ok, 0);
            EXPECT_EQ(first_reason(), PKCS7_R_CONTENT_AND_DATA_PRESENT);
        }
    }
}

// What verification refuses before any signature: an untrusted signer, a
// missing signer certificate, a certificates-only message.
TEST_F(Pkcs7Smime, VerificationRefusesUntrustedAndMissingSigners) {
    Signer rsa = signer("rsa");
    P7 p = sign(rsa, kText, 0);
    ASSERT_NE(p, nullptr);
    Store empty(X509_STORE_new());
    Bio out = new_mem();
    EXPECT_EQ(PKCS7_verify(p.get(), nullptr, empty.get(), nullptr, out.get(), 0), 0);
    const char *data = nullptr;
    int dflags = 0;
    const uint32_t e = ERR_peek_oldest_with_data(&data, &dflags);
    EXPECT_EQ(ERR_CODE_REASON(e) & 0xFFF, PKCS7_R_CERTIFICATE_VERIFY_ERROR);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data).rfind("Verify error:", 0), 0u) << data;
    ERR_clear_all();
    EXPECT_EQ(PKCS7_verify(p.get(), nullptr, empty.get(), nullptr, out.get(), PKCS7_NOVERIFY), 1);

    P7 nocerts = sign(rsa, kText, PKCS7_NOCERTS);
    EXPECT_EQ(verify(nocerts.get(), nullptr).ok, 0);
    EXPECT_EQ(first_reason(), PKCS7_R_SIGNER_CERTIFICATE_NOT_FOUND);
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, rsa.x.get());
    Store store = ca_store();
    Bio out2 = new_mem();
    EXPECT_EQ(PKCS7_verify(nocerts.get(), certs, store.get(), nullptr, out2.get(), PKCS7_BINARY), 1);
    EXPECT_EQ(mem_text(out2.get()), kText);

    Bio in = mem_of("");
    P7 certs_only(PKCS7_sign(nullptr, nullptr, certs, in.get(), 0));
    KOVREL_sk_release(certs);
    ASSERT_NE(certs_only, nullptr);
    EXPECT_EQ(PKCS7_get_signer_info(certs_only.get()) == nullptr ||
                  KOVREL_sk_count(PKCS7_get_signer_info(certs_only.get())) == 0,
              true);
    EXPECT_EQ(KOVREL_sk_count(pkcs7_get0_certificates(certs_only.get())), 1);
    EXPECT_EQ(verify(certs_only.get(), nullptr).ok, 0);
    EXPECT_EQ(first_reason(), PKCS7_R_NO_SIGNATURES_ON_DATA);
}

// A write that falls short loses content: verification must then fail
// rather than report the content as verified.
TEST_F(Pkcs7Smime, VerificationFailsWhenTheOutputTakesLess) {
    Signer rsa = signer("rsa");
    const std::string big(10000, 'q');
    P7 p = sign(rsa, big, 0);
    ASSERT_NE(p, nullptr);
    Store store = ca_store();
    static const char full[100] = {};
    Bio ro(BIO_new_mem_buf(full, sizeof full));  // a read-only memory BIO refuses writes
    EXPECT_EQ(PKCS7_verify(p.get(), nullptr, store.get(), nullptr, ro.get(), PKCS7_BINARY), 0);
    ERR_clear_all();
    Bio out = new_mem();
    EXPECT_EQ(PKCS7_verify(p.get(), nullptr, store.get(), nullptr, out.get(), PKCS7_BINARY), 1);
    EXPECT_EQ(mem_text(out.get()), big);
}

// The embedded content is read back the way it was signed: for a content
// type of its own carried as a SEQUENCE, the bytes inside that SEQUENCE.
TEST_F(Pkcs7Smime, EmbeddedContentOfAnotherTypeVerifies) {
    Signer rsa = signer("rsa");
    static const unsigned char seq[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    const std::string inside(reinterpret_cast<const char *>(seq) + 2, sizeof seq - 2);
    // Signed detached over the inner bytes, then given the content as
    // another implementation would embed it.
    Bio in = mem_of(inside);
    P7 p(PKCS7_sign(rsa.x.get(), rsa.k.get(), nullptr, in.get(), PKCS7_DETACHED | PKCS7_BINARY));
    ASSERT_NE(p, nullptr);
    ASN1_STRING *body = ASN1_STRING_new();
    ASSERT_TRUE(ASN1_STRING_set1_data(body, seq, sizeof seq));
    ASN1_TYPE *any = ASN1_TYPE_new();
    ASN1_TYPE_set(any, V_ASN1_SEQUENCE, body);
    PKCS7 *inner = PKCS7_new();
    PKCS7_set0_type_other(inner, NID_id_smime_ct_TSTInfo, any);
    ASSERT_TRUE(PKCS7_set_content(p.get(), inner));
    PKCS7_ctrl(p.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 0, nullptr);
    const Bytes der = der_of(p.get());
    const unsigned char *q = der.data();
    P7 back(d2i_PKCS7(nullptr, &q, static_cast<long>(der.size())));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(PKCS7_ctrl(back.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 0);
    Verified v = verify(back.get(), nullptr);
    EXPECT_EQ(v.ok, 1);
    EXPECT_EQ(v.out, inside);
}

// A signer whose attributes cannot be completed stays in the message with
// its certificate; the caller, told of the failure, frees or finishes it.
// A key that does not match its certificate adds nothing.
TEST_F(Pkcs7Smime, AFailedSignerStaysInTheMessage) {
    Signer rsa = signer("rsa"), p256 = signer("p256");
    P7 p(PKCS7_sign(rsa.x.get(), rsa.k.get(), nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY));
    ASSERT_NE(p, nullptr);
    // P-256 signs with SHA-256 like the first signer, but with SHA-384 no
    // earlier digest can be reused.
    EXPECT_EQ(PKCS7_sign_add_signer(p.get(), p256.x.get(), p256.k.get(), EVP_get_digestbyname("SHA384"),
                                    PKCS7_REUSE_DIGEST | PKCS7_PARTIAL),
              nullptr);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_NO_MATCHING_DIGEST_TYPE_FOUND));
    ASSERT_EQ(KOVREL_sk_count(PKCS7_get_signer_info(p.get())), 2);
    EXPECT_EQ(KOVREL_sk_count(pkcs7_get0_certificates(p.get())), 2);
    const auto *half = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(p.get()), 1));
    EXPECT_EQ(PKCS7_digest_from_attributes(half->auth_attr), nullptr) << "no digest was copied";
    const Bytes before = der_of(p.get());
    EXPECT_EQ(PKCS7_sign_add_signer(p.get(), p256.x.get(), rsa.k.get(), nullptr, 0), nullptr);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE));
    EXPECT_EQ(der_of(p.get()), before);

    // The same signer with a digest to reuse joins and verifies.
    P7 two(PKCS7_sign(rsa.x.get(), rsa.k.get(), nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY));
    ASSERT_NE(PKCS7_sign_add_signer(two.get(), p256.x.get(), p256.k.get(), nullptr, 0), nullptr);
    Bio in2 = mem_of(kText);
    ASSERT_EQ(PKCS7_final(two.get(), in2.get(), PKCS7_BINARY), 1);
    EXPECT_EQ(KOVREL_sk_count(two->d.sign->md_algs), 1) << "one digest for both signers";
    EXPECT_EQ(verify(two.get(), nullptr).ok, 1);
}

// A signer added to a finished message takes the digest of the first
// earlier signer with the same digest algorithm and is signed at once: the
// message verifies with both without the content passing again.  When that
// first signer has no digest yet, there is none to take.
TEST_F(Pkcs7Smime, AddedSignerReusesTheFirstMatchingDigest) {
    Signer rsa = signer("rsa"), p256 = signer("p256");
    P7 made = sign(rsa, kText, 0);
    ASSERT_NE(made, nullptr);
    P7 p = from_der(der_of(made.get()));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(PKCS7_sign_add_signer(p.get(), p256.x.get(), p256.k.get(), nullptr, PKCS7_REUSE_DIGEST), nullptr);
    P7 back = from_der(der_of(p.get()));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(KOVREL_sk_count(PKCS7_get_signer_info(back.get())), 2);
    Verified v = verify(back.get(), nullptr);
    EXPECT_EQ(v.ok, 1);
    EXPECT_EQ(v.out, kText);

    // The first signer is still partial (no digest); a later one has one.
    P7 partial(PKCS7_sign(rsa.x.get(), rsa.k.get(), nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY));
    PKCS7_SIGNER_INFO *later = PKCS7_sign_add_signer(partial.get(), p256.x.get(), p256.k.get(), nullptr, PKCS7_PARTIAL);
    ASSERT_NE(later, nullptr);
    const unsigned char digest[32] = {1};
    ASSERT_EQ(PKCS7_add1_attrib_digest(later, digest, sizeof digest), 1);
    ERR_clear_all();
    EXPECT_EQ(
        PKCS7_sign_add_signer(partial.get(), rsa.x.get(), rsa.k.get(), nullptr, PKCS7_REUSE_DIGEST | PKCS7_PARTIAL),
        nullptr);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_NO_MATCHING_DIGEST_TYPE_FOUND));
}

struct CipherCase {
    const char *cipher;
};

// Encryption for RSA recipients decrypts with the key (with or without
// its certificate); a wrong key yields 0 without a decryption error (but
// for a random key's lucky padding), a certificate that is no recipient
// "decrypt error".
TEST_F(Pkcs7Smime, EncryptedMessagesDecryptOnlyWithTheRecipientsKey) {
    Signer rsa = signer("rsa"), other = signer("other");
    for (const char *cipher : {"AES-256-CBC", "DES-EDE3-CBC", "AES-128-CBC"}) {
        SCOPED_TRACE(cipher);
        KOVREL_SK *recipients = KOVREL_sk_create();
        KOVREL_sk_append(recipients, rsa.x.get());
        Bio in = mem_of(kText);
        P7 made(PKCS7_encrypt(recipients, in.get(), EVP_get_cipherbyname(cipher), PKCS7_BINARY));
        KOVREL_sk_release(recipients);
        ASSERT_NE(made, nullptr);
        P7 p = from_der(der_of(made.get()));
        ASSERT_NE(p, nullptr);
        for (X509 *with : {rsa.x.get(), static_cast<X509 *>(nullptr)}) {
            Bio out = new_mem();
            EXPECT_EQ(PKCS7_decrypt(p.get(), rsa.k.get(), with, out.get(), PKCS7_BINARY), 1);
            EXPECT_EQ(mem_text(out.get()), kText);
        }
        // A wrong key decrypts with a fresh random content key, so it fails
        // only at the padding check, which such a key passes about one time
        // in 256 (garbage, returned as content).  Three tries, each with its
        // own random key, cannot all pass but by a fault.
        int refused = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            ERR_clear_all();
            Bio wrong = new_mem();
            refused += PKCS7_decrypt(p.get(), other.k.get(), nullptr, wrong.get(), PKCS7_BINARY) == 0 ? 1 : 0;
            EXPECT_FALSE(queue_has(ERR_LIB_PKCS7, PKCS7_R_DECRYPT_ERROR)) << "a wrong key does not show as such";
            EXPECT_NE(mem_text(wrong.get()), kText);
        }
        EXPECT_GE(refused, 1) << "a wrong key was taken three times";
        Bio none = new_mem();
        EXPECT_EQ(PKCS7_decrypt(p.get(), other.k.get(), other.x.get(), none.get(), PKCS7_BINARY), 0);
        EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_DECRYPT_ERROR));
        EXPECT_EQ(PKCS7_decrypt(p.get(), other.k.get(), rsa.x.get(), none.get(), 0), 0);
        EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE));
    }
    P7 signed_only = sign(rsa, kText, 0);
    Bio out = new_mem();
    EXPECT_EQ(PKCS7_decrypt(signed_only.get(), rsa.k.get(), nullptr, out.get(), 0), 0);
    EXPECT_EQ(first_reason(), PKCS7_R_WRONG_CONTENT_TYPE);
    P7 env(PKCS7_new());
    ASSERT_TRUE(PKCS7_set_type(env.get(), NID_pkcs7_envelopedData));
    EXPECT_EQ(PKCS7_dataInit(env.get(), nullptr), nullptr);
    EXPECT_EQ(first_reason(), PKCS7_R_CIPHER_NOT_INITIALIZED);
}

// When a later recipient cannot take the content key, the key already
// sent to the first must still not be left in released memory.
TEST(Pkcs7KeyWipe, AFailedRecipientLeavesNoContentKeyBehind) {
    kvrl_test::Opener o(true);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        Signer rsa = signer("rsa");
        Cert p256 = cert("p256");
        P7 p(PKCS7_new());
        ASSERT_TRUE(PKCS7_set_type(p.get(), NID_pkcs7_envelopedData));
        ASSERT_TRUE(PKCS7_set_cipher(p.get(), EVP_get_cipherbyname("DES-EDE3-CBC")));
        ASSERT_NE(PKCS7_add_recipient(p.get(), rsa.x.get()), nullptr);
        PKCS7_RECIP_INFO *second = PKCS7_add_recipient(p.get(), rsa.x.get());
        ASSERT_NE(second, nullptr);
        // The second recipient's certificate now holds an EC key, which
        // cannot transport a key.
        X509_free(second->cert);
        second->cert = p256.release();
        kvrl_test::g_released.clear();
        EXPECT_EQ(PKCS7_dataInit(p.get(), nullptr), nullptr);
        ERR_clear_all();
        auto *first = static_cast<PKCS7_RECIP_INFO *>(KOVREL_sk_get(p->d.enveloped->recipientinfo, 0));
        ASSERT_GT(first->enc_key->length, 0) << "the first recipient got the key";
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_for_key(nullptr, rsa.k.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_init_decrypt(pctx), 1);
        unsigned char key[256];
        size_t keylen = sizeof key;
        ASSERT_EQ(
            EVP_PKEY_decrypt(pctx, key, &keylen, first->enc_key->data, static_cast<size_t>(first->enc_key->length)), 1);
        EVP_PKEY_CTX_release(pctx);
        ASSERT_EQ(keylen, 24u);
        EXPECT_FALSE(kvrl_test::released_holds(std::string(reinterpret_cast<char *>(key), keylen)));
        p.reset();
        rsa = Signer{};
        ERR_clear_all();
    });
}

// S/MIME output defaults to the old MIME types and reads back; streamed
// DER decodes to a message that verifies.
TEST_F(Pkcs7Smime, SmimeAndStreamedOutputReadBackAndVerify) {
    Signer rsa = signer("rsa");
    for (const int flags : {0, PKCS7_NOOLDMIMETYPE, PKCS7_DETACHED, PKCS7_DETACHED | PKCS7_NOOLDMIMETYPE}) {
        SCOPED_TRACE(flags);
        P7 p = sign(rsa, kText, flags);
        ASSERT_NE(p, nullptr);
        Bio out = new_mem();
        Bio data = mem_of(kText);
        ASSERT_EQ(SMIME_write_PKCS7(out.get(), p.get(), data.get(), flags | PKCS7_BINARY), 1);
        const std::string msg = mem_text(out.get());
        const bool old = !(flags & PKCS7_NOOLDMIMETYPE);
        EXPECT_NE(msg.find(old ? "application/x-pkcs7-" : "application/pkcs7-"), std::string::npos);
        EXPECT_EQ(msg.find(old ? "application/pkcs7-" : "application/x-pkcs7-"), std::string::npos);
        if (flags & PKCS7_DETACHED) {
            EXPECT_NE(msg.find("micalg=\"sha-256\""), std::string::npos);
        }
        BIO *bcont = nullptr;
        Bio rb = mem_of(msg);
        P7 back(SMIME_read_PKCS7(rb.get(), &bcont));
        ASSERT_NE(back, nullptr);
        Bio cont(bcont);
        Store store = ca_store();
        Bio vout = new_mem();
        EXPECT_EQ(PKCS7_verify(back.get(), nullptr, store.get(), cont.get(), vout.get(), PKCS7_BINARY), 1);
        EXPECT_EQ(mem_text(vout.get()), kText);
    }

    P7 streaming(PKCS7_sign(rsa.x.get(), rsa.k.get(), nullptr, nullptr, PKCS7_STREAM | PKCS7_BINARY));
    ASSERT_NE(streaming, nullptr);
    Bio out = new_mem();
    Bio data = mem_of(kText);
    ASSERT_EQ(i2d_PKCS7_bio_stream(out.get(), streaming.get(), data.get(), PKCS7_STREAM | PKCS7_BINARY), 1);
    const std::string der = mem_text(out.get());
    ASSERT_GT(der.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(der[1]), 0x80);
    P7 back = from_der(Bytes(der.begin(), der.end()));
    ASSERT_NE(back, nullptr);
    Verified v = verify(back.get(), nullptr);
    EXPECT_EQ(v.ok, 1);
    EXPECT_EQ(v.out, kText);

    P7 pem_stream(PKCS7_sign(rsa.x.get(), rsa.k.get(), nullptr, nullptr, PKCS7_STREAM | PKCS7_BINARY));
    Bio pout = new_mem();
    Bio pdata = mem_of(kText);
    ASSERT_EQ(PEM_write_bio_PKCS7_stream(pout.get(), pem_stream.get(), pdata.get(), PKCS7_STREAM | PKCS7_BINARY), 1);
    Bio pin = mem_of(mem_text(pout.get()));
    P7 pback(PEM_read_bio_PKCS7(pin.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(pback, nullptr);
    EXPECT_EQ(verify(pback.get(), nullptr).ok, 1);
}

}  // namespace
