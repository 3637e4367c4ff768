// The built-in providers: their parameters, what each offers per
// operation, and the default provider's capabilities.
#include "test/support/opener.h"

#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/prov_common.h"
#include "internal/providers.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

class Builtin : public kvrl_test::OpenerTest {
  protected:
    // Each test works in a library context of its own, so the providers that one test activates do
    // not show up in another.
    void SetUp() override {
        ctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(nullptr, ctx_);
    }
    // Every activation is paired with one release, and the releases come before the context is
    // freed, because the providers belong to it.
    void TearDown() override {
        for (KVRL_PROVIDER *p : loaded_) {
            EXPECT_EQ(1, KVRL_PROVIDER_release(p));
        }
        KVRL_LIB_CTX_free(ctx_);
    }
    // Activates a provider and remembers it for TearDown; a null result is reported but not
    // stored, so TearDown releases only real ones. Callers must check for null themselves, as this
    // function cannot stop the test.
    KVRL_PROVIDER *load(const char *name) {
        KVRL_PROVIDER *p = KVRL_PROVIDER_activate_by_name(ctx_, name);
        EXPECT_NE(nullptr, p) << name;
        if (p != nullptr) {
            loaded_.push_back(p);
        }
        return p;
    }
    KVRL_LIB_CTX *ctx_ = nullptr;
    std::vector<KVRL_PROVIDER *> loaded_;
};

TEST_F(Builtin, EveryProviderReportsItsNameVersionAndStatus) {
    const struct {
        const char *name, *full_name;
    } providers[] = {{"default", "Kovrel Default Provider"},
                     {"base", "Kovrel Base Provider"},
                     {"legacy", "Kovrel Legacy Provider"},
                     {"null", "Kovrel Null Provider"}};
    for (const auto &p : providers) {
        SCOPED_TRACE(p.name);
        KVRL_PROVIDER *prov = load(p.name);
        ASSERT_NE(nullptr, prov);
        const KVRL_PARAM *described = KVRL_PROVIDER_describe_params(prov);
        ASSERT_NE(nullptr, described);
        std::vector<std::string> keys;
        // The description is an array that ends with an entry whose key is null. The comparison
        // after the loop fixes the order of the keys as well as their names.
        for (const KVRL_PARAM *d = described; d->key != nullptr; ++d) {
            keys.push_back(d->key);
        }
        EXPECT_EQ((std::vector<std::string>{"name", "version", "buildinfo", "status"}), keys);
        char *name = nullptr, *version = nullptr, *buildinfo = nullptr;
        int status = 0;
        // The pointer parameters make the provider store the address of its own text, so nothing
        // is copied and the test has nothing to free.
        KVRL_PARAM params[] = {
            KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_NAME, &name, 0),
            KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_VERSION, &version, 0),
            KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_BUILDINFO, &buildinfo, 0),
            KVRL_PARAM_make_int(KVRL_PROV_PARAM_STATUS, &status),
            KVRL_PARAM_make_end(),
        };
        ASSERT_EQ(1, KVRL_PROVIDER_query_params(prov, params));
        EXPECT_STREQ(p.full_name, name);
        EXPECT_STREQ("4.1.1", version);
        EXPECT_STREQ("4.1.1", buildinfo);
        EXPECT_EQ(1, status);
        int only = 0;
        // A request may name just some of the parameters; the provider answers what is asked and
        // does not fail over the rest.
        KVRL_PARAM just_status[] = {KVRL_PARAM_make_int(KVRL_PROV_PARAM_STATUS, &only), KVRL_PARAM_make_end()};
        ASSERT_EQ(1, KVRL_PROVIDER_query_params(prov, just_status));
        EXPECT_EQ(1, only);
    }
}

