// Ed25519 against an independent implementation, Botan's command line
// (botan 2): its keys give the public keys ours derive, its signatures
// verify here and are ours byte for byte, and ours verify there.  The keys are
// read from its PEM by their fixed RFC 8410 layouts until the key decoders
// exist.
#include "test/crypto/ec/ecx_support.h"
#include "test/support/opener.h"

#include <kovrel/evp.h>

#include "internal/curve25519.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::hex;

class EdDsaPeer : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kovrel_eddsa_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { EXPECT_EQ(0, std::system(("rm -rf '" + dir_ + "'").c_str())); }

    std::string path(const char *name) const { return dir_ + "/" + name; }
    // Runs a botan command with its output in a file; its exit status.
    int botan(const std::string &args, const char *out) const {
        return std::system((std::string(KOVREL_BOTAN_CLI) + " " + args + " > '" + path(out) + "' 2>/dev/null").c_str());
    }
    std::string read(const char *name) const {
        std::ifstream f(path(name));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void write(const char *name, const std::string &text) const { std::ofstream(path(name)) << text; }

    // The DER inside a PEM file.
    Bytes pem_body(const char *name) const {
        std::string b64;
        std::istringstream in(read(name));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("-----", 0) != 0) {
                b64 += line;
            }
        }
        return base64(b64);
    }
    static Bytes base64(const std::string &text) {
        std::string t;
        for (char ch : text) {
            if (ch != '\n' && ch != '\r' && ch != ' ') {
                t += ch;
            }
        }
        Bytes out(t.size());
        const int n =
            EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t *>(t.data()), static_cast<int>(t.size()));
        EXPECT_GE(n, 0);
        out.resize(static_cast<size_t>(n < 0 ? 0 : n) - (t.size() >= 2 && t[t.size() - 1] == '=' ? 1 : 0) -
                   (t.size() >= 2 && t[t.size() - 2] == '=' ? 1 : 0));
        return out;
    }
    static std::string to_base64(const Bytes &b) {
        std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t *>(out.data()), b.data(), static_cast<int>(b.size()));
        out.resize(static_cast<size_t>(n));
        return out;
    }

    std::string dir_;
};

// RFC 8410's fixed prefixes of an Ed25519 PrivateKeyInfo and SPKI.
const Bytes kPkcs8Prefix = hex("302e020100300506032b657004220420");
const Bytes kSpkiPrefix = hex("302a300506032b6570032100");

Bytes after(const Bytes &der, const Bytes &prefix) {
    EXPECT_EQ(der.size(), prefix.size() + 32);
    if (der.size() != prefix.size() + 32 || !std::equal(prefix.begin(), prefix.end(), der.begin())) {
        return {};
    }
    return Bytes(der.begin() + static_cast<long>(prefix.size()), der.end());
}

TEST_F(EdDsaPeer, SignaturesCrossVerifyWithBotan) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(botan("keygen --algo=Ed25519", "key.pem"), 0);
        ASSERT_EQ(std::system((std::string(KOVREL_BOTAN_CLI) + " pkcs8 --pub-out '" + path("key.pem") + "' > '" +
                               path("pub.pem") + "'")
                                  .c_str()),
                  0);
        const Bytes priv = after(pem_body("key.pem"), kPkcs8Prefix), pub = after(pem_body("pub.pem"), kSpkiPrefix);
        ASSERT_EQ(priv.size(), 32u);
        Bytes derived(32);
        ASSERT_EQ(kvrl_ed25519_derive_public(nullptr, derived.data(), priv.data(), nullptr), 1);
        EXPECT_EQ(derived, pub);

        const Bytes msg = rnd.bytes(1 + rnd.below(200));
        write("msg", std::string(msg.begin(), msg.end()));
        // Botan's pure signature verifies here and is ours byte for byte
        // (Ed25519 is deterministic).
        ASSERT_EQ(botan("sign --hash=Pure '" + path("key.pem") + "' '" + path("msg") + "'", "sig"), 0);
        const Bytes theirs = base64(read("sig"));
        ASSERT_EQ(theirs.size(), 64u);
        EXPECT_EQ(kvrl_ed25519_verify_signature(msg.data(), msg.size(), theirs.data(), pub.data(), 0, 0, 0, nullptr, 0,
                                                nullptr, nullptr),
                  1);
        Bytes ours(64);
        ASSERT_EQ(kvrl_ed25519_sign_message(ours.data(), msg.data(), msg.size(), pub.data(), priv.data(), 0, 0, 0,
                                            nullptr, 0, nullptr, nullptr),
                  1);
        EXPECT_EQ(ours, theirs);
        // Ours verifies there, and a changed one does not.
        write("ours", to_base64(ours));
        EXPECT_EQ(botan("verify --hash=Pure '" + path("pub.pem") + "' '" + path("msg") + "' '" + path("ours") + "'",
                        "verdict"),
                  0);
        EXPECT_NE(read("verdict").find("Signature is valid"), std::string::npos);
        ours[rnd.below(64)] ^= 1;
        write("ours", to_base64(ours));
        (void)botan("verify --hash=Pure '" + path("pub.pem") + "' '" + path("msg") + "' '" + path("ours") + "'",
                    "verdict");
        EXPECT_EQ(read("verdict").find("Signature is valid"), std::string::npos);
        // Botan 2's hashed mode ("SHA-512") is not RFC 8032's Ed25519ph (no
        // dom2 prefix): it is pure Ed25519 over the message's SHA-512, and
        // verifies here as that.
        ASSERT_EQ(botan("sign --hash=SHA-512 '" + path("key.pem") + "' '" + path("msg") + "'", "sigph"), 0);
        const Bytes ph = base64(read("sigph"));
        uint8_t digest[64];
        kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, "SHA512", nullptr));
        ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), digest, nullptr, md.get(), nullptr), 1);
        EXPECT_EQ(
            kvrl_ed25519_verify_signature(digest, 64, ph.data(), pub.data(), 0, 0, 0, nullptr, 0, nullptr, nullptr), 1);
    }
}

}  // namespace
