// Chain verification over certtool's fixtures: a table of {leaf,
// untrusted, trusted, time, flags, depth, purpose, host} -> {result, code,
// error depth, chain length}, then the callback's view, the purpose mend,
// chain building without verification, the validity-time rules and
// contexts used wrongly; then chains signed at test time: invalid policies
// of the leaf, a pinned leaf, DSA keys that inherit their parameters, and
// revocation lists built in memory.
#include "test/crypto/x509/chain_build.h"
#include "test/crypto/x509/peer_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509_cert.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;
using Ctx = kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;

// Lies inside the leaf's validity of 2026-02-01 to 2030-02-01, so cases that are not about time
// get past the date checks and fail, if they do, for their own reason.
constexpr uint32_t kJan2027 = 1798761600u;  // 2027-01-01T00:00:00Z
constexpr uint32_t kJan2025 = 1735689600u;  // before every CA
constexpr uint32_t kJan2031 = 1924992000u;  // after the leaves

// Certificates are loaded by name through get and owned by the fixture. run builds a new store and
// context for each verification, so no setting or built chain carries over from one case to the
// next.
class Verify : public kvrl_test::OpenerTest {
  protected:
    // The pointer is borrowed: certs_ owns the certificate until the fixture goes. A name is read
    // from disk once and later calls return the same object, which lets tests compare chain
    // entries by pointer.
    X509 *get(const std::string &name) {
        auto it = certs_.find(name);
        if (it != certs_.end()) {
            return it->second.get();
        }
        std::ifstream in(kvrl_test::vector_path("x509_verify/" + name + ".der"), std::ios::binary);
        // The extra parentheses round the first iterator keep this from being parsed as a function
        // declaration. A file that cannot be opened yields an empty buffer, and the failure then
        // shows at the null check below.
        const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const unsigned char *p = der.data();
        // d2i_X509 advances the pointer it is given, so it gets a variable of its own. The null
        // first argument asks for a new object, which the cache then takes over.
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(x, nullptr) << name;
        // A failed decode is cached as null too, so a second request for the same name returns
        // null without another expectation failure.
        certs_.emplace(name, Cert(x));
        return x;
    }

    // Everything worth comparing is copied out of the context as plain numbers, because the
    // context and its chain are gone once run returns.
    struct Outcome {
        // 1 for a pass and 0 for a failed verification; -1 is the answer to a context that cannot
        // be used.
        int ret;
        // Can differ from X509_V_OK although ret is 1, when a callback let a failure pass.
        int error;
        // Counted from the leaf at 0 upwards, so in leaf, inter, root the root is at 2.
        int depth;
        int chain;
        // How many certificates at the leaf's end did not come from the store: 2 for leaf and
        // inter under a trusted root.
        int num_untrusted;
    };

    // Optional settings have a value that means "leave alone": 0 for flags and purpose, null for
    // host and callback, but -1 for depth, since a depth of 0 is a real limit. Both name lists are
    // resolved through get, so the certificates outlive the store and the context made here.
    Outcome run(const std::string &leaf, std::vector<std::string> untrusted, std::vector<std::string> trusted,
                uint32_t when, unsigned long flags = 0, int depth = -1, int purpose = 0, const char *host = nullptr,
                X509_STORE_CTX_verify_cb cb = nullptr) {
        Store store(X509_STORE_new());
        for (const auto &t : trusted) {
            EXPECT_EQ(X509_STORE_add_cert(store.get(), get(t)), 1);
        }
        // With nothing untrusted the context is given a null stack, not an empty one. The stack
        // only borrows its certificates from certs_, so it is released at the end without freeing
        // them.
        KOVREL_SK *sk = untrusted.empty() ? nullptr : KOVREL_sk_create();
        for (const auto &u : untrusted) {
            KOVREL_sk_append(sk, get(u));
        }
        Ctx ctx(X509_STORE_CTX_new());
        EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), get(leaf), sk), 1);
        // The time is fixed so that results do not depend on the day the test runs.
        X509_STORE_CTX_set_time(ctx.get(), 0, when);
        if (flags != 0) {
            X509_STORE_CTX_set_flags(ctx.get(), flags);
        }
        // The limit counts the certificates between the leaf and the anchor. Depth 0 therefore
        // accepts leaf_direct under root, a chain of 2, but refuses leaf at depth 1 as soon as
        // inter is needed.
        if (depth >= 0) {
            X509_STORE_CTX_set_depth(ctx.get(), depth);
        }
        if (purpose != 0) {
            EXPECT_EQ(X509_STORE_CTX_set_purpose(ctx.get(), purpose), 1);
        }
        if (host != nullptr) {
            EXPECT_EQ(X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0), 1);
        }
        if (cb != nullptr) {
            X509_STORE_CTX_set_verify_cb(ctx.get(), cb);
        }
        // All results are read before the stack is released and before the context goes out of
        // scope; the chain comes from a get0 call, so it still belongs to the context and is only
        // counted.
        Outcome o{};
        o.ret = X509_verify_cert(ctx.get());
        o.error = X509_STORE_CTX_get_error(ctx.get());
        o.depth = X509_STORE_CTX_get_error_depth(ctx.get());
        o.chain = KOVREL_sk_count(X509_STORE_CTX_get0_chain(ctx.get()));
        o.num_untrusted = X509_STORE_CTX_get_num_untrusted(ctx.get());
        KOVREL_sk_release(sk);
        return o;
    }

  private:
    // Sole owner of what get hands out. Later insertions do not move the certificates, so earlier
    // pointers stay valid for the whole test.
    std::map<std::string, Cert> certs_;
};

