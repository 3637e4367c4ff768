// Verification records: result texts, trust settings over certtool's CAs
// with and without trust data, parameter sets (named sets, identities,
// inheritance) and the verification context's set-up and accessors.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/task.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509_vfy.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;
using Param = kvrl::Owned<X509_VERIFY_PARAM, X509_VERIFY_PARAM_free>;
using Ctx = kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;

// Reads the whole DER file under the test vector directory and decodes it. A file that cannot be
// opened leaves the buffer empty and there is no error from the stream itself, so the failure
// shows only as a null Cert, which is why tests check the result before they rely on it.
Cert load(const std::string &rel) {
    std::ifstream in(kvrl_test::vector_path(rel), std::ios::binary);
    const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable and not the vector's own pointer.
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Adds nothing to OpenerTest; it only gives the tests here a suite of their own. The concurrency
// test stays outside it because it builds its own Opener.
class Vfy : public kvrl_test::OpenerTest {};

// The three unknown codes probe different gaps: -1 lies below the range, 101 falls in a hole
// between the known 100 and 104, and 105 is one past the highest code listed. A bare bounds check
// would therefore not be enough to pass.
TEST_F(Vfy, ResultTexts) {
    const struct {
        long code;
        const char *text;
    } cases[] = {
        {0, "ok"},
        {-1, "unknown certificate verification error"},
        {101, "unknown certificate verification error"},
        {105, "unknown certificate verification error"},
        {9, "certificate is not yet valid or the system clock is incorrect"},
        {56, "Suite B: certificate version invalid"},
        {71, "Certificate Transparency required, but no valid SCTs found"},
        {100, "no OCSP response available for certificate"},
        {104, "Certificate includes more than one instance of a particular extension"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(X509_verify_cert_error_text(c.code), c.text) << c.code;
    }
}

// ---- Trust settings ----------------------------------------------------------

TEST_F(Vfy, TrustOfSelfSignedWithoutTrustData) {
    Cert ca = load("x509_cert/ca_p256.der");
    ASSERT_NE(ca, nullptr);
    // These ids fall back on self-signature when a certificate carries no trust settings. The
    // second expectation switches that fallback off with X509_TRUST_NO_SS_COMPAT and gets
    // UNTRUSTED, which shows that nothing else made the CA trusted.
    for (int id : {0, 1, 2, 3, 4, 5, 8}) {
        EXPECT_EQ(X509_check_trust(ca.get(), id, 0), X509_TRUST_TRUSTED) << id;
        EXPECT_EQ(X509_check_trust(ca.get(), id, X509_TRUST_NO_SS_COMPAT), X509_TRUST_UNTRUSTED) << id;
    }
    // Ids 6 and 7 have no such fallback, so even a self-signed CA is UNTRUSTED for them with flags
    // 0.
    for (int id : {6, 7}) {
        EXPECT_EQ(X509_check_trust(ca.get(), id, 0), X509_TRUST_UNTRUSTED) << id;
    }
    // A leaf is not self-signed: no compatibility trust.
    Cert leaf = load("x509_cert/leaf_p256.der");
    EXPECT_EQ(X509_check_trust(leaf.get(), 3, 0), X509_TRUST_UNTRUSTED);
}

// Each block loads its own copy of the same CA, because settings stay on the X509 object and would
// otherwise leak into the next block.
TEST_F(Vfy, TrustAndRejectLists) {
    Cert ca = load("x509_cert/ca_p256.der");
    ASSERT_TRUE(X509_add1_trust_object(ca.get(), OBJ_nid2obj(129)));  // serverAuth
    EXPECT_EQ(X509_check_trust(ca.get(), 3, 0), X509_TRUST_TRUSTED);
    // Once a trust list exists, an id it does not cover is REJECTED. The self-signed fallback,
    // which gave TRUSTED for id 2 on this same CA without settings, no longer applies.
    EXPECT_EQ(X509_check_trust(ca.get(), 2, 0), X509_TRUST_REJECTED);
    EXPECT_EQ(X509_check_trust(ca.get(), 6, 0), X509_TRUST_REJECTED);

    Cert any = load("x509_cert/ca_p256.der");
    ASSERT_TRUE(X509_add1_trust_object(any.get(), OBJ_nid2obj(910)));  // anyExtendedKeyUsage
    for (int id : {2, 3, 4, 5, 8}) {
        EXPECT_EQ(X509_check_trust(any.get(), id, 0), X509_TRUST_TRUSTED) << id;
    }
    // The wildcard usage does not reach ids 6 and 7: the list is present but does not match them,
    // so the answer is REJECTED and not UNTRUSTED.
    for (int id : {6, 7}) {
        EXPECT_EQ(X509_check_trust(any.get(), id, 0), X509_TRUST_REJECTED) << id;
    }

    // The reject list is read first.
    Cert both = load("x509_cert/ca_p256.der");
    ASSERT_TRUE(X509_add1_trust_object(both.get(), OBJ_nid2obj(129)));
    ASSERT_TRUE(X509_add1_reject_object(both.get(), OBJ_nid2obj(129)));
    EXPECT_EQ(X509_check_trust(both.get(), 3, 0), X509_TRUST_REJECTED);
}

// The default check has no argument for caller data, so the NID it was called with comes back to
// the test through this global.
int g_default_nid;
// Answers REJECTED because the normal default gives UNTRUSTED for the same leaf, so the result
// alone tells which of the two functions ran.
int record_default(int nid, X509 *, int) {
    g_default_nid = nid;
    return X509_TRUST_REJECTED;
}
// The test leaf has no trust settings and is not self-signed, so it would not be TRUSTED by the
// ordinary checks. A TRUSTED result for it proves that this function was called.
int always_trusted(X509_TRUST *, X509 *, int) { return X509_TRUST_TRUSTED; }

// Works through one sequence of changes to a table that outlives the single calls. Later row
// numbers and counts depend on the earlier steps, so steps cannot be reordered or dropped without
// recomputing them.
TEST_F(Vfy, TrustTableChanges) {
    Cert leaf = load("x509_cert/leaf_p256.der");
    // An unknown id goes to the default check with the id as NID.
    const X509_TRUST_DEFAULT_FN old = X509_TRUST_set_default(record_default);
    EXPECT_EQ(X509_check_trust(leaf.get(), 42, 0), X509_TRUST_REJECTED);
    EXPECT_EQ(g_default_nid, 42);
    // The saved function has to go back before the rest of the test. Id 42 then yields UNTRUSTED
    // again where record_default gave REJECTED.
    X509_TRUST_set_default(old);
    EXPECT_EQ(X509_check_trust(leaf.get(), 42, 0), X509_TRUST_UNTRUSTED);

    // A built-in id changes its row in place.
    ASSERT_EQ(X509_TRUST_add(3, 0, always_trusted, "replaced", 129, nullptr), 1);
    // The count is still 8 because id 3 already had a row, at index 2, and that row was rewritten.
    EXPECT_EQ(X509_TRUST_get_count(), 8);
    EXPECT_STREQ(X509_TRUST_get0_name(X509_TRUST_get0(2)), "replaced");
    EXPECT_EQ(X509_check_trust(leaf.get(), 3, 0), X509_TRUST_TRUSTED);

    // A name that cannot be copied fails the change: the row is left
    // without a name and still marks it as copied; its check is kept.
    EXPECT_EQ(X509_TRUST_add(3, 0, nullptr, nullptr, 129, nullptr), 0);
    EXPECT_EQ(X509_TRUST_get0_name(X509_TRUST_get0(2)), nullptr);
    EXPECT_EQ(X509_TRUST_get_flags(X509_TRUST_get0(2)), X509_TRUST_DYNAMIC_NAME);
    EXPECT_EQ(X509_check_trust(leaf.get(), 3, 0), X509_TRUST_TRUSTED);

    // New ids are appended; a lookup by id sorts them into id order.
    ASSERT_EQ(X509_TRUST_add(200, 0, always_trusted, "two hundred", 0, nullptr), 1);
    ASSERT_EQ(X509_TRUST_add(100, 0, always_trusted, "one hundred", 0, nullptr), 1);
    // Eight built-in rows plus two new ones make 10. The indexed reads that follow must come
    // before any lookup by id, since they check the order of adding: 200 in row 8, 100 in row 9.
    EXPECT_EQ(X509_TRUST_get_count(), 10);
    EXPECT_EQ(X509_TRUST_get_trust(X509_TRUST_get0(8)), 200);
    EXPECT_EQ(X509_TRUST_get_trust(X509_TRUST_get0(9)), 100);
    // This lookup sorts the added rows before it answers, so 100 is now in row 8 and 200 in row 9.
    // Pointers or indexes taken earlier by position would now mean another row.
    EXPECT_EQ(X509_TRUST_get_by_id(100), 8);
    EXPECT_EQ(X509_TRUST_get_by_id(200), 9);
    EXPECT_EQ(X509_TRUST_get_trust(X509_TRUST_get0(8)), 100);
    EXPECT_EQ(X509_TRUST_get_trust(X509_TRUST_get0(9)), 200);
    EXPECT_EQ(X509_TRUST_get0(10), nullptr);
    // An added row carries both flags, for the row and for its name, whereas the rewritten
    // built-in row above carries only the one for its name.
    EXPECT_EQ(X509_TRUST_get_flags(X509_TRUST_get0(8)), X509_TRUST_DYNAMIC | X509_TRUST_DYNAMIC_NAME);
    int t = 0;
    EXPECT_EQ(X509_TRUST_set(&t, 200), 1);
    EXPECT_EQ(t, 200);
    // A refused id must leave the output alone: t still holds 200 from the call before.
    EXPECT_EQ(X509_TRUST_set(&t, 300), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, X509_R_INVALID_TRUST);
    EXPECT_EQ(t, 200);
    // Ids too far apart for an int difference still sort and are found.
    ASSERT_EQ(X509_TRUST_add(INT_MAX, 0, always_trusted, "last", 0, nullptr), 1);
    // INT_MAX minus -5 does not fit in an int, so a comparison by subtraction would put these two
    // the wrong way round.
    ASSERT_EQ(X509_TRUST_add(-5, 0, always_trusted, "negative", 0, nullptr), 1);
    // Only the added rows are sorted, behind the eight built-in ones. The order is -5, 100, 200,
    // INT_MAX in rows 8 to 11, so even a negative id does not move ahead of the built-in rows.
    EXPECT_EQ(X509_TRUST_get_by_id(-5), 8);
    EXPECT_EQ(X509_TRUST_get_by_id(INT_MAX), 11);
    // Drops the four added rows, which brings the count back to 8 and makes id 100 unknown,
    // reported as -1.
    X509_TRUST_cleanup();
    EXPECT_EQ(X509_TRUST_get_count(), 8);
    EXPECT_EQ(X509_TRUST_get_by_id(100), -1);
}

// Tasks that verify at once after settings were added out of order: their
// first lookups by id sort the added list, one at a time, and all find
// every setting where the sorted list has it.
TEST(VfyConcurrency, FirstLookupsSortTheAddedListOneAtATime) {
    kvrl_test::Opener o(false);
    constexpr int kIds = 40;
    ASSERT_TRUE(o.run([&] {
        // Ids go in from 1040 down to 1001, the exact reverse of sorted order. Before sorting,
        // 1001 sits in row 47 and not in row 8, so a lookup that worked on an unsorted or
        // half-sorted list would give a wrong row.
        for (int i = kIds; i > 0; --i) {
            if (X509_TRUST_add(1000 + i, 0, always_trusted, "added", 0, nullptr) != 1) {
                return false;
            }
        }
        return true;
    }));
    // Atomic because all eight tasks may add to it at the same time.
    std::atomic<int> wrong{0};
    kvrl_test::at_once(8, [&](int) {
        kvrl_test::Task task(o);
        // Inside the lambda a failed ASSERT leaves only this one task's function; the other tasks
        // carry on.
        ASSERT_TRUE(task.ok());
        for (int i = 1; i <= kIds; ++i) {
            // The added rows start at 8, after the built-in ones, so 1001 must be in row 8 and
            // 1040 in row 47. A lookup that misses the id is counted as wrong too.
            if (X509_TRUST_get_by_id(1000 + i) != 8 + i - 1) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    // The additions were made through this opener, so they are removed through it as well.
    o.run([] { X509_TRUST_cleanup(); });
}

// ---- Parameters ----------------------------------------------------------------

TEST_F(Vfy, NamedSets) {
    const X509_VERIFY_PARAM *def = X509_VERIFY_PARAM_lookup("default");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(X509_VERIFY_PARAM_get_depth(def), 100);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(def), static_cast<unsigned long>(X509_V_FLAG_TRUSTED_FIRST));
    const X509_VERIFY_PARAM *srv = X509_VERIFY_PARAM_lookup("ssl_server");
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(X509_VERIFY_PARAM_get_purpose(srv), X509_PURPOSE_SSL_SERVER);
    EXPECT_EQ(X509_VERIFY_PARAM_lookup("nonesuch"), nullptr);
    EXPECT_EQ(X509_VERIFY_PARAM_get_count(), 7);
    // Seven sets take indexes 0 to 6, so 7 is one past the end and gives null. A negative index
    // also gives null but raises an error as well.
    EXPECT_EQ(X509_VERIFY_PARAM_get0(7), nullptr);
    // Empties the error queue so that the oldest error read below can only come from the call with
    // -1.
    ERR_clear_all();
    EXPECT_EQ(X509_VERIFY_PARAM_get0(-1), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_name(X509_VERIFY_PARAM_get0(0)), "code_sign");

    // Application sets hide built-in ones and replace sets of their name.
    for (int depth : {5, 6}) {
        X509_VERIFY_PARAM *mine = X509_VERIFY_PARAM_new();
        ASSERT_EQ(X509_VERIFY_PARAM_set1_name(mine, "default"), 1);
        X509_VERIFY_PARAM_set_depth(mine, depth);
        // The table takes over the set, so the test does not free it.
        ASSERT_EQ(X509_VERIFY_PARAM_add0_table(mine), 1);
    }
    X509_VERIFY_PARAM *b = X509_VERIFY_PARAM_new();
    X509_VERIFY_PARAM_set1_name(b, "aaa");
    ASSERT_EQ(X509_VERIFY_PARAM_add0_table(b), 1);
    // Seven built-in sets, one "default" left of the two added, and "aaa" make 9. The built-in
    // "default" is hidden, not removed, and still counts.
    EXPECT_EQ(X509_VERIFY_PARAM_get_count(), 9);
    EXPECT_EQ(X509_VERIFY_PARAM_get_depth(X509_VERIFY_PARAM_lookup("default")), 6);
    // The lookup hands out the stored object itself, not a copy, so the pointers are equal.
    EXPECT_EQ(X509_VERIFY_PARAM_lookup("aaa"), b);
    // "aaa" was added after "default" but the lookups above have sorted the added sets, which puts
    // it first, at index 7.
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_name(X509_VERIFY_PARAM_get0(7)), "aaa");
    // The added sets go with the table, so b must not be used after this call.
    X509_VERIFY_PARAM_table_cleanup();

    // Sets are appended; only a lookup puts the table in name order.
    for (const char *name : {"zzz", "mmm"}) {
        X509_VERIFY_PARAM *set = X509_VERIFY_PARAM_new();
        ASSERT_EQ(X509_VERIFY_PARAM_set1_name(set, name), 1);
        ASSERT_EQ(X509_VERIFY_PARAM_add0_table(set), 1);
    }
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_name(X509_VERIFY_PARAM_get0(7)), "zzz");
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_name(X509_VERIFY_PARAM_get0(8)), "mmm");
    // Called here for its side effect: the lookup sorts the added sets, and the same two indexes
    // then give the names the other way round.
    ASSERT_NE(X509_VERIFY_PARAM_lookup("zzz"), nullptr);
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_name(X509_VERIFY_PARAM_get0(7)), "mmm");
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_name(X509_VERIFY_PARAM_get0(8)), "zzz");
    X509_VERIFY_PARAM_table_cleanup();
    // With the added sets gone the built-in "default" is visible again, with its depth of 100.
    EXPECT_EQ(X509_VERIFY_PARAM_get_depth(X509_VERIFY_PARAM_lookup("default")), 100);
}

