// The group table built from the built-in providers, the group-list
// grammar, the numeric setter and key-share decoding.
#include "ssl/ssl_groups.h"
#include "ssl/ssl_groups_ctx.h"

#include <gtest/gtest.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/ssl.h>

#include "test/support/opener.h"
#include "test/support/raised.h"

#include <memory>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::oldest_error;

// Lets a unique_ptr give keys back through the library's own release call, also when an ASSERT
// leaves the test early.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
using kvrl_test_pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Turns a pointer and length into a value that compares and prints in full; null counts as empty,
// which is how lists that were never filled are expected to look.
std::vector<uint16_t> v16(const uint16_t *p, size_t n) {
    return p == nullptr ? std::vector<uint16_t>{} : std::vector<uint16_t>(p, p + n);
}
std::vector<uint32_t> v32(const uint32_t *p, size_t n) {
    return p == nullptr ? std::vector<uint32_t>{} : std::vector<uint32_t>(p, p + n);
}

struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Parses text into l against the context's table.
int set_list(const SSL_CTX *ctx, TLS_GROUP_LISTS &l, const char *text) {
    // The three output pairs receive the group ids, the key-share ids and the tuple sizes. Arrays
    // stored in l belong to the caller, who hands them to ssl_release_group_lists.
    return tls1_set_groups_list(ctx, &l.groups, &l.groups_len, &l.keyshares, &l.keyshares_len, &l.tuples, &l.tuples_len,
                                text);
}
// With null for every output the text is parsed and judged by the same function, but nothing is
// stored.
int check_list(const SSL_CTX *ctx, const char *text) {
    return tls1_set_groups_list(ctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, text);
}
// Unlike the text form this takes no context: object numbers are looked up in the fixed table, not
// among the provider's records.
int set_numbers(TLS_GROUP_LISTS &l, const int *nids, size_t n) {
    return tls1_set_groups(&l.groups, &l.groups_len, &l.keyshares, &l.keyshares_len, &l.tuples, &l.tuples_len, nids, n);
}

// A context builds its group table when it is made; lists_ starts as the
// default list.
class Groups : public kvrl_test::OpenerTest {
  protected:
    // The error queue is emptied first because the tests look at its oldest entry, and a leftover
    // from an earlier test would be taken for theirs.
    void SetUp() override {
        ERR_clear_all();
        ctx_.reset(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(nullptr, ctx_);
        ASSERT_EQ(1, set_list(ctx_.get(), lists_, kDefaultGroupList));
    }
    void TearDown() override { ssl_release_group_lists(&lists_); }
    CtxPtr ctx_;
    TLS_GROUP_LISTS lists_{};
};

// Every group the default provider offers is in the table, under each of
// its names, with its code of the IANA "TLS Supported Groups" registry.
TEST_F(Groups, EveryOfferedGroupHasItsIanaCode) {
    struct Row {
        const char *name;
        uint16_t iana;
        bool kem;
    };
    const Row rows[] = {
        {"X25519MLKEM768", 0x11EC, true},
        {"x25519", 29, false},
        {"x448", 30, false},
        {"secp256r1", 23, false},
        {"P-256", 23, false},
        {"secp384r1", 24, false},
        {"P-384", 24, false},
        {"secp521r1", 25, false},
        {"P-521", 25, false},
        {"ffdhe2048", 256, false},
        {"ffdhe3072", 257, false},
        {"MLKEM512", 512, true},
        {"MLKEM768", 513, true},
        {"MLKEM1024", 514, true},
        {"brainpoolP256r1", 26, false},
        {"brainpoolP384r1", 27, false},
        {"brainpoolP512r1", 28, false},
        {"brainpoolP256r1tls13", 31, false},
        {"brainpoolP384r1tls13", 32, false},
        {"brainpoolP512r1tls13", 33, false},
        {"curveSM2", 41, false},
        {"curveSM2MLKEM768", 0x11EE, true},
        {"SecP256r1MLKEM768", 0x11EB, true},
        {"SecP384r1MLKEM1024", 0x11ED, true},
        {"ffdhe4096", 258, false},
        {"ffdhe6144", 259, false},
        {"ffdhe8192", 260, false},
    };
    // An assertion, not an expectation, because the loop below indexes both arrays with the same
    // i. The rows therefore have to stand in the order of the table itself.
    ASSERT_EQ(std::size(rows), ctx_->group_list_len);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(rows[i].name, ctx_->group_list[i].name);
        EXPECT_EQ(rows[i].iana, ctx_->group_list[i].group_id);
        EXPECT_EQ(rows[i].kem, ctx_->group_list[i].is_kem != 0);
        TLS_GROUP_LISTS one{};
        // Each name also goes through the list parser as a list of one, so aliases are shown to
        // resolve: P-256 gives 23 just as secp256r1 does.
        ASSERT_EQ(1, set_list(ctx_.get(), one, rows[i].name));
        EXPECT_EQ(std::vector<uint16_t>{rows[i].iana}, v16(one.groups, one.groups_len));
        ssl_release_group_lists(&one);
    }
}

