// Sealing and opening with real ciphers over the toy asymmetric cipher, and
// the sign and verify finals with a real digest over the toy signature.
#include "test/crypto/evp/pkey_support.h"

#include <kovrel/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace kvrl_pkey_test {
namespace {

using Bytes = std::vector<unsigned char>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

using Envelope = PkeyDefaultTest;

const std::string kText = "a message longer than one block of the symmetric cipher";

// Opens what a seal made for one recipient.
std::string open_with(const EVP_CIPHER *cipher, EVP_PKEY *priv, const Bytes &ek, const unsigned char *iv,
                      const Bytes &sealed) {
    CipherCtx c(EVP_CIPHER_CTX_new());
    if (EVP_OpenInit(c.get(), cipher, ek.data(), static_cast<int>(ek.size()), iv, priv) != 1) {
        return "open failed";
    }
    Bytes out(sealed.size() + 16);
    int n = 0, m = 0;
    if (EVP_DecryptUpdate(c.get(), out.data(), &n, sealed.data(), static_cast<int>(sealed.size())) != 1 ||
        EVP_OpenFinish(c.get(), out.data() + n, &m) != 1) {
        return "decrypt failed";
    }
    return std::string(out.begin(), out.begin() + n + m);
}

// The codes on the queue, oldest first; the queue is emptied.
std::vector<uint32_t> queued_codes() {
    std::vector<uint32_t> codes;
    while (const uint32_t code = ERR_take_oldest_code()) {
        codes.push_back(code);
    }
    return codes;
}

TEST_F(Envelope, SealForThreeRecipientsThenOpenEach) {
    Key keys[3] = {generate(kToyQuery, 41), generate(kSecondQuery, 42), generate(kToyQuery, 43, "toy-b")};
    for (const Key &k : keys) {
        ASSERT_NE(nullptr, k);
    }
    EVP_PKEY *pubk[3] = {keys[0].get(), keys[1].get(), keys[2].get()};
    Bytes ek[3];
    unsigned char *ekp[3];
    int ekl[3] = {};
    for (int i = 0; i < 3; ++i) {
        ek[i].resize(static_cast<size_t>(EVP_PKEY_get_size(pubk[i])));
        ekp[i] = ek[i].data();
    }
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    CipherCtx c(EVP_CIPHER_CTX_new());
    ASSERT_EQ(3, EVP_SealInit(c.get(), cipher_, ekp, ekl, iv, pubk, 3));
    Bytes sealed(kText.size() + 16);
    int n = 0, m = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(c.get(), sealed.data(), &n, reinterpret_cast<const unsigned char *>(kText.data()),
                                   static_cast<int>(kText.size())));
    ASSERT_EQ(1, EVP_SealFinish(c.get(), sealed.data() + n, &m));
    sealed.resize(static_cast<size_t>(n + m));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(32 + 4, ekl[i]);  // the AES-256 key under the toy cipher
        ek[i].resize(static_cast<size_t>(ekl[i]));
        EXPECT_EQ(kText, open_with(cipher_, pubk[i], ek[i], iv, sealed)) << i;
    }
    // Another recipient's wrapped key does not open it.
    EXPECT_NE(kText, open_with(cipher_, pubk[0], ek[1], iv, sealed));
    ERR_clear_all();
}