TEST_F(Verify, Table) {
    // The chain length is what had been built when verification ended, also for failures. "root
    // missing" stops with leaf and inter, so it expects length 2 and the error at depth 1, the
    // last certificate whose issuer was not found. "path length exceeded" builds leaf_sub, sub,
    // inter, root, which is 4, and blames inter at depth 2, because sub is one CA too many below
    // it.
    const struct {
        const char *name;
        const char *leaf;
        // Fixture names, in the order in which they are offered. "valid issuer preferred" puts
        // inter_expired before inter on purpose: taking simply the first issuer that matches would
        // fail with an expired certificate instead of passing.
        std::vector<std::string> untrusted, trusted;
        uint32_t when;
        unsigned long flags;
        // -1 leaves the limit unset; 0 allows no intermediate.
        int depth;
        int purpose;
        const char *host;
        // What run must report; a passing row expects X509_V_OK at depth 0.
        int ret, error, error_depth, chain;
    } cases[] = {
        {"leaf-inter-root", "leaf", {"inter"}, {"root"}, kJan2027, 0, -1, 0, nullptr, 1, X509_V_OK, 0, 3},
        {"inter trusted too", "leaf", {}, {"inter", "root"}, kJan2027, 0, -1, 0, nullptr, 1, X509_V_OK, 0, 3},
        {"direct leaf", "leaf_direct", {}, {"root"}, kJan2027, 0, -1, 0, nullptr, 1, X509_V_OK, 0, 2},
        {"self-signed, not trusted",
         "root",
         {},
         {},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         0,
         1},
        {"no issuer anywhere",
         "leaf",
         {},
         {},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         0,
         1},
        {"root missing",
         "leaf",
         {"inter"},
         {},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         1,
         2},
        {"untrusted root offered",
         "leaf",
         {"inter", "root"},
         {},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         2,
         3},
        {"look-alike root",
         "root",
         {},
         {"root_twin"},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         0,
         1},
        {"depth 0, direct", "leaf_direct", {}, {"root"}, kJan2027, 0, 0, 0, nullptr, 1, X509_V_OK, 0, 2},
        {"depth 0, one intermediate",
         "leaf",
         {"inter"},
         {"root"},
         kJan2027,
         0,
         0,
         0,
         nullptr,
         0,
         X509_V_ERR_CERT_CHAIN_TOO_LONG,
         1,
         2},
        {"partial chain",
         "leaf",
         {},
         {"inter"},
         kJan2027,
         X509_V_FLAG_PARTIAL_CHAIN,
         -1,
         0,
         nullptr,
         1,
         X509_V_OK,
         0,
         2},
        {"partial chain off",
         "leaf",
         {},
         {"inter"},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
         1,
         2},
        {"leaf itself trusted",
         "leaf",
         {},
         {"leaf"},
         kJan2027,
         X509_V_FLAG_PARTIAL_CHAIN,
         -1,
         0,
         nullptr,
         1,
         X509_V_OK,
         0,
         1},
        {"valid issuer preferred",
         "leaf",
         {"inter_expired", "inter"},
         {"root"},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         1,
         X509_V_OK,
         0,
         3},
        {"only an expired issuer",
         "leaf",
         {"inter_expired"},
         {"root"},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_CERT_HAS_EXPIRED,
         1,
         3},
        {"before the CAs",
         "leaf",
         {"inter"},
         {"root"},
         kJan2025,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_CERT_NOT_YET_VALID,
         2,
         3},
        {"after the leaf",
         "leaf",
         {"inter"},
         {"root"},
         kJan2031,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_CERT_HAS_EXPIRED,
         0,
         3},
        {"no time checks",
         "leaf",
         {"inter"},
         {"root"},
         kJan2031,
         X509_V_FLAG_NO_CHECK_TIME,
         -1,
         0,
         nullptr,
         1,
         X509_V_OK,
         0,
         3},
        {"critical extension",
         "leaf_critical",
         {"inter"},
         {"root"},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION,
         0,
         3},
        {"critical ignored",
         "leaf_critical",
         {"inter"},
         {"root"},
         kJan2027,
         X509_V_FLAG_IGNORE_CRITICAL,
         -1,
         0,
         nullptr,
         1,
         X509_V_OK,
         0,
         3},
        {"intermediate without basic constraints",
         "leaf",
         {"inter_nobc"},
         {"root"},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_INVALID_CA,
         1,
         3},
        {"path length exceeded",
         "leaf_sub",
         {"sub", "inter"},
         {"root"},
         kJan2027,
         0,
         -1,
         0,
         nullptr,
         0,
         X509_V_ERR_PATH_LENGTH_EXCEEDED,
         2,
         4},
        {"server purpose",
         "leaf",
         {"inter"},
         {"root"},
         kJan2027,
         0,
         -1,
         X509_PURPOSE_SSL_SERVER,
         nullptr,
         1,
         X509_V_OK,
         0,
         3},
        {"code-signing purpose",
         "leaf",
         {"inter"},
         {"root"},
         kJan2027,
         0,
         -1,
         X509_PURPOSE_CODE_SIGN,
         nullptr,
         0,
         X509_V_ERR_UNSUITABLE_PURPOSE,
         0,
         3},
        {"host matches", "leaf", {"inter"}, {"root"}, kJan2027, 0, -1, 0, "leaf.example", 1, X509_V_OK, 0, 3},
        {"host differs",
         "leaf",
         {"inter"},
         {"root"},
         kJan2027,
         0,
         -1,
         0,
         "other.example",
         0,
         X509_V_ERR_HOSTNAME_MISMATCH,
         0,
         3},
        {"trusted first",
         "leaf",
         {"inter", "root"},
         {"root"},
         kJan2027,
         X509_V_FLAG_TRUSTED_FIRST,
         -1,
         0,
         nullptr,
         1,
         X509_V_OK,
         0,
         3},
    };
    // Expectations do not end the loop, so one wrong row does not hide the ones after it; the name
    // printed with each value tells them apart.
    for (const auto &c : cases) {
        const Outcome o = run(c.leaf, c.untrusted, c.trusted, c.when, c.flags, c.depth, c.purpose, c.host);
        EXPECT_EQ(o.ret, c.ret) << c.name;
        EXPECT_EQ(o.error, c.error) << c.name << ": " << X509_verify_cert_error_text(o.error);
        EXPECT_EQ(o.depth, c.error_depth) << c.name;
        EXPECT_EQ(o.chain, c.chain) << c.name;
    }
}

// Untrusted first: the untrusted root B ends the first chain; the retry
// prunes it and completes the chain through the trusted cross-certificate
// of B's key to root, unless alternative chains are off.
TEST_F(Verify, AlternativeChains) {
    // Both rounds use the same certificates and differ only in one flag, so the different outcome
    // can come only from the retry.
    for (bool alt : {true, false}) {
        Store store(X509_STORE_new());
        ASSERT_EQ(X509_STORE_add_cert(store.get(), get("root")), 1);
        ASSERT_EQ(X509_STORE_add_cert(store.get(), get("cross_b")), 1);
        // The untrusted side offers a complete path of its own, leaf_b, inter_b, root_b, which
        // ends in a self-signed certificate that the store does not hold.
        KOVREL_SK *sk = KOVREL_sk_create();
        KOVREL_sk_append(sk, get("inter_b"));
        KOVREL_sk_append(sk, get("root_b"));
        Ctx ctx(X509_STORE_CTX_new());
        ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), get("leaf_b"), sk), 1);
        X509_STORE_CTX_set_time(ctx.get(), 0, kJan2027);
        X509_VERIFY_PARAM *p = X509_STORE_CTX_get0_param(ctx.get());
        // With trusted certificates looked up first, cross_b would be found before root_b and the
        // retry would never be needed.
        X509_VERIFY_PARAM_clear_flags(p, X509_V_FLAG_TRUSTED_FIRST);
        if (!alt) {
            X509_VERIFY_PARAM_set_flags(p, X509_V_FLAG_NO_ALT_CHAINS);
        }
        const int ret = X509_verify_cert(ctx.get());
        KOVREL_SK *chain = X509_STORE_CTX_get0_chain(ctx.get());
        if (alt) {
            EXPECT_EQ(ret, 1) << X509_verify_cert_error_text(X509_STORE_CTX_get_error(ctx.get()));
            // leaf_b, inter_b, cross_b, root: root_b has been dropped from the chain and two
            // certificates from the store stand in its place.
            ASSERT_EQ(KOVREL_sk_count(chain), 4);
            EXPECT_EQ(KOVREL_sk_get(chain, 2), get("cross_b"));
            EXPECT_EQ(KOVREL_sk_get(chain, 3), get("root"));
            // Only leaf_b and inter_b still count as untrusted; the pruned root_b must no longer
            // be included.
            EXPECT_EQ(X509_STORE_CTX_get_num_untrusted(ctx.get()), 2);
        } else {
            EXPECT_EQ(ret, 0);
            // Without the retry the first chain stands, leaf_b at 0, inter_b at 1 and root_b at 2,
            // and the error falls on that last one.
            EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
            EXPECT_EQ(X509_STORE_CTX_get_error_depth(ctx.get()), 2);
        }
        KOVREL_sk_release(sk);
    }
}

// Global because the callback is a plain function and has no argument through which to pass a
// destination. Each test clears it before a run. ContextMisuseAndRawKeys stores the error code,
// not the depth, in the second place.
std::vector<std::pair<int, int>> g_calls;  // (ok, depth)
// Records successes and failures alike. Since it answers 1 to both, verification goes on after an
// error, and the error code stays in the context for the test to read.
int record_cb(int ok, X509_STORE_CTX *ctx) {
    g_calls.emplace_back(ok, X509_STORE_CTX_get_error_depth(ctx));
    return 1;  // let every failure pass
}