// Lookups by id, name and object number, and the fixed table's edges.
TEST_F(Groups, IdsMapToRecordsNamesAndObjects) {
    EXPECT_STREQ("secp256r1", tls1_group_id_to_name(ctx_.get(), 23)) << "the first record of the id";
    // Neither 22 nor 0 has a record in this context's table, and a lookup that finds nothing gives
    // null.
    EXPECT_EQ(nullptr, tls1_group_id_to_name(ctx_.get(), 22));
    EXPECT_EQ(nullptr, tls1_group_info_by_id(ctx_.get(), 0));
    const struct {
        uint16_t id;
        int nid;
    } rows[] = {{23, NID_prime256v1},
                {29, NID_X25519},
                {30, NID_X448},
                {31, NID_brainpoolP256r1tls13},
                {33, NID_brainpoolP512r1tls13},
                {40, NID_id_tc26_gost_3410_2012_512_paramSetC},
                {256, NID_ffdhe2048},
                {260, NID_ffdhe8192},
                {1, NID_sect163k1}};
    // Each pair is checked in both directions. This fixed mapping is separate from the context's
    // table: it knows sect163k1 and a GOST curve, which have no record there.
    for (const auto &r : rows) {
        EXPECT_EQ(r.nid, tls1_group_id_to_nid(r.id, 0)) << r.id;
        EXPECT_EQ(r.id, tls1_nid_to_group_id(r.nid)) << r.id;
    }
    // 0x11EC is not in the fixed table, so the plain lookup gives 0. With the second argument set,
    // an unknown id is returned with 0x1000000 added, here 0x10011EC, while id 0 still gives 0.
    EXPECT_EQ(0, tls1_group_id_to_nid(0x11EC, 0));
    EXPECT_EQ(0x10011EC, tls1_group_id_to_nid(0x11EC, 1));
    EXPECT_EQ(0, tls1_group_id_to_nid(0, 1));
    EXPECT_EQ(0, tls1_nid_to_group_id(NID_SHA256));
}

// The default list every context gets: eleven groups in five tuples, key
// shares for the first ML-KEM hybrid and X25519.
TEST_F(Groups, TheDefaultListIsInstalled) {
    // Reads the context's own lists, as creation left them, and not lists_, which SetUp parsed
    // separately.
    const SSL_CTX *c = ctx_.get();
    EXPECT_EQ((std::vector<uint16_t>{0x11EC, 0x11EB, 0x11EE, 29, 23, 30, 24, 25, 41, 256, 257}),
              v16(c->supported_groups, c->supported_groups_len));
    // The tuple sizes cut the flat group list in order: {0x11EC, 0x11EB, 0x11EE}, {29, 23}, {30,
    // 24, 25}, {41}, {256, 257}. Their sum must equal the number of groups, 3 + 2 + 3 + 1 + 2 =
    // 11.
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 3, 1, 2}), v32(c->group_tuples, c->group_tuples_len));
    EXPECT_EQ((std::vector<uint16_t>{0x11EC, 29}), v16(c->key_shares, c->key_shares_len));
}

// The expected result of one text. When groups remain but none is marked for a key share, the
// key-share list is the single entry 0; when no group remains, all three lists are empty.
struct ListCase {
    const char *text;
    std::vector<uint16_t> groups;
    std::vector<uint32_t> tuples;
    std::vector<uint16_t> keyshares;
};

const std::vector<uint16_t> kDefaultGroups{0x11EC, 0x11EB, 0x11EE, 29, 23, 30, 24, 25, 41, 256, 257};

