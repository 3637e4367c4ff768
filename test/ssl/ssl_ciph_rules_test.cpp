// The cipher rule language and the TLS 1.3 suite lists: rule strings give
// golden ordered lists, refusals give their reasons, and a refused string
// leaves the installed lists as they were.
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/ssl_cipher.h>

#include "ssl/ssl_cert.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_local.h"
#include "ssl/ssl_methods.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A context of the given method; the extra bits are taken away from it as
// if its providers lacked them.
struct Ctx {
    SSL_CTX *ctx;
    explicit Ctx(const SSL_PROTOCOL_METHOD *method = TLS_generic_method(), uint32_t no_enc = 0, uint32_t no_kx = 0)
        : ctx(SSL_CTX_create(method)) {
        EXPECT_NE(ctx, nullptr);
        if (ctx != nullptr) {
            ctx->disabled_enc_bits |= no_enc;
            ctx->disabled_kx_bits |= no_kx;
        }
    }
    ~Ctx() { SSL_CTX_release(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
};

std::string names(const KOVREL_SK *sk) {
    std::string s;
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        s += (s.empty() ? "" : ":");
        s += ssl_suite_at(sk, i)->name;
    }
    return s;
}

uint32_t newest_reason() {
    const unsigned long e = ERR_peek_newest_code();
    return uint32_t(e & ERR_REASON_MASK);
}

// One compile into lists of its own, with the context's certificate record
// starting from no Suite B mode and security level 1.
struct Compiled {
    KOVREL_SK *list = nullptr;
    KOVREL_SK *by_id = nullptr;
    KOVREL_SK *tls13 = nullptr;
    uint32_t flags = 0;
    int level = 1;
    bool ok = false;