// The callback sees every certificate from the top down, and a failure it
// lets pass leaves its code recorded while the verification succeeds.
TEST_F(Verify, CallbackView) {
    g_calls.clear();
    Outcome o = run("leaf", {"inter"}, {"root"}, kJan2027, 0, -1, 0, nullptr, record_cb);
    EXPECT_EQ(o.ret, 1);
    // One successful call for each certificate, root at 2 first and leaf at 0 last; the comparison
    // is exact, so an extra or a reordered call fails the test.
    EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{1, 2}, {1, 1}, {1, 0}}));
    EXPECT_EQ(o.num_untrusted, 2);

    g_calls.clear();
    // By 2031 the leaf has expired while inter and root are still valid, so there is just the
    // leaf's failure for the callback to excuse.
    o = run("leaf", {"inter"}, {"root"}, kJan2031, 0, -1, 0, nullptr, record_cb);
    EXPECT_EQ(o.ret, 1);
    EXPECT_EQ(o.error, X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_EQ(g_calls.front(), std::make_pair(1, 2));
    // Only the presence of a failure at depth 0 is required here, not the full list, so further
    // calls for the leaf are allowed.
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), std::make_pair(0, 0)), g_calls.end());
}

// A trusted certificate explicitly rejected for the purpose's use.
TEST_F(Verify, RejectedAnchor) {
    // The rejection goes on a copy, so the root that get returns stays as it was read from the
    // file.
    Cert root(X509_dup(get("root")));
    ASSERT_TRUE(X509_add1_reject_object(root.get(), OBJ_nid2obj(129)));  // serverAuth
    Store store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_add_cert(store.get(), root.get()), 1);
    KOVREL_SK *sk = KOVREL_sk_create();
    KOVREL_sk_append(sk, get("inter"));
    Ctx ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), get("leaf"), sk), 1);
    X509_STORE_CTX_set_time(ctx.get(), 0, kJan2027);
    // The rejection names server authentication, so it matters only when the context verifies for
    // that use; the named defaults set it up. The same chain passes in the table, where the root
    // carries no such rejection.
    ASSERT_EQ(X509_STORE_CTX_set_default(ctx.get(), "ssl_server"), 1);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 0);
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), X509_V_ERR_CERT_REJECTED);
    // The blame falls on the anchor itself at depth 2, not on the leaf whose use was asked for.
    EXPECT_EQ(X509_STORE_CTX_get_error_depth(ctx.get()), 2);
    KOVREL_sk_release(sk);
}

// An unknown purpose (check answers -1) is unsuitable in every mode, not
// only in strict mode.
int minus_one(const X509_PURPOSE *, const X509 *, int) { return -1; }

// A purpose is registered for this test alone, with a check that answers -1 whatever certificate
// it is given, and is then used through run like a built-in one.
TEST_F(Verify, PurposeCheckErrorIsUnsuitable) {
    // Asking for a free identifier keeps the new purpose from colliding with one that is already
    // in the table.
    const int id = X509_PURPOSE_next_free_id();
    ASSERT_EQ(X509_PURPOSE_add(id, X509_TRUST_SSL_SERVER, 0, minus_one, "Broken", "broken", nullptr), 1);
    for (unsigned long flags : {0ul, static_cast<unsigned long>(X509_V_FLAG_X509_STRICT)}) {
        const Outcome o = run("leaf", {"inter"}, {"root"}, kJan2027, flags, -1, id, nullptr);
        EXPECT_EQ(o.ret, 0) << flags;
        EXPECT_EQ(o.error, X509_V_ERR_UNSUITABLE_PURPOSE) << flags;
        EXPECT_EQ(o.depth, 0) << flags;
    }
    // The purpose table outlives the fixture, so the added entry is removed here. The expectations
    // in the loop do not return early, so this line is reached even when they fail.
    X509_PURPOSE_cleanup();
}

// A weaker positive answer (here 2, as for an S/MIME client certificate)
// passes outside strict mode and is unsuitable in it.
int two(const X509_PURPOSE *, const X509 *, int) { return 2; }

// The same chain and purpose are verified twice and only the strict flag differs, so the change
// from pass to failure comes from how the answer 2 is read.
TEST_F(Verify, WeakPurposeAnswerFailsOnlyInStrictMode) {
    const int id = X509_PURPOSE_next_free_id();
    ASSERT_EQ(X509_PURPOSE_add(id, X509_TRUST_SSL_SERVER, 0, two, "Weak", "weak", nullptr), 1);
    const Outcome lax = run("leaf", {"inter"}, {"root"}, kJan2027, 0, -1, id, nullptr);
    EXPECT_EQ(lax.ret, 1);
    EXPECT_EQ(lax.error, X509_V_OK);
    const Outcome strict = run("leaf", {"inter"}, {"root"}, kJan2027, X509_V_FLAG_X509_STRICT, -1, id, nullptr);
    EXPECT_EQ(strict.ret, 0);
    EXPECT_EQ(strict.error, X509_V_ERR_UNSUITABLE_PURPOSE);
    EXPECT_EQ(strict.depth, 0);
    X509_PURPOSE_cleanup();
}

// One context is used over and over; each new init makes it usable again after a verification or a
// misuse. The order matters, because the later steps rely on what the earlier ones left in the
// store and the context.
TEST_F(Verify, ContextMisuseAndRawKeys) {
    Store store(X509_STORE_new());
    Ctx ctx(X509_STORE_CTX_new());
    // Init accepts a missing certificate; the misuse is reported only when verification starts,
    // with -1 and not with the 0 of a failed chain.
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr), 1);
    EXPECT_EQ(X509_verify_cert(ctx.get()), -1);
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), X509_V_ERR_INVALID_CONTEXT);
    EXPECT_EQ(X509_verify_cert(nullptr), -1);

    // The store is still empty, so the self-signed root is not trusted and the first call gives an
    // ordinary verdict of 0. The second call finds a context that has been used and answers -1
    // until the next init.
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), get("root"), nullptr), 1);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 0);
    EXPECT_EQ(X509_verify_cert(ctx.get()), -1);  // used twice
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), X509_V_ERR_INVALID_CONTEXT);

    // A raw public key without DANE is untrusted, and the callback says so.
    g_calls.clear();
    // The context gets a bare public key and no certificate. The key belongs to the cached leaf,
    // which outlives the context's use of it.
    ASSERT_EQ(X509_STORE_CTX_init_rpk(ctx.get(), store.get(), X509_get0_pkey(get("leaf"))), 1);
    // The lambda captures nothing, so it can serve as a plain function pointer and has to write to
    // the global. It answers 0 to every call, so the failure stands.
    X509_STORE_CTX_set_verify_cb(ctx.get(), [](int ok, X509_STORE_CTX *c) {
        g_calls.emplace_back(ok, X509_STORE_CTX_get_error(c));
        return 0;
    });
    EXPECT_EQ(X509_verify_cert(ctx.get()), 0);
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), X509_V_ERR_RPK_UNTRUSTED);
    EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{0, X509_V_ERR_RPK_UNTRUSTED}}));

    // X509_STORE_CTX_verify fills in the certificate from the untrusted
    // list also for a raw key, which is still what gets verified.
    g_calls.clear();
    // There is no new init before this step: the context still has the raw key and the callback,
    // which is why the same single report is expected again although a certificate is now on
    // offer.
    KOVREL_SK *offered = KOVREL_sk_create();
    KOVREL_sk_append(offered, get("leaf_direct"));
    // The context does not take the stack over; the test releases it itself after the call.
    X509_STORE_CTX_set0_untrusted(ctx.get(), offered);
    EXPECT_EQ(X509_STORE_CTX_verify(ctx.get()), 0);
    EXPECT_EQ(X509_STORE_CTX_get0_cert(ctx.get()), get("leaf_direct"));
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), X509_V_ERR_RPK_UNTRUSTED);
    EXPECT_EQ(g_calls, (std::vector<std::pair<int, int>>{{0, X509_V_ERR_RPK_UNTRUSTED}}));
    KOVREL_sk_release(offered);

    // X509_STORE_CTX_verify takes the first untrusted certificate.
    KOVREL_SK *sk = KOVREL_sk_create();
    KOVREL_sk_append(sk, get("leaf_direct"));
    ASSERT_EQ(X509_STORE_add_cert(store.get(), get("root")), 1);
    // This init also drops the callback set above. That one answers 0 even to successful steps and
    // would turn the expected pass into a failure.
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, sk), 1);
    X509_STORE_CTX_set_time(ctx.get(), 0, kJan2027);
    EXPECT_EQ(X509_STORE_CTX_verify(ctx.get()), 1);
    // Unlike the get0 form, this returns a stack of the caller's own with a reference to each
    // certificate, so both the entries and the stack must be released. The 2 entries are
    // leaf_direct and root.
    KOVREL_SK *chain = X509_STORE_CTX_get1_chain(ctx.get());
    EXPECT_EQ(KOVREL_sk_count(chain), 2);
    KOVREL_sk_release_all(chain, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    KOVREL_sk_release(sk);
}