TEST_F(Vfy, HostNames) {
    // A length of 0 means the name runs to its terminating NUL. With an explicit length a NUL is
    // accepted as the last byte, as in the 13 bytes of "host.example", but not inside:
    // "nul\0inside" passes all 10 bytes with the NUL in fourth place.
    const struct {
        const char *name;
        size_t len;
        int ok;
    } cases[] = {
        {"a", 0, 0},
        {"-bad.example", 0, 0},
        {"bad-.example", 0, 0},
        {"two..dots", 0, 0},
        {"trailing.", 0, 0},
        {"star*.example", 0, 0},
        {"under_score.example", 0, 1},
        {".example.com", 0, 1},
        {"..example.com", 0, 0},
        {"host.example", 13, 1},  // the length counts the NUL
        {"nul\0inside", 10, 0},
    };
    for (const auto &c : cases) {
        // A new parameter set for each case, so that a host accepted earlier cannot hide a
        // refusal. A refused name must leave the list without any entry.
        Param p(X509_VERIFY_PARAM_new());
        EXPECT_EQ(X509_VERIFY_PARAM_add1_host(p.get(), c.name, c.len), c.ok) << c.name;
        EXPECT_EQ(X509_VERIFY_PARAM_get0_host(p.get(), 0) != nullptr, c.ok == 1) << c.name;
    }
    Param p(X509_VERIFY_PARAM_new());
    const std::string longest(256, 'a'), too_long(257, 'a');
    std::string labels;
    // Each round adds 64 bytes, so four make 256, and "cc" brings the name to 258 without leaving
    // a trailing dot, which would be refused for its own sake. No label is longer than the 63
    // bytes DNS allows, so only the total length can cause the refusal.
    for (int i = 0; i < 4; ++i) {
        labels += std::string(63, 'b') + ".";
    }
    labels += "cc";  // 258 bytes in 63-byte labels
    EXPECT_EQ(X509_VERIFY_PARAM_add1_host(p.get(), too_long.c_str(), 0), 0);
    EXPECT_EQ(X509_VERIFY_PARAM_add1_host(p.get(), labels.c_str(), 0), 0);
    EXPECT_EQ(X509_VERIFY_PARAM_add1_host(p.get(), "host.example", 13), 1);
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(p.get(), 0), "host.example");
    // Setting a null name succeeds and empties the list; it is the way to drop hosts already
    // added.
    EXPECT_EQ(X509_VERIFY_PARAM_set1_host(p.get(), nullptr, 0), 1);
    EXPECT_EQ(X509_VERIFY_PARAM_get0_host(p.get(), 0), nullptr);
}