// The grammar as these cases show it: a colon stays in the tuple, a slash opens the next one, a
// star asks for a key share, a question mark lets an unknown name be skipped and a minus removes a
// group. Blanks around names and the case of letters do not matter.
TEST_F(Groups, ListsGiveGroupsTuplesAndKeyShares) {
    // A skipped group passes its star on: "?*nosuchgroup:X25519" gives a key share for 29. A
    // repeat is dropped with its star, so "X25519:*X25519" has none. Removal works on what has
    // been read so far, which makes "-X25519:secp256r1" harmless. In
    // "brainpoolP256r1:DEFAULT:-X448:-curveSM2" 26 joins the first default tuple (3 + 1 = 4), the
    // third shrinks from 3 to 2 and the tuple holding only 41 disappears, leaving {4, 2, 2, 2}.
    const ListCase cases[] = {
        {"X25519:secp256r1", {29, 23}, {2}, {0}},
        {"*X25519:secp256r1/*secp384r1", {29, 23, 24}, {2, 1}, {29, 24}},
        {" x25519 : P-256 / SECP384R1 ", {29, 23, 24}, {2, 1}, {0}},
        {"?*nosuchgroup:X25519", {29}, {1}, {29}},
        {"?*nosuch:X25519/*?other:secp256r1:x448", {29, 23, 30}, {1, 2}, {29, 23}},
        {"X25519:-X25519", {}, {}, {}},
        {"X25519:X25519", {29}, {1}, {0}},
        {"X25519:*X25519", {29}, {1}, {0}},
        {"-X25519:secp256r1", {23}, {1}, {0}},
        {"?GC256A:X25519", {29}, {1}, {0}},
        {"ffdhe2048:MLKEM768", {256, 513}, {2}, {0}},
        {"", {}, {}, {}},
        {"  \t ", {}, {}, {}},
        {"?nosuchgroup", {}, {}, {}},
        // A removed key share moves to the first member left in its closed
        // tuple, unless the tuple's next key share follows; an emptied
        // closed tuple goes.
        {"*X25519:secp256r1/secp384r1:-X25519", {23, 24}, {1, 1}, {23}},
        {"*X25519:*secp256r1/x448:-X25519", {23, 30}, {1, 1}, {23}},
        {"*X25519/secp384r1:-X25519", {24}, {1}, {0}},
        {"secp256r1:*X25519/secp384r1:-X25519", {23, 24}, {1, 1}, {23}},
        {"*X25519:secp256r1:-X25519", {23}, {1}, {0}},
        // Pseudo names expand in place, joining their neighbours' tuples.
        {"DEFAULT", kDefaultGroups, {3, 2, 3, 1, 2}, {0x11EC, 29}},
        {"default", kDefaultGroups, {3, 2, 3, 1, 2}, {0x11EC, 29}},
        {"DEFAULT_SUITE_B", {23, 24}, {2}, {0}},
        {"*DEFAULT_SUITE_B", {23, 24}, {2}, {23}},
        {"X25519:DEFAULT_SUITE_B:X448", {29, 23, 24, 30}, {4}, {0}},
        {"brainpoolP256r1:DEFAULT:-X448:-curveSM2",
         {26, 0x11EC, 0x11EB, 0x11EE, 29, 23, 24, 25, 256, 257},
         {4, 2, 2, 2},
         {0x11EC, 29}},
        {"*X25519:*secp256r1:*secp384r1:*x448", {29, 23, 24, 30}, {4}, {29, 23, 24, 30}},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from zeroed lists, so an empty result is one the parser produced and
        // not something left by the case before.
        TLS_GROUP_LISTS l{};
        ASSERT_EQ(1, set_list(ctx_.get(), l, c.text));
        EXPECT_EQ(c.groups, v16(l.groups, l.groups_len));
        EXPECT_EQ(c.tuples, v32(l.tuples, l.tuples_len));
        EXPECT_EQ(c.keyshares, v16(l.keyshares, l.keyshares_len));
        ssl_release_group_lists(&l);
        EXPECT_EQ(1, check_list(ctx_.get(), c.text)) << "checked only";
    }
}

