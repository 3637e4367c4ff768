// KBKDF through the envelope layer: ACVP's counter and feedback cases over
// HMAC and CMAC and its KMAC cases, the input layout with and without
// the length and separator, the counter bound, the mode names and the
// KMAC form's repeatable derives.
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

class Kbkdf : public kvrl_test::KdfTest {};

// The MAC and its digest or cipher for an ACVP MAC mode.
void add_prf(Params &p, const std::string &mode) {
    if (mode.rfind("HMAC-", 0) == 0) {
        p.str("mac", "HMAC").str("digest", kvrl_test::acvp_digest(mode));
    } else if (mode == "CMAC-TDES") {
        p.str("mac", "CMAC").str("cipher", "DES-EDE3-CBC");
    } else {
        p.str("mac", "CMAC").str("cipher", "AES-" + mode.substr(8) + "-CBC");
    }
}

TEST_F(Kbkdf, AcvpCounterAndFeedback) {
    const Json doc = Json::parse_file(vector_path("acvp/kbkdf.json"));
    const bool cmac = kvrl_test::has_mac("CMAC");
    for (const Json &g : doc["testGroups"].array()) {
        const std::string mode = g["macMode"].str();
        if (mode.rfind("CMAC", 0) == 0 && !cmac) {
            continue;  // CMAC is not offered by this build's providers
        }
        const size_t len = static_cast<size_t>(g["keyOutLength"].integer()) / 8;
        for (const Json &t : g["tests"].array()) {
            // ACVP's fixed data is the whole input after the counter: our
            // label, with neither separator nor length added.
            Params p;
            add_prf(p, mode);
            p.str("mode", g["kdfMode"].str()).num("r", static_cast<int>(g["counterLength"].integer()));
            p.oct("key", t.hex("keyIn")).oct("salt", t.hex("fixedData")).num("use-l", 0).num("use-separator", 0);
            if (t.has("iv")) {
                p.oct("seed", t.hex("iv"));
            }
            Kdf kdf("KBKDF");
            EXPECT_EQ(to_hex(kdf.derive(len, p)), to_hex(t.hex("keyOut")))
                << mode << " " << g["kdfMode"].str() << " tcId " << t["tcId"].integer();
        }
    }
}

TEST_F(Kbkdf, AcvpKmac) {
    if (!kvrl_test::has_mac("KMAC128")) {
        GTEST_SKIP() << "KMAC is not offered by this build's providers";
    }
    const Json doc = Json::parse_file(vector_path("acvp/kbkdf_kmac.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const char *mac = g["macMode"].str() == "KMAC-128" ? "KMAC128" : "KMAC256";
        for (const Json &t : g["tests"].array()) {
            Params p;
            p.str("mac", mac).oct("key", t.hex("keyDerivationKey")).oct("salt", t.hex("label"));
            p.oct("info", t.hex("context"));
            Kdf kdf("KBKDF");
            const size_t len = static_cast<size_t>(t["derivedKeyLength"].integer()) / 8;
            const Bytes first = kdf.derive(len, p);
            EXPECT_EQ(to_hex(first), to_hex(t.hex("derivedKey"))) << mac << " tcId " << t["tcId"].integer();
            // A second derive gives the same key.
            EXPECT_EQ(to_hex(kdf.derive(len)), to_hex(first)) << mac << " tcId " << t["tcId"].integer();
        }
    }
}

// The counter mode input is [i] || label || 0x00 || context || [L]; with
// "use-l" and "use-separator" off, [i] || label || context.
TEST_F(Kbkdf, InputLayout) {
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    auto hmac = [&](const Bytes &data) {
        Bytes out(32);
        size_t n = 0;
        EXPECT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                                     data.size(), out.data(), out.size(), &n));
        return out;
    };
    struct Case {
        bool use_l, use_sep;
        const char *input;  // after the counter 00000001
    };
    const Case cases[] = {
        {true, true,
         "4c41424c00435458"
         "00000100"},
        {false, true, "4c41424c00435458"},
        {true, false,
         "4c41424c435458"
         "00000100"},
        {false, false, "4c41424c435458"},
    };
    for (const Case &k : cases) {
        Params p;
        p.str("mac", "HMAC").str("digest", "SHA256").oct("key", key).text("salt", "LABL").text("info", "CTX");
        p.num("use-l", k.use_l ? 1 : 0).num("use-separator", k.use_sep ? 1 : 0);
        Kdf kdf("KBKDF");
        EXPECT_EQ(to_hex(kdf.derive(32, p)), to_hex(hmac(from_hex(std::string("00000001") + k.input))))
            << k.use_l << k.use_sep;
    }
}