TEST_F(Verify, BuildChainWithoutVerifying) {
    Store store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_add_cert(store.get(), get("root")), 1);
    KOVREL_SK *sk = KOVREL_sk_create();
    KOVREL_sk_append(sk, get("inter"));
    // The flag decides whether the self-signed root is part of the result: leaf, inter, root make
    // 3 with it, and leaf and inter make 2 without.
    for (int with_ss : {0, 1}) {
        KOVREL_SK *chain = X509_build_chain(get("leaf"), sk, store.get(), with_ss, nullptr, nullptr);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(KOVREL_sk_count(chain), with_ss ? 3 : 2);
        // Each returned chain owns references to its certificates, so they are freed entry by
        // entry; sk below only borrows from the fixture and is released without that.
        KOVREL_sk_release_all(chain, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    }
    Store empty(X509_STORE_new());
    // A chain that reaches no anchor in the store gives null, not the part that could be built; a
    // missing leaf gives null as well.
    EXPECT_EQ(X509_build_chain(get("leaf"), sk, empty.get(), 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(X509_build_chain(nullptr, sk, store.get(), 1, nullptr, nullptr), nullptr);
    KOVREL_sk_release(sk);
}

TEST_F(Verify, ValidityTimes) {
    // The time check needs only the parameters and a certificate, so no store or context is set
    // up.
    X509_VERIFY_PARAM *p = X509_VERIFY_PARAM_new();
    // Starts at a value that no row expects, so a call that failed to write a code would be
    // noticed in the first row.
    int code = -1;
    X509 *leaf = get("leaf");  // 2026-02-01T00:00:00Z to 2030-02-01T00:00:00Z
    // Both ends of the validity period belong to it: the exact second of either bound passes, and
    // one second beyond it fails with the code for that side.
    const struct {
        uint32_t when;
        int ok, code;
    } cases[] = {
        {1769904000u, 1, X509_V_OK},                      // notBefore exactly
        {1769903999u, 0, X509_V_ERR_CERT_NOT_YET_VALID},  // a second before
        {1896134400u, 1, X509_V_OK},                      // notAfter exactly
        {1896134401u, 0, X509_V_ERR_CERT_HAS_EXPIRED},    // a second after
    };
    for (const auto &c : cases) {
        X509_VERIFY_PARAM_set_time(p, c.when);
        EXPECT_EQ(X509_check_validity_times(p, leaf, &code), c.ok) << c.when;
        EXPECT_EQ(code, c.code) << c.when;
    }
    // The time is still the last row's 1896134401, one second too late, so the pass can come only
    // from the flag.
    X509_VERIFY_PARAM_set_flags(p, X509_V_FLAG_NO_CHECK_TIME);
    EXPECT_EQ(X509_check_validity_times(p, leaf, &code), 1);
    EXPECT_EQ(code, X509_V_OK);
    X509_VERIFY_PARAM_free(p);

    // Forms other than the strict DER ones are format errors.
    Cert x(X509_dup(leaf));
    // New parameters, because the old ones had time checks switched off and every form below would
    // have passed.
    p = X509_VERIFY_PARAM_new();
    X509_VERIFY_PARAM_set_time(p, kJan2027);
    // In order: a two-digit year, where 30 is read as 2030; the value that stands for no expiry;
    // then three malformed texts, one without seconds, one with an offset in place of Z and one
    // with a fraction of a second. The last is well formed but means 2026-01-01, a year before the
    // time checked, so it must give expiry and not a format error.
    const struct {
        int type;
        const char *text;
        int code;
    } forms[] = {
        {V_ASN1_UTCTIME, "300201000000Z", X509_V_OK},
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", X509_V_OK},  // no expiry
        {V_ASN1_UTCTIME, "3002010000Z", X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD},
        {V_ASN1_UTCTIME, "300201000000+0100", X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD},
        {V_ASN1_GENERALIZEDTIME, "20300201000000.5Z", X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD},
        {V_ASN1_UTCTIME, "260101000000Z", X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto &f : forms) {
        ASN1_TIME *t = ASN1_STRING_type_new(f.type);
        // The text is stored as raw bytes of the chosen type, without being parsed as a time,
        // which is what lets the malformed forms get into the certificate at all.
        ASSERT_EQ(ASN1_STRING_set1_data(t, f.text, static_cast<int>(std::strlen(f.text))), 1);
        // The certificate keeps its own copy, so the temporary is freed right after.
        ASSERT_EQ(X509_set1_notAfter(x.get(), t), 1);
        ASN1_STRING_free(t);
        X509_check_validity_times(p, x.get(), &code);
        EXPECT_EQ(code, f.code) << f.text;
    }
    X509_VERIFY_PARAM_free(p);

    // Adjusting keeps a time's own form; without one the date chooses.
    const KOVREL_TIME_T base = kJan2027;
    ASN1_TIME *t = ASN1_STRING_type_new(V_ASN1_GENERALIZEDTIME);
    // The base is 2027-01-01 00:00:00; one day and 3600 seconds later is 2027-01-02 01:00:00. The
    // time passed in is changed in place and returned, and it stays a GeneralizedTime although a
    // UTCTime could hold that date.
    ASSERT_EQ(X509_time_adj_ex(t, 1, 3600, &base), t);
    // The string is built with an explicit length, so nothing depends on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t)),
              "20270102010000Z");
    ASN1_STRING_free(t);
    // With null a new time is allocated, which the test must free. One second before the base is
    // 2026-12-31 23:59:59, and a year before 2050 is written as UTCTime, with two digits.
    t = X509_time_adj(nullptr, -1, &base);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ASN1_STRING_type(t), V_ASN1_UTCTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t)),
              "261231235959Z");
    ASN1_STRING_free(t);
}

}  // namespace

