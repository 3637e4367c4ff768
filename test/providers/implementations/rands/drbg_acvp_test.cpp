// The NIST ACVP answers of CTR_DRBG (AES, with and without the derivation
// function), Hash_DRBG and HMAC_DRBG through the default provider's
// generators, their entropy and nonces from a test generator parent:
// instantiate, the reseed or the prediction-resistance reseeds, and two
// generate calls of which the second's output is the answer.
#include "test/providers/implementations/rands/drbg_support.h"
#include "test/support/json.h"

#include <kovrel/err.h>

#include <map>
#include <string>

namespace kvrl_rand_test {
namespace {

using kvrl_test::Json;

struct AcvpFile {
    const char *file;
    const char *algorithm;
    const char *key;
};

constexpr AcvpFile kFiles[] = {
    {"ctrDRBG", "CTR-DRBG", "cipher"},
    {"hashDRBG", "HASH-DRBG", "digest"},
    {"hmacDRBG", "HMAC-DRBG", "digest"},
};

void PrintTo(const AcvpFile &f, std::ostream *os) { *os << f.file; }

// The ACVP mode name as this library names the cipher or digest.
std::string mechanism_name(const AcvpFile &f, const std::string &mode) {
    if (std::string(f.key) == "cipher") {
        return mode + "-CTR";
    }
    return mode == "SHA-1" ? "SHA1" : mode;
}

bool available(const AcvpFile &f, const std::string &name) {
    if (std::string(f.key) == "cipher") {
        return true;
    }
    EVP_MD *md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    EVP_MD_free(md);
    ERR_clear_all();
    return md != nullptr;
}

class DrbgAcvp : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<AcvpFile> {};

TEST_P(DrbgAcvp, EveryCaseGivesItsReturnedBits) {
    const AcvpFile &f = GetParam();
    const Json j = Json::parse_file(kvrl_test::vector_path(std::string("acvp/") + f.file + ".json"));
    std::map<std::string, int> unavailable;
    for (const Json &g : j["testGroups"].array()) {
        const std::string name = mechanism_name(f, g["mode"].str());
        if (!available(f, name)) {
            ++unavailable[name];
            continue;
        }
        const bool pr = g["predResistance"].boolean();
        const int df = std::string(f.key) == "cipher" ? (g["derFunc"].boolean() ? 1 : 0) : -1;
        const size_t out_len = static_cast<size_t>(g["returnedBitsLen"].integer() / 8);
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE(name + " df " + std::to_string(df) + " pr " + std::to_string(pr) + " tcId " +
                         std::to_string(t["tcId"].integer()));
            RandCtx parent = test_parent(t.hex("entropyInput"), t.hex("nonce"));
            ASSERT_NE(parent, nullptr);
            RandCtx drbg = make(f.algorithm, parent.get());
            ASSERT_NE(drbg, nullptr);
            const Bytes pers = t.hex("persoString");
            ASSERT_TRUE(instantiate(drbg.get(), {f.algorithm, f.key, name.c_str(), df}, &pers));
            Bytes out(out_len);
            for (const Json &o : t["otherInput"].array()) {
                const Bytes adin = o.hex("additionalInput");
                const Bytes ent = o.hex("entropyInput");
                const unsigned char *a = adin.empty() ? nullptr : adin.data();
                if (o["intendedUse"].str() == "reSeed") {
                    ASSERT_TRUE(set_entropy(parent.get(), ent));
                    ASSERT_EQ(EVP_RAND_reseed(drbg.get(), 0, nullptr, 0, a, adin.size()), 1);
                } else {
                    if (pr) {
                        ASSERT_TRUE(set_entropy(parent.get(), ent));
                    }
                    ASSERT_EQ(EVP_RAND_generate(drbg.get(), out.data(), out.size(), 0, pr ? 1 : 0, a, adin.size()), 1);
                }
            }
            EXPECT_EQ(kvrl_test::to_hex(out), kvrl_test::to_hex(t.hex("returnedBits")));
        }
    }
    for (const auto &[name, groups] : unavailable) {
        // Digests that this build's providers do not offer (yet).
        std::printf("note: %s not offered; %d group(s) of %s not run\n", name.c_str(), groups, f.file);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DrbgAcvp, ::testing::ValuesIn(kFiles),
                         [](const auto &info) { return std::string(info.param.file); });

}  // namespace
}  // namespace kvrl_rand_test
