// scrypt: the examples of RFC 7914, section 12 (checked against Botan), the
// memory limits and the cost parameters, reset and duplicate.
#include "test/providers/implementations/kdfs/password_kdf_support.h"

namespace {

using kvrl_pwtest::Bytes;
using kvrl_pwtest::expect_error;
using kvrl_pwtest::Kdf;
using kvrl_pwtest::Params;
using kvrl_test::from_hex;

// Checks scrypt against known answers, then tests its cost parameters and memory limit. Errors
// come at two moments: a single value that is invalid by itself is refused by set, while the
// combination of N, r, p and the limit is judged by derive, once all of them are known. The memory
// refusals carry the envelope library's code rather than the provider's, so those checks name the
// library explicitly. Settings persist in the context until they are replaced or reset.
class Scrypt : public kvrl_pwtest::KdfTest {
  protected:
    // The array is named q because p is one of the costs. The memory limit is left out, so the
    // context's current limit applies unless the caller adds one.
    static Params costs(const std::string &pass, const std::string &salt, uint64_t n, uint64_t r, uint64_t p) {
        Params q;
        q.octets("pass", pass).octets("salt", salt).u64("n", n).u64("r", r).u64("p", p);
        return q;
    }
};

TEST_F(Scrypt, Rfc7914Examples) {
    struct Case {
        const char *pass;
        const char *salt;
        uint64_t n, r, p;
        const char *want;
    };
    // The fourth example (N = 2^20) needs a gigabyte and is left out.
    // clang-format off
    constexpr Case kCases[] = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
         "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
         "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
         "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.pass);
        Kdf kdf("SCRYPT");
        // The largest row needs 128 * 8 * 16384 bytes, which is 16 MiB, so the default limit does
        // not have to be raised.
        EXPECT_EQ(kdf.derive(64, costs(c.pass, c.salt, c.n, c.r, c.p)), from_hex(c.want));
    }
}

TEST_F(Scrypt, NamesAndIdentifierReachTheSameKdf) {
    for (const char *name : {"id-scrypt", "1.3.6.1.4.1.11591.4.11"}) {
        Kdf kdf(name);
        // Only the length is compared: the point is that the name leads to a working scrypt. With
        // N = 16 and r = 1 the large table takes just 2 KiB.
        EXPECT_EQ(kdf.derive(64, costs("", "", 16, 1, 1)).size(), 64u) << name;
    }
}

// The large table takes 128 * N * r bytes. N = 2^21 with r = 8 makes 2 GiB, and N = 2^22 makes 4
// GiB. In the last row the table is exactly the 1 MiB allowed, and the further 128 * r * p = 1024
// bytes push the total over. The second and third rows need little or are stopped by scrypt's own
// bounds on N and on p * r, which are reported with the same reason.
TEST_F(Scrypt, MemoryLimitsRaiseAnError) {
    struct Case {
        const char *what;
        uint64_t n, r, p, maxmem;
    };
    // clang-format off
    const Case kCases[] = {
        {"the defaults doubled",           uint64_t{1} << 21, 8, 1, 0},
        {"N at 2^(16 r)",                  65536, 1, 1, 0},
        {"p r reaching 2^30",              16, 1u << 15, 1u << 15, 0},
        // Limits of 4 GiB and more count as 4 GiB - 1: asking for more
        // than that is refused with an error, not a quiet 0.
        {"4 GiB asked, limit 2^40",        uint64_t{1} << 22, 8, 1, uint64_t{1} << 40},
        {"4 GiB asked, limit 2^32",        uint64_t{1} << 22, 8, 1, uint64_t{1} << 32},
        {"over the limit asked",           1024, 8, 1, 1024 * 1024},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Kdf kdf("SCRYPT");
        Params p = costs("pw", "salt", c.n, c.r, c.p);
        // Zero in the table means that the default limit stays. It cannot be passed on, because
        // set refuses a maxmem_bytes of 0.
        if (c.maxmem != 0) {
            p.u64("maxmem_bytes", c.maxmem);
        }
        int r = -1;
        EXPECT_TRUE(kdf.derive(32, &p, &r).empty());
        EXPECT_EQ(r, 0);
        expect_error(EVP_R_MEMORY_LIMIT_EXCEEDED, c.what, ERR_LIB_EVP);
    }
}