// Per operation: a table (so far without rows) or none.
TEST_F(Builtin, WhatEachProviderOffersPerOperation) {
    const struct {
        const char *name;
        std::vector<int> operations;
    } offers[] = {
        {"default", {1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 20, 21, 22}},
        {"base", {5, 20, 21, 22}},
        {"legacy", {1, 2, 4, 15}},
        {"null", {}},
    };
    for (const auto &o : offers) {
        SCOPED_TRACE(o.name);
        KVRL_PROVIDER *prov = load(o.name);
        ASSERT_NE(nullptr, prov);
        // Runs over all numbers from 0 to 30, so the gaps between the listed operations are
        // checked as well: an operation that is offered but not listed fails the test.
        for (int op = 0; op <= 30; ++op) {
            // Starts at -1 so that the 0 expected below proves that the call wrote it, even for an
            // operation the provider does not offer.
            int no_cache = -1;
            const KVRL_ALGORITHM *algs = KVRL_PROVIDER_ask_operation(prov, op, &no_cache);
            const bool offered = std::find(o.operations.begin(), o.operations.end(), op) != o.operations.end();
            EXPECT_EQ(offered, algs != nullptr) << op;
            EXPECT_EQ(0, no_cache) << op;
            // Every question is paired with a return, also when the answer was null.
            KVRL_PROVIDER_return_operation(prov, op, algs);
        }
    }
}

TEST_F(Builtin, TheNullProviderIsActivatedAndOffersNothing) {
    KVRL_PROVIDER *null = load("null");
    ASSERT_NE(nullptr, null);
    EXPECT_EQ(1, KVRL_PROVIDER_available(ctx_, "null"));
    // Its context is the core's handle.
    EXPECT_EQ(static_cast<void *>(null), KVRL_PROVIDER_get0_provider_ctx(null));
}

struct Walk {
    int calls = 0;
    // The number of the call at which collect asks for an end, counted from 1.
    int stop_at = 0;  // 0: never
    std::vector<std::string> names;
};

// Called once for each record of a capability. A record has either a group name or a signature
// algorithm name, so trying one key and then the other lets a single callback serve both lists.
int collect(const KVRL_PARAM params[], void *arg) {
    auto *w = static_cast<Walk *>(arg);
    ++w->calls;
    const char *name = nullptr;
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "tls-group-name");
    if (p == nullptr) {
        p = KVRL_PARAM_find_const(params, "tls-sigalg-name");
    }
    if (p != nullptr && KVRL_PARAM_get_utf8_string_ptr(p, &name)) {
        // The name is copied into a string of its own, so the list does not depend on how long the
        // record's text lives.
        w->names.push_back(name);
    }
    // A return of 0 ends the walk. With stop_at at 3 the first two calls return 1 and the third
    // returns 0, so calls ends at 3.
    return w->stop_at == 0 || w->calls < w->stop_at ? 1 : 0;
}

TEST_F(Builtin, TheDefaultProviderListsTheTlsGroupsAndSignatureAlgorithms) {
    KVRL_PROVIDER *dflt = load("default");
    ASSERT_NE(nullptr, dflt);
    Walk groups;
    // The capability name is given in lower case here and in upper case further down; the match
    // does not depend on case.
    ASSERT_EQ(1, KVRL_PROVIDER_get_capabilities(dflt, "tls-group", collect, &groups));
    EXPECT_EQ(27, groups.calls);
    ASSERT_EQ(27u, groups.names.size());
    EXPECT_EQ("X25519MLKEM768", groups.names.front());
    EXPECT_EQ("x25519", groups.names[1]);
    EXPECT_EQ("ffdhe8192", groups.names.back());
    Walk sigalgs;
    ASSERT_EQ(1, KVRL_PROVIDER_get_capabilities(dflt, "TLS-SIGALG", collect, &sigalgs));
    EXPECT_EQ(16, sigalgs.calls);
    EXPECT_EQ("ML-DSA-44", sigalgs.names.front());
    EXPECT_EQ("SM2", sigalgs.names.back());
    Walk stops;
    stops.stop_at = 3;
    // The 0 from the callback becomes the result of the whole call, so a walk that was stopped
    // cannot be told from an unknown capability by the result alone; the call count shows the
    // difference.
    EXPECT_EQ(0, KVRL_PROVIDER_get_capabilities(dflt, "TLS-GROUP", collect, &stops));
    EXPECT_EQ(3, stops.calls);
    Walk none;
    // The name has to match in full: one extra letter makes it unknown, and the callback is not
    // called at all.
    EXPECT_EQ(0, KVRL_PROVIDER_get_capabilities(dflt, "TLS-GROUPS", collect, &none));
    EXPECT_EQ(0, none.calls);
}

