// The legacy provider's PBKDF1 and PVKKDF: answers of Botan's PBKDF1 and of
// coreutils' digests, the digest-length rules, and PBKDF1's opaque-key
// entries.
#include "test/providers/implementations/kdfs/password_kdf_support.h"

#include <kovrel/core.h>
#include <kovrel/provider.h>

#include "internal/dispatch_table.h"
#include "providers/implementations/include/ciphercommon.h"
#include "providers/implementations/include/kdf_tables.h"

namespace {

using kvrl_pwtest::Bytes;
using kvrl_pwtest::expect_error;
using kvrl_pwtest::Kdf;
using kvrl_pwtest::Params;
using kvrl_pwtest::text_bytes;
using kvrl_test::from_hex;

class LegacyKdfs : public kvrl_pwtest::KdfTest {
  protected:
    void SetUp() override {
        ERR_clear_all();
        // The default provider first (the fallback), then the legacy one.
        EXPECT_TRUE(kvrl_pwtest::have_digest("SHA1"));
        legacy_ = KVRL_PROVIDER_activate_by_name(nullptr, "legacy");
        ASSERT_NE(legacy_, nullptr);
    }
    void TearDown() override { KVRL_PROVIDER_release(legacy_); }

    KVRL_PROVIDER *legacy_ = nullptr;
};

TEST_F(LegacyKdfs, Pbkdf1MatchesBotan) {
    struct Case {
        const char *digest;
        const char *pass;
        const char *salt;
        uint64_t iter;
        const char *want;
    };
    // clang-format off
    constexpr Case kCases[] = {
        // One hash: MD5("passwordsaltsalt"), also coreutils' md5sum.
        {"MD5",    "password", "73616c7473616c74", 1, "fdbdf3419fff98bdb0241390f62a9db3"},
        {"SHA1",   "password", "78578e5a5d63cb06", 1000, "dc19847e05c64d2faf10ebfb4a3d2a20b4e35efe"},
        {"SHA1",   "pass", "3132333435363738", 2, "b9d97c081ae375cb3b3d"},
        {"SHA256", "long password here", "73616c7473616c7473616c74", 3,
         "5fe3e6f86034fd542770f707468d706b798a53c52a74c05ef28f903736dc0c00"},
    };
    // clang-format on
    for (const Case &c : kCases) {
        if (!kvrl_pwtest::have_digest(c.digest)) {
            continue;
        }
        SCOPED_TRACE(c.want);
        Kdf kdf("PBKDF1");
        const Bytes want = from_hex(c.want);
        Params p;
        p.text("digest", c.digest)
            .octets("pass", std::string(c.pass))
            .octets("salt", from_hex(c.salt))
            .u64("iter", c.iter);
        EXPECT_EQ(kdf.derive(want.size(), std::move(p)), want);
        Kdf copy = kdf.dup();
        EXPECT_EQ(copy.derive(want.size()), want);
    }
}

TEST_F(LegacyKdfs, Pbkdf1IterationsZeroAndOneAgreeAndTheDigestBoundsTheLength) {
    Kdf kdf("PBKDF1");
    Params p;
    p.text("digest", "SHA1").octets("pass", std::string("a")).octets("salt", std::string("bc"));
    ASSERT_EQ(kdf.set(p), 1);
    // SHA1("abc") of FIPS 180-4.
    const Bytes abc = from_hex("a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(kdf.derive(20), abc);
    EXPECT_EQ(kdf.derive(20, std::move(Params().u64("iter", 1))), abc);
    EXPECT_EQ(kdf.derive(8, std::move(Params().u64("iter", 0))), Bytes(abc.begin(), abc.begin() + 8));
    int r = -1;
    EXPECT_TRUE(kdf.derive(21, nullptr, &r).empty());
    EXPECT_EQ(r, 0);
    expect_error(PROV_R_LENGTH_TOO_LARGE, "21 bytes");
    EXPECT_EQ(kdf.size(), SIZE_MAX);
    kdf.reset();
    // After a reset there is no digest: the digest layer refuses.
    EXPECT_TRUE(
        kdf.derive(20, std::move(Params().octets("pass", std::string("a")).octets("salt", std::string("b")))).empty());
    ERR_clear_all();
}

TEST_F(LegacyKdfs, PvkKdfIsOneSha1OfSaltAndPassword) {
    Kdf kdf("PVKKDF");
    Params p;
    p.octets("salt", from_hex("8f1c005a112233445566778899aabbcc")).octets("pass", std::string("password"));
    ASSERT_EQ(kdf.set(p), 1);
    // coreutils' sha1sum over salt || password.
    EXPECT_EQ(kdf.derive(20), from_hex("5e9e5bb33f466e573fd40d963f802a5fcc132a9f"));
    // A buffer of another length is refused, not filled in part.
    struct Case {
        size_t len;
        int reason;
    };
    for (const Case c : {Case{16, PROV_R_LENGTH_TOO_LARGE}, Case{21, PROV_R_WRONG_OUTPUT_BUFFER_SIZE},
                         Case{40, PROV_R_WRONG_OUTPUT_BUFFER_SIZE}}) {
        int r = -1;
        EXPECT_TRUE(kdf.derive(c.len, nullptr, &r).empty()) << c.len;
        EXPECT_EQ(r, 0);
        expect_error(c.reason, std::to_string(c.len));
    }
    // Reset restores SHA1.
    kdf.reset();
    EXPECT_EQ(kdf.derive(20, std::move(p)), from_hex("5e9e5bb33f466e573fd40d963f802a5fcc132a9f"));
}

TEST_F(LegacyKdfs, PvkKdfNamesWhatIsMissing) {
    Kdf a("PVKKDF");
    EXPECT_TRUE(a.derive(20, std::move(Params().octets("salt", Bytes(4, 1)))).empty());
    expect_error(PROV_R_MISSING_PASS, "pass");
    Kdf b("PVKKDF");
    EXPECT_TRUE(b.derive(20, std::move(Params().octets("pass", Bytes(4, 1)))).empty());
    expect_error(PROV_R_MISSING_SALT, "salt");
}

using SetSkey = int (*)(void *, void *, const char *);
using DeriveSkey = void *(*)(void *, const char *, void *, void (*)(void), size_t, const KVRL_PARAM *);
using NewCtx = void *(*)(void *);
using FreeCtx = void (*)(void *);
using SetParams = int (*)(void *, const KVRL_PARAM *);
using Derive = int (*)(void *, unsigned char *, size_t, const KVRL_PARAM *);

template <class F>
F fn(int id) {
    return reinterpret_cast<F>(kvrl::dispatch::find(kvrl_pbkdf1_functions, id));
}

// What the import of a key management received.
struct Imported {
    int selection = 0;
    Bytes raw;
};
Imported g_imported;

void *record_import(void *provctx, int selection, const KVRL_PARAM params[]) {
    g_imported.selection = selection;
    const KVRL_PARAM *raw = KVRL_PARAM_find_const(params, "raw-bytes");
    const void *v = nullptr;
    size_t n = 0;
    if (raw == nullptr || KVRL_PARAM_get_octet_string_ptr(raw, &v, &n) == 0) {
        return nullptr;
    }
    g_imported.raw.assign(static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + n);
    return provctx;
}

TEST_F(LegacyKdfs, Pbkdf1TakesPasswordAndSaltFromOpaqueKeys) {
    void *ctx = fn<NewCtx>(KVRL_FUNC_KDF_NEWCTX)(nullptr);
    ASSERT_NE(ctx, nullptr);
    unsigned char pw[] = {'a'}, salt[] = {'b', 'c'};
    PROV_SKEY kpass{pw, 1}, ksalt{salt, 2}, knull{nullptr, 4}, kempty{nullptr, 0};
    auto set = fn<SetSkey>(KVRL_FUNC_KDF_SET_SKEY);
    EXPECT_EQ(set(ctx, &kpass, "pass"), 1);
    EXPECT_EQ(set(ctx, &ksalt, "salt"), 1);
    // Only "pass" and "salt" are keys.
    EXPECT_EQ(set(ctx, &kpass, "iter"), 0);
    EXPECT_EQ(set(ctx, &kpass, nullptr), 0);
    EXPECT_EQ(set(ctx, nullptr, "pass"), 0);
    // The refused keys changed nothing: the derive still sees "a" and "bc".
    Params p;
    p.text("digest", "SHA1");
    ASSERT_EQ(fn<SetParams>(KVRL_FUNC_KDF_SET_CTX_PARAMS)(ctx, p.get()), 1);
    auto derive = fn<DeriveSkey>(KVRL_FUNC_KDF_DERIVE_SKEY);
    int marker = 0;
    g_imported = {};
    EXPECT_EQ(derive(ctx, "GENERIC-SECRET", &marker, reinterpret_cast<void (*)(void)>(&record_import), 20, nullptr),
              &marker);
    EXPECT_EQ(g_imported.selection, 2);
    EXPECT_EQ(g_imported.raw, from_hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // No import function or no length: nothing.
    EXPECT_EQ(derive(ctx, "GENERIC-SECRET", &marker, nullptr, 20, nullptr), nullptr);
    EXPECT_EQ(derive(ctx, "GENERIC-SECRET", &marker, reinterpret_cast<void (*)(void)>(&record_import), 0, nullptr),
              nullptr);
    // An empty key (no bytes, no data) is an empty value.
    EXPECT_EQ(set(ctx, &kempty, "salt"), 1);
    // A key without data but with a length leaves the field empty: the
    // derive then misses its password.
    EXPECT_EQ(set(ctx, &knull, "pass"), 1);
    unsigned char out[20];
    EXPECT_EQ(fn<Derive>(KVRL_FUNC_KDF_DERIVE)(ctx, out, sizeof out, nullptr), 0);
    expect_error(PROV_R_MISSING_PASS, "pass from a key without data");
    fn<FreeCtx>(KVRL_FUNC_KDF_FREECTX)(ctx);
}

}  // namespace