TEST_F(Envelope, SealAndOpenEdges) {
    CipherCtx c(EVP_CIPHER_CTX_new());
    // A cipher and no recipients: only the cipher is set up.
    EXPECT_EQ(1, EVP_SealInit(c.get(), cipher_, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(cipher_, EVP_CIPHER_CTX_get0_cipher(c.get()));
    EXPECT_EQ(1, EVP_OpenInit(c.get(), cipher_, nullptr, 0, nullptr, nullptr));

    // The third recipient's key cannot encrypt (a key type without
    // asymmetric cipher): the whole seal fails.
    Key nocheck = generate_nocheck();
    ASSERT_NE(nullptr, nocheck);
    Key a = generate(kToyQuery, 44), b = generate(kToyQuery, 45);
    ASSERT_TRUE(a && b);
    EVP_PKEY *pubk[3] = {a.get(), b.get(), nocheck.get()};
    unsigned char bufs[3][64];
    unsigned char *ekp[3] = {bufs[0], bufs[1], bufs[2]};
    int ekl[3] = {};
    unsigned char iv[EVP_MAX_IV_LENGTH];
    EXPECT_EQ(0, EVP_SealInit(c.get(), cipher_, ekp, ekl, iv, pubk, 3));
    ERR_clear_all();

    // A wrapped key the private key cannot decrypt.
    const unsigned char junk[3] = {1, 2, 3};
    // The decryption's refusal is the only error: the open adds none.
    const std::vector<uint32_t> refused = {ERR_PACK(ERR_LIB_EVP, EVP_R_PROVIDER_ASYM_CIPHER_FAILURE)};
    EXPECT_EQ(0, EVP_OpenInit(c.get(), cipher_, junk, sizeof junk, iv, a.get()));
    EXPECT_EQ(refused, queued_codes());
    // An empty one is the decryption's to refuse, not a missing argument.
    EXPECT_EQ(0, EVP_OpenInit(c.get(), cipher_, junk, 0, iv, a.get()));
    EXPECT_EQ(refused, queued_codes());
    // One that unwraps to no key at all: the cipher refuses the length.
    const unsigned char nothing[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, EVP_OpenInit(c.get(), cipher_, nothing, sizeof nothing, iv, a.get()));
    EXPECT_EQ(std::vector<uint32_t>{ERR_PACK(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH)}, queued_codes());
}

// The toy signature of the SHA-256 digest of text, made directly.
Bytes toy_signature_of_digest(KVRL_LIB_CTX *libctx, EVP_PKEY *key, const EVP_MD *md, const std::string &text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_Digest(text.data(), text.size(), d, &dlen, md, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(libctx, key, nullptr));
    Bytes sig(4);
    size_t len = sig.size();
    if (EVP_PKEY_init_sign(c.get()) != 1 || EVP_PKEY_sign(c.get(), sig.data(), &len, d, dlen) != 1) {
        return {};
    }
    return sig;
}

TEST_F(Envelope, SignAndVerifyFinals) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    MdCtx d(EVP_MD_CTX_new());
    ASSERT_EQ(1, EVP_DigestInit_ex(d.get(), md_, nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(d.get(), "abc", 3));
    Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(pk.get())));
    unsigned int siglen = 0;
    ASSERT_EQ(1, EVP_SignFinal_ex(d.get(), sig.data(), &siglen, pk.get(), ctx(), nullptr));
    sig.resize(siglen);
    EXPECT_EQ(toy_signature_of_digest(ctx(), pk.get(), md_, "abc"), sig);
    EXPECT_EQ(1, EVP_VerifyFinal_ex(d.get(), sig.data(), siglen, pk.get(), ctx(), nullptr));

    // The digest context takes more data afterwards.
    ASSERT_EQ(1, EVP_DigestUpdate(d.get(), "def", 3));
    Bytes sig2(sig.size() + 4);
    ASSERT_EQ(1, EVP_SignFinal_plain(d.get(), sig2.data(), &siglen, pk.get()));
    sig2.resize(siglen);
    EXPECT_EQ(toy_signature_of_digest(ctx(), pk.get(), md_, "abcdef"), sig2);
    EXPECT_EQ(0, EVP_VerifyFinal_plain(d.get(), sig.data(), static_cast<unsigned int>(sig.size()), pk.get()));
    EXPECT_EQ(1, EVP_VerifyFinal_plain(d.get(), sig2.data(), static_cast<unsigned int>(sig2.size()), pk.get()));

    // Finishing in place: the context is done afterwards.
    EVP_MD_CTX_set_flags(d.get(), EVP_MD_CTX_FLAG_FINALISE);
    EXPECT_EQ(1, EVP_VerifyFinal_plain(d.get(), sig2.data(), static_cast<unsigned int>(sig2.size()), pk.get()));
    EXPECT_EQ(0, EVP_VerifyFinal_plain(d.get(), sig2.data(), static_cast<unsigned int>(sig2.size()), pk.get()));
    ERR_clear_all();
}

TEST_F(Envelope, AKeyTypeWithoutSignatureCannotBeVerified) {
    Key nocheck = generate_nocheck();
    ASSERT_NE(nullptr, nocheck);
    EVP_PKEY *raw = nocheck.get();
    MdCtx d(EVP_MD_CTX_new());
    ASSERT_EQ(1, EVP_DigestInit_ex(d.get(), md_, nullptr));
    const unsigned char sig[4] = {};
    // TOY-NOCHECK signs only through digest-and-sign in one shot.
    EXPECT_EQ(-1, EVP_VerifyFinal_ex(d.get(), sig, sizeof sig, raw, ctx(), nullptr));
    unsigned int siglen = 9;
    unsigned char out[8];
    EXPECT_EQ(0, EVP_SignFinal_ex(d.get(), out, &siglen, raw, ctx(), nullptr));
    EXPECT_EQ(0u, siglen);
    EXPECT_EQ(0, EVP_SignFinal_ex(nullptr, out, &siglen, raw, ctx(), nullptr));
    ERR_clear_all();
}

}  // namespace
}  // namespace kvrl_pkey_test