    Compiled(const Ctx &c, const char *rules, const char *tls13_text = "") {
        EXPECT_EQ(set_ciphersuites(&tls13, tls13_text), 1);
        SSL_CERT *cert = kvrl::ssl::own_cert(c.ctx);
        cert->cert_flags = 0;
        cert->security_level = 1;
        ok = ssl_compile_cipher_list(c.ctx, tls13, &list, &by_id, rules, cert) != nullptr;
        flags = cert->cert_flags;
        level = cert->security_level;
    }
    ~Compiled() {
        KOVREL_sk_release(list);
        KOVREL_sk_release(by_id);
        KOVREL_sk_release(tls13);
    }
    std::string text() const { return names(list); }
};

class CipherRules : public kvrl_test::OpenerTest {
  protected:
    Ctx tls_;
};

TEST_F(CipherRules, GoldenLists) {
    struct Case {
        const char *rules;
        const char *expected;
    };
    const Case cases[] = {
        // Suite names add in the order given; "@STRENGTH" sorts by bits.
        {"AES128-SHA:AES256-SHA", "AES128-SHA:AES256-SHA"},
        {"AES128-SHA:AES256-SHA:@STRENGTH", "AES256-SHA:AES128-SHA"},
        {"aes128-sha:TLS_RSA_WITH_AES_256_CBC_SHA", "AES128-SHA:AES256-SHA"},
        // "-" takes a suite out for now, "!" for good, "+" moves it to the end.
        {"AES256-SHA:AES128-SHA:-AES256-SHA:AES256-SHA", "AES128-SHA:AES256-SHA"},
        {"AES256-SHA:AES128-SHA:!AES256-SHA:AES256-SHA", "AES128-SHA"},
        {"AES128-SHA:AES256-SHA:+AES128-SHA", "AES256-SHA:AES128-SHA"},
        {"AES128-SHA:-ALL:AES256-SHA", "AES256-SHA"},
        {"AES128-SHA:!ALL:AES256-SHA", ""},
        // Joined words narrow: every part must hold.
        {"kECDHE+aRSA+AESGCM", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE+AESGCM+aECDSA", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLSv1.2+kRSA+aRSA+AESGCM", "AES256-GCM-SHA384:AES128-GCM-SHA256"},
        {"kRSA+kDHE", ""},
        {"kRSA+kDHE:AES128-SHA", "AES128-SHA"},
        {"NOSUCHWORD:AES128-SHA", "AES128-SHA"},
        {"NOSUCH+WORD+", ""},
        // Anonymous suites, strongest first; the null cipher last.
        {"AECDH", "AECDH-AES256-SHA:AECDH-AES128-SHA:AECDH-NULL-SHA"},
        // The default order inside a selection: the AES-CBC suites were
        // added before the Camellia ones, so they lead each strength.
        {"SHA256+kRSA", "AES256-SHA256:CAMELLIA256-SHA256:AES128-SHA256:CAMELLIA128-SHA256:NULL-SHA256"},
        // "TLSv1.2" is the lowest version, not "usable with TLS 1.2".
        {"TLSv1.2+ECDHE+aRSA+SHA1", ""},
        {"TLSv1+ECDHE+aRSA+SHA1", "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-NULL-SHA"},
        // Keywords ignore letter case.
        {"high+kecdhe+arsa+aesgcm", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"},
        // The class keywords: CCM-8 suites are MEDIUM.
        {"MEDIUM+ECDHE", "ECDHE-ECDSA-AES256-CCM8:ECDHE-ECDSA-AES128-CCM8"},
        // Suite names of the removed triple-DES suites match nothing.
        {"EDH-RSA-DES-CBC3-SHA:3DES", ""},
        {"@SECLEVEL=3", ""},
        {"", ""},
        {"   ,;:", ""},
    };
    for (const Case &k : cases) {
        Compiled c(tls_, k.rules);
        EXPECT_TRUE(c.ok) << k.rules;
        EXPECT_EQ(c.text(), k.expected) << k.rules;
    }
}

TEST_F(CipherRules, DefaultListAndItsSpellings) {
    Compiled all(tls_, "ALL:!COMPLEMENTOFDEFAULT:!eNULL");
    ASSERT_TRUE(all.ok);
    Compiled def(tls_, "DEFAULT");
    Compiled def_x(tls_, "defaultX");
    Compiled high_case(tls_, "High");
    Compiled high(tls_, "HIGH");
    EXPECT_EQ(def.text(), all.text());
    EXPECT_EQ(def_x.text(), all.text()) << "the unknown word after DEFAULT is ignored";
    EXPECT_EQ(high_case.text(), high.text());
    // The head of the default list: ECDHE-ECDSA then ECDHE-RSA with AEAD,
    // strongest first; no null cipher, no anonymous or non-default suite.
    const std::string head =
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-CHACHA20-POLY1305:"
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "DHE-RSA-AES128-GCM-SHA256";
    EXPECT_EQ(all.text().substr(0, head.size()), head);
    for (int i = 0; i < KOVREL_sk_count(all.list); ++i) {
        const SSL_CIPHER_SUITE *s = ssl_suite_at(all.list, i);
        EXPECT_EQ(s->strength_class & 0x20, 0u) << s->name;
        EXPECT_NE(s->enc_bits, 0x20u) << s->name;
        EXPECT_NE(s->auth_bits, 0x4u) << s->name;
    }
    // "DEFAULT:!RSA" kills exactly the suites with RSA key exchange and
    // RSA authentication.
    Compiled no_rsa(tls_, "DEFAULT:!RSA");
    std::vector<std::string> expect;
    for (int i = 0; i < KOVREL_sk_count(all.list); ++i) {
        const SSL_CIPHER_SUITE *s = ssl_suite_at(all.list, i);
        if (!(s->kx_bits == 1 && s->auth_bits == 1)) {
            expect.push_back(s->name);
        }
    }
    std::string joined;
    for (const std::string &n : expect) {
        joined += (joined.empty() ? "" : ":") + n;
    }
    EXPECT_EQ(no_rsa.text(), joined);
    EXPECT_LT(expect.size(), size_t(KOVREL_sk_count(all.list)));
    // The list by id holds the same suites, ordered by id.
    ASSERT_EQ(KOVREL_sk_count(all.by_id), KOVREL_sk_count(all.list));
    for (int i = 1; i < KOVREL_sk_count(all.by_id); ++i) {
        EXPECT_LT(ssl_suite_at(all.by_id, i - 1)->id, ssl_suite_at(all.by_id, i)->id);
    }
}

// The default order, computed independently as one stable sort with the
// keys the ordering steps stand for, matches the list the rule walk builds.
TEST_F(CipherRules, DefaultOrderIsTheStableSortOfItsKeys) {
    std::vector<const SSL_CIPHER_SUITE *> model;
    const SSL_CTX *ctx = tls_.ctx;
    for (unsigned i = 0; i < 167; ++i) {
        const SSL_CIPHER_SUITE *c = ssl3_cipher_at(i);
        if ((c->kx_bits & ctx->disabled_kx_bits) || (c->auth_bits & ctx->disabled_auth_bits) ||
            (c->enc_bits & ctx->disabled_enc_bits) || (c->mac_bits & ctx->disabled_mac_bits)) {
            continue;
        }
        model.push_back(c);
    }
    const auto group = [](const SSL_CIPHER_SUITE *c) {
        if (c->kx_bits == 0x4) {
            return c->auth_bits == 0x8 ? 0 : 1;  // ECDHE-ECDSA, then other ECDHE
        }
        if (c->enc_bits & 0x3000) {
            return 2;
        }
        if (c->enc_bits & 0x80000) {
            return 3;
        }
        return (c->enc_bits & 0x3C0C0) ? 4 : 5;
    };
    // ECDHE suites take part in the AES-GCM, ChaCha and AES adds by cipher
    // after their deletion, in their ECDSA-first order.
    const auto add_rank = [&group](const SSL_CIPHER_SUITE *c) {
        const int g = group(c);
        if (g > 1) {
            return g * 2;
        }
        const int by_cipher = (c->enc_bits & 0x3000)    ? 2
                              : (c->enc_bits & 0x80000) ? 3
                              : (c->enc_bits & 0x3C0C0) ? 4
                                                        : 5;
        return by_cipher * 2 - 1;
    };
    std::stable_sort(model.begin(), model.end(), [&](const SSL_CIPHER_SUITE *a, const SSL_CIPHER_SUITE *b) {
        const int ra = add_rank(a), rb = add_rank(b);
        if (ra != rb) {
            return ra < rb;
        }
        // Inside an ECDHE slot, ECDSA first.
        return group(a) < group(b);
    });
    const auto to_end_rank = [](const SSL_CIPHER_SUITE *c) {
        int r = 0;  // the later move wins: MD5, anonymous, RSA, PSK, RC4
        if (c->mac_bits & 0x1) r = 1;
        if (c->auth_bits & 0x4) r = 2;
        if (c->kx_bits & 0x1) r = 3;
        if (c->kx_bits & 0x8) r = 4;
        return r;
    };
    std::stable_sort(model.begin(), model.end(), [&](auto *a, auto *b) { return to_end_rank(a) < to_end_rank(b); });
    std::stable_sort(model.begin(), model.end(), [](auto *a, auto *b) { return a->strength_bits > b->strength_bits; });
    const auto bump = [&model](auto key) {
        std::stable_sort(model.begin(), model.end(), [&key](auto *a, auto *b) { return key(a) > key(b); });
    };
    bump([](auto *c) { return c->min_tls_version == 0x0303; });
    bump([](auto *c) { return (c->mac_bits & 0x40) != 0; });
    bump([](auto *c) { return (c->kx_bits & 0x6) != 0; });
    bump([](auto *c) { return (c->kx_bits & 0x6) != 0 && (c->mac_bits & 0x40) != 0; });
    // "ALL" adds every suite but the null-cipher ones in the default order.
    Compiled all_in_order(tls_, "ALL");
    std::string expect;
    for (auto *c : model) {
        if (c->enc_bits != 0x20) {
            expect += (expect.empty() ? "" : ":") + std::string(c->name);
        }
    }
    EXPECT_EQ(all_in_order.text(), expect);
}

TEST_F(CipherRules, Refusals) {
    struct Case {
        const char *rules;
        uint32_t reason;
    };
    const Case cases[] = {
        {"HIGH(", SSL_R_INVALID_COMMAND},       {"HIGH+", SSL_R_INVALID_COMMAND},
        {"!", SSL_R_INVALID_COMMAND},           {"AES128-SHA:-", SSL_R_INVALID_COMMAND},
        {"@SECLEVEL=6", SSL_R_INVALID_COMMAND}, {"@SECLEVEL=30", SSL_R_INVALID_COMMAND},
        {"@STRENGTHS", SSL_R_INVALID_COMMAND},  {"@", SSL_R_INVALID_COMMAND},
    };
    for (const Case &k : cases) {
        ERR_clear_all();
        Compiled c(tls_, k.rules);
        EXPECT_FALSE(c.ok) << k.rules;
        EXPECT_EQ(c.list, nullptr) << k.rules;
        EXPECT_EQ(newest_reason(), k.reason) << k.rules;
    }
    // A failing special command after a good one: the level stays set
    // although the compile fails, and the later rules still ran.
    Compiled c(tls_, "@SECLEVEL=2:@NOPE:AES128-SHA");
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.level, 2);
}

TEST_F(CipherRules, SuiteB) {
    struct Case {
        const char *rules;
        uint32_t flags;
        const char *expected;
    };
    const Case cases[] = {
        {"SUITEB128ONLY", 0x10000, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"SUITEB128C2", 0x30000, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"SUITEB128", 0x30000, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"suiteb192:AES128-SHA", 0x20000, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    };
    for (const Case &k : cases) {
        Compiled c(tls_, k.rules);
        EXPECT_TRUE(c.ok) << k.rules;
        EXPECT_EQ(c.flags, k.flags) << k.rules;
        EXPECT_EQ(c.text(), k.expected) << k.rules;
    }
    const Ctx old(kvrl::ssl::tls11_generic_method());  // a method restricted to TLS 1.1
    ERR_clear_all();
    Compiled refused(old, "SUITEB128");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_AT_LEAST_TLS_1_2_NEEDED_IN_SUITEB_MODE));
}