// One group record, entry by entry: texts count their end byte, numbers
// are 32 bits.
TEST_F(Builtin, AGroupRecordHoldsItsEntriesInOrder) {
    KVRL_PROVIDER *dflt = load("default");
    ASSERT_NE(nullptr, dflt);
    struct First {
        std::vector<std::string> keys;
        const KVRL_PARAM *record = nullptr;
    } first;
    ASSERT_EQ(0, KVRL_PROVIDER_get_capabilities(
                     dflt, "TLS-GROUP",
                     [](const KVRL_PARAM params[], void *arg) {
                         auto *f = static_cast<First *>(arg);
                         // Only the pointer is kept, and the checks below read through it after
                         // the walk has returned. This works only as long as the provider's record
                         // outlives the callback.
                         f->record = params;
                         for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
                             f->keys.push_back(p->key);
                         }
                         // Stops after the first record, which is why the surrounding check
                         // expects 0.
                         return 0;
                     },
                     &first));
    EXPECT_EQ((std::vector<std::string>{"tls-group-name", "tls-group-name-internal", "tls-group-alg", "tls-group-id",
                                        "tls-group-sec-bits", "tls-min-tls", "tls-max-tls", "tls-min-dtls",
                                        "tls-max-dtls", "tls-group-is-kem"}),
              first.keys);
    const KVRL_PARAM *r = first.record;
    EXPECT_EQ(static_cast<uint32_t>(KVRL_PARAM_UTF8_TEXT), r[0].data_type);
    // The sizeof of a text literal includes its end byte: 14 characters give 15.
    EXPECT_EQ(sizeof "X25519MLKEM768", r[0].data_size);
    // An empty text still has its end byte, so the size is 1 and not 0.
    EXPECT_EQ(1u, r[1].data_size) << "the empty internal name";
    // The starting values differ from the expected ones, max_tls being -1 because 0 is expected,
    // so a getter that wrote nothing would be noticed.
    unsigned id = 0, bits = 0, kem = 0;
    int min_tls = 0, max_tls = -1, min_dtls = 0;
    // The indexes follow the order of the keys checked above: entry 3 is the group id, entry 4 the
    // security bits and entry 9 the KEM flag. A new entry in the middle would shift them.
    EXPECT_TRUE(KVRL_PARAM_get_uint(&r[3], &id));
    EXPECT_TRUE(KVRL_PARAM_get_uint(&r[4], &bits));
    EXPECT_TRUE(KVRL_PARAM_get_int(&r[5], &min_tls));
    EXPECT_TRUE(KVRL_PARAM_get_int(&r[6], &max_tls));
    EXPECT_TRUE(KVRL_PARAM_get_int(&r[7], &min_dtls));
    EXPECT_TRUE(KVRL_PARAM_get_uint(&r[9], &kem));
    EXPECT_EQ(0x11ECu, id);
    EXPECT_EQ(192u, bits);
    // These are protocol versions as sent on the wire: 0x0304 is TLS 1.3 and 0xFEFC below is DTLS
    // 1.3.
    EXPECT_EQ(0x0304, min_tls);
    EXPECT_EQ(0, max_tls);
    EXPECT_EQ(0xFEFC, min_dtls);
    EXPECT_EQ(1u, kem);
    EXPECT_EQ(4u, r[3].data_size);
}

}  // namespace

