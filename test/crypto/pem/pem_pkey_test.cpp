// Keys written as PEM and PKCS#8 through the encoders: PKCS#8 plain and
// encrypted (the passphrase from the text, the callback or the callback's
// argument), the traditional form, public keys and parameters, DER
// encrypted PKCS#8 read back; each read back to the key written.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_release(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr const char *kPass = "kovrel";

struct Prompt {
    int calls = 0;
    static int cb(char *buf, int size, int, void *u) {
        ++static_cast<Prompt *>(u)->calls;
        const int n = static_cast<int>(std::strlen(kPass));
        if (n > size) {
            return -1;
        }
        std::memcpy(buf, kPass, static_cast<size_t>(n));
        return n;
    }
};

Bytes fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("decoder/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Pkey decode(const Bytes &in, int selection, Prompt *prompt = nullptr) {
    EVP_PKEY *pk = nullptr;
    KVRL_DECODER_CTX *ctx = KVRL_DECODER_CTX_new_for_pkey(&pk, nullptr, nullptr, nullptr, selection, nullptr, nullptr);
    if (prompt != nullptr) {
        KVRL_DECODER_CTX_set_pem_password_cb(ctx, Prompt::cb, prompt);
    }
    const unsigned char *p = in.data();
    size_t len = in.size();
    const int ok = ctx != nullptr ? KVRL_DECODER_from_data(ctx, &p, &len) : 0;
    KVRL_DECODER_CTX_free(ctx);
    Pkey key(pk);
    return ok == 1 ? std::move(key) : nullptr;
}

Bytes contents(BIO *b) {
    BUF_MEM *buf = nullptr;
    BIO_ctrl(b, BIO_C_GET_BUF_MEM, 0, &buf);
    return buf != nullptr ? Bytes(buf->data, buf->data + buf->length) : Bytes();
}

bool begins(const Bytes &b, const char *label) {
    return std::string(b.begin(), b.end()).rfind(std::string("-----BEGIN ") + label + "-----\n", 0) == 0;
}

class PemPkey : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        key_ = decode(fixture("certtool_p256_p8.der"), KVRL_KEYMGMT_SELECT_KEYPAIR);
        ASSERT_NE(key_, nullptr);
        aes_ = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        ASSERT_NE(aes_, nullptr);
    }
    void TearDown() override {
        EVP_CIPHER_free(aes_);
        ERR_clear_all();
    }
    Pkey key_;
    EVP_CIPHER *aes_ = nullptr;
};

TEST_F(PemPkey, PrivateKeysPlainAndEncrypted) {
    Bio plain(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(plain.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_TRUE(begins(contents(plain.get()), "PRIVATE KEY"));
    Pkey back = decode(contents(plain.get()), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key_.get(), back.get()), 1);

    // The passphrase as text, through the callback, and as the callback's
    // argument: one prompt for the callback, none otherwise.
    for (int source = 0; source < 3; ++source) {
        SCOPED_TRACE(source);
        Bio out(BIO_new(BIO_s_mem()));
        Prompt write;
        const auto *text = reinterpret_cast<const unsigned char *>(kPass);
        const int klen = static_cast<int>(std::strlen(kPass));
        const int ok =
            source == 0 ? PEM_write_bio_PrivateKey(out.get(), key_.get(), aes_, text, klen, nullptr, nullptr)
            : source == 1
                ? PEM_write_bio_PrivateKey(out.get(), key_.get(), aes_, nullptr, 0, Prompt::cb, &write)
                : PEM_write_bio_PrivateKey(out.get(), key_.get(), aes_, nullptr, 0, nullptr, const_cast<char *>(kPass));
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(write.calls, source == 1 ? 1 : 0);
        EXPECT_TRUE(begins(contents(out.get()), "ENCRYPTED PRIVATE KEY"));
        Prompt read;
        back = decode(contents(out.get()), KVRL_KEYMGMT_SELECT_KEYPAIR, &read);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(key_.get(), back.get()), 1);
    }
}