TEST_F(Scrypt, TheDefaultsFitTheDefaultLimit) {
    // Blen + Vlen of the defaults is within 1025 MiB: a null output checks
    // the costs without deriving.
    Kdf kdf("SCRYPT");
    Params p;
    p.octets("pass", std::string("pw")).octets("salt", std::string("s"));
    ASSERT_EQ(kdf.set(p), 1);
    // The defaults need a 1 GiB table (128 * 8 * 2^20 bytes) and a 1 KiB block. Password and salt
    // are set first so that nothing but the costs can decide the answer.
    EXPECT_EQ(EVP_KDF_derive(kdf.get(), nullptr, 32, nullptr), 1);
    // N = 32768 with r = 1 is below 2^16 and passes.
    EXPECT_EQ(EVP_KDF_derive(kdf.get(), nullptr, 32, Params().u64("n", 32768).u64("r", 1).get()), 1);
}

TEST_F(Scrypt, CostsAreCheckedWhenSet) {
    struct Case {
        const char *key;
        uint64_t value;
    };
    // N has to be a power of two above 1: 3 is not a power of two, and 1 is one but too small.
    for (const Case c :
         {Case{"n", 3}, Case{"n", 1}, Case{"n", 0}, Case{"r", 0}, Case{"p", 0}, Case{"maxmem_bytes", 0}}) {
        Kdf kdf("SCRYPT");
        Params p;
        p.u64(c.key, c.value);
        EXPECT_EQ(kdf.set(p), 0) << c.key << " " << c.value;
        // These refusals show only in the return value. A caller who looks for a reason on the
        // queue finds none, unlike with the memory limit.
        kvrl_pwtest::expect_no_error(c.key);
    }
    // A refused N leaves the one before.
    Kdf kdf("SCRYPT");
    Params good = costs("", "", 16, 1, 1);
    ASSERT_EQ(kdf.set(good), 1);
    Params bad;
    bad.u64("n", 3);
    EXPECT_EQ(kdf.set(bad), 0);
    EXPECT_EQ(kdf.derive(64), from_hex("77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
                                       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"));
}

TEST_F(Scrypt, ResetRestoresTheCostsAndDuplicateCopiesThem) {
    Kdf kdf("SCRYPT");
    Params p = costs("", "", 16, 1, 1);
    p.text("properties", "provider=default");
    ASSERT_EQ(kdf.set(p), 1);
    Kdf copy = kdf.dup();
    ASSERT_TRUE(copy.ok());
    kdf.reset();
    EXPECT_EQ(copy.derive(64).size(), 64u);
    // Back to N = 2^20 with the default limit: a small limit now refuses.
    Params again;
    // The 1 MiB limit tells the two states apart: N = 16 with r = 1 needs about 2 KiB and would
    // still pass, the default costs need 1 GiB and do not. Password and salt are given again
    // because the reset dropped them, and their absence would be an error of its own.
    again.octets("pass", std::string("")).octets("salt", std::string("")).u64("maxmem_bytes", 1u << 20);
    EXPECT_TRUE(kdf.derive(64, std::move(again)).empty());
    expect_error(EVP_R_MEMORY_LIMIT_EXCEEDED, "defaults after reset", ERR_LIB_EVP);
    EXPECT_EQ(kdf.size(), SIZE_MAX);
}

TEST_F(Scrypt, PropertiesThatFindNoSha256AreRefused) {
    Kdf kdf("SCRYPT");
    Params p;
    p.text("properties", "provider=nowhere");
    // SHA-256 is looked up while the parameters are set, so a query that nothing matches fails
    // here and not at the derive.
    EXPECT_EQ(kdf.set(p), 0);
    expect_error(PROV_R_UNABLE_TO_LOAD_SHA256, "properties");
}

TEST_F(Scrypt, DeriveNeedsPasswordAndSalt) {
    Kdf a("SCRYPT");
    // The costs stay at their defaults, which are within the default limit, so the refusal can
    // only come from the missing value.
    EXPECT_TRUE(a.derive(16, std::move(Params().octets("salt", Bytes(4, 1)))).empty());
    expect_error(PROV_R_MISSING_PASS, "pass");
    Kdf b("SCRYPT");
    EXPECT_TRUE(b.derive(16, std::move(Params().octets("pass", Bytes(4, 1)))).empty());
    expect_error(PROV_R_MISSING_SALT, "salt");
}

}  // namespace