TEST_F(Kbkdf, CounterWidthBoundsTheOutput) {
    struct Case {
        int r;
        size_t len;
        bool counter_ok;  // feedback mode has no such bound
    };
    // With r = 8 and 32-byte blocks the test is on whole blocks: 8,191
    // bytes (255 whole blocks and a part) pass, 8,192 (256) do not.
    const Case cases[] = {{8, 8160, true}, {8, 8161, true}, {8, 8191, true}, {8, 8192, false}, {16, 8192, true}};
    for (const Case &k : cases) {
        for (const char *mode : {"counter", "feedback"}) {
            const bool want = k.counter_ok || std::string(mode) == "feedback";
            ERR_clear_all();
            Params p;
            p.str("mac", "HMAC").str("digest", "SHA256").hex("key", "0102").str("mode", mode).num("r", k.r);
            Kdf kdf("KBKDF");
            int ok = 0;
            const Bytes out = kdf.derive_raw(k.len, &p, &ok);
            EXPECT_EQ(want ? 1 : 0, ok) << mode << " r " << k.r << " len " << k.len;
            if (!want) {
                EXPECT_EQ(PROV_R_INVALID_KEY_LENGTH, prov_reason());
                EXPECT_EQ(Bytes(k.len, 0), out);  // the output is wiped
            }
        }
    }
    // The 256th block of an 8,191-byte output runs with the counter's low
    // byte 0: it is HMAC(key, 0x00 || 0x00 || [L]) cut to 31 bytes.
    Params p;
    p.str("mac", "HMAC").str("digest", "SHA256").hex("key", "0102").num("r", 8);
    const Bytes out = Kdf("KBKDF").derive(8191, p);
    ASSERT_EQ(8191u, out.size());
    const Bytes key = from_hex("0102"), last = from_hex("00000000fff8");
    Bytes block(32);
    size_t n = 0;
    ASSERT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), last.data(),
                                 last.size(), block.data(), block.size(), &n));
    EXPECT_EQ(to_hex(Bytes(block.begin(), block.begin() + 31)), to_hex(Bytes(out.begin() + 8160, out.end())));
}

TEST_F(Kbkdf, ParameterChecks) {
    struct Mode {
        const char *text;
        bool ok;
    };
    // Over the given length only: a leading part (or nothing) names a mode.
    for (const Mode &m : {Mode{"counter", true}, Mode{"FEEDBACK", true}, Mode{"COUNT", true}, Mode{"feed", true},
                          Mode{"", true}, Mode{"fb", false}, Mode{"counterx", false}}) {
        ERR_clear_all();
        Kdf kdf("KBKDF");
        Params p;
        p.str("mode", m.text);
        EXPECT_EQ(m.ok ? 1 : 0, kdf.set(p)) << m.text;
        if (!m.ok) {
            EXPECT_EQ(PROV_R_INVALID_MODE, prov_reason()) << m.text;
        }
    }
    ERR_clear_all();
    Kdf kdf("KBKDF");
    Params r;
    r.num("r", 12);
    EXPECT_EQ(0, kdf.set(r));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    Params bad_mac;
    bad_mac.str("mac", "KBKDF-NOT-A-MAC");
    EXPECT_EQ(0, kdf.set(bad_mac));
    ERR_clear_all();

    // Derive checks: no MAC and no key, no MAC with a key, no length, a
    // feedback IV of the wrong length (the output wiped).
    unsigned char out[16];
    Kdf empty("KBKDF");
    EXPECT_EQ(0, EVP_KDF_derive(empty.get(), out, 16, nullptr));
    EXPECT_EQ(PROV_R_NO_KEY_SET, prov_reason());
    ERR_clear_all();
    Params key_only;
    key_only.hex("key", "01");
    EXPECT_EQ(0, EVP_KDF_derive(empty.get(), out, 16, key_only.get()));
    EXPECT_EQ(PROV_R_MISSING_MAC, prov_reason());
    ERR_clear_all();
    Params hmac;
    hmac.str("mac", "HMAC").str("digest", "SHA256");
    EXPECT_EQ(0, EVP_KDF_derive(empty.get(), out, 0, hmac.get()));
    EXPECT_EQ(PROV_R_INVALID_KEY_LENGTH, prov_reason());
    ERR_clear_all();
    Params iv;
    iv.str("mode", "feedback").hex("seed", "0011");
    int ok = 1;
    EXPECT_EQ(Bytes(16, 0), empty.derive_raw(16, &iv, &ok));
    EXPECT_EQ(0, ok);
    EXPECT_EQ(PROV_R_INVALID_SEED_LENGTH, prov_reason());

    // A MAC without a key: the MAC itself fails the derive, with no
    // reason of its own, and the output is wiped.
    ERR_clear_all();
    Kdf unkeyed("KBKDF");
    unsigned char filled[16];
    std::memset(filled, 0xA5, sizeof filled);
    EXPECT_EQ(0, EVP_KDF_derive(unkeyed.get(), filled, 16, hmac.get()));
    EXPECT_EQ(Bytes(16, 0), Bytes(filled, filled + 16));
    EXPECT_NE(PROV_R_NO_KEY_SET, prov_reason());

    // A fresh context (no MAC yet) cannot be duplicated; one with a MAC
    // can. Feedback without an IV starts from an empty K(0).
    Kdf fresh("KBKDF");
    EXPECT_EQ(nullptr, EVP_KDF_CTX_dup(fresh.get()));
    Params fb;
    fb.str("mac", "HMAC").str("digest", "SHA256").str("mode", "feedback").hex("key", "01");
    ASSERT_EQ(1, fresh.set(fb));
    Kdf copy = fresh.dup();
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_EQ(to_hex(fresh.derive(40, fb)), to_hex(copy.derive(40, fb)));
    EXPECT_EQ(SIZE_MAX, copy.size());
}

}  // namespace