TEST_F(PemPkey, TraditionalPublicAndParameters) {
    Bio ts(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(ts.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_TRUE(begins(contents(ts.get()), "EC PRIVATE KEY"));
    Pkey back = decode(contents(ts.get()), KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key_.get(), back.get()), 1);

    Bio pub(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PUBKEY(pub.get(), key_.get()), 1);
    EXPECT_TRUE(begins(contents(pub.get()), "PUBLIC KEY"));
    back = decode(contents(pub.get()), KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key_.get(), back.get()), 1);

    Bio params(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_Parameters(params.get(), key_.get()), 1);
    EXPECT_TRUE(begins(contents(params.get()), "EC PARAMETERS"));
    back = decode(contents(params.get()), KVRL_KEYMGMT_SELECT_ALL_PARAMETERS);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_parameters(key_.get(), back.get()), 1);
}

TEST_F(PemPkey, DerEncryptedPkcs8ReadsBack) {
    Bio der(BIO_new(BIO_s_mem()));
    ASSERT_EQ(i2d_PKCS8PrivateKey_bio(der.get(), key_.get(), aes_, kPass, static_cast<int>(std::strlen(kPass)), nullptr,
                                      nullptr),
              1);
    Prompt read;
    EVP_PKEY *into = nullptr;
    EVP_PKEY *back = d2i_PKCS8PrivateKey_bio(der.get(), &into, Prompt::cb, &read);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back, into);
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(EVP_PKEY_compare_keys(key_.get(), back), 1);
    EVP_PKEY_release(into);

    // A wrong passphrase reads nothing.
    Bio again(BIO_new(BIO_s_mem()));
    ASSERT_EQ(i2d_PKCS8PrivateKey_bio(again.get(), key_.get(), aes_, "other", 5, nullptr, nullptr), 1);
    EXPECT_EQ(d2i_PKCS8PrivateKey_bio(again.get(), nullptr, Prompt::cb, &read), nullptr);
}