TEST_F(Groups, RefusedListsRaiseTheirReasonAndKeepTheLists) {
    constexpr int kInvalid = kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT);
    // The name is 64 letters long and carries a question mark in its case below. An unknown name
    // would then be skipped, so the refusal comes from the length.
    const std::string name64(64, 'a');
    const std::string syntax = "Syntax error in '";
    // Three kinds of refusal: bad marks before a name raise an invalid argument with a syntax
    // message, an empty element raises the unsupported value reason, and an unknown name without a
    // question mark fails without raising an error. The last row asks for five key shares, one
    // more than the four that the list test above accepts.
    const struct {
        std::string text;
        int reason;          // 0: no error of its own
        std::string prefix;  // of the error's data text
    } cases[] = {
        {"-DEFAULT", kInvalid, syntax},
        {"?DEFAULT", kInvalid, syntax},
        {"?*DEFAULT", kInvalid, syntax},
        // "*" goes in front of the expansion, which begins "?*".
        {"*DEFAULT", kInvalid, syntax},
        {"*default", kInvalid, syntax},
        {"**X25519", kInvalid, syntax},
        {"*?-*X25519", kInvalid, syntax},
        {"*", kInvalid, syntax},
        {"X25519:?-", kInvalid, syntax},
        {"*/X25519", kInvalid, syntax},
        {"?" + name64, kInvalid, syntax},
        {"X25519::secp256r1", SSL_R_UNSUPPORTED_CONFIG_VALUE, ""},
        {"X25519:", SSL_R_UNSUPPORTED_CONFIG_VALUE, ""},
        {"X25519/", SSL_R_UNSUPPORTED_CONFIG_VALUE, ""},
        {"X25519/ /x448", SSL_R_UNSUPPORTED_CONFIG_VALUE, ""},
        {":X25519", SSL_R_UNSUPPORTED_CONFIG_VALUE, ""},
        {"nosuchgroup", 0, ""},
        {"X25519:nosuchgroup", 0, ""},
        {"GC256A", 0, ""},
        {"-nosuchgroup", 0, ""},
        {"*X25519:*secp256r1:*secp384r1:*secp521r1:*X448", kInvalid,
         "To many keyshares requested in '*X25519:*secp256r1:*secp384r1:*secp521r1:*X448' (max = 4)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ERR_clear_all();
        // The target is lists_, which already holds the defaults, so that the checks after the
        // call can tell whether a refusal disturbed them.
        EXPECT_EQ(0, set_list(ctx_.get(), lists_, c.text.c_str()));
        const kvrl_test::Raised e = oldest_error();
        if (c.reason == 0) {
            EXPECT_EQ(0, e.lib);
        } else {
            EXPECT_EQ(ERR_LIB_SSL, e.lib);
            EXPECT_EQ(c.reason, e.reason);
            // Only the beginning of the message is compared, as the rest may quote the text. An
            // empty prefix matches whatever data there is.
            EXPECT_EQ(c.prefix, e.data.substr(0, c.prefix.size()));
        }
        EXPECT_EQ(kDefaultGroups, v16(lists_.groups, lists_.groups_len)) << "the lists in force stay";
        EXPECT_EQ((std::vector<uint16_t>{0x11EC, 29}), v16(lists_.keyshares, lists_.keyshares_len));
    }
    ERR_clear_all();
    // Names are resolved against a context's table, so a null context is refused with its own
    // reason even though the text is valid.
    EXPECT_EQ(0, set_list(nullptr, lists_, "X25519"));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
}

// Setting groups by object number: ids of the fixed table in the given
// order; ids whose low byte is 32 or more (brainpoolP384r1tls13 on, the
// GOST curves too) are refused, as are repeats.
TEST_F(Groups, ObjectNumbersSetTheGroupsInTheirOrder) {
    // The limit falls between 31, which is accepted, and 32, which is refused. The finite-field
    // ids 256 and 257 pass because their low bytes are 0 and 1. One refused number rejects the
    // whole call, as in the secp384r1 row, and repeats are found even when they are not
    // neighbours.
    const struct {
        std::vector<int> nids;
        std::vector<uint16_t> groups;  // empty: refused
    } cases[] = {
        {{NID_brainpoolP256r1tls13}, {31}},
        {{NID_brainpoolP384r1tls13}, {}},
        {{NID_secp384r1, NID_brainpoolP512r1tls13}, {}},
        {{NID_X448, NID_ffdhe2048, NID_X25519}, {30, 256, 29}},
        {{NID_ffdhe2048, NID_sect163k1}, {256, 1}},
        {{NID_id_tc26_gost_3410_2012_256_paramSetA}, {}},
        {{NID_X25519, NID_id_tc26_gost_3410_2012_512_paramSetC}, {}},
        {{NID_X25519, NID_X25519}, {}},
        {{NID_ffdhe2048, NID_X448, NID_ffdhe2048}, {}},
        {{NID_X25519, NID_SHA256}, {}},
    };
    for (const auto &c : cases) {
        TLS_GROUP_LISTS l{};
        EXPECT_EQ(c.groups.empty() ? 0 : 1, set_numbers(l, c.nids.data(), c.nids.size()));
        EXPECT_EQ(c.groups, v16(l.groups, l.groups_len));
        // Numbers carry no marks, so the accepted groups form a single tuple: three numbers give
        // {3}. The key-share list is the entry 0, meaning none was asked for.
        if (!c.groups.empty()) {
            EXPECT_EQ(std::vector<uint32_t>{uint32_t(c.groups.size())}, v32(l.tuples, l.tuples_len));
            EXPECT_EQ(std::vector<uint16_t>{0}, v16(l.keyshares, l.keyshares_len));
        }
        ssl_release_group_lists(&l);
    }
    ERR_clear_all();
    // A count of zero is an error here, while an empty text is an accepted list; the lists already
    // held stay as they were.
    EXPECT_EQ(0, set_numbers(lists_, nullptr, 0));
    EXPECT_EQ(SSL_R_BAD_LENGTH, oldest_error().reason);
    EXPECT_EQ(kDefaultGroups, v16(lists_.groups, lists_.groups_len));
    ERR_clear_all();
}

