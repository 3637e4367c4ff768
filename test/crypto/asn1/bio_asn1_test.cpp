// The ASN.1 filter (one element per write, prefix and suffix callbacks,
// short writes of next) and the NDEF BIO that streams a value around its
// content.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"
#include "test/crypto/asn1/digested_item.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/interface.h>

#include "internal/asn1_stream.h"
#include "internal/entry.h"
#include "test/support/session.h"

#include <string>
#include <vector>

namespace {

using asn1_test::Bio;
using asn1_test::drain;
using asn1_test::hex;
using BioAsn1 = kvrl_test::OpenerTest;
using BioNdef = kvrl_test::OpenerTest;

std::string hex_of(const std::string &s) { return hex(reinterpret_cast<const unsigned char *>(s.data()), s.size()); }

// Callbacks of an application: fixed extra bytes, counted calls.
struct Calls {
    int prefix = 0, prefix_free = 0, suffix = 0, suffix_free = 0;
    bool fail_prefix = false, fail_suffix = false;
};
unsigned char kPre[] = {'<', '<'};
unsigned char kSuf[] = {'>', '>', '>'};

// One callback: counts its call and sets the extra bytes (none for the
// free callbacks).
template <int Calls::*count, unsigned char *bytes = nullptr, int len = 0, bool Calls::*fails = nullptr>
int counted(BIO *, unsigned char **pbuf, int *plen, void *parg) {
    Calls *c = *static_cast<Calls **>(parg);
    ++(c->*count);
    *pbuf = bytes;
    *plen = len;
    return fails != nullptr && c->*fails ? 0 : 1;
}
constexpr auto app_prefix = counted<&Calls::prefix, kPre, sizeof kPre, &Calls::fail_prefix>;
constexpr auto app_prefix_free = counted<&Calls::prefix_free>;
constexpr auto app_suffix = counted<&Calls::suffix, kSuf, sizeof kSuf, &Calls::fail_suffix>;
constexpr auto app_suffix_free = counted<&Calls::suffix_free>;

// A filter in front of a memory BIO, with the application's callbacks
// when calls is given.
struct Chain {
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *f = BIO_new(BIO_f_asn1());
    explicit Chain(Calls *calls = nullptr) {
        BIO_push(f, mem);
        if (calls != nullptr) {
            EXPECT_EQ(BIO_asn1_set_prefix(f, app_prefix, app_prefix_free), 1);
            EXPECT_EQ(BIO_asn1_set_suffix(f, app_suffix, app_suffix_free), 1);
            EXPECT_EQ(BIO_ctrl(f, BIO_C_ASN1_SET_EX_ARG, 0, calls), 1);
        }
    }
    ~Chain() { BIO_free_all(f); }
    int write(const std::string &s) { return BIO_write(f, s.data(), static_cast<int>(s.size())); }
    long flush() { return BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr); }
};

TEST_F(BioAsn1, EveryWriteBecomesOneOctetString) {
    Chain c;
    EXPECT_EQ(c.write("abc"), 3);
    EXPECT_EQ(c.write("de"), 2);
    EXPECT_EQ(BIO_write(c.f, "", 0), 0);  // nothing to wrap: no element
    EXPECT_EQ(hex_of(drain(c.mem)),
              "0403616263"
              "04026465");
    // A long block takes the long form of the length.
    const std::string big(200, 'x');
    EXPECT_EQ(c.write(big), 200);
    EXPECT_EQ(hex_of(drain(c.mem)), "0481C8" + hex_of(big));
    // Without a suffix the flush only passes on; after it nothing more is taken.
    EXPECT_EQ(c.flush(), 1);
    EXPECT_EQ(c.write("x"), 0);
    EXPECT_EQ(drain(c.mem), "");
    // Other controls go to next.
    BIO_write(c.mem, "12345", 5);
    EXPECT_EQ(BIO_ctrl(c.f, BIO_C_PENDING, 0, nullptr), 5);
    EXPECT_EQ(BIO_ctrl(c.f, BIO_C_EOF, 0, nullptr), 0);
    char buf[8];
    EXPECT_EQ(BIO_read(c.f, buf, sizeof buf), 5);
}

