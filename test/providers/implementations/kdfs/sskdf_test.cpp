// The single-step KDF and the X9.63 KDF through the envelope layer: the
// ACVP one-step KDA and ANSI X9.63 answers, the parameter rules they
// share, the MAC form's default salt and the "size" answers.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/opener.h"

#include <kovrel/evp.h>

namespace {

using kvrl_test::Bytes;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::Kdf;
using kvrl_test::Params;
using kvrl_test::prov_reason;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

class Sskdf : public kvrl_test::KdfTest {};

// One party's information as the ACVP pattern "uPartyInfo" joins it.
Bytes party_info(const Json &p) {
    Bytes b = p.hex("partyId");
    if (p.has("ephemeralData")) {
        const Bytes e = p.hex("ephemeralData");
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

TEST_F(Sskdf, AcvpOneStepKda) {
    const Json doc = Json::parse_file(vector_path("acvp/kda_onestep.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const std::string aux = g["kdfConfiguration"]["auxFunction"].str();
        const bool kmac = aux.rfind("KMAC", 0) == 0;
        const bool hmac = aux.rfind("HMAC", 0) == 0;
        if (kmac && !kvrl_test::has_mac("KMAC128")) {
            continue;  // KMAC is not offered by this build's providers
        }
        if (hmac && !kvrl_test::has_mac("HMAC")) {
            continue;
        }
        for (const Json &t : g["tests"].array()) {
            const Json &k = t["kdfParameter"];
            const size_t bits = static_cast<size_t>(k["l"].integer());
            // The pattern t || uPartyInfo || vPartyInfo || l, l the output
            // length in bits as four bytes.
            Bytes info = k.hex("t");
            const Bytes u = party_info(t["fixedInfoPartyU"]), v = party_info(t["fixedInfoPartyV"]);
            info.insert(info.end(), u.begin(), u.end());
            info.insert(info.end(), v.begin(), v.end());
            for (int shift = 24; shift >= 0; shift -= 8) {
                info.push_back(static_cast<uint8_t>(bits >> shift));
            }
            Params p;
            p.oct("secret", k.hex("z")).oct("info", info);
            if (kmac) {
                p.str("mac", aux == "KMAC-128" ? "KMAC128" : "KMAC256");
            } else {
                p.str("digest", kvrl_test::acvp_digest(aux));
            }
            if (hmac) {
                p.str("mac", "HMAC");
            }
            if (kmac || hmac) {
                p.oct("salt", k.hex("salt"));
            }
            Kdf kdf("SSKDF");
            EXPECT_EQ(to_hex(kdf.derive(bits / 8, p)), to_hex(t.hex("dkm"))) << aux << " tcId " << t["tcId"].integer();
        }
    }
}

TEST_F(Sskdf, AcvpAnsiX963) {
    const Json doc = Json::parse_file(vector_path("acvp/kdf_ansix963.json"));
    for (const Json &g : doc["testGroups"].array()) {
        const std::string md = kvrl_test::acvp_digest(g["hashAlg"].str());
        const size_t len = static_cast<size_t>(g["keyDataLength"].integer()) / 8;
        for (const Json &t : g["tests"].array()) {
            for (const char *name : {"X963KDF", "X942KDF-CONCAT"}) {
                Kdf kdf(name);
                Params p;
                p.str("digest", md).hex("key", t["z"].str()).hex("info", t["sharedInfo"].str());
                EXPECT_EQ(to_hex(kdf.derive(len, p)), to_hex(t.hex("keyData")))
                    << md << " tcId " << t["tcId"].integer();
            }
        }
    }
}

// The single-step hash form is H(counter || Z || info), X9.63 H(Z ||
// counter || info): with the same inputs they differ, and each is the
// digest of its own arrangement.
TEST_F(Sskdf, CounterPlacement) {
    const Bytes z = from_hex("00112233"), info = from_hex("a1a2");
    auto sha256 = [](const Bytes &m) {
        Bytes d(32);
        unsigned int n = 0;
        EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr));
        return d;
    };
    const Bytes one = from_hex("00000001");
    Bytes ss = one, x963 = z;
    ss.insert(ss.end(), z.begin(), z.end());
    ss.insert(ss.end(), info.begin(), info.end());
    x963.insert(x963.end(), one.begin(), one.end());
    x963.insert(x963.end(), info.begin(), info.end());
    for (const auto &[name, want] : {std::pair{"SSKDF", sha256(ss)}, std::pair{"X963KDF", sha256(x963)}}) {
        Kdf kdf(name);
        Params p;
        p.str("digest", "SHA256").oct("secret", z).oct("info", info);
        const Bytes out = kdf.derive(20, p);
        EXPECT_EQ(to_hex(out), to_hex(Bytes(want.begin(), want.begin() + 20))) << name;
    }
}

TEST_F(Sskdf, ParameterRules) {
    for (const char *name : {"SSKDF", "X963KDF"}) {
        SCOPED_TRACE(name);
        // "key" and "secret" name one setting: both in one array repeat it.
        Kdf kdf(name);
        Params both;
        both.hex("secret", "01").hex("key", "02");
        EXPECT_EQ(0, kdf.set(both));
        EXPECT_EQ(PROV_R_REPEATED_PARAMETER, prov_reason());
        ERR_clear_all();

        // Three "info" entries are joined; a later call's one replaces them.
        Params joined, whole;
        joined.str("digest", "SHA256").hex("key", "0102").hex("info", "aa").hex("info", "bbcc").hex("info", "dd");
        whole.str("digest", "SHA256").hex("secret", "0102").hex("info", "aabbccdd");
        Kdf a(name), b(name);
        const Bytes ja = a.derive(40, joined), wb = b.derive(40, whole);
        EXPECT_FALSE(ja.empty());
        EXPECT_EQ(to_hex(ja), to_hex(wb));
        Params replace;
        replace.hex("info", "ee");
        Kdf c(name);
        Params ee;
        ee.str("digest", "SHA256").hex("secret", "0102").hex("info", "ee");
        EXPECT_EQ(to_hex(a.derive(40, replace)), to_hex(c.derive(40, ee)));

        // A sixth "info" is refused and nothing is applied.
        Params six;
        six.hex("secret", "99");
        for (int i = 0; i < 6; ++i) {
            six.hex("info", "00");
        }
        EXPECT_EQ(0, a.set(six));
        EXPECT_EQ(PROV_R_TOO_MANY_RECORDS, prov_reason());
        ERR_clear_all();
        EXPECT_EQ(to_hex(a.derive(40)), to_hex(c.derive(40)));

        // The later of two set calls wins between "key" and "secret".
        Params k1, k2;
        k1.hex("key", "0102");
        k2.hex("secret", "0102");
        Kdf d(name);
        Params dg;
        dg.str("digest", "SHA256").hex("secret", "ffff").hex("info", "ee");
        EXPECT_EQ(1, d.set(dg));
        EXPECT_EQ(1, d.set(k1));
        EXPECT_EQ(to_hex(d.derive(40)), to_hex(c.derive(40)));

        // A duplicate derives what its source derives; reset empties it.
        Kdf e = c.dup();
        EXPECT_EQ(to_hex(e.derive(40)), to_hex(c.derive(40)));
        EVP_KDF_CTX_reset(c.get());
        int ok = 1;
        EXPECT_TRUE(c.derive(40, nullptr, &ok).empty());
        EXPECT_EQ(PROV_R_MISSING_SECRET, prov_reason());
        ERR_clear_all();
    }
}

TEST_F(Sskdf, RefusedDerives) {
    struct Case {
        const char *name;
        const char *digest;  // "" for none
        const char *secret;  // nullptr for none
        size_t len;
        int reason;  // 0: refused without an error
    };
    const Case cases[] = {
        {"SSKDF", "SHA256", nullptr, 16, PROV_R_MISSING_SECRET},
        {"X963KDF", "SHA256", nullptr, 16, PROV_R_MISSING_SECRET},
        {"SSKDF", "", "01", 16, PROV_R_MISSING_MESSAGE_DIGEST},
        {"X963KDF", "", "01", 16, PROV_R_MISSING_MESSAGE_DIGEST},
        {"SSKDF", "SHA256", "01", 0, 0},
        {"X963KDF", "SHA256", "01", 0, 0},
    };
    for (const Case &k : cases) {
        ERR_clear_all();
        Kdf kdf(k.name);
        Params p;
        if (*k.digest != '\0') {
            p.str("digest", k.digest);
        }
        if (k.secret != nullptr) {
            p.hex("secret", k.secret);
        }
        int ok = 1;
        Bytes out(1);
        ok = EVP_KDF_derive(kdf.get(), out.data(), k.len, p.get());
        EXPECT_EQ(0, ok) << k.name << " " << k.len;
        EXPECT_EQ(k.reason, prov_reason()) << k.name << " " << k.len;
    }
}

// The MAC form keyed with no salt uses a zero salt of the digest's size
// (HMAC) or of 132 bytes (KMAC256).
TEST_F(Sskdf, DefaultSaltOfTheMacForm) {
    struct Case {
        const char *mac;
        const char *digest;
        size_t salt_len;
    };
    const Case cases[] = {{"HMAC", "SHA256", 32}, {"HMAC", "SHA512", 64}, {"KMAC256", nullptr, 132}};
    for (const Case &k : cases) {
        if (!kvrl_test::has_mac(k.mac)) {
            continue;
        }
        Kdf implicit("SSKDF"), explicit_salt("SSKDF");
        Params a, b;
        a.str("mac", k.mac).hex("secret", "0a0b0c").hex("info", "01");
        b.str("mac", k.mac).hex("secret", "0a0b0c").hex("info", "01").oct("salt", Bytes(k.salt_len, 0));
        if (k.digest != nullptr) {
            a.str("digest", k.digest);
            b.str("digest", k.digest);
        }
        const Bytes x = implicit.derive(48, a);
        EXPECT_FALSE(x.empty()) << k.mac;
        EXPECT_EQ(to_hex(x), to_hex(explicit_salt.derive(48, b))) << k.mac;
    }
}

TEST_F(Sskdf, SizeAnswers) {
    // The digest size once a digest is set; without one the reason is
    // raised and "size" reads 0 while the call succeeds.
    for (const char *name : {"SSKDF", "X963KDF"}) {
        Kdf kdf(name);
        size_t v = 7;
        KVRL_PARAM ps[] = {KVRL_PARAM_make_size_t("size", &v), KVRL_PARAM_make_end()};
        EXPECT_EQ(1, EVP_KDF_CTX_get_params(kdf.get(), ps)) << name;
        EXPECT_EQ(0u, v) << name;
        EXPECT_EQ(PROV_R_MISSING_MESSAGE_DIGEST, prov_reason()) << name;
        ERR_clear_all();
        int ok = 0;
        Params p;
        p.str("digest", "SHA384");
        EXPECT_EQ(1, kdf.set(p));
        EXPECT_EQ(48u, kdf.size(&ok));
        EXPECT_EQ(1, ok);
        EXPECT_EQ(48u, EVP_KDF_CTX_get_kdf_size(kdf.get()));
    }
    if (kvrl_test::has_mac("KMAC128")) {
        Kdf kdf("SSKDF");
        Params p;
        p.str("mac", "KMAC128");
        EXPECT_EQ(1, kdf.set(p));
        EXPECT_EQ(SIZE_MAX, kdf.size());
    }
}

// Loading another MAC answers for that MAC: after KMAC256 one context set
// to HMAC over SHA-256 reads "size" 32 and derives what a context that
// never saw KMAC derives (a KMAC flag left set would answer unbounded and
// run HMAC as KMAC).
TEST_F(Sskdf, AnotherMacReplacesKmac) {
    ASSERT_TRUE(kvrl_test::has_mac("KMAC256"));
    Kdf reused("SSKDF"), fresh("SSKDF");
    Params kmac;
    kmac.str("mac", "KMAC256");
    ASSERT_EQ(1, reused.set(kmac));
    EXPECT_EQ(SIZE_MAX, reused.size());
    Params hmac;
    hmac.str("mac", "HMAC").str("digest", "SHA256").hex("secret", "0a0b0c").hex("info", "01");
    ASSERT_EQ(1, reused.set(hmac));
    EXPECT_EQ(32u, reused.size());
    const Bytes out = reused.derive(48, hmac);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(to_hex(fresh.derive(48, hmac)), to_hex(out));
}

}  // namespace