TEST_F(Groups, VersionRangesAndNameListings) {
    // The range asked for has to overlap the group's own. The hybrid 0x11EC fails for TLS 1.0 to
    // 1.2 and passes once the range reaches 1.3, while 26 fails when the range is 1.3 alone. The
    // tls13 column tells whether the group can also be used at 1.3, so 26 gives usable 1 and tls13
    // 0.
    const struct {
        uint16_t id;
        int dtls, lowest, highest;
        int usable, tls13;
    } cases[] = {
        {29, 0, kTlsVersion10, kTlsVersion13, 1, 1},
        {0x11EC, 0, kTlsVersion10, kTlsVersion12, 0, 0},
        {0x11EC, 0, kTlsVersion12, kTlsVersion13, 1, 1},
        {26, 0, kTlsVersion12, kTlsVersion13, 1, 0},  // up to TLS 1.2 only
        {26, 0, kTlsVersion13, kTlsVersion13, 0, 0},
        {31, 0, kTlsVersion10, kTlsVersion12, 0, 0},
        {256, 0, kTlsVersion10, kTlsVersion12, 1, 0},  // finite fields stay usable before 1.3
        {256, 1, kDtlsVersion10, kDtlsVersion12, 1, 0},
        {26, 1, kDtlsVersion13, kDtlsVersion13, 0, 0},
        {26, 1, kDtlsVersion10, kDtlsVersion12, 1, 0},
        {0x11EC, 1, kDtlsVersion10, kDtlsVersion12, 0, 0},
        {0x11EC, 1, kDtlsVersion12, kDtlsVersion13, 1, 1},
        {99, 0, kTlsVersion10, kTlsVersion13, 0, 0},
    };
    // The check reads the connection to decide whether the limits are TLS or DTLS ones, so the
    // DTLS rows need a connection from a DTLS context.
    CtxPtr dtls_ctx(SSL_CTX_create(DTLS_generic_method()));
    ASSERT_NE(nullptr, dtls_ctx);
    SslPtr tls(SSL_new(ctx_.get())), dtls(SSL_new(dtls_ctx.get()));
    ASSERT_NE(nullptr, tls);
    ASSERT_NE(nullptr, dtls);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Starts at a value the call does not give, so the comparison also shows that the flag was
        // written, even for the unknown id 99.
        int tls13 = -1;
        const TLS_GROUP_RECORD *rec = nullptr;
        const SSL_CONNECTION *conn = kvrl::ssl::connection_of(c.dtls ? dtls.get() : tls.get());
        EXPECT_EQ(c.usable, tls1_check_group_version_range(conn, c.id, c.lowest, c.highest, &tls13, &rec));
        EXPECT_EQ(c.tls13, tls13);
        // The record is handed out whether or not the range fits, and must be the very one the
        // lookup by id finds; for 99 both are null.
        EXPECT_EQ(tls1_group_info_by_id(conn->base.ctx, c.id), rec);
    }
    // Collects the listed names for a version range. They are copied into strings before the stack
    // is released, so the result does not depend on it.
    auto names = [&](int lo, int hi, int all) {
        KOVREL_SK *sk = KOVREL_sk_create();
        std::vector<std::string> out;
        EXPECT_EQ(1, tls1_list_usable_group_names(lo, hi, ctx_->group_list, int(ctx_->group_list_len), all, sk));
        for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
            out.push_back(static_cast<const char *>(KOVREL_sk_get(sk, i)));
        }
        KOVREL_sk_release(sk);
        return out;
    };
    // The listing is ordered by id, 23 to 30 and then 256 to 260, and not by position in the
    // table. With the last argument 0 each id gives one name, the first of its records, so P-256
    // is left out.
    EXPECT_EQ((std::vector<std::string>{"secp256r1", "secp384r1", "secp521r1", "brainpoolP256r1", "brainpoolP384r1",
                                        "brainpoolP512r1", "x25519", "x448", "ffdhe2048", "ffdhe3072", "ffdhe4096",
                                        "ffdhe6144", "ffdhe8192"}),
              names(kTlsVersion10, kTlsVersion12, 0));
    const std::vector<std::string> all = names(kTlsVersion10, kTlsVersion12, 1);
    // With aliases wanted, records of the same id stand side by side in table order, which puts
    // P-256 directly after secp256r1.
    EXPECT_EQ((std::vector<std::string>{"secp256r1", "P-256", "secp384r1", "P-384"}),
              std::vector<std::string>(all.begin(), all.begin() + 4));
    EXPECT_EQ(27u, names(kTlsVersion10, kTlsVersion13, 1).size());
    // A missing stack, a negative count and a missing table are each refused with 0.
    EXPECT_EQ(0, tls1_list_usable_group_names(kTlsVersion10, kTlsVersion13, ctx_->group_list, int(ctx_->group_list_len),
                                              0, nullptr));
    KOVREL_SK *sk = KOVREL_sk_create();
    EXPECT_EQ(0, tls1_list_usable_group_names(kTlsVersion10, kTlsVersion13, ctx_->group_list, -1, 0, sk));
    EXPECT_EQ(0, tls1_list_usable_group_names(kTlsVersion10, kTlsVersion13, nullptr, 0, 0, sk));
    KOVREL_sk_release(sk);
}