// Stands in for the address length check and accepts any length, so a five-byte address can get
// through.
int accept_all(const unsigned char *, size_t) { return 1; }

TEST_F(Vfy, EmailAndIpIdentities) {
    Param p(X509_VERIFY_PARAM_new());
    ERR_clear_all();
    EXPECT_EQ(X509_VERIFY_PARAM_add1_rfc822_email(p.get(), "user@example.com", 0), 1);
    EXPECT_EQ(X509_VERIFY_PARAM_add1_smtputf8_email(p.get(), "user@example.com", 0), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    // The bytes c3 a9 are é in UTF-8, here in both the local part and the domain. A hex escape
    // swallows every hex digit after it, so the letter that follows must not be one of a to f; t,
    // @ and x are all fine.
    const char *utf8 = "\xc3\xa9t\xc3\xa9@\xc3\xa9xample.com";
    // The two lists exclude each other: a plain ASCII address is taken only by the RFC 822 list,
    // and one with a non-ASCII local part only by the SmtpUTF8 list.
    EXPECT_EQ(X509_VERIFY_PARAM_add1_rfc822_email(p.get(), utf8, 0), 0);
    EXPECT_EQ(X509_VERIFY_PARAM_add1_smtputf8_email(p.get(), utf8, 0), 1);
    // The local part is 65 bytes, one more than the 64 that mail addresses allow.
    EXPECT_EQ(X509_VERIFY_PARAM_add1_rfc822_email(p.get(), (std::string(65, 'x') + "@example.com").c_str(), 0), 0);
    EXPECT_EQ(X509_VERIFY_PARAM_add1_rfc822_email(p.get(), "a@b@example.com", 0), 1);  // split at the last '@'

    Param q(X509_VERIFY_PARAM_new());
    // The refusals on p are still queued, so they are cleared to let the check below see the error
    // raised for q.
    ERR_clear_all();
    EXPECT_EQ(X509_VERIFY_PARAM_set1_email(q.get(), "user@example.com", 0), 1);
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_email(q.get()), "user@example.com");
    EXPECT_EQ(q->smtputf8_emails, nullptr);
    // The SmtpUTF8 list is offered the address first; its refusal stays raised.
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    // Setting replaces what was there: the getter now returns the UTF-8 address and no longer the
    // ASCII one.
    EXPECT_EQ(X509_VERIFY_PARAM_set1_email(q.get(), utf8, 0), 1);
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_email(q.get()), utf8);

    const unsigned char five[5] = {1, 2, 3, 4, 5};
    // An IP address is 4 or 16 bytes, so five are refused until the set's own callback takes over
    // the decision.
    EXPECT_EQ(X509_VERIFY_PARAM_add1_ip(q.get(), five, 5), 0);
    X509_VERIFY_PARAM_set_ip_validate_cb(q.get(), accept_all);
    EXPECT_EQ(X509_VERIFY_PARAM_add1_ip(q.get(), five, 5), 1);
    X509_VERIFY_PARAM_set_ip_validate_cb(q.get(), nullptr);
    EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(q.get(), "not an address"), 0);
    EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(q.get(), "192.0.2.7"), 1);
    // The text is allocated for the caller, who must release it with KOVREL_free.
    char *asc = X509_VERIFY_PARAM_get1_ip_asc(q.get());
    ASSERT_NE(asc, nullptr);
    EXPECT_STREQ(asc, "192.0.2.7");
    KOVREL_free(asc);
}

