// Key formats as DER through streams: the SubjectPublicKeyInfo and
// PKCS#8 files Botan and certtool wrote, read through the stream readers
// and written back; several elements in one stream; short, empty and
// missing streams; writers on a stream that refuses to be written.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/mem.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Bio = kvrl::Owned<BIO, BIO_free_all>;

Bytes read_file(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bio source(const Bytes &b) { return Bio(BIO_new_mem_buf(b.data(), static_cast<int>(b.size()))); }

Bytes drained(BIO *mem) {
    char *p = nullptr;
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    return n > 0 ? Bytes(p, p + n) : Bytes{};
}

template <class T, int (*I2d)(const T *, unsigned char **)>
Bytes der_of(const T *x) {
    unsigned char *out = nullptr;
    const int n = I2d(x, &out);
    Bytes b;
    if (n > 0) {
        b.assign(out, out + n);
    }
    KVRL_CLEAR_FREE(out, n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

class X509KeyBio : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

const char *const kPeerKeys[] = {"botan_rsa", "botan_p256",     "botan_ed25519",
                                 "botan_dsa", "certtool_ed448", "certtool_dsa"};

// What the peers wrote reads through the streams; what the streams write
// reads back as the same key, and records are written back byte for byte.
TEST_F(X509KeyBio, PeerFilesBothWays) {
    for (const char *name : kPeerKeys) {
        SCOPED_TRACE(name);
        const Bytes spki = read_file(std::string("spki_pkcs8/") + name + "_spki.der");
        const Bytes p8 = read_file(std::string("spki_pkcs8/") + name + "_pkcs8.der");
        ASSERT_FALSE(spki.empty());
        ASSERT_FALSE(p8.empty());

        Bio in = source(spki);
        Key pub(d2i_PUBKEY_bio(in.get(), nullptr));
        ASSERT_NE(nullptr, pub);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(1, i2d_PUBKEY_bio(out.get(), pub.get()));
        EXPECT_EQ(spki, drained(out.get()));

        in = source(spki);
        kvrl::Owned<X509_PUBKEY, X509_PUBKEY_free> rec(d2i_X509_PUBKEY_bio(in.get(), nullptr));
        ASSERT_NE(nullptr, rec);
        out = Bio(BIO_new(BIO_s_mem()));
        ASSERT_EQ(1, i2d_X509_PUBKEY_bio(out.get(), rec.get()));
        EXPECT_EQ(spki, drained(out.get()));

        in = source(p8);
        kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(d2i_PKCS8_PRIV_KEY_INFO_bio(in.get(), nullptr));
        ASSERT_NE(nullptr, info);
        out = Bio(BIO_new(BIO_s_mem()));
        ASSERT_EQ(1, i2d_PKCS8_PRIV_KEY_INFO_bio(out.get(), info.get()));
        EXPECT_EQ(p8, drained(out.get()));

        in = source(p8);
        Key priv(d2i_PrivateKey_bio(in.get(), nullptr));
        ASSERT_NE(nullptr, priv);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(priv.get(), pub.get()));

        // The key written both ways reads back as the same key.
        out = Bio(BIO_new(BIO_s_mem()));
        ASSERT_EQ(1, i2d_PrivateKey_bio(out.get(), priv.get()));
        const Bytes written = drained(out.get());
        EXPECT_EQ((der_of<EVP_PKEY, i2d_PrivateKey>(priv.get())), written);
        in = source(written);
        Key again(d2i_PrivateKey_ex_bio(in.get(), nullptr, nullptr, nullptr));
        ASSERT_NE(nullptr, again);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(again.get(), priv.get()));

        out = Bio(BIO_new(BIO_s_mem()));
        ASSERT_EQ(1, i2d_PKCS8PrivateKeyInfo_bio(out.get(), priv.get()));
        const Bytes as_p8 = drained(out.get());
        EXPECT_EQ((der_of<EVP_PKEY, i2d_PKCS8PrivateKey>(priv.get())), as_p8);
        in = source(as_p8);
        EVP_PKEY *into = nullptr;
        EVP_PKEY *got = d2i_PrivateKey_bio(in.get(), &into);
        Key from_p8(into);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(got, into);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(from_p8.get(), priv.get()));
    }
}

TEST_F(X509KeyBio, EncryptedPrivateKeyInfo) {
    const Bytes der = read_file("pkcs8_pbe/certtool_aes-128.der");
    ASSERT_FALSE(der.empty());
    Bio in = source(der);
    X509_SIG *into = nullptr;
    kvrl::Owned<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG_bio(in.get(), &into));
    ASSERT_NE(nullptr, sig);
    EXPECT_EQ(sig.get(), into);
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(1, i2d_X509_SIG_bio(out.get(), sig.get()));
    EXPECT_EQ(der, drained(out.get()));
}

// Each read takes one element: two keys in one stream come out in turn,
// then the stream is empty.  A cut element, an empty stream and no stream
// give null; a writer on a stream that takes nothing, or with nothing to
// write, gives 0.
TEST_F(X509KeyBio, StreamEdges) {
    const Bytes a = read_file("spki_pkcs8/botan_p256_spki.der");
    const Bytes b = read_file("spki_pkcs8/botan_ed25519_spki.der");
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    Bio in = source(both);
    Key first(d2i_PUBKEY_bio(in.get(), nullptr));
    Key second(d2i_PUBKEY_bio(in.get(), nullptr));
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(EVP_PKEY_has_type_name(first.get(), "EC"));
    EXPECT_TRUE(EVP_PKEY_has_type_name(second.get(), "ED25519"));
    EXPECT_EQ(nullptr, d2i_PUBKEY_bio(in.get(), nullptr));
    ERR_clear_all();

    const Bytes p8 = read_file("spki_pkcs8/botan_p256_pkcs8.der");
    const Bytes cut(p8.begin(), p8.end() - 1);
    in = source(cut);
    EXPECT_EQ(nullptr, d2i_PrivateKey_bio(in.get(), nullptr));
    in = source(cut);
    EXPECT_EQ(nullptr, d2i_PKCS8_PRIV_KEY_INFO_bio(in.get(), nullptr));
    ERR_clear_all();
    EXPECT_EQ(nullptr, d2i_X509_SIG_bio(nullptr, nullptr));
    EXPECT_EQ(nullptr, d2i_PUBKEY_ex_bio(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, d2i_X509_PUBKEY_bio(nullptr, nullptr));

    in = source(p8);
    Key key(d2i_PrivateKey_bio(in.get(), nullptr));
    ASSERT_NE(nullptr, key);
    Bio read_only = source(p8);
    EXPECT_EQ(0, i2d_PrivateKey_bio(read_only.get(), key.get()));
    EXPECT_EQ(0, i2d_PUBKEY_bio(read_only.get(), key.get()));
    EXPECT_EQ(0, i2d_PKCS8PrivateKeyInfo_bio(read_only.get(), key.get()));
    ERR_clear_all();
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(0, i2d_PUBKEY_bio(out.get(), nullptr));
    EXPECT_EQ(0, i2d_PKCS8PrivateKeyInfo_bio(out.get(), nullptr));
    EXPECT_EQ(0, i2d_PrivateKey_bio(nullptr, key.get()));
    EXPECT_TRUE(drained(out.get()).empty());
    ERR_clear_all();
}

}  // namespace
