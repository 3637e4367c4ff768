// PKCS12KDF: answers computed by GnuTLS (test/vectors/pkcs12kdf), the
// iteration counts 0 and 1, empty passwords and salts, and the refusals.
#include "test/providers/implementations/kdfs/password_kdf_support.h"

namespace {

using kvrl_pwtest::Bytes;
using kvrl_pwtest::expect_error;
using kvrl_pwtest::Kdf;
using kvrl_pwtest::Params;
using kvrl_test::from_hex;
using kvrl_test::Json;

// Checks PKCS12KDF against precomputed answers and tests what it does with empty, missing or
// minimal inputs. The fixture's helper builds a complete parameter array, which a Kdf takes with
// derive or keeps through set, while the tests of missing values build shorter arrays by hand. The
// password goes in as raw bytes, so a test that wants 16-bit characters and their terminator has
// to spell them out itself.
class Pkcs12Kdf : public kvrl_pwtest::KdfTest {
  protected:
    static Params inputs(const char *digest, int id, uint64_t iter, const Bytes &pass, const Bytes &salt) {
        Params p;
        p.text("digest", digest).i32("id", id).u64("iter", iter).octets("pass", pass).octets("salt", salt);
        return p;
    }
};

TEST_F(Pkcs12Kdf, GnuTlsAnswers) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("pkcs12kdf/pkcs12kdf.json"));
    for (const Json &t : doc["tests"].array()) {
        const Bytes want = t.hex("key");
        // The expected key is part of the trace to tell apart entries that share a digest and an
        // id.
        SCOPED_TRACE(t["digest"].str() + " id " + std::to_string(t["id"].integer()) + " " + t["key"].str());
        Kdf kdf("PKCS12KDF");
        // Params::text copies the digest name, so the pointer from c_str() has to last only for
        // this call.
        EXPECT_EQ(
            kdf.derive(want.size(), inputs(t["digest"].str().c_str(), static_cast<int>(t["id"].integer()),
                                           static_cast<uint64_t>(t["iter"].integer()), t.hex("pass"), t.hex("salt"))),
            want);
    }
}

TEST_F(Pkcs12Kdf, ZeroAndOneIterationsHashOnce) {
    // The password is already in its encoded form: four big-endian 16-bit characters and a
    // two-byte zero terminator, 10 bytes in all.
    const Bytes pass = from_hex("0073006d006500670000"), salt = from_hex("0a58cf64530d823f");
    Kdf kdf("PKCS12KDF");
    const Bytes once = kdf.derive(24, inputs("SHA1", 1, 1, pass, salt));
    EXPECT_EQ(once, from_hex("8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3"));
    EXPECT_EQ(kdf.derive(24, inputs("SHA1", 1, 0, pass, salt)), once);
}

TEST_F(Pkcs12Kdf, EmptyPasswordOrSaltLeavesItsPartOut) {
    // One SHA-1 block, one hash: A = H(D || I), the answers from GNU
    // coreutils' sha1sum over D and I written out.
    struct Case {
        const char *what;
        int id;
        const char *pass;
        const char *salt;
        const char *want;
    };
    // clang-format off
    constexpr Case kCases[] = {
        // I empty: H(64 bytes of 0x03).
        {"both empty",  3, "", "", "9a9c3962cd4753376e3507c8cb5fd8fcc4b4edb5"},
        // I = "00610000" repeated to 64 bytes.
        {"empty salt",  1, "00610000", "", "f1750286e0297ab79523dae6678f50873aece2b8"},
    };
    // clang-format on
    for (const Case &c : kCases) {
        Kdf kdf("PKCS12KDF");
        EXPECT_EQ(kdf.derive(20, inputs("SHA1", c.id, 1, from_hex(c.pass), from_hex(c.salt))), from_hex(c.want))
            << c.what;
    }
}

TEST_F(Pkcs12Kdf, DeriveNamesWhatIsMissing) {
    Kdf a("PKCS12KDF");
    EXPECT_TRUE(a.derive(8, std::move(Params().text("digest", "SHA1").octets("salt", Bytes(8, 1)))).empty());
    expect_error(PROV_R_MISSING_PASS, "pass");
    Kdf b("PKCS12KDF");
    EXPECT_TRUE(b.derive(8, std::move(Params().text("digest", "SHA1").octets("pass", Bytes(8, 1)))).empty());
    expect_error(PROV_R_MISSING_SALT, "salt");
    Kdf c("PKCS12KDF");
    EXPECT_TRUE(c.derive(8, std::move(Params().octets("pass", Bytes(2, 0)).octets("salt", Bytes(8, 1)))).empty());
    // The digest layer names the missing digest beneath the KDF's reason.
    const uint32_t oldest = ERR_peek_oldest_code();
    EXPECT_EQ(ERR_CODE_LIB(oldest), ERR_LIB_EVP);
    EXPECT_EQ(ERR_CODE_REASON(oldest) & 0xFFF, EVP_R_MESSAGE_DIGEST_IS_NULL);
    expect_error(PROV_R_INVALID_DIGEST_SIZE, "no digest");
}

TEST_F(Pkcs12Kdf, ADuplicateKeepsEverySetting) {
    Kdf kdf("PKCS12KDF");
    Params p = inputs("SHA256", 2, 7, from_hex("006100620000"), from_hex("0102030405060708"));
    ASSERT_EQ(kdf.set(p), 1);
    // Forty bytes are more than one SHA-256 digest, so the copy has to reproduce the step between
    // blocks too. An id or a count lost in the duplicate would change the bytes.
    const Bytes want = kdf.derive(40);
    Kdf copy = kdf.dup();
    kdf.reset();
    EXPECT_EQ(copy.derive(40), want);
    // The context has just been reset and has no digest, yet the size query still answers that
    // there is no fixed length.
    EXPECT_EQ(kdf.size(), SIZE_MAX);
}

}  // namespace