TEST_F(Vfy, Inheritance) {
    Param dst(X509_VERIFY_PARAM_new()), src(X509_VERIFY_PARAM_new());
    X509_VERIFY_PARAM_set_depth(dst.get(), 3);
    X509_VERIFY_PARAM_set_depth(src.get(), 9);
    ASSERT_EQ(X509_VERIFY_PARAM_set_purpose(src.get(), X509_PURPOSE_SSL_CLIENT), 1);
    ASSERT_EQ(X509_VERIFY_PARAM_add1_host(src.get(), "example.com", 0), 1);
    // Asking for an explicit policy switches on policy checking too. Clearing it afterwards
    // removes only the named bit, so POLICY_CHECK stays set.
    X509_VERIFY_PARAM_set_flags(src.get(), X509_V_FLAG_EXPLICIT_POLICY);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(src.get()),
              static_cast<unsigned long>(X509_V_FLAG_EXPLICIT_POLICY | X509_V_FLAG_POLICY_CHECK));
    X509_VERIFY_PARAM_clear_flags(src.get(), X509_V_FLAG_EXPLICIT_POLICY);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(src.get()), static_cast<unsigned long>(X509_V_FLAG_POLICY_CHECK));

    // Inheriting fills only the values the destination has not set: depth 3 stands against the
    // source's 9, while purpose and host are taken over.
    ASSERT_EQ(X509_VERIFY_PARAM_inherit(dst.get(), src.get()), 1);
    EXPECT_EQ(X509_VERIFY_PARAM_get_depth(dst.get()), 3);  // set values stay
    EXPECT_EQ(X509_VERIFY_PARAM_get_purpose(dst.get()), X509_PURPOSE_SSL_CLIENT);
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(dst.get(), 0), "example.com");

    // Unlike plain inheritance, set1 lets the source's values win, so depth goes from 3 to 9. The
    // inheritance flags are back at 0 after the call.
    ASSERT_EQ(X509_VERIFY_PARAM_set1(dst.get(), src.get()), 1);
    EXPECT_EQ(X509_VERIFY_PARAM_get_depth(dst.get()), 9);
    EXPECT_EQ(X509_VERIFY_PARAM_get_inh_flags(dst.get()), 0u);  // restored

    // Side 0 locks the destination and side 1 the source. Either lock blocks the copy, yet the
    // call still reports success, so a caller can tell only from the values: depth stays at -1,
    // the unset value.
    for (auto side : {0, 1}) {
        Param d(X509_VERIFY_PARAM_new()), s(X509_VERIFY_PARAM_new());
        X509_VERIFY_PARAM_set_depth(s.get(), 9);
        X509_VERIFY_PARAM_set_inh_flags(side == 0 ? d.get() : s.get(), X509_VP_FLAG_LOCKED);
        ASSERT_EQ(X509_VERIFY_PARAM_inherit(d.get(), s.get()), 1);
        EXPECT_EQ(X509_VERIFY_PARAM_get_depth(d.get()), -1) << side;
    }

    // Time: set on the source, carried over with its flag.
    X509_VERIFY_PARAM_set_time(src.get(), 1800000000u);
    Param t(X509_VERIFY_PARAM_new());
    ASSERT_EQ(X509_VERIFY_PARAM_inherit(t.get(), src.get()), 1);
    EXPECT_EQ(X509_VERIFY_PARAM_get_time(t.get()), 1800000000u);
    EXPECT_NE(X509_VERIFY_PARAM_get_flags(t.get()) & X509_V_FLAG_USE_CHECK_TIME, 0u);
}