namespace {

// The chain of test/vectors/x509_checks: an intermediate CA with name
// constraints (example.com and 192.168.0.0/16 permitted, x.example.com
// excluded), certificate policies (test-policy-1, anyPolicy) and
// inhibitAnyPolicy 0, and leaves of it.
class VerifyChecks : public kvrl_test::OpenerTest {
  protected:
    // Returns a certificate the caller owns, decoded anew on each call, or an empty owner when the
    // file is missing or does not decode; verify checks for that.
    static Cert load(const std::string &name) {
        std::ifstream in(kvrl_test::vector_path("x509_checks/" + name + ".der"), std::ios::binary);
        const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const unsigned char *p = der.data();
        return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }
    // {verdict, error} of the leaf over the intermediate to the root,
    // optionally with policy processing requiring test-policy-1.
    std::pair<int, int> verify(const std::string &leaf, bool require_policy) {
        // These three owners last until the function returns, longer than the stack that borrows
        // inter.
        Cert root = load("root"), inter = load("inter"), x = load(leaf);
        EXPECT_NE(root, nullptr);
        EXPECT_NE(inter, nullptr);
        EXPECT_NE(x, nullptr) << leaf;
        Store store(X509_STORE_new());
        EXPECT_EQ(X509_STORE_add_cert(store.get(), root.get()), 1);
        KOVREL_SK *untrusted = KOVREL_sk_create();
        KOVREL_sk_append(untrusted, inter.get());
        Ctx ctx(X509_STORE_CTX_new());
        EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), x.get(), untrusted), 1);
        if (require_policy) {
            X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
            // The parameters take over the policy object, so it is not freed here. The 1 makes the
            // text be read only as a dotted number, not looked up as a name.
            EXPECT_EQ(X509_VERIFY_PARAM_add0_policy(param, OBJ_txt2obj("2.16.840.1.101.3.2.1.48.1", 1)), 1);
            // The first flag turns policy processing on; the second makes it a failure when no
            // acceptable policy is left. Without the second, a leaf with the wrong policies could
            // still pass.
            X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_POLICY_CHECK | X509_V_FLAG_EXPLICIT_POLICY);
        }
        const int ret = X509_verify_cert(ctx.get());
        const int err = X509_STORE_CTX_get_error(ctx.get());
        // The tree is checked only after a pass with policies asked for; the other runs do not
        // promise one.
        if (require_policy && ret == 1) {
            EXPECT_NE(X509_STORE_CTX_get0_policy_tree(ctx.get()), nullptr);
        }
        KOVREL_sk_release(untrusted);
        return {ret, err};
    }
};

}  // namespace

// Verification runs the name constraints and, when asked, the policy tree
// over the built chain, and reports what they find.
TEST_F(VerifyChecks, NameConstraintsAndPoliciesInTheChainChecks) {
    // leaf_policy1 passes both with and without policy processing, so it serves as the control for
    // the failures beside it: two from name constraints alone and one from the required policy
    // alone.
    EXPECT_EQ(verify("leaf_policy1", false), std::make_pair(1, X509_V_OK));
    EXPECT_EQ(verify("leaf_wildcard", false), std::make_pair(0, X509_V_ERR_EXCLUDED_SUBTREE_VIOLATION));
    EXPECT_EQ(verify("leaf_outside", false), std::make_pair(0, X509_V_ERR_PERMITTED_SUBTREE_VIOLATION));
    EXPECT_EQ(verify("leaf_policy1", true), std::make_pair(1, X509_V_OK));
    EXPECT_EQ(verify("leaf_policy2", true), std::make_pair(0, X509_V_ERR_NO_EXPLICIT_POLICY));
}

namespace {

using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using KeyCtx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;
using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using Time = kvrl::Owned<ASN1_TIME, ASN1_TIME_free>;
using x509_test::Ext;
using x509_test::make_ext;
using x509_test::tlv;

// Chains made and signed here, with the keys they need: each certificate
// is read back from its DER, as a received one would be.
class SignedChains : public kvrl_test::OpenerTest {
  protected:
    // A new key for each call. The conditions run left to right and stop at the first failure, so
    // k is written only by the last of them, and a failure yields an empty owner that the tests
    // assert on.
    static Key p256() {
        KeyCtx c(EVP_PKEY_CTX_new_for_name(nullptr, "EC", nullptr));
        EVP_PKEY *k = nullptr;
        if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_CTX_set_group_name(c.get(), "P-256") != 1 ||
            EVP_PKEY_generate(c.get(), &k) != 1) {
            return Key();
        }
        return Key(k);
    }
    // certtool's 2048-bit DSA key, whose parameters the other DSA keys share.
    static Key dsa_root_key() {
        const Bytes der = kvrl_test::read_vector("dsa/certtool_dsa_2048.der");
        const unsigned char *p = der.data();
        return Key(d2i_PrivateKey(EVP_PKEY_DSA, nullptr, &p, static_cast<long>(der.size())));
    }
    // Generating from a context made for an existing key reuses its domain parameters. The tests
    // need this: parameters inherited from the root are right for a lower key only if it was made
    // with the same ones. It also avoids generating parameters anew.
    static Key dsa_key_like(EVP_PKEY *params) {
        KeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, params, nullptr));
        EVP_PKEY *k = nullptr;
        if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_generate(c.get(), &k) != 1) {
            return Key();
        }
        return Key(k);
    }
    static kvrl::Owned<X509_NAME, X509_NAME_free> cn(const char *text) { return x509_test::make_name({{"CN", text}}); }
    // An extension by its OID and value, both in hex.
    struct RawExt {
        std::string oid;
        bool critical;
        // The DER that goes inside the extension's octet string. It is not checked when added, so
        // a test can pass a malformed value.
        std::string value;
    };

    // A certificate of key for the subject CN, issued under issuer_cn and
    // signed with signer; CAs get basic constraints and keyCertSign with
    // cRLSign.
    static Cert issue(const char *subject_cn, EVP_PKEY *key, const char *issuer_cn, EVP_PKEY *signer, bool ca,
                      const std::vector<RawExt> &more = {}) {
        Cert x(X509_new());
        // Versions are counted from zero: 2 means version 3, the one that may carry extensions.
        EXPECT_EQ(1, X509_set_version(x.get(), 2));
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
        // The serial comes from the length of the subject's name: "DSA Inter" has 9 characters and
        // gets 64 + 9 = 73.
        EXPECT_EQ(1, ASN1_INTEGER_set(sn.get(), static_cast<long>(std::strlen(subject_cn)) + 0x40));
        EXPECT_EQ(1, X509_set_serialNumber(x.get(), sn.get()));
        EXPECT_EQ(1, X509_set_subject_name(x.get(), cn(subject_cn).get()));
        EXPECT_EQ(1, X509_set_issuer_name(x.get(), cn(issuer_cn).get()));
        Time t(ASN1_TIME_new());
        // One time object is used for both bounds, since each setter copies it. The period from
        // 2025 to the end of 2049 contains the 2027-01-01 at which verify checks.
        EXPECT_EQ(1, ASN1_TIME_set_string(t.get(), "250101000000Z"));
        EXPECT_EQ(1, X509_set1_notBefore(x.get(), t.get()));
        EXPECT_EQ(1, ASN1_TIME_set_string(t.get(), "20491231235959Z"));
        EXPECT_EQ(1, X509_set1_notAfter(x.get(), t.get()));
        EXPECT_EQ(1, X509_set_pubkey(x.get(), key));
        std::vector<Ext> exts;
        if (ca) {
            exts.push_back(x509_test::ca_ext());
            exts.push_back(make_ext("551d0f", true, "03020106"));
        }
        for (const RawExt &e : more) {
            exts.push_back(make_ext(e.oid, e.critical, e.value));
        }
        for (const Ext &e : exts) {
            EXPECT_EQ(1, X509_add_ext(x.get(), e.get(), -1));
        }
        // Signing comes last, because the signature covers every field and extension set above. It
        // returns the signature's size, hence the comparison with 0 and not with 1.
        EXPECT_GT(X509_sign(x.get(), signer, EVP_sha256()), 0);
        Cert back = x509_test::decode_cert(x509_test::cert_der(x.get()));
        EXPECT_NE(back, nullptr) << subject_cn;
        return back;
    }

    // An empty list by issuer_cn (lastUpdate 2026-06-01, nextUpdate
    // 2035-01-01) with the extensions given, signed with signer and not
    // read back.
    static Crl empty_list(const char *issuer_cn, EVP_PKEY *signer, const std::vector<RawExt> &exts = {}) {
        Crl c(X509_CRL_new());
        // Counted from zero as well: 1 is version 2, which a list needs in order to carry
        // extensions.
        EXPECT_EQ(1, X509_CRL_set_version(c.get(), 1));
        EXPECT_EQ(1, X509_CRL_set_issuer_name(c.get(), cn(issuer_cn).get()));
        Time t(ASN1_TIME_set(nullptr, 1780272000));
        EXPECT_EQ(1, X509_CRL_set1_lastUpdate(c.get(), t.get()));
        // reset frees the first time, which the list has already copied. The two dates lie on
        // either side of 2027-01-01, so the list is current when verify uses it.
        t.reset(ASN1_TIME_set(nullptr, 2051222400));
        EXPECT_EQ(1, X509_CRL_set1_nextUpdate(c.get(), t.get()));
        for (const RawExt &e : exts) {
            const Ext ext = make_ext(e.oid, e.critical, e.value);
            EXPECT_EQ(1, X509_CRL_add_ext(c.get(), ext.get(), -1));
        }
        // The list keeps the state it was built in, unlike the certificates from issue, which are
        // decoded again. ListsBuiltHereAreCheckedAsReceivedOnes depends on this difference.
        EXPECT_GT(X509_CRL_sign(c.get(), signer, EVP_sha256()), 0);
        return c;
    }

    struct Outcome {
        int ret;
        int error;
        int depth;
        // Holds failures only, in the order they were reported, so an empty list means that
        // nothing was objected to at any point.
        std::vector<std::pair<int, int>> reports;  // (code, depth) put to the callback
    };

    // leaf over the untrusted certificates against a store of trusted and
    // lists, at 2027-01-01.
    static Outcome verify(X509 *leaf, const std::vector<X509 *> &untrusted, const std::vector<X509 *> &trusted,
                          unsigned long flags, const std::vector<X509_CRL *> &lists = {}) {
        Store store(X509_STORE_new());
        for (X509 *t : trusted) {
            EXPECT_EQ(1, X509_STORE_add_cert(store.get(), t));
        }
        for (X509_CRL *l : lists) {
            EXPECT_EQ(1, X509_STORE_add_crl(store.get(), l));
        }
        x509_test::Chain chain({});
        for (X509 *u : untrusted) {
            KOVREL_sk_append(chain.sk.get(), u);
        }
        Ctx ctx(X509_STORE_CTX_new());
        EXPECT_EQ(1, X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.sk.get()));
        X509_STORE_CTX_set_time(ctx.get(), 0, kJan2027);
        X509_STORE_CTX_set_flags(ctx.get(), flags);
        Outcome o{};
        // The callback cannot capture anything, so it finds its destination through this static
        // pointer. It must be set before verification starts and allows one verification at a
        // time.
        g_reports = &o.reports;
        // Passes the verdict through unchanged, so recording has no effect on the result, unlike
        // record_cb above, which excuses failures.
        X509_STORE_CTX_set_verify_cb(ctx.get(), [](int ok, X509_STORE_CTX *c) {
            if (ok == 0) {
                g_reports->emplace_back(X509_STORE_CTX_get_error(c), X509_STORE_CTX_get_error_depth(c));
            }
            return ok;
        });
        o.ret = X509_verify_cert(ctx.get());
        o.error = X509_STORE_CTX_get_error(ctx.get());
        o.depth = X509_STORE_CTX_get_error_depth(ctx.get());
        // The outcome is about to leave this function, so the pointer to its list is dropped
        // before it can go stale.
        g_reports = nullptr;
        return o;
    }
    static std::vector<std::pair<int, int>> *g_reports;
};

