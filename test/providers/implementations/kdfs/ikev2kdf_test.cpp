// The IKEv2 KDF through the envelope layer: SKEYSEED, the keying material
// of IKE and child SAs and the rekeyed SKEYSEED against answers computed
// with an independent HMAC, the secret padding, and the checks (a refused
// nonce or digest stays stored).
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/opener.h"

namespace {

using kvrl_test::Bytes;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::Kdf;
using kvrl_test::Params;
using kvrl_test::prov_reason;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

// The nonces are 16 bytes each, kept as hex text so that ni() + nr() parses to the 32-byte Ni ||
// Nr that keys the expected HMAC.
class Ikev2kdf : public kvrl_test::KdfTest {
  protected:
    static std::string ni() { return "101112131415161718191a1b1c1d1e1f"; }
    static std::string nr() { return "202122232425262728292a2b2c2d2e2f"; }
};

TEST_F(Ikev2kdf, KnownAnswers) {
    const Json doc = Json::parse_file(vector_path("standards/ikev2_kdf.json"));
    for (const Json &t : doc["cases"].array()) {
        Params p;
        p.str("digest", t["digest"].str()).num("mode", static_cast<int>(t["mode"].integer()));
        p.hex("ni", doc["ni"].str()).hex("nr", doc["nr"].str());
        // The optional inputs depend on the mode and on the form within it, so only those a case
        // carries are set. An extra one is not harmless: a secret beside the SPIs makes mode 1
        // fail.
        for (const char *field : {"secret", "seed", "key", "spii", "spir"}) {
            if (t.has(field)) {
                p.oct(field, t.hex(field));
            }
        }
        // The answer's own length is requested because modes 0 and 2 take only the digest's size,
        // such as 32 bytes for SHA256.
        const Bytes want = t.hex("out");
        Kdf kdf("IKEV2KDF");
        EXPECT_EQ(to_hex(kdf.derive(want.size(), p)), to_hex(want))
            << "mode " << t["mode"].integer() << " " << t["digest"].str() << " " << want.size();
    }
}

TEST_F(Ikev2kdf, SecretLengths) {
    // A 31-byte secret is used as 32 bytes with a leading zero; 27 and
    // 1025 bytes are refused; 66 bytes (P-521) and 1024 are used as given.
    const Bytes s31 = from_hex("030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5");
    Bytes s32 = s31;
    s32.insert(s32.begin(), 0);
    // Each call builds its own context, so no secret is left over from the previous length. No
    // mode is given, which yields SKEYSEED.
    auto skeyseed = [&](const Bytes &secret, int *ok) {
        Params p;
        p.str("digest", "SHA256").hex("ni", ni()).hex("nr", nr()).oct("secret", secret);
        Kdf kdf("IKEV2KDF");
        return kdf.derive(32, p, ok);
    };
    int ok = 0;
    const Bytes padded = skeyseed(s31, &ok);
    // A failed derive returns empty bytes, and two empty results would compare equal below, so
    // success is checked first.
    EXPECT_EQ(1, ok);
    EXPECT_EQ(to_hex(padded), to_hex(skeyseed(s32, &ok)));
    for (size_t n : {size_t{27}, size_t{1025}}) {
        // Clears errors left by the previous length, so that the reason read below belongs to this
        // derive.
        ERR_clear_all();
        EXPECT_TRUE(skeyseed(Bytes(n, 1), &ok).empty()) << n;
        EXPECT_EQ(PROV_R_INVALID_SECRET_LENGTH, prov_reason()) << n;
    }
    for (size_t n : {size_t{66}, size_t{1024}}) {
        EXPECT_FALSE(skeyseed(Bytes(n, 1), &ok).empty()) << n;
    }
}

TEST_F(Ikev2kdf, OutputLengths) {
    struct Case {
        int mode;
        // In mode 1 this picks the form: with SPIs the keys of the IKE SA, without them those of a
        // child SA.
        bool spis;
        size_t len;
        bool ok;
    };
    // With SHA256, modes 0 and 2 accept exactly 32 bytes. Mode 1 accepts 32 to 2048 at the points
    // tried: 2049 is too long, and 31 or 16 fall short of one digest.
    const Case cases[] = {
        {0, false, 32, true},   {0, false, 48, false}, {1, true, 2048, true},
        {1, true, 2049, false}, {1, true, 31, false},  {1, false, 2048, true},
        {1, false, 16, false},  {2, false, 32, true},  {2, false, 64, false},
    };
    for (const Case &k : cases) {
        ERR_clear_all();
        Params p;
        p.str("digest", "SHA256").hex("ni", ni()).hex("nr", nr()).num("mode", k.mode);
        // Mode 1 goes without a secret, since with SPIs it would be refused for its parameters
        // before the length could be the cause.
        if (k.mode != 1) {
            p.oct("secret", Bytes(32, 5));
        }
        if (k.spis) {
            p.hex("spii", "0102030405060708").hex("spir", "1112131415161718").oct("seed", Bytes(32, 6));
        } else if (k.mode != 0) {
            // Reached by mode 2 and by mode 1 without SPIs, which both start from an existing
            // SK_d.
            p.oct("key", Bytes(32, 7));
        }
        Kdf kdf("IKEV2KDF");
        int ok = 0;
        const Bytes out = kdf.derive(k.len, p, &ok);
        EXPECT_EQ(k.ok ? 1 : 0, ok) << "mode " << k.mode << " " << k.len;
        if (!k.ok) {
            EXPECT_EQ(PROV_R_INVALID_KEY_LENGTH, prov_reason()) << "mode " << k.mode << " " << k.len;
        }
    }
}

// HMAC over the named digest, as an independent answer.
Bytes hmac_of(const char *digest, const Bytes &key, const Bytes &data) {
    // 64 bytes hold the longest digest used with this helper; the result is then cut to the length
    // the MAC reports.
    Bytes out(64);
    size_t n = 0;
    EXPECT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(),
                                 data.size(), out.data(), out.size(), &n));
    out.resize(n);
    return out;
}

