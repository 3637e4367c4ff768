// The legacy key methods against Botan's command line, both ways: keys
// Botan makes (keygen, written as DER PKCS#8 and SubjectPublicKeyInfo by
// its pkcs8 command) read here through the legacy methods and the decoders
// to the same key, whose SubjectPublicKeyInfo is Botan's byte for byte; and
// the PrivateKeyInfo the legacy methods write, of Botan's keys and of keys
// made here, read by Botan, which derives the same SubjectPublicKeyInfo.
// Skipped when the botan command is not installed.
#include "test/crypto/evp/ameth_support.h"

#include <kovrel/err.h>
#include <kovrel/x509.h>

#include "test/support/opener.h"

#include "internal/mem.h"
#include "internal/x509.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kvrl_ameth_test {
namespace {

using kvrl_test::to_hex;
using Info = kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

bool have_botan() { return std::system("botan version >/dev/null 2>&1") == 0; }

// A scratch directory, removed with what is in it.
class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/kovrel-botan-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir_ = tmpl;
        }
    }
    ~Scratch() {
        if (!dir_.empty()) {
            (void)std::system(("rm -rf " + dir_).c_str());
        }
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    bool ok() const { return !dir_.empty(); }

  private:
    std::string dir_;
};

Bytes slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool spill(const std::string &path, const Bytes &b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

template <class T>
Bytes der_of(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    Bytes b(out, out + (n > 0 ? n : 0));
    KOVREL_clear_free(out, n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// The SubjectPublicKeyInfo Botan derives from a PrivateKeyInfo file.
Bytes botan_public_of(const Scratch &s, const std::string &priv_file) {
    const std::string out = s.path("derived_pub.der");
    std::remove(out.c_str());
    if (!run("botan pkcs8 --pub-out --der-out --output=" + out + " " + priv_file)) {
        return {};
    }
    return slurp(out);
}

class BotanCli : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        if (!have_botan()) {
            FAIL() << "botan is not installed";
        }
        ASSERT_TRUE(scratch_.ok());
    }
    void TearDown() override { ERR_clear_all(); }

    // Has Botan read our key and derived the public key we write?
    void botan_reads(const EVP_PKEY *legacy, const std::string &label) {
        SCOPED_TRACE(label);
        Info p8(EVP_PKEY2PKCS8(legacy));
        ASSERT_NE(p8, nullptr);
        const std::string file = scratch_.path("ours.der");
        ASSERT_TRUE(spill(file, der_of(p8.get(), i2d_PKCS8_PRIV_KEY_INFO)));
        const Bytes theirs = botan_public_of(scratch_, file);
        ASSERT_FALSE(theirs.empty()) << "botan refused our PrivateKeyInfo";
        EXPECT_EQ(to_hex(theirs), to_hex(der_of(legacy, i2d_PUBKEY)));
    }

    Scratch scratch_;
};

TEST_F(BotanCli, KeysBothWays) {
    const struct {
        const char *algo;
        const char *params;  // "" for none
    } kKeys[] = {
        {"RSA", "1024"},
        {"DSA", "dsa/jce/1024"},
        {"ECDSA", "secp256r1"},
        {"ECDSA", "secp521r1"},
        {"ECDSA", "brainpool256r1"},
        {"ECDSA", "secp256k1"},
        {"ECDSA", "secp384r1"},
        {"Ed25519", ""},
        {"Curve25519", ""},
    };
    // (Botan's ECDH keys carry RFC 5480's id-ecDH, a restriction no key
    // type here has; they are not in the table.)
    for (const auto &k : kKeys) {
        const std::string label = std::string(k.algo) + " " + k.params;
        SCOPED_TRACE(label);
        const std::string pem = scratch_.path("key.pem"), priv = scratch_.path("key.der"),
                          pub = scratch_.path("pub.der");
        const std::string params = *k.params != '\0' ? std::string(" --params=") + k.params : "";
        ASSERT_TRUE(run(std::string("botan keygen --algo=") + k.algo + params + " --output=" + pem));
        ASSERT_TRUE(run("botan pkcs8 --der-out --output=" + priv + " " + pem));
        ASSERT_TRUE(run("botan pkcs8 --pub-out --der-out --output=" + pub + " " + pem));
        const Bytes p8_der = slurp(priv), spki = slurp(pub);

        // Botan's key through the legacy method, and through the decoders.
        const unsigned char *p = p8_der.data();
        Info p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(p8_der.size())));
        ASSERT_NE(p8, nullptr);
        Key legacy(evp_pkcs82pkey_legacy(p8.get(), nullptr, nullptr));
        ASSERT_NE(legacy, nullptr);
        EXPECT_EQ(nullptr, legacy->keymgmt);
        EXPECT_EQ(to_hex(spki), to_hex(der_of(legacy.get(), i2d_PUBKEY)));
        Key decoded(EVP_PKEY_from_pkcs8(p8.get()));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(decoded.get(), legacy.get()));
        p = spki.data();
        Key pub_key(kvrl_d2i_PUBKEY_legacy(nullptr, &p, static_cast<long>(spki.size())));
        ASSERT_NE(pub_key, nullptr);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(pub_key.get(), legacy.get()));

        // What the legacy method writes of it, Botan reads.
        botan_reads(legacy.get(), label);
        ERR_clear_all();
    }
}