// ---- The verification context ------------------------------------------------

int g_cb_calls;
// Returns the verdict it was given, so it would not change the outcome of a verification. The
// store test recognises it by its address.
int counting_cb(int ok, X509_STORE_CTX *) {
    ++g_cb_calls;
    return ok;
}

TEST_F(Vfy, ContextSetUpWithoutStore) {
    Ctx ctx(X509_STORE_CTX_new());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(X509_STORE_CTX_get1_chain(ctx.get()), nullptr);
    // With no store the context falls back on the library's own operations and on the "default"
    // parameter set, whose depth 100 and TRUSTED_FIRST flag appear below. The CRL getter and the
    // clean-up hook have no fallback and remain null.
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), nullptr, nullptr, nullptr), 1);
    EXPECT_NE(X509_STORE_CTX_get_verify_cb(ctx.get()), nullptr);
    EXPECT_NE(X509_STORE_CTX_get_verify(ctx.get()), nullptr);
    EXPECT_NE(X509_STORE_CTX_get_get_issuer(ctx.get()), nullptr);
    EXPECT_NE(X509_STORE_CTX_get_check_issued(ctx.get()), nullptr);
    EXPECT_NE(X509_STORE_CTX_get_lookup_certs(ctx.get()), nullptr);
    EXPECT_NE(X509_STORE_CTX_get_lookup_crls(ctx.get()), nullptr);
    EXPECT_EQ(X509_STORE_CTX_get_get_crl(ctx.get()), nullptr);
    EXPECT_EQ(X509_STORE_CTX_get_cleanup(ctx.get()), nullptr);
    const X509_VERIFY_PARAM *p = X509_STORE_CTX_get0_param(ctx.get());
    EXPECT_EQ(X509_VERIFY_PARAM_get_depth(p), 100);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(p), static_cast<unsigned long>(X509_V_FLAG_TRUSTED_FIRST));
    EXPECT_EQ(X509_VERIFY_PARAM_get_inh_flags(p), 0u);  // ONCE cleared them
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), X509_V_OK);
    EXPECT_EQ(X509_STORE_CTX_get1_chain(ctx.get()), nullptr);

    // Purpose and trust never overwrite values already held.
    EXPECT_EQ(X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER), 1);
    EXPECT_EQ(X509_VERIFY_PARAM_get_purpose(p), X509_PURPOSE_SSL_SERVER);
    // A success result does not mean the value was taken: the call returns 1, but the server
    // purpose set first is kept.
    EXPECT_EQ(X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT), 1);
    EXPECT_EQ(X509_VERIFY_PARAM_get_purpose(p), X509_PURPOSE_SSL_SERVER);
    ERR_clear_all();
    EXPECT_EQ(X509_STORE_CTX_set_trust(ctx.get(), 77), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, X509_R_UNKNOWN_TRUST_ID);
    // Trust id 0 is accepted as nothing to set, while unknown ids such as 77, or purpose 99, make
    // the call fail.
    EXPECT_EQ(X509_STORE_CTX_set_trust(ctx.get(), 0), 1);
    EXPECT_EQ(X509_STORE_CTX_set_purpose(ctx.get(), 99), 0);
    ERR_clear_all();
    EXPECT_EQ(X509_STORE_CTX_set_default(ctx.get(), "nonesuch"), 0);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    // An unknown set name is reported under the purpose id reason, so the attached data is what
    // identifies the name.
    EXPECT_EQ(r.reason, X509_R_UNKNOWN_PURPOSE_ID);
    EXPECT_EQ(r.data, "name=nonesuch");

    // Clearing twice, and then once more when ctx is freed at the end of the test, must do no
    // harm; freeing null is allowed as well.
    X509_STORE_CTX_clear(ctx.get());
    X509_STORE_CTX_clear(ctx.get());
    X509_STORE_CTX_free(nullptr);
}

