// Big numbers printed to a BIO: BN_print's hexadecimal, one character per
// write, and the listing of a BN_CTX's numbers and frames.
#include "test/crypto/bn/bn_helpers.h"

#include <kovrel/bio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bn_test {
namespace {

// An endpoint that records every write and answers `refusal` to the
// writes from number `refuse_from` on (counting from 0).
struct Sink {
    std::vector<std::string> writes;
    int refuse_from = -1;
    int refusal = -1;
    std::string text() const {
        std::string s;
        for (const auto &w : writes) {
            s += w;
        }
        return s;
    }
};

int sink_write(BIO *b, const char *data, int len) {
    auto *s = static_cast<Sink *>(BIO_get_data(b));
    if (s->refuse_from >= 0 && static_cast<int>(s->writes.size()) >= s->refuse_from) {
        s->writes.emplace_back();  // counted, but nothing taken
        return s->refusal;
    }
    s->writes.emplace_back(data, static_cast<size_t>(len));
    return len;
}

int sink_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

class BnPrint : public BnTest {
  protected:
    void SetUp() override {
        BnTest::SetUp();
        method_ = BIO_meth_new(0x70 | BIO_CLASS_ENDPOINT, "recording");
        ASSERT_NE(method_, nullptr);
        BIO_meth_assign_write(method_, sink_write);
        BIO_meth_assign_create(method_, sink_create);
        bio_ = BIO_new(method_);
        ASSERT_NE(bio_, nullptr);
        BIO_set_data(bio_, &sink_);
    }
    void TearDown() override {
        BIO_free(bio_);
        BIO_meth_free(method_);
        BnTest::TearDown();
    }

    BIO_METHOD *method_ = nullptr;
    BIO *bio_ = nullptr;
    Sink sink_;
};

TEST_F(BnPrint, HexadecimalOneCharacterPerWrite) {
    // Leading zero digits are skipped one by one, not by whole bytes.
    const struct {
        const char *value;
        const char *printed;
    } rows[] = {{"A", "A"},
                {"-100", "-100"},
                {"0", "0"},
                {"F00", "F00"},
                {"10000000F", "10000000F"},
                {"-123456789ABCDEF0123456789ABCDEF", "-123456789ABCDEF0123456789ABCDEF"}};
    for (const auto &r : rows) {
        sink_.writes.clear();
        Bn a = hex(r.value);
        ASSERT_EQ(BN_print(bio_, a.get()), 1) << r.value;
        EXPECT_EQ(sink_.text(), r.printed);
        for (const auto &w : sink_.writes) {
            EXPECT_EQ(w.size(), 1u) << r.value;
        }
    }
    // A number whose top word was left zero by a computation prints the
    // same as its normal form.
    Bn b = hex("ABC");
    ASSERT_NE(bn_wexpand(b.get(), 3), nullptr);
    sink_.writes.clear();
    ASSERT_EQ(BN_print(bio_, b.get()), 1);
    EXPECT_EQ(sink_.text(), "ABC");

    // The exported entry at its slot.
    KovrelIFace *ia = opener_.iface();
    sink_.writes.clear();
    EXPECT_EQ(ia->BN_print(ia, bio_, b.get()), 1);
    EXPECT_EQ(sink_.text(), "ABC");
}

TEST_F(BnPrint, StopsAtTheFirstFailedWrite) {
    // A write that takes nothing (0) and one that fails (-1) both end the
    // printing: nothing more is written after it.
    for (int refusal : {0, -1}) {
        for (int at : {0, 1, 3}) {
            sink_.writes.clear();
            sink_.refuse_from = at;
            sink_.refusal = refusal;
            Bn a = hex("-123456789");
            EXPECT_EQ(BN_print(bio_, a.get()), 0) << refusal << " at " << at;
            EXPECT_EQ(sink_.writes.size(), static_cast<size_t>(at) + 1) << refusal << " at " << at;
            EXPECT_EQ(sink_.text(), std::string("-123456789").substr(0, static_cast<size_t>(at)));
        }
    }
    expect_no_error();
    // No BIO: the first write fails.
    Bn a = hex("1");
    EXPECT_EQ(BN_print(nullptr, a.get()), 0);
    expect_no_error();
}

// The expected listing: the title, the address and the word counts, then
// a mark under the first number of each frame.
std::string listing(const char *title, const BN_CTX *ctx, const std::vector<int> &dmax, const std::string &marks) {
    char head[64];
    std::snprintf(head, sizeof head, "  (%16p): ", static_cast<const void *>(ctx));
    std::string s = std::string(title) + "\n" + head;
    for (int d : dmax) {
        char w[16];
        std::snprintf(w, sizeof w, "%03x ", static_cast<unsigned>(d));
        s += w;
    }
    return s + "\n" + "   " + std::string(16, ' ') + " : " + marks + "\n";
}

TEST_F(BnPrint, ContextListing) {
    Ctx owned(BN_CTX_new());
    BN_CTX *c = owned.get();

    // No frame open: no numbers and no marks.
    bn_ctx_dump(bio_, "empty", c);
    EXPECT_EQ(sink_.text(), listing("empty", c, {}, ""));

    // Three frames: numbers 0-2, numbers 3-4, and an empty one at 5.
    BN_CTX_start(c);
    std::vector<int> dmax;
    for (int words : {1, 4, 0}) {
        BIGNUM *b = BN_CTX_get(c);
        ASSERT_NE(b, nullptr);
        if (words != 0) {
            ASSERT_NE(bn_wexpand(b, words), nullptr);
        }
        dmax.push_back(bn_get_dmax(b));
    }
    BN_CTX_start(c);
    for (int words : {2, 7}) {
        BIGNUM *b = BN_CTX_get(c);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(bn_wexpand(b, words), nullptr);
        dmax.push_back(bn_get_dmax(b));
    }
    BN_CTX_start(c);
    sink_.writes.clear();
    bn_ctx_dump(bio_, "three frames", c);
    EXPECT_EQ(sink_.text(), listing("three frames", c, dmax, "^^^     ^^^ ^^^ "));

    // Closing the inner two frames drops their numbers and marks.
    BN_CTX_end(c);
    BN_CTX_end(c);
    sink_.writes.clear();
    bn_ctx_dump(bio_, "one frame", c);
    EXPECT_EQ(sink_.text(), listing("one frame", c, {dmax[0], dmax[1], dmax[2]}, "^^^ "));
    BN_CTX_end(c);
}

TEST_F(BnPrint, ContextListingAcrossPoolBlocks) {
    // Numbers 16 and up live in the pool's second block.  A mark counts as
    // two columns, so the frame opened after the eighteenth number is marked
    // after sixteen blanks.
    Ctx owned(BN_CTX_new());
    BN_CTX *c = owned.get();
    BN_CTX_start(c);
    std::vector<int> dmax;
    for (int i = 0; i < 18; ++i) {
        BIGNUM *b = BN_CTX_get(c);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(bn_wexpand(b, i + 1), nullptr);
        dmax.push_back(bn_get_dmax(b));
    }
    BN_CTX_start(c);
    BIGNUM *last = BN_CTX_get(c);
    ASSERT_NE(last, nullptr);
    dmax.push_back(bn_get_dmax(last));
    bn_ctx_dump(bio_, "two blocks", c);
    std::string marks = "^^^ ";
    for (int i = 2; i < 18; ++i) {
        marks += "    ";
    }
    marks += "^^^ ";
    EXPECT_EQ(sink_.text(), listing("two blocks", c, dmax, marks));
    BN_CTX_end(c);
    BN_CTX_end(c);
}

}  // namespace
}  // namespace bn_test
