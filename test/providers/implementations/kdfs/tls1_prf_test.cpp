// The TLS 1.0 to 1.2 PRF through the envelope layer: ACVP's master secrets
// and key blocks (with the extended master secret of RFC 7627), and the
// seed, secret and digest rules.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/opener.h"

#include <cstring>

namespace {

using kvrl_test::Bytes;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::Kdf;
using kvrl_test::Params;
using kvrl_test::prov_reason;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

// Runs the TLS PRF over recorded handshakes, then checks how seeds build up in a context and which
// inputs are refused. The vector test goes through prf(), which uses a new context per call
// because seeds accumulate from one call to the next. The other tests hold contexts directly to
// observe that accumulation, duplication and reset. Refusal cases clear the error queue first, so
// a reason left by an earlier case cannot be mistaken for their own.
class Tls1Prf : public kvrl_test::KdfTest {};

// The PRF's seed is the label followed by s1 and s2, passed as three "seed" entries that are
// joined in order. An empty s2 adds nothing, which is how the extended master secret passes its
// single session hash.
Bytes prf(const std::string &digest, const Bytes &secret, const char *label, const Bytes &s1, const Bytes &s2,
          size_t len) {
    Kdf kdf("TLS1-PRF");
    Params p;
    p.str("digest", digest).oct("secret", secret).text("seed", label).oct("seed", s1).oct("seed", s2);
    return kdf.derive(len, p);
}

TEST_F(Tls1Prf, AcvpMasterSecretsAndKeyBlocks) {
    struct File {
        const char *path;
        bool ems;
    };
    for (const File &f : {File{"acvp/kdf_tls.json", false}, File{"acvp/kdf_tls12.json", true}}) {
        const Json doc = Json::parse_file(vector_path(f.path));
        for (const Json &g : doc["testGroups"].array()) {
            const bool v12 = g["tlsVersion"].str().rfind("v1.2", 0) == 0;
            // Groups before TLS 1.2 name no choice of hash here; they use the MD5 and SHA-1 pair.
            const std::string md = v12 ? kvrl_test::acvp_digest(g["hashAlg"].str()) : "MD5-SHA1";
            const size_t block_len = static_cast<size_t>(g["keyBlockLength"].integer()) / 8;
            for (const Json &t : g["tests"].array()) {
                const std::string where = std::string(f.path) + " tcId " + std::to_string(t["tcId"].integer());
                const Bytes ms =
                    f.ems ? prf(md, t.hex("preMasterSecret"), "extended master secret", t.hex("sessionHash"), {}, 48)
                          : prf(md, t.hex("preMasterSecret"), "master secret", t.hex("clientHelloRandom"),
                                t.hex("serverHelloRandom"), 48);
                EXPECT_EQ(to_hex(ms), to_hex(t.hex("masterSecret"))) << where;
                // The secret is the vector's own master secret, not the one computed above, so a
                // failure there does not spread to the key block. The randoms go server first
                // here, the reverse of the master secret's order.
                EXPECT_EQ(to_hex(prf(md, t.hex("masterSecret"), "key expansion", t.hex("serverRandom"),
                                     t.hex("clientRandom"), block_len)),
                          to_hex(t.hex("keyBlock")))
                    << where;
            }
        }
    }
}

TEST_F(Tls1Prf, SeedsAccumulateUntilAReset) {
    const Bytes secret = from_hex("0123456789");
    Kdf once("TLS1-PRF"), pieces("TLS1-PRF");
    Params all, first, second;
    // The empty middle entry must leave the joined seed at aabbccdd.
    all.str("digest", "SHA256").oct("secret", secret).hex("seed", "aabb").hex("seed", "").hex("seed", "ccdd");
    first.str("digest", "SHA256").oct("secret", secret).hex("seed", "aabb");
    second.hex("seed", "ccdd");
    // With SHA-256's 32-byte blocks, 100 bytes take three full blocks and 4 bytes of a fourth, so
    // a cut last block is covered too.
    const Bytes want = once.derive(100, all);
    ASSERT_EQ(100u, want.size());
    EXPECT_EQ(1, pieces.set(first));
    // The second array carries only a seed. It is appended to the stored aabb, while digest and
    // secret remain from the set call.
    EXPECT_EQ(to_hex(pieces.derive(100, second)), to_hex(want));

    // Derive consumes nothing; a shorter output is a prefix of a longer
    // one, also at a multiple of the MAC's size.
    EXPECT_EQ(to_hex(pieces.derive(64)), to_hex(Bytes(want.begin(), want.begin() + 64)));

    // A duplicate derives the same and then goes its own way.
    Kdf copy = pieces.dup();
    EXPECT_EQ(to_hex(copy.derive(100)), to_hex(want));
    Params more;
    more.hex("seed", "ee");
    // The copy's seed is now aabbccddee. The original is derived again afterwards to show that its
    // seed did not grow with it.
    EXPECT_NE(to_hex(copy.derive(100, more)), to_hex(want));
    EXPECT_EQ(to_hex(pieces.derive(100)), to_hex(want));

    // A reset empties the seed; empty seed pieces alone are no seed.
    EVP_KDF_CTX_reset(pieces.get());
    Params empty;
    // The reset also dropped the digest and secret, so both are given again to leave the seed as
    // the only thing missing.
    empty.str("digest", "SHA256").oct("secret", secret).hex("seed", "");
    int ok = 1;
    EXPECT_TRUE(pieces.derive(16, empty, &ok).empty());
    EXPECT_EQ(PROV_R_MISSING_SEED, prov_reason());
    EXPECT_EQ(SIZE_MAX, pieces.size());
}

TEST_F(Tls1Prf, RefusedInputs) {
    struct Case {
        const char *what;
        void (*fill)(Params &);
        size_t len;
        int reason;
    };
    // Each case spoils one thing in an otherwise sufficient input, except the repeated secret,
    // which is refused while the parameters are being read, before missing inputs matter.
    const Case cases[] = {
        {"no digest", [](Params &p) { p.hex("secret", "01").hex("seed", "02"); }, 16, PROV_R_MISSING_MESSAGE_DIGEST},
        {"no secret", [](Params &p) { p.str("digest", "SHA256").hex("seed", "02"); }, 16, PROV_R_MISSING_SECRET},
        {"no seed", [](Params &p) { p.str("digest", "SHA256").hex("secret", "01"); }, 16, PROV_R_MISSING_SEED},
        {"no length", [](Params &p) { p.str("digest", "SHA256").hex("secret", "01").hex("seed", "02"); }, 0,
         PROV_R_INVALID_KEY_LENGTH},
        {"seven seeds",
         [](Params &p) {
             p.str("digest", "SHA256").hex("secret", "01");
             for (int i = 0; i < 7; ++i) {
                 p.hex("seed", "02");
             }
         },
         16, PROV_R_TOO_MANY_RECORDS},
        {"secret twice", [](Params &p) { p.hex("secret", "01").hex("secret", "02"); }, 16, PROV_R_REPEATED_PARAMETER},
    };
    for (const Case &k : cases) {
        ERR_clear_all();
        Kdf kdf("TLS1-PRF");
        Params p;
        k.fill(p);
        unsigned char out[16];
        EXPECT_EQ(0, EVP_KDF_derive(kdf.get(), out, k.len, p.get())) << k.what;
        EXPECT_EQ(k.reason, prov_reason()) << k.what;
    }
    // An extendable-output digest is refused.
    if (kvrl_test::has_digest("SHAKE256")) {
        Kdf kdf("TLS1-PRF");
        Params p;
        p.str("digest", "SHAKE256");
        EXPECT_EQ(0, kdf.set(p));
        const char *func = nullptr;
        // Peeking leaves the error queued, so it is cleared by hand below. The function name is
        // compared as well, which ties this test to the name the provider reports.
        EXPECT_EQ(PROV_R_XOF_DIGESTS_NOT_ALLOWED, ERR_CODE_REASON(ERR_peek_newest_func(&func)));
        EXPECT_STREQ("kdf_tls1_prf_set_ctx_params", func);
        ERR_clear_all();
    }
    // An empty secret is a secret.
    Kdf kdf("TLS1-PRF");
    Params p;
    p.str("digest", "SHA256").oct("secret", {}).hex("seed", "02");
    EXPECT_EQ(32u, kdf.derive(32, p).size());
}

}  // namespace
