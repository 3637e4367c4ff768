// The fixed-output digests beside SHA: MD5-SHA1, MD5, SM3, RIPEMD-160 and
// NULL of the default provider, MD4, MDC2, WHIRLPOOL and RIPEMD-160 of the
// legacy provider: the standards' answers through the envelope, the
// constants of each row, the context parameters of MD5-SHA1 and MDC2, and
// the capacity a final needs.
#include "test/providers/implementations/digests/digest_support.h"

#include <kovrel/provider.h>

#include "internal/prov_digests.h"

#include <gtest/gtest.h>

namespace kvrl_test {
namespace {

class FixedProv : public OpenerTest {
  protected:
    // An explicit activation ends the automatic one of "default".
    void SetUp() override {
        ASSERT_NE(default_ = KVRL_PROVIDER_activate_by_name(nullptr, "default"), nullptr);
        ASSERT_NE(legacy_ = KVRL_PROVIDER_activate_by_name(nullptr, "legacy"), nullptr);
    }
    void TearDown() override {
        for (KVRL_PROVIDER *p : {legacy_, default_}) {
            if (p != nullptr) {
                EXPECT_EQ(KVRL_PROVIDER_release(p), 1);
            }
        }
    }
    KVRL_PROVIDER *default_ = nullptr;
    KVRL_PROVIDER *legacy_ = nullptr;
};

struct Row {
    const char *name;     // the row's main name
    const char *answers;  // its name in known_answers.txt, or null
    const char *propq;    // the provider that offers it
    std::vector<const char *> aliases;
    Constants want;
};

// clang-format off
const Row kRows[] = {
    {"SM3", "SM3", "provider=default", {"1.2.156.10197.1.401"}, {64, 32, 0, 0}},
    {"MD5", "MD5", "provider=default", {"SSL3-MD5", "1.2.840.113549.2.5"}, {64, 16, 0, 0}},
    {"MD5-SHA1", nullptr, "provider=default", {}, {64, 36, 0, 0}},
    {"RIPEMD-160", "RIPEMD160", "provider=default", {"RIPEMD160", "RIPEMD", "RMD160", "1.3.36.3.2.1"}, {64, 20, 0, 0}},
    {"NULL", nullptr, "provider=default", {}, {0, 0, 0, 0}},
    {"MD4", "MD4", "provider=legacy", {"1.2.840.113549.2.4"}, {64, 16, 0, 0}},
    {"MDC2", "MDC2", "provider=legacy", {"2.5.8.3.101"}, {8, 16, 0, 0}},
    {"WHIRLPOOL", "WHIRLPOOL", "provider=legacy", {"1.0.10118.3.0.55"}, {64, 64, 0, 0}},
    {"RIPEMD-160", "RIPEMD160", "provider=legacy", {"RIPEMD160", "RMD160"}, {64, 20, 0, 0}},
};
// clang-format on

TEST_F(FixedProv, KnownAnswersNamesAndConstants) {
    for (const Row &row : kRows) {
        MdPtr md = fetch_md(row.name, row.propq);
        ASSERT_NE(md.get(), nullptr) << row.name << " " << row.propq;
        EXPECT_EQ(row.want, constants_of(md.get())) << row.name;
        for (const char *alias : row.aliases) {
            MdPtr again = fetch_md(alias, row.propq);
            EXPECT_EQ(again.get(), md.get()) << alias;
        }
        if (row.answers == nullptr) {
            continue;
        }
        for (const auto &ka : known_answers(row.answers)) {
            EXPECT_EQ(ka.digest, to_hex(envelope_digest(md.get(), ka.message))) << row.name << " of " << ka.label;
        }
    }
}

// The legacy digests need the legacy provider; RIPEMD-160 is one table
// under both providers.
TEST_F(FixedProv, ProvidersOfTheRows) {
    MdPtr from_default = fetch_md("RIPEMD-160", "provider=default");
    MdPtr from_legacy = fetch_md("RIPEMD160", "provider=legacy");
    EXPECT_NE(from_default.get(), from_legacy.get());
    const Bytes m = text("abc");
    EXPECT_EQ(to_hex(envelope_digest(from_default.get(), m)), to_hex(envelope_digest(from_legacy.get(), m)));

    for (const char *name : {"MD4", "MDC2", "WHIRLPOOL"}) {
        EXPECT_EQ(EVP_MD_fetch(nullptr, name, "provider=default"), nullptr) << name;
    }
    ERR_clear_all();
    ASSERT_EQ(KVRL_PROVIDER_release(legacy_), 1);
    legacy_ = nullptr;
    EXPECT_EQ(EVP_MD_fetch(nullptr, "MD4", nullptr), nullptr);
    ERR_clear_all();
    MdPtr still = fetch_md("RIPEMD-160");
}

// MD5-SHA1 is MD5 then SHA-1 of the same input; its SSLv3 master-secret
// step (RFC 6101 section 5.6.8) wraps both halves, and only an octet
// string of 48 bytes is one.
TEST_F(FixedProv, Md5Sha1AndTheSsl3MasterSecret) {
    MdPtr md = fetch_md("MD5-SHA1");
    MdPtr md5 = fetch_md("MD5");
    MdPtr sha1 = fetch_md("SHA1");
    const Bytes msg = text("abc");
    const std::string plain = to_hex(envelope_digest(md.get(), msg));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d", plain);

    Bytes ms(48);
    for (size_t i = 0; i < ms.size(); ++i) {
        ms[i] = static_cast<uint8_t>(0xa0 + i);
    }
    // The construction itself, over the plain digests.
    auto wrap = [&](const EVP_MD *h, size_t npad) {
        Bytes inner = msg;
        inner.insert(inner.end(), ms.begin(), ms.end());
        inner.insert(inner.end(), npad, 0x36);
        const Bytes in = envelope_digest(h, inner);
        Bytes outer = ms;
        outer.insert(outer.end(), npad, 0x5c);
        outer.insert(outer.end(), in.begin(), in.end());
        return to_hex(envelope_digest(h, outer));
    };
    const std::string want = wrap(md5.get(), 48) + wrap(sha1.get(), 40);

    auto with = [&](const KVRL_PARAM &entry) {
        TableCtx t(kvrl_md5_sha1_functions);
        EXPECT_EQ(t.init(), 1);
        EXPECT_EQ(t.update(msg), 1);
        const KVRL_PARAM p[] = {entry, KVRL_PARAM_make_end()};
        const int set = t.set_params(p);
        unsigned char out[36];
        size_t outl = 0;
        EXPECT_EQ(t.final(out, &outl, sizeof out), 1);
        return std::pair{set, to_hex(out, outl)};
    };
    EXPECT_EQ(std::pair(1, want), with(KVRL_PARAM_make_octet_string("ssl3-ms", ms.data(), 48)));
    EXPECT_EQ(std::pair(0, plain), with(KVRL_PARAM_make_octet_string("ssl3-ms", ms.data(), 47)));
    std::string as_text(ms.begin(), ms.end());
    EXPECT_EQ(std::pair(1, plain), with(KVRL_PARAM_make_utf8_string("ssl3-ms", as_text.data(), 48)));

    // Init applies the array too, after its restart.
    TableCtx t(kvrl_md5_sha1_functions);
    const KVRL_PARAM short_ms[] = {KVRL_PARAM_make_octet_string("ssl3-ms", ms.data(), 47), KVRL_PARAM_make_end()};
    EXPECT_EQ(t.init(short_ms), 0);
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
}

// Pad type 2 adds a block of 0x80 and zeros even to whole blocks; any
// other pads only a partial block, with zeros.
TEST_F(FixedProv, Mdc2PadType) {
    auto mdc2 = [](const Bytes &m, const KVRL_PARAM *params) {
        TableCtx t(kvrl_mdc2_functions);
        EXPECT_EQ(t.init(params), 1);
        EXPECT_EQ(t.update(m), 1);
        unsigned char out[16];
        size_t outl = 0;
        EXPECT_EQ(t.final(out, &outl, sizeof out), 1);
        return to_hex(out, outl);
    };
    unsigned int two = 2, one = 1;
    const KVRL_PARAM pad2[] = {KVRL_PARAM_make_uint("pad-type", &two), KVRL_PARAM_make_end()};
    const KVRL_PARAM pad1[] = {KVRL_PARAM_make_uint("pad-type", &one), KVRL_PARAM_make_end()};
    const Bytes eight = text("12345678");
    EXPECT_NE(mdc2(eight, pad1), mdc2(eight, pad2));
    EXPECT_EQ(mdc2(eight, nullptr), mdc2(eight, pad1));
    Bytes padded = eight;
    padded.push_back(0x80);
    padded.resize(16, 0);
    EXPECT_EQ(mdc2(padded, pad1), mdc2(eight, pad2));
    const Bytes five = text("12345");
    EXPECT_EQ(mdc2(five, pad1), mdc2(Bytes{'1', '2', '3', '4', '5', 0, 0, 0}, pad1));

    TableCtx t(kvrl_mdc2_functions);
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_uint("pad-type", &one), KVRL_PARAM_make_uint("pad-type", &two),
                                KVRL_PARAM_make_end()};
    EXPECT_EQ(t.init(twice), 0);
    EXPECT_EQ(take_reason(), PROV_R_REPEATED_PARAMETER);
    const char *word = "2";
    const KVRL_PARAM bad[] = {KVRL_PARAM_make_utf8_string("pad-type", const_cast<char *>(word), 0),
                              KVRL_PARAM_make_end()};
    EXPECT_EQ(t.set_params(bad), 0);
    EXPECT_EQ(newest_reason(), PROV_R_FAILED_TO_GET_PARAMETER);
}

// A final needs room for the whole output, and the NULL digest writes
// nothing whatever the room.
TEST_F(FixedProv, FinalCapacity) {
    struct Case {
        const KVRL_DISPATCH *table;
        size_t size;
    };
    const Case cases[] = {{kvrl_md5_sha1_functions, 36},  {kvrl_md5_functions, 16}, {kvrl_sm3_functions, 32},
                          {kvrl_ripemd160_functions, 20}, {kvrl_md4_functions, 16}, {kvrl_mdc2_functions, 16},
                          {kvrl_whirlpool_functions, 64}};
    for (const Case &c : cases) {
        TableCtx t(c.table);
        ASSERT_EQ(t.init(), 1);
        ASSERT_EQ(t.update(text("abc")), 1);
        Bytes out(c.size + 4, 0xee);
        size_t outl = 99;
        EXPECT_EQ(t.final(out.data(), &outl, c.size - 1), 0) << c.size;
        EXPECT_EQ(Bytes(c.size + 4, 0xee), out);
        EXPECT_EQ(outl, 99u);
        ASSERT_EQ(t.final(out.data(), &outl, c.size + 4), 1);
        EXPECT_EQ(outl, c.size);
        EXPECT_EQ(out[c.size], 0xee);
    }

    MdPtr null = fetch_md("NULL");
    MdCtxPtr c = started(null.get());
    ASSERT_EQ(EVP_DigestUpdate(c.get(), "abc", 3), 1);
    unsigned char out[4] = {1, 2, 3, 4};
    unsigned int len = 99;
    ASSERT_EQ(EVP_DigestFinal_ex(c.get(), out, &len), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(to_hex(out, 4), "01020304");
    EXPECT_EQ(EVP_MD_get_size(null.get()), 0);
}

}  // namespace
}  // namespace kvrl_test