TEST_F(CipherRules, MissingImplementationsDisableSuitesAndAliases) {
    const Ctx env(TLS_generic_method(), 0x10, 0x102);  // no IDEA, no DH key exchange
    Compiled all(env, "ALL:COMPLEMENTOFALL");
    for (int i = 0; i < KOVREL_sk_count(all.list); ++i) {
        const SSL_CIPHER_SUITE *s = ssl_suite_at(all.list, i);
        EXPECT_NE(s->enc_bits, 0x10u) << s->name;
        EXPECT_EQ(s->kx_bits & 0x102, 0u) << s->name;
    }
    Compiled idea(env, "IDEA:IDEA-CBC-SHA:kDHE:kGOST:aGOST:SRP");
    EXPECT_TRUE(idea.ok);
    EXPECT_EQ(idea.text(), "");
    // DTLS: suites without a DTLS version range are never candidates.
    const Ctx dtls(DTLS_generic_method());
    Compiled d(dtls, "ALL:COMPLEMENTOFALL");
    for (int i = 0; i < KOVREL_sk_count(d.list); ++i) {
        EXPECT_NE(ssl_suite_at(d.list, i)->min_dtls_version, 0) << ssl_suite_at(d.list, i)->name;
    }
}

TEST_F(CipherRules, Tls13ListsLeadTheResult) {
    Compiled c(tls_, "AES128-SHA", SSL_default_tls13_suites());
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.text(), "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:AES128-SHA");
    Compiled only13(tls_, "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256");
    EXPECT_TRUE(only13.ok);
    EXPECT_EQ(only13.text(), "TLS_AES_128_GCM_SHA256") << "a TLS 1.3 name is no rule word";
    // A TLS 1.3 suite whose cipher the context lacks leaves the TLS 1.3 list.
    const Ctx no_sm4(TLS_generic_method(), 0x1000000);
    Compiled sm4(no_sm4, "", "TLS_SM4_GCM_SM3:TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(sm4.text(), "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(names(sm4.tls13), "TLS_AES_128_GCM_SHA256");
}