TEST_F(Vfy, ContextTakesStoreOperationsAndTrust) {
    Store store(X509_STORE_new());
    // The store is filled in before X509_STORE_CTX_init, because that call is where the context
    // picks up the store's callback and parameters.
    X509_STORE_set_verify_cb(store.get(), counting_cb);
    ASSERT_EQ(X509_STORE_set_purpose(store.get(), X509_PURPOSE_SSL_CLIENT), 1);
    X509_STORE_set_depth(store.get(), 4);
    // Declared after the store so that it is destroyed first, as the context keeps a pointer to
    // the store.
    Ctx ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr), 1);
    EXPECT_EQ(X509_STORE_CTX_get_verify_cb(ctx.get()), counting_cb);
    EXPECT_NE(X509_STORE_CTX_get_check_issued(ctx.get()), nullptr);
    EXPECT_EQ(X509_STORE_CTX_get0_store(ctx.get()), store.get());
    const X509_VERIFY_PARAM *p = X509_STORE_CTX_get0_param(ctx.get());
    EXPECT_EQ(X509_VERIFY_PARAM_get_depth(p), 4);  // the store's value stands before "default"'s
    EXPECT_EQ(X509_VERIFY_PARAM_get_purpose(p), X509_PURPOSE_SSL_CLIENT);
    // The trust id comes from the purpose.
    EXPECT_EQ(p != nullptr ? X509_STORE_CTX_set_trust(ctx.get(), 0) : 0, 1);
    X509_VERIFY_PARAM *fresh = X509_VERIFY_PARAM_new();
    // The context takes over fresh, so the test does not free it. The former parameters are
    // replaced, and p must not be read from here on.
    X509_STORE_CTX_set0_param(ctx.get(), fresh);
    EXPECT_EQ(X509_STORE_CTX_get0_param(ctx.get()), fresh);
}