std::vector<std::pair<int, int>> *SignedChains::g_reports = nullptr;

}  // namespace

// A certificate with a proxyCertInfo extension is a proxy certificate:
// without X509_V_FLAG_ALLOW_PROXY_CERTS it is refused at its depth, not
// taken for an ordinary end entity.
TEST_F(SignedChains, ProxyCertificatesAreRefusedWithoutTheirFlag) {
    Key root_key = p256(), leaf_key = p256();
    ASSERT_NE(root_key, nullptr);
    ASSERT_NE(leaf_key, nullptr);
    // Subject, issuer and signing key are all its own, which makes it the self-signed anchor that
    // goes into the store.
    Cert root = issue("Proxy Root", root_key.get(), "Proxy Root", root_key.get(), true);
    // Path length 2, policy language inheritAll.
    Cert proxy = issue("Proxy Leaf", leaf_key.get(), "Proxy Root", root_key.get(), false,
                       {{"2b0601050507010e", true, "300f020102300a06082b06010505071501"}});
    ASSERT_NE(root, nullptr);
    ASSERT_NE(proxy, nullptr);
    // No flag is given, so proxy certificates are not allowed. The chain is otherwise complete,
    // with the issuer in the store, which leaves the extension as the reason for the refusal.
    const Outcome o = verify(proxy.get(), {}, {root.get()}, 0);
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.error, X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED);
    EXPECT_EQ(o.depth, 0);
}

// A certificatePolicies extension that repeats a policy, or that does not
// decode, makes the policy step report X509_V_ERR_INVALID_POLICY_EXTENSION
// for its certificate, the leaf included, and nothing else.
TEST_F(SignedChains, InvalidPoliciesOfTheLeafAreReportedAtDepthZero) {
    Key root_key = p256(), leaf_key = p256();
    ASSERT_NE(root_key, nullptr);
    ASSERT_NE(leaf_key, nullptr);
    // A policy entry is a sequence holding an identifier; tlv wraps a hex content in the tag given
    // and adds the length. 551d2000 is 2.5.29.32.0, anyPolicy.
    const std::string any = tlv("30", tlv("06", "551d2000"));
    // The two literals join into one string, the identifier 2.16.840.1.101.3.2.1.48.1.
    const std::string p1 = tlv("30", tlv("06",
                                         "6086480165030201300"
                                         "1"));
    Cert root =
        issue("Policy Root", root_key.get(), "Policy Root", root_key.get(), true, {{"551d20", false, tlv("30", any)}});
    // The first value is a well-formed list that names p1 twice; the second is a NULL where a
    // sequence is required. Both must end in the same error code.
    const struct {
        const char *name;
        std::string policies;
    } cases[] = {
        {"a policy twice", tlv("30", p1 + p1)},
        {"not a sequence", "0500"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cert leaf =
            issue("policy leaf", leaf_key.get(), "Policy Root", root_key.get(), false, {{"551d20", false, c.policies}});
        // Empties the error queue, so that the oldest error read below comes from this
        // verification and not from building the leaf.
        ERR_clear_all();
        const Outcome o = verify(leaf.get(), {}, {root.get()}, X509_V_FLAG_POLICY_CHECK);
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.error, X509_V_ERR_INVALID_POLICY_EXTENSION) << X509_verify_cert_error_text(o.error);
        EXPECT_EQ(o.depth, 0);
        // Exactly one report: the fault must not be raised again for another certificate or be
        // followed by a second policy error.
        EXPECT_EQ(o.reports, (std::vector<std::pair<int, int>>{{X509_V_ERR_INVALID_POLICY_EXTENSION, 0}}));
        EXPECT_NE(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_INTERNAL_ERROR));
    }
    // The same leaf with its policies sound passes.
    Cert good =
        issue("policy leaf", leaf_key.get(), "Policy Root", root_key.get(), false, {{"551d20", false, tlv("30", p1)}});
    // The control: names, keys and flag are those of the failing leaves and only the extension's
    // value differs, so their failures are due to it.
    EXPECT_EQ(verify(good.get(), {}, {root.get()}, X509_V_FLAG_POLICY_CHECK).ret, 1);
}