TEST_F(CipherRules, Tls13SuiteListTexts) {
    struct Case {
        const char *text;
        bool ok;
        const char *expected;  // of the list after the call
    };
    const Case cases[] = {
        {"TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", true, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"},
        {" tls_aes_128_gcm_sha256 :\tTLS_AES_128_GCM_SHA256 ", true, "TLS_AES_128_GCM_SHA256"},
        {"NOSUCH:TLS_CHACHA20_POLY1305_SHA256", true, "TLS_CHACHA20_POLY1305_SHA256"},
        {"TLS_RSA_WITH_AES_128_CBC_SHA:TLS_SHA384_SHA384", true, "TLS_SHA384_SHA384"},
        {"", true, ""},
        {":::", false, "TLS_AES_256_GCM_SHA384"},
        {"NOSUCH", false, "TLS_AES_256_GCM_SHA384"},
        {"AES128-SHA", false, "TLS_AES_256_GCM_SHA384"},
    };
    for (const Case &k : cases) {
        KOVREL_SK *list = nullptr;
        ASSERT_EQ(set_ciphersuites(&list, "TLS_AES_256_GCM_SHA384"), 1);
        ERR_clear_all();
        EXPECT_EQ(set_ciphersuites(&list, k.text), k.ok ? 1 : 0) << k.text;
        EXPECT_EQ(names(list), k.expected) << k.text;
        if (!k.ok) {
            EXPECT_EQ(newest_reason(), uint32_t(SSL_R_NO_CIPHER_MATCH)) << k.text;
        }
        KOVREL_sk_release(list);
    }
    // A name of 80 characters or more is skipped, not cut.
    const std::string longname = "TLS_AES_128_GCM_SHA256" + std::string(60, ' ') + "X";
    KOVREL_SK *list = nullptr;
    EXPECT_EQ(set_ciphersuites(&list, (longname + ":TLS_AES_256_GCM_SHA384").c_str()), 1);
    EXPECT_EQ(names(list), "TLS_AES_256_GCM_SHA384");
    KOVREL_sk_release(list);
}

// A TLS 1.3 suite that cannot be appended stops the list text with
// "internal error" and then refuses it as naming nothing ("no cipher
// match"), the old list kept; a list that cannot be made adds no reason of
// its own to the allocator's.
TEST(CipherRulesAllocation, AFailedAppendOfATls13SuiteIsNoMatch) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [] {
        using kvrl_test::g_failing;
        bool append_failed = false;
        for (long n = 0; n < 20; ++n) {
            KOVREL_SK *list = nullptr;
            ERR_clear_all();
            g_failing.arm(n);
            const int rv = set_ciphersuites(&list, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
            const bool failed = g_failing.failed;
            g_failing.arm(-1);
            if (!failed) {
                EXPECT_EQ(rv, 1);
                KOVREL_sk_release(list);
                break;
            }
            EXPECT_EQ(rv, 0) << n;
            EXPECT_EQ(list, nullptr) << n;
            std::vector<uint32_t> reasons;
            bool ssl_reason = false;
            while (const uint32_t e = ERR_take_oldest_code()) {
                reasons.push_back(uint32_t(e & ERR_REASON_MASK));
                ssl_reason = ssl_reason || ERR_CODE_LIB(e) == ERR_LIB_SSL;
            }
            if (n == 0) {
                EXPECT_FALSE(ssl_reason) << "the list itself could not be made";
            }
            if (std::find(reasons.begin(), reasons.end(), uint32_t(ERR_R_INTERNAL_ERROR)) != reasons.end()) {
                append_failed = true;
                EXPECT_EQ(reasons.back(), uint32_t(SSL_R_NO_CIPHER_MATCH)) << n;
            }
        }
        EXPECT_TRUE(append_failed);
    });
}