// The provider's records as add_provider_groups reads them: each required
// entry, the kem flag's range, the id's range, a key management that cannot
// be fetched, and the finite-field groups' lower limits.
TEST_F(Groups, ProviderEntriesAreCheckedAsTheyAreRead) {
    // The defaults describe a complete entry, so each case below names just the field it changes
    // or leaves out. The id 0x1234 is none of the provider's own.
    struct Entry {
        const char *name = "g", *internal = "g", *alg = "X25519";
        uint32_t id = 0x1234, bits = 128, kem = 0;
        int32_t min_tls = kTlsVersion13, max_tls = 0, min_dtls = kDtlsVersion13, max_dtls = 0;
        const char *omit = nullptr;
        bool with_kem = true;
    };
    // Builds the parameter array as a provider would hand it over. The numeric parameters hold the
    // addresses of e's members; e is a copy belonging to this call, so they stay valid until
    // add_provider_groups returns.
    auto add = [&](SSL_CTX *ctx, Entry e) {
        std::vector<KVRL_PARAM> p;
        // Drops the parameter whose key equals e.omit, which is how a missing entry is produced
        // without writing a second array.
        auto push = [&](KVRL_PARAM x) {
            if (e.omit == nullptr || std::strcmp(e.omit, x.key) != 0) {
                p.push_back(x);
            }
        };
        push(KVRL_PARAM_make_utf8_string("tls-group-name", const_cast<char *>(e.name), 0));
        push(KVRL_PARAM_make_utf8_string("tls-group-name-internal", const_cast<char *>(e.internal), 0));
        push(KVRL_PARAM_make_utf8_string("tls-group-alg", const_cast<char *>(e.alg), 0));
        push(KVRL_PARAM_make_uint32("tls-group-id", &e.id));
        push(KVRL_PARAM_make_uint32("tls-group-sec-bits", &e.bits));
        push(KVRL_PARAM_make_int32("tls-min-tls", &e.min_tls));
        push(KVRL_PARAM_make_int32("tls-max-tls", &e.max_tls));
        push(KVRL_PARAM_make_int32("tls-min-dtls", &e.min_dtls));
        push(KVRL_PARAM_make_int32("tls-max-dtls", &e.max_dtls));
        if (e.with_kem) {
            push(KVRL_PARAM_make_uint32("tls-group-is-kem", &e.kem));
        }
        // The array is passed without a length, so the end mark is what stops the reader.
        p.push_back(KVRL_PARAM_make_end());
        return add_provider_groups(p.data(), ctx);
    };
    // A malformed entry fails the call and adds nothing. An algorithm that cannot be fetched is
    // different: the entry is passed over with result 1 and no record, so one unusable group does
    // not stop the others from loading. The kem flag may be absent, but if present it must be 0 or
    // 1.
    const struct {
        const char *what;
        Entry e;
        int result;
        size_t added;
    } cases[] = {
        {"complete", {}, 1, 1},
        {"without the kem flag", {.with_kem = false}, 1, 1},
        {"kem flag 2", {.kem = 2}, 0, 0},
        {"id 65536", {.id = 65536}, 0, 0},
        {"no name", {.omit = "tls-group-name"}, 0, 0},
        {"no internal name", {.omit = "tls-group-name-internal"}, 0, 0},
        {"no algorithm", {.omit = "tls-group-alg"}, 0, 0},
        {"no id", {.omit = "tls-group-id"}, 0, 0},
        {"no bits", {.omit = "tls-group-sec-bits"}, 0, 0},
        {"no max dtls", {.omit = "tls-max-dtls"}, 0, 0},
        {"an algorithm no provider has", {.alg = "NO-SUCH-KEM"}, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(nullptr, ctx);
        const size_t before = ctx->group_list_len;
        ERR_clear_all();
        EXPECT_EQ(c.result, add(ctx.get(), c.e));
        EXPECT_EQ(c.added, ctx->group_list_len - before);
        // Successful cases must leave the error queue empty, including the one whose algorithm
        // could not be fetched.
        EXPECT_EQ(c.result == 0 ? ERR_LIB_SSL : 0, oldest_error().lib);
    }
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    ASSERT_NE(nullptr, ctx);
    // Fills the spare room so that the next entry has to enlarge the array. The same entry is
    // added again and again, which works because repeated ids are not refused at this stage.
    while (ctx->group_list_len < ctx->group_list_max) {
        ASSERT_EQ(1, add(ctx.get(), Entry{}));
    }
    // Taken before the next call, which changes group_list_max. It is also the index at which the
    // next record lands.
    const size_t full = ctx->group_list_max;
    // For finite-field ids the lower limits are rewritten: the entry asks for TLS 1.3 and DTLS
    // 1.3, yet the record says TLS 1.0 and DTLS 1.0. This keeps these groups usable below 1.3.
    ASSERT_EQ(1, add(ctx.get(), Entry{.name = "ff", .alg = "DH", .id = 256, .min_tls = kTlsVersion13}));
    EXPECT_EQ(full + 10, ctx->group_list_max) << "grows by ten";
    EXPECT_EQ(kTlsVersion10, ctx->group_list[full].min_tls);
    EXPECT_EQ(kDtlsVersion10, ctx->group_list[full].min_dtls);
    // The rewriting does not touch every DTLS limit: 0x0100 is stored as given, where
    // kDtlsVersion13 above became kDtlsVersion10.
    ASSERT_EQ(1, add(ctx.get(), Entry{.name = "ff2", .alg = "DH", .id = 257, .min_dtls = 0x0100}));
    EXPECT_EQ(0x0100, ctx->group_list[full + 1].min_dtls);
    ERR_clear_all();
}

// A key of the group, with its parameters, as a server holds it before the
// peer's share arrives; and an encoded public key of another key of it.
struct GroupKey {
    kvrl_test_pkey key;
    std::vector<uint8_t> peer_share;
};

// Pass null for group when the algorithm name already fixes it, as with X25519; EC and DH need the
// name of the curve or prime as well.
GroupKey make_group_key(const char *alg, const char *group) {
    // Generates parameters alone or a full key. The steps are chained so that a failing one skips
    // the rest and leaves k null, and the results are compared with > 0 because EVP calls can
    // report failure with negative values too.
    auto gen = [&](bool params_only) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_name(nullptr, alg, nullptr);
        EVP_PKEY *k = nullptr;
        if (ctx != nullptr && (params_only ? EVP_PKEY_init_paramgen(ctx) : EVP_PKEY_init_keygen(ctx)) > 0 &&
            (group == nullptr || EVP_PKEY_CTX_set_group_name(ctx, group) > 0)) {
            (void)EVP_PKEY_generate(ctx, &k);
        }
        EVP_PKEY_CTX_release(ctx);
        return k;
    };
    GroupKey g{kvrl_test_pkey(gen(true)), {}};
    EVP_PKEY *peer = gen(false);
    unsigned char *pub = nullptr;
    // If no peer key could be made, n is 0 and pub stays null, which gives an empty share; the
    // caller's checks then fail instead of a crash here.
    const size_t n = peer != nullptr ? EVP_PKEY_get1_encoded_pubkey(peer, &pub) : 0;
    g.peer_share.assign(pub, pub + n);
    // The encoded key was allocated for the caller, so it is freed once its bytes have been
    // copied.
    KOVREL_free(pub);
    EVP_PKEY_release(peer);
    return g;
}