// The public-key tables of the default provider list their rows in a fixed
// order (the order every walk over them sees): by first name.
TEST_F(Builtin, ThePublicKeyTablesKeepTheirOrder) {
    // Kept apart because two of the tables below end with the same twelve names.
    const std::vector<std::string> slh_dsa = {"SLH-DSA-SHA2-128s",  "SLH-DSA-SHA2-128f",  "SLH-DSA-SHA2-192s",
                                              "SLH-DSA-SHA2-192f",  "SLH-DSA-SHA2-256s",  "SLH-DSA-SHA2-256f",
                                              "SLH-DSA-SHAKE-128s", "SLH-DSA-SHAKE-128f", "SLH-DSA-SHAKE-192s",
                                              "SLH-DSA-SHAKE-192f", "SLH-DSA-SHAKE-256s", "SLH-DSA-SHAKE-256f"};
    // Takes the head by value and appends the tail to that copy, so the shared list stays
    // unchanged for its second use.
    const auto then = [](std::vector<std::string> head, const std::vector<std::string> &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // clang-format off
    const struct {
        const char *what;
        std::vector<std::string> first_names;
    } kTables[] = {
        {"default key management", then({
          "DH", "DHX", "DSA", "RSA", "RSA-PSS", "EC", "X25519", "X448", "ED25519", "ED448", "ML-DSA-44",
          "ML-DSA-65", "ML-DSA-87", "TLS1-PRF", "HKDF", "SCRYPT", "HMAC", "SIPHASH", "POLY1305", "CMAC", "SM2",
          "curveSM2", "ML-KEM-512", "ML-KEM-768", "ML-KEM-1024", "X25519MLKEM768", "X448MLKEM1024",
          "SecP256r1MLKEM768", "SecP384r1MLKEM1024", "curveSM2MLKEM768"}, slh_dsa)},
        {"default key exchange", {
          "DH", "ECDH", "X25519", "X448", "TLS1-PRF", "HKDF", "SCRYPT"}},
        {"default signatures", then({
          "DSA", "DSA-SHA1", "DSA-SHA2-224", "DSA-SHA2-256", "DSA-SHA2-384", "DSA-SHA2-512", "DSA-SHA3-224",
          "DSA-SHA3-256", "DSA-SHA3-384", "DSA-SHA3-512", "RSA", "RSA-RIPEMD160", "RSA-SHA1", "RSA-SHA2-224",
          "RSA-SHA2-256", "RSA-SHA2-384", "RSA-SHA2-512", "RSA-SHA2-512/224", "RSA-SHA2-512/256",
          "RSA-SHA3-224", "RSA-SHA3-256", "RSA-SHA3-384", "RSA-SHA3-512", "RSA-SM3", "ED25519", "ED25519ph",
          "ED25519ctx", "ED448", "ED448ph", "ECDSA", "ECDSA-SHA1", "ECDSA-SHA2-224", "ECDSA-SHA2-256",
          "ECDSA-SHA2-384", "ECDSA-SHA2-512", "ECDSA-SHA3-224", "ECDSA-SHA3-256", "ECDSA-SHA3-384",
          "ECDSA-SHA3-512", "SM2", "ML-DSA-44", "ML-DSA-65", "ML-DSA-87", "HMAC", "SIPHASH", "POLY1305",
          "CMAC"}, slh_dsa)},
    };
    // clang-format on
    for (const auto &want : kTables) {
        SCOPED_TRACE(want.what);
        std::vector<std::string> got;
        // Tables are found by their description. If no table carries the wanted one, the list
        // stays empty and the comparison fails instead of being skipped.
        for (const kvrl::providers::AlgorithmTable &t : kvrl::providers::algorithm_tables()) {
            if (std::string(t.what) == want.what) {
                for (const KVRL_ALGORITHM &a : t.rows) {
                    const std::string names = a.algorithm_names;
                    // A row may give several names separated by colons, and only the first counts
                    // here. Without a colon find returns npos, and substr then takes the whole
                    // text.
                    got.push_back(names.substr(0, names.find(':')));
                }
            }
        }
        // Compares length, content and order together, so a row that is added, removed or moved in
        // a table needs the same change in the list above.
        EXPECT_EQ(want.first_names, got);
    }
}