// A memory BIO over the text, which must outlive it.
Bio mem_of(const std::string &text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Reading back what the writers wrote: plain, encrypted with one prompt,
// public keys and parameters; a block no decoder takes is skipped
// silently.
TEST_F(PemPkey, ReadersTakeWhatTheWritersWrite) {
    Bio enc(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(enc.get(), key_.get(), aes_, nullptr, 0, nullptr, const_cast<char *>(kPass)), 1);
    const Bytes encrypted = contents(enc.get());
    Prompt prompt;
    Bio in(BIO_new_mem_buf(encrypted.data(), static_cast<int>(encrypted.size())));
    Pkey back(PEM_read_bio_PrivateKey(in.get(), nullptr, Prompt::cb, &prompt));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(prompt.calls, 1);
    EXPECT_EQ(EVP_PKEY_compare_keys(key_.get(), back.get()), 1);

    // Parameters are never read with a prompt, also from an encrypted key.
    Bio again(BIO_new_mem_buf(encrypted.data(), static_cast<int>(encrypted.size())));
    EXPECT_EQ(PEM_read_bio_Parameters(again.get(), nullptr), nullptr);
    ERR_clear_all();

    Bio ts(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(ts.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    const Bytes traditional = contents(ts.get());
    const std::string with_cert = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n" +
                                  std::string(traditional.begin(), traditional.end());
    Bio two = mem_of(with_cert);
    back.reset(PEM_read_bio_PrivateKey(two.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key_.get(), back.get()), 1);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);

    Bio pub(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PUBKEY(pub.get(), key_.get()), 1);
    EVP_PKEY *into = nullptr;
    ASSERT_NE(PEM_read_bio_PUBKEY(pub.get(), &into, nullptr, nullptr), nullptr);
    Pkey pk(into);
    EXPECT_EQ(EVP_PKEY_compare_keys(key_.get(), pk.get()), 1);

    Bio params(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_Parameters(params.get(), key_.get()), 1);
    Pkey p(PEM_read_bio_Parameters(params.get(), nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_parameters(key_.get(), p.get()), 1);
}

// A callback that refuses is asked once per read, whether the read goes
// through the decoders (several of which want the passphrase) or falls back
// to the traditional reader afterwards; the read fails.
struct Refusal {
    int calls = 0;
    static int pem(char *, int, int, void *u) {
        ++static_cast<Refusal *>(u)->calls;
        return -1;
    }
    static int passphrase(char *, size_t, size_t *, const KVRL_PARAM *, void *u) {
        ++static_cast<Refusal *>(u)->calls;
        return 0;
    }
};

TEST_F(PemPkey, ARefusingCallbackIsAskedOnce) {
    Bio p8(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(p8.get(), key_.get(), aes_, nullptr, 0, nullptr, const_cast<char *>(kPass)), 1);
    Bio trad(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(trad.get(), key_.get(), aes_, nullptr, 0, nullptr,
                                                   const_cast<char *>(kPass)),
              1);
    Bio der(BIO_new(BIO_s_mem()));
    ASSERT_EQ(i2d_PKCS8PrivateKey_bio(der.get(), key_.get(), aes_, kPass, static_cast<int>(std::strlen(kPass)), nullptr,
                                      nullptr),
              1);
    const struct {
        const char *name;
        Bytes data;
        bool pem;
    } inputs[] = {{"PKCS#8 PEM", contents(p8.get()), true},
                  {"traditional PEM", contents(trad.get()), true},
                  {"PKCS#8 DER", contents(der.get()), false}};
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.name);
        if (in.pem) {
            Refusal r;
            Bio b(BIO_new_mem_buf(in.data.data(), static_cast<int>(in.data.size())));
            EXPECT_EQ(PEM_read_bio_PrivateKey(b.get(), nullptr, Refusal::pem, &r), nullptr);
            EXPECT_EQ(r.calls, 1) << "PEM_read_bio_PrivateKey";
            ERR_clear_all();
        }
        for (int form = 0; form < 2; ++form) {
            Refusal r;
            EVP_PKEY *pk = nullptr;
            KVRL_DECODER_CTX *ctx = KVRL_DECODER_CTX_new_for_pkey(&pk, nullptr, nullptr, nullptr,
                                                                  KVRL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
            ASSERT_NE(ctx, nullptr);
            ASSERT_EQ(form == 0 ? KVRL_DECODER_CTX_set_pem_password_cb(ctx, Refusal::pem, &r)
                                : KVRL_DECODER_CTX_set_passphrase_cb(ctx, Refusal::passphrase, &r),
                      1);
            const unsigned char *p = in.data.data();
            size_t len = in.data.size();
            EXPECT_EQ(KVRL_DECODER_from_data(ctx, &p, &len), 0);
            EXPECT_EQ(pk, nullptr);
            EXPECT_EQ(r.calls, 1) << (form == 0 ? "decoder, PEM callback" : "decoder, passphrase callback");
            // A second decoding with the same context asks again.
            p = in.data.data();
            len = in.data.size();
            EXPECT_EQ(KVRL_DECODER_from_data(ctx, &p, &len), 0);
            EXPECT_EQ(r.calls, 2);
            KVRL_DECODER_CTX_free(ctx);
            EVP_PKEY_release(pk);
            ERR_clear_all();
        }
    }
}

// A block that yields no key leaves the caller's key where it was, on the
// legacy PKCS#8 path too.
TEST_F(PemPkey, AFailedReadKeepsTheCallersKey) {
    EVP_PKEY *held = key_.get();
    ASSERT_EQ(EVP_PKEY_add_ref(held), 1);
    EVP_PKEY *x = held;
    // A PrivateKeyInfo of an algorithm nothing reads: 1.2.3.4.
    const std::string block = "-----BEGIN PRIVATE KEY-----\nMBICAQAwBQYDKgMEBAYEBAECAwQ=\n-----END PRIVATE KEY-----\n";
    Bio in = mem_of(block);
    EXPECT_EQ(PEM_read_bio_PrivateKey(in.get(), &x, nullptr, nullptr), nullptr);
    EXPECT_EQ(x, held);
    EXPECT_NE(ERR_peek_oldest_code(), 0u);
    EVP_PKEY_release(x);
}

}  // namespace