// A finite-field share must be the prime's size and an EC share an
// uncompressed point; every other share is refused by the key when its size
// is wrong.
TEST_F(Groups, KeySharesOfTheWrongFormAreRefused) {
    // The hybrid sizes are sums of their parts: X25519MLKEM768 has 1184 + 32 = 1216 bytes and
    // SecP256r1MLKEM768 has 65 + 1184 = 1249. An uncompressed P-256 point is a tag byte and two
    // coordinates of 32 bytes, 65 in all; a ffdhe2048 share has the 256 bytes of its 2048-bit
    // prime.
    const struct {
        const char *alg, *group;
        size_t size;  // the share's length as the provider encodes it; 0: not checked
    } cases[] = {
        {"X25519", nullptr, 32},
        {"X448", nullptr, 56},
        {"ML-KEM-768", nullptr, 1184},
        {"ML-KEM-512", nullptr, 800},
        {"X25519MLKEM768", nullptr, 1216},
        {"SecP256r1MLKEM768", nullptr, 1249},
        {"SecP384r1MLKEM1024", nullptr, 1665},
        {"EC", "P-256", 65},
        {"DH", "ffdhe2048", 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alg);
        GroupKey g = make_group_key(c.alg, c.group);
        ASSERT_NE(nullptr, g.key);
        ASSERT_FALSE(g.peer_share.empty());
        EXPECT_EQ(c.size, g.peer_share.size()) << "the provider's encoding";
        // Four wrong shapes for each group: nothing at all, a lone byte 0x04 that looks like the
        // start of an uncompressed point, one byte too few and one too many.
        std::vector<std::vector<uint8_t>> wrong = {{}, {0x04}};
        std::vector<uint8_t> shorter(g.peer_share.begin(), g.peer_share.end() - 1), longer = g.peer_share;
        longer.push_back(0);
        wrong.push_back(shorter);
        wrong.push_back(longer);
        for (const auto &w : wrong) {
            EXPECT_EQ(0, ssl_decode_peer_key_share(g.key.get(), w.data(), w.size())) << w.size();
        }
        ERR_clear_all();
        // The good share goes to the same key after all the refusals, which shows that a refused
        // share leaves the key usable.
        EXPECT_EQ(1, ssl_decode_peer_key_share(g.key.get(), g.peer_share.data(), g.peer_share.size()));
    }
    // A compressed point is no share of an EC group.
    GroupKey ec = make_group_key("EC", "P-256");
    // The compressed form is a tag and the x coordinate, 1 + 32 = 33 bytes. The tag is 2 or 3 by
    // the parity of y, taken from byte 64, the last one of y. The result encodes the same valid
    // point, so the refusal is due to the form alone.
    std::vector<uint8_t> compressed(ec.peer_share.begin(), ec.peer_share.begin() + 33);
    compressed[0] = 0x02 | (ec.peer_share[64] & 1);
    EXPECT_EQ(0, ssl_decode_peer_key_share(ec.key.get(), compressed.data(), compressed.size()));
    ERR_clear_all();
}