// With X509_V_FLAG_PARTIAL_CHAIN a leaf whose twin (another object of the
// same DER) is in the store is trusted through the twin: the chain then
// holds the store's certificate with a reference of its own, and the
// leaf's reference is given back.
TEST_F(SignedChains, PinnedLeafTakesTheStoresCopy) {
    Key root_key = p256(), leaf_key = p256();
    ASSERT_NE(root_key, nullptr);
    ASSERT_NE(leaf_key, nullptr);
    // No certificate of this issuer exists, so the chain cannot be completed upwards and the twin
    // in the store is the only way for the leaf to be trusted.
    Cert leaf = issue("pinned leaf", leaf_key.get(), "Unseen Root", root_key.get(), false);
    Cert twin = x509_test::decode_cert(x509_test::cert_der(leaf.get()));
    ASSERT_NE(twin, nullptr);
    // If both were one object, the pointer and reference checks below would prove nothing.
    ASSERT_NE(twin.get(), leaf.get());
    Store store(X509_STORE_new());
    ASSERT_EQ(1, X509_STORE_add_cert(store.get(), twin.get()));
    // Taken after the twin was added, so the store's reference is already included. With twin_refs
    // at 2, the test's and the store's, the count goes to 3 while the context lives, back to 2
    // after it, and to 1 without the store.
    const int32_t leaf_refs = leaf->references, twin_refs = twin->references;
    {
        // The context lives in a block of its own so that its references are gone before the
        // counts are read again.
        Ctx ctx(X509_STORE_CTX_new());
        ASSERT_EQ(1, X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr));
        X509_STORE_CTX_set_time(ctx.get(), 0, kJan2027);
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
        ASSERT_EQ(1, X509_verify_cert(ctx.get())) << X509_verify_cert_error_text(X509_STORE_CTX_get_error(ctx.get()));
        const KOVREL_SK *chain = X509_STORE_CTX_get0_chain(ctx.get());
        ASSERT_EQ(1, KOVREL_sk_count(chain));
        EXPECT_EQ(KOVREL_sk_get(chain, 0), twin.get());
        // Even the leaf's place is now filled from the store, so nothing in the chain counts as
        // untrusted.
        EXPECT_EQ(0, X509_STORE_CTX_get_num_untrusted(ctx.get()));
        EXPECT_EQ(twin->references, twin_refs + 1);
        // Checked while the context still exists: the chain must have given the leaf back when it
        // took the twin, not only at cleanup.
        EXPECT_EQ(leaf->references, leaf_refs);
    }
    // The context's reference went with it; the store's stays.
    EXPECT_EQ(twin->references, twin_refs);
    EXPECT_EQ(leaf->references, leaf_refs);
    store.reset();
    EXPECT_EQ(twin->references, twin_refs - 1);
}

