// KDFs through a derive context: Wycheproof's HKDF cases through the
// "HKDF" key exchange, and the sizes the exchanges report.
#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <cstdint>
#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

// Drives KDFs through EVP_PKEY_derive on contexts made from a name instead of a key, so the input,
// secret included, arrives as parameters. A context comes from derive_ctx already initialised,
// takes its parameters if it needs them and then derives. The length argument carries the buffer
// size in and the output size out, so it has to be set again before another derive.
class KdfExchange : public PkeyTest {};

// Gives null when the creation or the init fails, so callers assert on the result before applying
// parameters, which can only follow the init.
Ctx derive_ctx(const char *name) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr));
    if (c == nullptr || EVP_PKEY_derive_init_noparams(c.get()) != 1) {
        return nullptr;
    }
    return c;
}

TEST_F(KdfExchange, WycheproofHkdf) {
    struct File {
        const char *file, *digest;
    };
    for (const File &f : {File{"hkdf_sha256_test.json", "SHA2-256"}, File{"hkdf_sha512_test.json", "SHA2-512"}}) {
        const Json doc = Json::parse_file(vector_path(std::string("wycheproof/") + f.file));
        int cases = 0;
        for (const Json &g : doc["testGroups"].array()) {
            for (const Json &t : g["tests"].array()) {
                SCOPED_TRACE(std::string(f.file) + " tcId " + std::to_string(t["tcId"].integer()));
                Bytes ikm = t.hex("ikm"), salt = t.hex("salt"), info = t.hex("info");
                std::string digest = f.digest;
                KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", digest.data(), 0),
                                       KVRL_PARAM_make_octet_string("key", ikm.data(), ikm.size()),
                                       KVRL_PARAM_make_octet_string("salt", salt.data(), salt.size()),
                                       KVRL_PARAM_make_octet_string("info", info.data(), info.size()),
                                       KVRL_PARAM_make_end()};
                Ctx c = derive_ctx("HKDF");
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), params), 1);
                // The wanted size goes in through len and must come back unchanged for a valid
                // case. HKDF can give at most 255 hash blocks, 8160 bytes with SHA-256.
                size_t len = static_cast<size_t>(t["size"].integer());
                Bytes out(len);
                const int ok = EVP_PKEY_derive(c.get(), out.data(), &len);
                if (t["result"].str() == "valid") {
                    ASSERT_EQ(ok, 1);
                    EXPECT_EQ(out, t.hex("okm"));
                    EXPECT_EQ(len, out.size());
                } else {
                    EXPECT_NE(ok, 1);
                }
                ERR_clear_all();
                ++cases;
            }
        }
        // Counted per file, so that a file with few or no vectors can't pass unnoticed.
        EXPECT_GT(cases, 50);
    }
}

// A KDF of any length reports the largest size and fills the buffer; one
// of fixed size (HKDF's extract step) derives exactly that size into a
// larger buffer and refuses a smaller one.
TEST_F(KdfExchange, Sizes) {
    Ctx prf = derive_ctx("TLS1-PRF");
    ASSERT_NE(prf, nullptr);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_derive(prf.get(), nullptr, &len), 1);
    // SIZE_MAX stands for "no upper limit" and is not a length to allocate; the query works here
    // with no parameter set.
    EXPECT_EQ(len, SIZE_MAX);

    Bytes ikm(22, 0x0b);
    char digest[] = "SHA2-256", mode[] = "EXTRACT_ONLY";
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", digest, 0),
                           KVRL_PARAM_make_octet_string("key", ikm.data(), ikm.size()),
                           KVRL_PARAM_make_utf8_string("mode", mode, 0), KVRL_PARAM_make_end()};
    Ctx c = derive_ctx("HKDF");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), params), 1);
    ASSERT_EQ(EVP_PKEY_derive(c.get(), nullptr, &len), 1);
    // The extract step is a single HMAC, so its size is that of the digest: 32 bytes for SHA-256.
    EXPECT_EQ(len, 32u);
    Bytes out(40);
    len = out.size();
    ASSERT_EQ(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
    EXPECT_EQ(len, 32u);
    // One byte short of the 32 needed. The buffer itself still holds 40, so the refusal rests on
    // len alone.
    len = 31;
    EXPECT_NE(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
    EXPECT_EQ(take_reason(), PROV_R_OUTPUT_BUFFER_TOO_SMALL);
}

}  // namespace