TEST_F(BioAsn1, WithoutNextNothingMoves) {
    Bio f(BIO_new(BIO_f_asn1()));
    EXPECT_EQ(BIO_write(f.get(), "abc", 3), 0);
    EXPECT_EQ(BIO_ctrl(f.get(), BIO_C_FLUSH, 0, nullptr), 0);
    EXPECT_EQ(BIO_ctrl(f.get(), BIO_C_EOF, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(f.get(), BIO_C_PENDING, 0, nullptr), 0);
    // The controls that fill or read a record refuse a missing one.
    for (int cmd : {BIO_C_ASN1_SET_PREFIX, BIO_C_ASN1_GET_PREFIX, BIO_C_ASN1_SET_SUFFIX, BIO_C_ASN1_GET_SUFFIX,
                    BIO_C_ASN1_GET_EX_ARG}) {
        EXPECT_EQ(BIO_ctrl(f.get(), cmd, 0, nullptr), 0) << cmd;
    }
}

TEST_F(BioAsn1, PrefixAndSuffixSurroundTheElements) {
    Calls calls;
    {
        Chain c(&calls);
        KVRL_ASN1_EXTRA_FN *fn = nullptr, *free_fn = nullptr;
        ASSERT_EQ(BIO_asn1_get_prefix(c.f, &fn, &free_fn), 1);
        EXPECT_EQ(fn, app_prefix);
        EXPECT_EQ(free_fn, app_prefix_free);
        ASSERT_EQ(BIO_asn1_get_suffix(c.f, &fn, &free_fn), 1);
        EXPECT_EQ(fn, app_suffix);
        EXPECT_EQ(free_fn, app_suffix_free);
        void *arg = nullptr;
        EXPECT_EQ(BIO_ctrl(c.f, BIO_C_ASN1_GET_EX_ARG, 0, &arg), 1);
        EXPECT_EQ(arg, &calls);

        EXPECT_EQ(c.write("abc"), 3);
        EXPECT_EQ(c.write("d"), 1);
        EXPECT_EQ(calls.prefix, 1);
        EXPECT_EQ(calls.prefix_free, 1);  // the prefix is out
        EXPECT_EQ(c.flush(), 1);
        EXPECT_EQ(c.flush(), 1);  // once done, a flush only passes on
        EXPECT_EQ(calls.suffix, 1);
        EXPECT_EQ(calls.suffix_free, 1);
        EXPECT_EQ(drain(c.mem),
                  "<<\x04\x03"
                  "abc\x04\x01"
                  "d>>>");
        EXPECT_EQ(c.write("e"), 0);
    }
    // The filter's end calls both free callbacks once more.
    EXPECT_EQ(calls.prefix_free, 2);
    EXPECT_EQ(calls.suffix_free, 2);
}

TEST_F(BioAsn1, AnEmptyStreamStillGetsPrefixAndSuffix) {
    Calls calls;
    Chain c(&calls);
    EXPECT_EQ(c.flush(), 1);
    EXPECT_EQ(drain(c.mem), "<<>>>");
}

TEST_F(BioAsn1, FailingCallbacksFailTheWriteOrTheFlush) {
    {
        Calls calls;
        calls.fail_prefix = true;
        Chain c(&calls);
        EXPECT_EQ(c.write("abc"), -1);
        EXPECT_EQ(drain(c.mem), "");
    }
    {
        Calls calls;
        calls.fail_suffix = true;
        Chain c(&calls);
        EXPECT_EQ(c.write("abc"), 3);
        EXPECT_EQ(c.flush(), 0);
        EXPECT_EQ(drain(c.mem),
                  "<<\x04\x03"
                  "abc");
    }
}

// Through a next that takes 1 to 7 bytes at a time and often none, the
// same bytes come out as through a memory BIO alone.
TEST_F(BioAsn1, ShortWritesOfNextResumeWhereTheyStopped) {
    const std::vector<std::string> blocks = {"a", std::string(130, 'b'), "cd", std::string(300, 'e'), "f"};
    Calls plain_calls;
    std::string expected;
    {
        Chain c(&plain_calls);
        for (const std::string &b : blocks) {
            ASSERT_EQ(c.write(b), static_cast<int>(b.size()));
        }
        ASSERT_EQ(c.flush(), 1);
        expected = drain(c.mem);
    }
    // The retry-test filter refuses at random (one write in eight), and a
    // refusal reaches this level only when it comes first in a call: the
    // chain runs again until one did, each run giving the same output.
    int retries = 0;
    for (int attempt = 0; attempt < 50 && retries == 0; ++attempt) {
        Calls calls;
        BIO *mem = BIO_new(BIO_s_mem());
        BIO *slow = BIO_push(BIO_new(BIO_f_retry_test()), mem);
        BIO *f = BIO_push(BIO_new(BIO_f_asn1()), slow);
        BIO_asn1_set_prefix(f, app_prefix, app_prefix_free);
        BIO_asn1_set_suffix(f, app_suffix, app_suffix_free);
        BIO_ctrl(f, BIO_C_ASN1_SET_EX_ARG, 0, &calls);
        for (const std::string &b : blocks) {
            size_t off = 0;
            while (off < b.size()) {
                const int r = BIO_write(f, b.data() + off, static_cast<int>(b.size() - off));
                if (r > 0) {
                    off += static_cast<size_t>(r);
                } else {
                    ASSERT_NE(BIO_test_flags(f, BIO_FLAGS_SHOULD_RETRY), 0);
                    ++retries;
                }
            }
        }
        long r;
        while ((r = BIO_ctrl(f, BIO_C_FLUSH, 0, nullptr)) <= 0) {
            ASSERT_NE(BIO_test_flags(f, BIO_FLAGS_SHOULD_RETRY), 0);
            ++retries;
        }
        EXPECT_EQ(hex_of(drain(mem)), hex_of(expected));
        EXPECT_EQ(calls.prefix, 1);
        EXPECT_EQ(calls.suffix, 1);
        BIO_free_all(f);
    }
    EXPECT_GT(retries, 0);
}

// ---------------------------------------------------------------------------

constexpr const char *kSha256Oid = "0609608648016503040201";
constexpr const char *kSha256HelloWorld = "B94D27B9934D3E08A52E52D7DA7DABFAC484EFE37A5380EE9088F7ACE2EFCDE9";
constexpr const char *kSha256Empty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// Streams the pieces through BIO_new_NDEF and gives what reached out.
std::string stream(digested::Digested *d, const std::vector<std::string> &pieces) {
    Bio out(BIO_new(BIO_s_mem()));
    BIO *top = BIO_new_NDEF(out.get(), digested::value(d), digested::item());
    EXPECT_NE(top, nullptr);
    if (top == nullptr) {
        return "";
    }
    for (const std::string &p : pieces) {
        EXPECT_EQ(BIO_write(top, p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    }
    EXPECT_EQ(BIO_ctrl(top, BIO_C_FLUSH, 0, nullptr), 1);
    while (top != out.get()) {
        BIO *next = BIO_pop(top);
        BIO_free(top);
        top = next;
    }
    return drain(out.get());
}

// What streaming "hello " and "world" gives: indefinite lengths down to
// the content, one primitive piece per write, then the digest the
// callback took from the filter.
std::string hello_world_stream() {
    return std::string("3080") + kSha256Oid +
           "A080"
           "2480"
           "0406" +
           hex_of("hello ") + "0405" + hex_of("world") +
           "0000"
           "0000"
           "0420" +
           kSha256HelloWorld + "0000";
}

TEST_F(BioNdef, StreamsTheValueAroundItsContent) {
    digested::Digested *d = digested::make();
    ASSERT_NE(d, nullptr);
    const std::string enc = stream(d, {"hello ", "world"});
    EXPECT_EQ(hex_of(enc), hello_world_stream());
    digested::release(d);
    // It decodes to the content and its digest.
    const auto *p = reinterpret_cast<const unsigned char *>(enc.data());
    auto *back = reinterpret_cast<digested::Digested *>(
        ASN1_item_d2i(nullptr, &p, static_cast<long>(enc.size()), digested::item()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back->content->data), back->content->length), "hello world");
    EXPECT_EQ(hex(back->digest->data, back->digest->length), kSha256HelloWorld);
    digested::release(back);
}

// At the flush the callback completes the value with the output BIO the
// caller gave, which lies behind the filter, not with the filter itself.
TEST_F(BioNdef, CompletionIsHandedTheCallersOutput) {
    digested::Digested *d = digested::make();
    ASSERT_NE(d, nullptr);
    Bio out(BIO_new(BIO_s_mem()));
    BIO *top = BIO_new_NDEF(out.get(), digested::value(d), digested::item());
    ASSERT_NE(top, nullptr);
    digested::post_out = nullptr;
    EXPECT_EQ(BIO_write(top, "abc", 3), 3);
    EXPECT_EQ(BIO_ctrl(top, BIO_C_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(digested::post_out, out.get());
    while (top != out.get()) {
        BIO *next = BIO_pop(top);
        BIO_free(top);
        top = next;
    }
    digested::release(d);
}

// Bytes the content string held before streaming are released: the
// encoder points the flagged string into its own buffer, so they would
// otherwise be lost (the leak check sees them).
TEST_F(BioNdef, ContentBytesHeldBeforeStreamingAreReleased) {
    digested::Digested *d = digested::make();
    ASSERT_NE(d, nullptr);
    d->content = ASN1_OCTET_STRING_new();
    ASSERT_NE(d->content, nullptr);
    ASSERT_EQ(ASN1_OCTET_STRING_set(d->content, reinterpret_cast<const unsigned char *>("stale"), 5), 1);
    EXPECT_EQ(hex_of(stream(d, {"hello ", "world"})), hello_world_stream());
    digested::release(d);
}

TEST_F(BioNdef, EmptyContentGivesAWholeEncoding) {
    digested::Digested *d = digested::make();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(hex_of(stream(d, {})), std::string("3080") + kSha256Oid +
                                         "A080"
                                         "2480"
                                         "0000"
                                         "0000"
                                         "0420" +
                                         kSha256Empty + "0000");
    digested::release(d);
}

TEST_F(BioNdef, AnItemWithoutCallbackCannotStream) {
    auto *v = ASN1_item_new(&digested::kPlainItem);
    ASSERT_NE(v, nullptr);
    Bio out(BIO_new(BIO_s_mem()));
    ERR_clear_all();
    EXPECT_EQ(BIO_new_NDEF(out.get(), v, &digested::kPlainItem), nullptr);
    EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, ASN1_R_STREAMING_NOT_SUPPORTED));
    EXPECT_EQ(BIO_next(out.get()), nullptr);  // nothing left in front of out
    ASN1_item_free(v, &digested::kPlainItem);
}

// A callback that says it prepared the value but names no chain to write
// into: there is nothing to hand out, so the filter goes again (the leak
// check sees it otherwise).
int no_chain_callback(int op, ASN1_VALUE **pval, const ASN1_ITEM *it, void *exarg) {
    return op == ASN1_OP_STREAM_PRE ? 1 : digested::callback(op, pval, it, exarg);
}
constexpr ASN1_AUX kNoChainAux = {nullptr, 0, 0, 0, no_chain_callback, 0, nullptr};
constexpr ASN1_ITEM kNoChainItem = kvrl::asn1::tpl::sequence(digested::kFields, sizeof(digested::Digested), "NoChain",
                                                             &kNoChainAux, ASN1_ITYPE_NDEF_SEQUENCE);

TEST_F(BioNdef, ACallbackWithoutChainFailsTheSetUp) {
    digested::Digested *d = digested::make();
    ASSERT_NE(d, nullptr);
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(BIO_new_NDEF(out.get(), digested::value(d), &kNoChainItem), nullptr);
    EXPECT_EQ(BIO_write(out.get(), "x", 1), 1);  // out is whole and usable
    EXPECT_EQ(drain(out.get()), "x");
    digested::release(d);
}

// The NDEF callbacks given out through the interface are entries of the
// opener, which run outside the library; given back they are the
// functions again.
TEST(BioNdefHandout, CallbacksGivenOutAreEntries) {
    kvrl_test::Session s;
    ASSERT_TRUE(s.ok());
    KovrelIFace *i = s.iface();
    BIO *out = nullptr;
    BIO *top = nullptr;
    digested::Digested *d = nullptr;
    s.run([&] {
        d = digested::make();
        out = BIO_new(BIO_s_mem());
        top = BIO_new_NDEF(out, digested::value(d), digested::item());
    });
    ASSERT_NE(top, nullptr);
    kvrl::DataBaseScope outside(nullptr);
    BIO *filter = i->BIO_next(i, top);
    KVRL_ASN1_EXTRA_FN *fn = nullptr, *free_fn = nullptr;
    ASSERT_EQ(i->BIO_asn1_get_prefix(i, filter, &fn, &free_fn), 1);
    EXPECT_NE(fn, kvrl::asn1::ndef_prefix);
    EXPECT_NE(free_fn, kvrl::asn1::ndef_prefix_free);
    ASSERT_NE(fn, nullptr);
    // Called outside with no state, the entry answers 0 and leaves no data base.
    void *no_state = nullptr;
    unsigned char *buf = nullptr;
    int len = 0;
    EXPECT_EQ(fn(filter, &buf, &len, &no_state), 0);
    EXPECT_EQ(kvrl::data_base(), nullptr);
    ASSERT_EQ(i->BIO_asn1_set_prefix(i, filter, fn, free_fn), 1);
    s.run([&] {
        KVRL_ASN1_EXTRA_FN *back = nullptr, *back_free = nullptr;
        ASSERT_EQ(BIO_asn1_get_prefix(filter, &back, &back_free), 1);
        EXPECT_EQ(back, kvrl::asn1::ndef_prefix);
        EXPECT_EQ(back_free, kvrl::asn1::ndef_prefix_free);
        while (top != out) {
            BIO *next = BIO_pop(top);
            BIO_free(top);
            top = next;
        }
        BIO_free(out);
        digested::release(d);
    });
}

}  // namespace