// RFC 5280 6.1.4 (e): a DSA key whose certificate leaves its parameters out
// takes those of the next key up the chain.  Here only the root's carries
// them; the intermediate's and the leaf's keys get them before any
// signature is checked, with and without revocation lists (which the
// intermediate signs for the leaf).
TEST_F(SignedChains, DsaKeysInheritTheRootsParameters) {
    Key root_key = dsa_root_key();
    ASSERT_NE(root_key, nullptr);
    Key inter_key = dsa_key_like(root_key.get()), leaf_key = dsa_key_like(root_key.get());
    ASSERT_NE(inter_key, nullptr);
    ASSERT_NE(leaf_key, nullptr);
    // From here on the parameters are left out when the key is encoded, so this has to come before
    // the certificates are issued. The key itself keeps them and can still sign.
    EXPECT_EQ(1, EVP_PKEY_keep_parameters(inter_key.get(), 0));
    EXPECT_EQ(1, EVP_PKEY_keep_parameters(leaf_key.get(), 0));
    Cert root = issue("DSA Root", root_key.get(), "DSA Root", root_key.get(), true);
    Cert inter = issue("DSA Inter", inter_key.get(), "DSA Root", root_key.get(), true);
    Cert leaf = issue("dsa leaf", leaf_key.get(), "DSA Inter", inter_key.get(), false);
    ASSERT_NE(X509_get0_pkey(inter.get()), nullptr);
    ASSERT_NE(X509_get0_pkey(leaf.get()), nullptr);
    EXPECT_EQ(0, EVP_PKEY_lacks_parameters(X509_get0_pkey(root.get())));
    // Checking the whole chain needs a list from each issuer: root_list covers inter, and
    // inter_list covers the leaf. The second is signed with a key whose certificate lacks
    // parameters, so its signature can be checked only after they are inherited.
    Crl root_list = empty_list("DSA Root", root_key.get());
    Crl inter_list = empty_list("DSA Inter", inter_key.get());
    const struct {
        const char *name;
        unsigned long flags;
        std::vector<X509_CRL *> lists;
    } cases[] = {
        {"signatures only", 0, {}},
        {"with revocation lists",
         X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL,
         {root_list.get(), inter_list.get()}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh certificates each time: the first run gave the keys their
        // parameters.
        Cert i = x509_test::decode_cert(x509_test::cert_der(inter.get()));
        Cert l = x509_test::decode_cert(x509_test::cert_der(leaf.get()));
        // Makes sure that the starting point is right: if the parameters were already there, the
        // pass below would say nothing about inheritance.
        ASSERT_EQ(1, EVP_PKEY_lacks_parameters(X509_get0_pkey(i.get())));
        ASSERT_EQ(1, EVP_PKEY_lacks_parameters(X509_get0_pkey(l.get())));
        const Outcome o = verify(l.get(), {i.get()}, {root.get()}, c.flags, c.lists);
        EXPECT_EQ(o.ret, 1) << X509_verify_cert_error_text(o.error) << " at " << o.depth;
        EXPECT_EQ(o.error, X509_V_OK);
        // Stronger than the verdict alone: no step failed on the way, not even for a moment.
        EXPECT_TRUE(o.reports.empty());
        // The parameters stay with the certificates' keys.
        EXPECT_EQ(0, EVP_PKEY_lacks_parameters(X509_get0_pkey(i.get())));
        EXPECT_EQ(0, EVP_PKEY_lacks_parameters(X509_get0_pkey(l.get())));
        // Outside any chain, the intermediate's key can now check the leaf's signature directly,
        // which it could not do without parameters.
        EXPECT_EQ(1, X509_verify(l.get(), X509_get0_pkey(i.get())));
    }
}

// X509_get_pubkey_parameters itself: a key given is served from the chain,
// and the chain's refusals.
TEST_F(SignedChains, PubkeyParametersFromTheChain) {
    Key root_key = dsa_root_key();
    ASSERT_NE(root_key, nullptr);
    Key inter_key = dsa_key_like(root_key.get()), ec = p256();
    ASSERT_NE(inter_key, nullptr);
    EXPECT_EQ(1, EVP_PKEY_keep_parameters(inter_key.get(), 0));
    Cert root = issue("DSA Root", root_key.get(), "DSA Root", root_key.get(), true);
    Cert inter = issue("DSA Inter", inter_key.get(), "DSA Root", root_key.get(), true);

    // A bare key of the intermediate's, without parameters.
    const Bytes spki = kvrl_test::der_of(X509_get0_key(inter.get()), i2d_X509_PUBKEY);
    // The bytes are kept, since the refusal cases below decode a new bare key from them each time.
    const unsigned char *p = spki.data();
    Key bare(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    ASSERT_NE(bare, nullptr);
    ASSERT_EQ(1, EVP_PKEY_lacks_parameters(bare.get()));
    {
        // A copy, because the call fills in the keys of the chain as well as the key it is given,
        // and inter must stay without parameters for the cases below.
        Cert i = x509_test::decode_cert(x509_test::cert_der(inter.get()));
        x509_test::Chain chain({});
        // The order runs upwards, towards the root. The search passes over i, which has no
        // parameters either, and finds them in root.
        KOVREL_sk_append(chain.sk.get(), i.get());
        KOVREL_sk_append(chain.sk.get(), root.get());
        EXPECT_EQ(1, X509_get_pubkey_parameters(bare.get(), chain.sk.get()));
        EXPECT_EQ(0, EVP_PKEY_lacks_parameters(bare.get()));
        EXPECT_EQ(0, EVP_PKEY_lacks_parameters(X509_get0_pkey(i.get())));
        // The inherited values must be the root's own, not merely present.
        EXPECT_EQ(1, EVP_PKEY_compare_parameters(bare.get(), root_key.get()));
        // A key that has its parameters needs nothing, not even a chain.
        EXPECT_EQ(1, X509_get_pubkey_parameters(ec.get(), nullptr));
    }
    // Keys of types without inheritable parameters never lack them, so a
    // chain of them never looks for any.
    for (const char *type : {"rsa", "rsapss", "p384", "ed25519", "ed448"}) {
        SCOPED_TRACE(type);
        const Bytes der = kvrl_test::read_vector(std::string("spki_pkcs8/certtool_") + type + "_spki.der");
        const unsigned char *q = der.data();
        Key k(d2i_PUBKEY(nullptr, &q, static_cast<long>(der.size())));
        ASSERT_NE(k, nullptr);
        // These keys count as complete from the start, so the call after this succeeds with no
        // chain at all.
        EXPECT_EQ(0, EVP_PKEY_lacks_parameters(k.get()));
        EXPECT_EQ(1, X509_get_pubkey_parameters(k.get(), nullptr));
    }
    {
        KeyCtx c(EVP_PKEY_CTX_new_for_name(nullptr, "ML-DSA-44", nullptr));
        EVP_PKEY *made = nullptr;
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(1, EVP_PKEY_init_keygen(c.get()));
        ASSERT_EQ(1, EVP_PKEY_generate(c.get(), &made));
        Key ml_dsa(made);
        EXPECT_EQ(0, EVP_PKEY_lacks_parameters(ml_dsa.get()));
    }
    // The two ways to fail: no key in the chain has parameters, or a key on the way cannot be
    // decoded.
    const int kNoParameters = X509_R_UNABLE_TO_FIND_PARAMETERS_IN_CHAIN, kNoKey = X509_R_UNABLE_TO_GET_CERTS_PUBLIC_KEY;
    // A certificate whose key does not decode (its key bits no INTEGER).
    Cert broken = x509_test::decode_cert(x509_test::cert_der(inter.get()));
    {
        // Borrowed: this is the certificate's own key structure, so the changes below happen
        // inside broken.
        X509_PUBKEY *pub = X509_get0_key(broken.get());
        const uint8_t not_an_integer[] = {0x01};
        // The single byte is a tag with no length or content after it, so it cannot be read as the
        // number a DSA public key consists of.
        ASSERT_EQ(1, ASN1_BIT_STRING_set1(X509_get0_key_bits(broken.get()), not_an_integer, 1, 0));
        Bytes der = kvrl_test::der_of(pub, i2d_X509_PUBKEY);
        const unsigned char *q = der.data();
        // Decoding into the existing structure replaces its contents, so the key decoded earlier
        // from the good bits is no longer used; the assertion after it confirms that.
        ASSERT_NE(d2i_X509_PUBKEY(&pub, &q, static_cast<long>(der.size())), nullptr);
        ASSERT_EQ(X509_get0_pkey(broken.get()), nullptr);
    }
    // In the last case the root does have parameters, but the undecodable key comes before it. The
    // search must stop there with its own reason and not skip ahead.
    const struct {
        const char *name;
        std::vector<X509 *> chain;
        int reason;
    } refusals[] = {
        {"no certificate has them", {inter.get()}, kNoParameters},
        {"an empty chain", {}, kNoParameters},
        {"a key that does not decode on the way", {broken.get(), root.get()}, kNoKey},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        Cert i = x509_test::decode_cert(x509_test::cert_der(inter.get()));
        x509_test::Chain chain({});
        for (X509 *x : r.chain) {
            // inter only marks a position in the table; a fresh copy goes into the chain, so no
            // case can leave parameters behind for the next one.
            KOVREL_sk_append(chain.sk.get(), x == inter.get() ? i.get() : x);
        }
        // d2i_PUBKEY moves the pointer forward, so each round starts from the beginning of the
        // bytes again.
        const unsigned char *again = spki.data();
        Key k(d2i_PUBKEY(nullptr, &again, static_cast<long>(spki.size())));
        ERR_clear_all();
        EXPECT_EQ(0, X509_get_pubkey_parameters(k.get(), chain.sk.get()));
        const uint32_t code = ERR_peek_newest_code();
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_X509);
        EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, r.reason);
        // A refusal must leave the given key as it was, without parameters.
        EXPECT_EQ(1, EVP_PKEY_lacks_parameters(k.get()));
    }
}

// A list built and signed here, never encoded and read back, is checked as
// a received one: an unknown critical extension stops it until it is
// deleted and the list signed again.
TEST_F(SignedChains, ListsBuiltHereAreCheckedAsReceivedOnes) {
    Key root_key = p256(), leaf_key = p256();
    ASSERT_NE(root_key, nullptr);
    ASSERT_NE(leaf_key, nullptr);
    Cert root = issue("List Root", root_key.get(), "List Root", root_key.get(), true);
    Cert leaf = issue("list leaf", leaf_key.get(), "List Root", root_key.get(), false);
    // The extension is marked critical and its identifier is one that verification does not
    // handle; its value is a plain NULL, since the content is not what counts.
    Crl list = empty_list("List Root", root_key.get(), {{"2b06010401aa6c010a6305", true, "0500"}});
    Outcome o = verify(leaf.get(), {}, {root.get()}, X509_V_FLAG_CRL_CHECK, {list.get()});
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.error, X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION) << X509_verify_cert_error_text(o.error);
    // The list is consulted for the leaf, so its fault is reported at the leaf's depth.
    EXPECT_EQ(o.depth, 0);
    // The same list passes once critical extensions are ignored, which shows that its signature,
    // dates and issuer are in order and the extension was the only obstacle.
    o = verify(leaf.get(), {}, {root.get()}, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_IGNORE_CRITICAL, {list.get()});
    EXPECT_EQ(o.ret, 1) << X509_verify_cert_error_text(o.error);

    // Deleting hands the extension back to the caller, who frees it. Index 0 is right because the
    // list was made with just this one.
    X509_EXTENSION_free(X509_CRL_delete_ext(list.get(), 0));
    // The old signature covered the deleted extension, so the list has to be signed again before
    // it can pass.
    ASSERT_GT(X509_CRL_sign(list.get(), root_key.get(), EVP_sha256()), 0);
    // The same object that was refused above goes into a new store and passes without the ignoring
    // flag, so nothing remembered from the earlier checks may still count against it.
    o = verify(leaf.get(), {}, {root.get()}, X509_V_FLAG_CRL_CHECK, {list.get()});
    EXPECT_EQ(o.ret, 1) << X509_verify_cert_error_text(o.error);
}