TEST_F(Ikev2kdf, RefusedValuesStayStored) {
    // A nonce of 7 bytes is refused, yet it is stored, and a later derive
    // (which checks only that both nonces are there) uses it.
    Kdf kdf("IKEV2KDF");
    Params good;
    good.str("digest", "SHA256").hex("ni", ni()).hex("nr", nr()).oct("secret", Bytes(32, 5));
    // Shows that the context derives with valid inputs, and leaves the digest, nr and secret in it
    // for the derive after the refusal.
    ASSERT_EQ(32u, kdf.derive(32, good).size());
    Params short_nonce;
    short_nonce.hex("ni", "01020304050607");
    EXPECT_EQ(0, kdf.set(short_nonce));
    EXPECT_EQ(PROV_R_INVALID_NONCE_LENGTH, prov_reason());
    ERR_clear_all();
    // No parameters are passed, so everything comes from the context. The HMAC key is the 7
    // refused bytes followed by the 16 of nr, 23 in all, and the data is the secret.
    EXPECT_EQ(to_hex(kdf.derive(32)), to_hex(hmac_of("SHA256", from_hex("01020304050607" + nr()), Bytes(32, 5))));

    // A digest outside SHA-1 and SHA-2 is refused without an error but
    // stays loaded: "size" answers its size and a derive runs on it.
    struct Other {
        const char *digest;
        size_t size;
    };
    for (const Other &o : {Other{"SHA3-256", 32}, Other{"SHA512-256", 32}}) {
        ERR_clear_all();
        Kdf k2("IKEV2KDF");
        Params other;
        other.str("digest", o.digest);
        EXPECT_EQ(0, k2.set(other)) << o.digest;
        EXPECT_EQ(0u, ERR_peek_oldest_code()) << o.digest;
        EXPECT_EQ(o.size, k2.size()) << o.digest;
        Params inputs;
        // The digest is not named again: this derive can only run on the one whose setting
        // returned 0.
        inputs.hex("ni", ni()).hex("nr", nr()).oct("secret", Bytes(32, 5));
        EXPECT_EQ(to_hex(k2.derive(o.size, inputs)), to_hex(hmac_of(o.digest, from_hex(ni() + nr()), Bytes(32, 5))))
            << o.digest;
    }
}

TEST_F(Ikev2kdf, MissingInputs) {
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table must capture nothing.
        void (*fill)(Params &);
        int reason;
    };
    const Case cases[] = {
        {"no digest", [](Params &p) { p.hex("ni", "0001020304050607").hex("nr", "0001020304050607"); },
         PROV_R_MISSING_MESSAGE_DIGEST},
        {"no nonce", [](Params &p) { p.str("digest", "SHA1").hex("ni", "0001020304050607"); }, PROV_R_MISSING_NONCE},
        {"no secret",
         [](Params &p) { p.str("digest", "SHA1").hex("ni", "0001020304050607").hex("nr", "0001020304050607"); },
         PROV_R_MISSING_SECRET},
        {"dkm with SPIs and a secret",
         [](Params &p) {
             // Nonces of 8 bytes pass the length check that refuses 7, so the failure comes from
             // the inputs under test.
             p.str("digest", "SHA1").hex("ni", "0001020304050607").hex("nr", "0001020304050607").num("mode", 1);
             p.hex("spii", "01").hex("spir", "02").oct("secret", Bytes(32, 1)).oct("seed", Bytes(20, 1));
         },
         PROV_R_INVALID_PARAMETERS_FOR_DKM},
        {"dkm with SPIs, no seed",
         [](Params &p) {
             p.str("digest", "SHA1").hex("ni", "0001020304050607").hex("nr", "0001020304050607").num("mode", 1);
             // The secret is absent here, so the form is allowed and the check for the seed is the
             // one that fails.
             p.hex("spii", "01").hex("spir", "02");
         },
         PROV_R_MISSING_KEY},
        {"child dkm without SK_d",
         [](Params &p) {
             // Without SPIs this is the child form, which reports its absent key with a reason of
             // its own.
             p.str("digest", "SHA1").hex("ni", "0001020304050607").hex("nr", "0001020304050607").num("mode", 1);
         },
         PROV_R_MISSING_DKM},
        {"mode 3", [](Params &p) { p.num("mode", 3); }, PROV_R_INVALID_MODE},
    };
    for (const Case &k : cases) {
        ERR_clear_all();
        Kdf kdf("IKEV2KDF");
        Params p;
        k.fill(p);
        int ok = 1;
        // 20 bytes is one SHA1 digest, a length that suits the modes tried, so it cannot be the
        // cause of a failure. The mode 3 case sets neither digest nor nonces, yet reports the
        // mode, which is therefore checked before them.
        EXPECT_TRUE(kdf.derive(20, p, &ok).empty()) << k.what;
        EXPECT_EQ(k.reason, prov_reason()) << k.what;
    }
}

}  // namespace