// An all-zero secret of X25519 or X448 (a peer's small-order point) is
// refused: by the provider's exchange, and by the TLS layer's own check.
TEST_F(Groups, AllZeroSecretsOfMontgomeryCurvesAreRefused) {
    for (const char *alg : {"X25519", "X448"}) {
        SCOPED_TRACE(alg);
        GroupKey g = make_group_key(alg, nullptr);
        ASSERT_NE(nullptr, g.key);
        // For both curves a secret has the length of a share, 32 or 56 bytes, so the same zeros
        // serve as a secret here and as a peer's share below.
        const std::vector<uint8_t> zero(g.peer_share.size(), 0);
        EXPECT_EQ(0, ssl_check_derived_secret(g.key.get(), zero.data(), zero.size()));
        std::vector<uint8_t> one = zero;
        // One set bit in the last byte is enough to be accepted, so the check has to look at the
        // whole secret and not just its beginning.
        one.back() = 1;
        EXPECT_EQ(1, ssl_check_derived_secret(g.key.get(), one.data(), one.size()));
        // The peer's point u = 0 gives the all-zero secret.
        GroupKey peer = make_group_key(alg, nullptr);
        // A share of zeros has the right length, so decoding accepts it; the size check alone does
        // not keep such a point out.
        ASSERT_EQ(1, ssl_decode_peer_key_share(peer.key.get(), zero.data(), zero.size()));
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_key(nullptr, g.key.get(), nullptr);
        ASSERT_NE(nullptr, ctx);
        // Sized for the larger curve: X448 secrets take 56 bytes and X25519 secrets 32. The length
        // passed in tells the call how much room there is.
        unsigned char secret[56];
        size_t len = sizeof secret;
        EXPECT_EQ(1, EVP_PKEY_derive_init_noparams(ctx));
        EXPECT_EQ(1, EVP_PKEY_derive_set_peer_ex(ctx, peer.key.get(), 0));
        // Zero and negative results both count as a failed derivation, hence the comparison
        // instead of a test for 0.
        EXPECT_GE(0, EVP_PKEY_derive(ctx, secret, &len));
        EVP_PKEY_CTX_release(ctx);
    }
    GroupKey ec = make_group_key("EC", "P-256");
    // The same zeros pass for an EC key, because the check looks at the key's type before it looks
    // at the bytes.
    const unsigned char zero[32] = {};
    EXPECT_EQ(1, ssl_check_derived_secret(ec.key.get(), zero, sizeof zero)) << "only the Montgomery curves";
    ERR_clear_all();
}

}  // namespace