TEST_F(Vfy, TrustedStackReplacesTheStore) {
    Cert ca = load("x509_crl_req/rsa_ca.der"), other = load("x509_cert/ca_p256.der");
    Cert leaf = load("x509_cert/leaf_p256.der");
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(leaf, nullptr);
    Store store(X509_STORE_new());
    // Only the P-256 CA goes into the store and only the RSA CA into the trusted stack later, so
    // each result shows which of the two was searched.
    ASSERT_EQ(X509_STORE_add_cert(store.get(), other.get()), 1);
    Ctx ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr), 1);

    // From the store: the P-256 CA issued the P-256 leaf.
    X509 *issuer = nullptr;
    EXPECT_EQ(X509_STORE_CTX_get_get_issuer(ctx.get())(&issuer, ctx.get(), leaf.get()), 1);
    EXPECT_EQ(issuer, other.get());
    // The issuer comes with a reference of its own, which the caller gives back; the one held by
    // other is separate.
    X509_free(issuer);

    KOVREL_SK *trusted = KOVREL_sk_create();
    // The stack only borrows ca. That is why it is released at the end without freeing its
    // element, which the Cert frees.
    KOVREL_sk_append(trusted, ca.get());
    // The context does not take over the stack, so it has to stay alive for the lookups below and
    // is released by the test.
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted);
    issuer = nullptr;
    // The leaf's issuer is still in the store, but the RSA CA in the stack did not issue it, so
    // the result is now 0.
    EXPECT_EQ(X509_STORE_CTX_get_get_issuer(ctx.get())(&issuer, ctx.get(), leaf.get()), 0);
    KOVREL_SK *found = X509_STORE_CTX_get_lookup_certs(ctx.get())(ctx.get(), X509_get0_subject(ca.get()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(KOVREL_sk_count(found), 1);
    // Each certificate found carries a reference for the caller, so the elements are freed
    // together with the stack.
    KOVREL_sk_release_all(found, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    found = X509_STORE_CTX_get_lookup_certs(ctx.get())(ctx.get(), X509_get0_subject(other.get()));
    ASSERT_NE(found, nullptr);
    // No match gives an empty stack and not null, so the container still has to be released.
    EXPECT_EQ(KOVREL_sk_count(found), 0);  // the store is not asked
    KOVREL_sk_release(found);
    KOVREL_sk_release(trusted);
}

}  // namespace