TEST_F(CipherRules, MergingANewTls13List) {
    Compiled c(tls_, "AES128-SHA:AES256-SHA", SSL_default_tls13_suites());
    KOVREL_SK *tls13 = nullptr;
    ASSERT_EQ(set_ciphersuites(&tls13, "TLS_AES_128_GCM_SHA256:TLS_SM4_GCM_SM3"), 1);
    const Ctx no_sm4(TLS_generic_method(), 0x1000000);  // skipped, but kept in the TLS 1.3 list
    ASSERT_EQ(ssl_merge_tls13_suites(no_sm4.ctx, &c.list, &c.by_id, tls13), 1);
    EXPECT_EQ(names(c.list), "TLS_AES_128_GCM_SHA256:AES128-SHA:AES256-SHA");
    EXPECT_EQ(names(tls13), "TLS_AES_128_GCM_SHA256:TLS_SM4_GCM_SM3");
    EXPECT_EQ(names(c.by_id), "AES128-SHA:AES256-SHA:TLS_AES_128_GCM_SHA256");
    KOVREL_sk_release(tls13);
}

// A rule string giving no suite below TLS 1.3 is refused with "no cipher
// match" with its lists installed; one that does not compile changes
// nothing.
TEST_F(CipherRules, ARefusedListIsInstalled) {
    const SSL_CTX *ctx = tls_.ctx;
    SSL_CERT *cert = kvrl::ssl::own_cert(tls_.ctx);
    KOVREL_SK *tls13 = nullptr;
    ASSERT_EQ(set_ciphersuites(&tls13, SSL_default_tls13_suites()), 1);
    KOVREL_SK *list = nullptr, *by_id = nullptr;
    ASSERT_EQ(ssl_set_cipher_list_checked(ctx, 0, tls13, &list, &by_id, "AES128-SHA", cert), 1);
    ERR_clear_all();
    EXPECT_EQ(ssl_set_cipher_list_checked(ctx, 0, tls13, &list, &by_id, "TLS_AES_128_GCM_SHA256", cert), 0);
    EXPECT_EQ(newest_reason(), uint32_t(SSL_R_NO_CIPHER_MATCH));
    EXPECT_EQ(names(list), "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(names(by_id), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    // A malformed string leaves what is installed.
    const KOVREL_SK *before = list;
    EXPECT_EQ(ssl_set_cipher_list_checked(ctx, 0, tls13, &list, &by_id, "HIGH(", cert), 0);
    EXPECT_EQ(list, before);
    KOVREL_sk_release(list);
    KOVREL_sk_release(by_id);
    KOVREL_sk_release(tls13);
}

TEST_F(CipherRules, CountsSuitesBelowTls13) {
    KOVREL_SK *sk = ssl_suite_list_create(false);
    ASSERT_NE(sk, nullptr);
    for (uint16_t code : {0x1301, 0x1305, 0xC02F, 0x002F, 0x0081}) {
        const uint8_t b[2] = {uint8_t(code >> 8), uint8_t(code)};
        ASSERT_GT(KOVREL_sk_append(sk, ssl3_cipher_by_code(b)), 0);
    }
    EXPECT_EQ(ssl_count_pre_tls13_ciphers(sk, 0), 3);
    EXPECT_EQ(ssl_count_pre_tls13_ciphers(sk, 1), 2) << "the GOST suite has no DTLS range";
    EXPECT_EQ(ssl_count_pre_tls13_ciphers(nullptr, 0), 0);
    KOVREL_sk_release(sk);
}

}  // namespace
