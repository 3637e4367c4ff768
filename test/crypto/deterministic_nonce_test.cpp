// The deterministic signature nonce: the nonces of RFC 6979's DSA-1024 and
// P-256 examples, nonces computed with Botan for orders of 160 and 256 bits
// and digests shorter and longer than the order, repeatability, and the
// refusals.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/deterministic_nonce.h"

#include <cstring>
#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;

// Each test begins with an empty error queue, so entries left by earlier work don't carry over
// into it.
class DeterministicNonce : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

struct BnDel {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

// BN_hex2bn allocates the number because b starts as null, and the returned Bn then owns it. A
// string that does not parse is recorded as a failure with its text, but the test runs on.
Bn hex_bn(const std::string &h) {
    BIGNUM *b = nullptr;
    EXPECT_GT(BN_hex2bn(&b, h.c_str()), 0) << h;
    return Bn(b);
}

std::vector<unsigned char> digest_of(const std::string &name, const std::string &msg) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    EXPECT_NE(md, nullptr) << name;
    // 64 bytes is the size of a SHA-512 digest; a longer one would be written past the end. The
    // vector is then cut to the length EVP_Digest reports, for example 20 for SHA-1.
    std::vector<unsigned char> d(64);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), d.data(), &n, md, nullptr));
    EVP_MD_free(md);
    d.resize(n);
    return d;
}

// The text is copied into the string before the library's buffer is freed. A failed conversion
// gives an empty string.
std::string bn_hex(const BIGNUM *b) {
    char *s = BN_bn2hex(b);
    std::string r = s != nullptr ? s : "";
    KOVREL_free(s);
    return r;
}

// Maps the one spelling "SHA-1" to "SHA1"; any other name passes through unchanged.
std::string library_digest(std::string n) { return n == "SHA-1" ? "SHA1" : n; }

TEST_F(DeterministicNonce, KnownNonces) {
    for (const char *file : {"kat/hmac_drbg_nonce.json", "standards/rfc6979_nonces.json"}) {
        const Json doc = Json::parse_file(vector_path(file));
        for (const Json &t : doc["nonces"].array()) {
            const Bn q = hex_bn(t["q"].str()), x = hex_bn(t["x"].str());
            const std::string md = library_digest(t["digest"].str());
            const auto dg = digest_of(md, t["message"].str());
            Bn k(BN_new());
            ASSERT_EQ(1, kvrl_gen_deterministic_nonce(k.get(), q.get(), x.get(), dg.data(), dg.size(), md.c_str(),
                                                      nullptr, nullptr))
                << md << " " << t["message"].str();
            // The expected value is parsed and printed again, so letter case and leading zeros in
            // the file don't matter: "0a" and "0A" compare equal.
            EXPECT_EQ(bn_hex(k.get()), bn_hex(hex_bn(t["k"].str()).get())) << md << " " << t["message"].str();
            // The same inputs give the same nonce; another digest another one.
            Bn again(BN_new());
            ASSERT_EQ(1, kvrl_gen_deterministic_nonce(again.get(), q.get(), x.get(), dg.data(), dg.size(), md.c_str(),
                                                      nullptr, nullptr));
            EXPECT_EQ(0, BN_cmp(k.get(), again.get()));
            // One added character changes the digest while q and x stay the same, so a nonce that
            // ignored the digest would fail the last check.
            const auto other = digest_of(md, t["message"].str() + "!");
            ASSERT_EQ(1, kvrl_gen_deterministic_nonce(again.get(), q.get(), x.get(), other.data(), other.size(),
                                                      md.c_str(), nullptr, nullptr));
            EXPECT_NE(0, BN_cmp(k.get(), again.get()));
        }
    }
}

TEST_F(DeterministicNonce, Refusals) {
    // The order has 40 hex digits, 160 bits, and x is below it. Each refused call below changes a
    // single argument of this set.
    const Bn q = hex_bn("996F967F6C8E388D9E28D01E205FBA957A5698B1");
    const Bn x = hex_bn("411602CB19A6CCC34494D79D98EF1E7ED5AF25F7");
    const auto dg = digest_of("SHA256", "sample");
    Bn k(BN_new());
    Bn zero(BN_new());
    // A zero order, no output number, a key longer than the order, an
    // unknown digest.
    EXPECT_EQ(0, kvrl_gen_deterministic_nonce(k.get(), zero.get(), x.get(), dg.data(), dg.size(), "SHA256", nullptr,
                                              nullptr));
    EXPECT_EQ(
        0, kvrl_gen_deterministic_nonce(nullptr, q.get(), x.get(), dg.data(), dg.size(), "SHA256", nullptr, nullptr));
    // This is 2^160, which takes 161 bits, one more than q.
    const Bn big = hex_bn("01" + std::string(40, '0'));
    EXPECT_EQ(
        0, kvrl_gen_deterministic_nonce(k.get(), q.get(), big.get(), dg.data(), dg.size(), "SHA256", nullptr, nullptr));
    EXPECT_EQ(0, kvrl_gen_deterministic_nonce(k.get(), q.get(), x.get(), dg.data(), dg.size(), "NO-SUCH-DIGEST",
                                              nullptr, nullptr));
    ERR_clear_all();
    // A small order: every nonce lies in 2 .. q - 1.
    const Bn small = hex_bn("05");
    const Bn one = hex_bn("01");
    for (const char *m : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        const auto d = digest_of("SHA256", m);
        ASSERT_EQ(1, kvrl_gen_deterministic_nonce(k.get(), small.get(), one.get(), d.data(), d.size(), "SHA256",
                                                  nullptr, nullptr))
            << m;
        // BN_get_word gives the largest word for a number that does not fit, so an oversized nonce
        // fails the upper bound too.
        const BN_ULONG w = BN_get_word(k.get());
        EXPECT_GE(w, 2u) << m;
        EXPECT_LE(w, 4u) << m;
    }
}

}  // namespace