// Keys made here, written by the legacy methods of their downgraded copies.
TEST_F(BotanCli, OurKeysReadByBotan) {
    const struct {
        const char *type;
        const char *group;  // null for RSA
    } kOurs[] = {{"RSA", nullptr},          {"EC", "P-256"},      {"EC", "P-384"},
                 {"EC", "brainpoolP512r1"}, {"ED25519", nullptr}, {"X25519", nullptr}};
    for (const auto &o : kOurs) {
        const std::string label = std::string(o.type) + " " + (o.group != nullptr ? o.group : "");
        kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> ctx(EVP_PKEY_CTX_new_for_name(nullptr, o.type, nullptr));
        ASSERT_NE(ctx, nullptr) << label;
        ASSERT_EQ(1, EVP_PKEY_init_keygen(ctx.get())) << label;
        if (o.group != nullptr) {
            ASSERT_EQ(1, EVP_PKEY_CTX_set_group_name(ctx.get(), o.group)) << label;
        } else if (std::string(o.type) == "RSA") {
            ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024)) << label;
        }
        EVP_PKEY *made = nullptr;
        ASSERT_EQ(1, EVP_PKEY_generate(ctx.get(), &made)) << label;
        Key key(made);
        EVP_PKEY *copy = nullptr;
        ASSERT_EQ(1, evp_pkey_copy_downgraded(&copy, key.get())) << label;
        Key legacy(copy);
        EXPECT_EQ(to_hex(der_of(key.get(), i2d_PUBKEY)), to_hex(der_of(legacy.get(), i2d_PUBKEY))) << label;
        botan_reads(legacy.get(), label);
    }
}

// Botan 2 labels an SM2 key with the SM2 signature scheme's identifier
// (1.2.156.10197.1.301.1) in place of id-ecPublicKey on the SM2 curve: a
// key algorithm no key type here answers to.  The record reads without a
// key object; the key readers refuse it with an error.
TEST_F(BotanCli, Sm2KeysOfBotanAreNotRead) {
    const std::string pem = scratch_.path("sm2.pem"), priv = scratch_.path("sm2.der"), pub = scratch_.path("sm2p.der");
    ASSERT_TRUE(run("botan keygen --algo=SM2 --params=sm2p256v1 --output=" + pem));
    ASSERT_TRUE(run("botan pkcs8 --der-out --output=" + priv + " " + pem));
    ASSERT_TRUE(run("botan pkcs8 --pub-out --der-out --output=" + pub + " " + pem));
    const Bytes spki = slurp(pub), p8_der = slurp(priv);
    const unsigned char *p = spki.data();
    X509_PUBKEY *rec = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(nullptr, rec->pkey);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    X509_PUBKEY_free(rec);
    p = spki.data();
    EXPECT_EQ(nullptr, d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    EXPECT_NE(0u, ERR_peek_oldest_code());
    ERR_clear_all();
    p = p8_der.data();
    EXPECT_EQ(nullptr, d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(p8_der.size())));
    EXPECT_NE(0u, ERR_peek_oldest_code());
}

}  // namespace
}  // namespace kvrl_ameth_test
