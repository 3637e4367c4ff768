// The string record: who owns the data, what each setter stores, copies,
// comparison and release.
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>

#include "internal/asn1.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

using Asn1String = kvrl_test::OpenerTest;

// Hands release to ASN1_STRING_free, so a record still goes when a failed ASSERT leaves the test
// early.
struct StringFree {
    void operator()(ASN1_STRING *s) const { ASN1_STRING_free(s); }
};
using Str = std::unique_ptr<ASN1_STRING, StringFree>;

// Goes by the length field and not by a terminator, so zero bytes inside the data survive. Missing
// data reads as empty whatever the length says; with data present the length must not be negative,
// since it would turn into a huge size.
std::string bytes(const ASN1_STRING *s) {
    return s->data == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(s->data), s->length);
}

TEST_F(Asn1String, NewRecordsAreEmpty) {
    Str s(ASN1_STRING_new());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(V_ASN1_OCTET_STRING, ASN1_STRING_type(s.get()));
    EXPECT_EQ(0, ASN1_STRING_length(s.get()));
    EXPECT_EQ(nullptr, ASN1_STRING_get0_data(s.get()));
    EXPECT_EQ(0u, s->flags);
    Str u(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
    EXPECT_EQ(V_ASN1_UTF8STRING, ASN1_STRING_type(u.get()));
    // A negative length field reads as no data.
    u->length = -5;
    EXPECT_EQ(0, ASN1_STRING_length(u.get()));
    // The odd length is put back before the deleter sees the record.
    u->length = 0;
}

TEST_F(Asn1String, BorrowedDataStaysTheCallers) {
    static const char kText[] = "borrowed";  // freeing it would be caught
    // Four refusals, each with one bad argument: the bit string type, a null pointer, a zero
    // length and a negative length. No record comes back, so there is nothing to release.
    EXPECT_EQ(nullptr, ASN1_STRING_type_new_borrowed(V_ASN1_BIT_STRING, kText, 8));
    EXPECT_EQ(nullptr, ASN1_STRING_type_new_borrowed(V_ASN1_OCTET_STRING, nullptr, 8));
    EXPECT_EQ(nullptr, ASN1_STRING_type_new_borrowed(V_ASN1_OCTET_STRING, kText, 0));
    EXPECT_EQ(nullptr, ASN1_STRING_type_new_borrowed(V_ASN1_OCTET_STRING, kText, -1));

    Str b(ASN1_STRING_type_new_borrowed(V_ASN1_IA5STRING, kText, 8));
    ASSERT_NE(nullptr, b);
    // The same address, not just equal bytes, shows that nothing was copied.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(kText), ASN1_STRING_get0_data(b.get()));
    EXPECT_EQ(ASN1_STRING_FLAG_BORROWED, b->flags);

    // The copy owns its bytes: the flag does not travel.
    Str copy(ASN1_STRING_dup(b.get()));
    ASSERT_NE(nullptr, copy);
    // Separate buffers let the two records be changed and released in either order, as the next
    // setter call on b relies on.
    EXPECT_NE(b->data, copy->data);
    EXPECT_EQ("borrowed", bytes(copy.get()));
    EXPECT_EQ(0u, copy->flags & ASN1_STRING_FLAG_BORROWED);
    EXPECT_EQ(V_ASN1_IA5STRING, copy->type);

    // Storing new data forgets the borrowed buffer rather than resizing it.
    ASSERT_EQ(1, ASN1_STRING_set1_text(b.get(), "owned now"));
    EXPECT_EQ("owned now", bytes(b.get()));
    EXPECT_EQ(0u, b->flags & ASN1_STRING_FLAG_BORROWED);
    EXPECT_STREQ("borrowed", kText);

    // A borrowed length may stop short of the text: 3 of the 8 bytes, with no terminator after
    // them.
    Str c(ASN1_STRING_type_new_borrowed(V_ASN1_OCTET_STRING, kText, 3));
    ASN1_STRING_set0(c.get(), nullptr, 0);  // drops the borrowed pointer unfreed
    EXPECT_EQ(nullptr, c->data);
    EXPECT_EQ(0u, c->flags);
}

TEST_F(Asn1String, PublicSettersRefuseBitStringsAndNegativeLengths) {
    Str bits(ASN1_STRING_type_new(V_ASN1_BIT_STRING));
    // Starts from an empty error queue; each check below then takes the code its own call left, so
    // the next one does not read a stale entry.
    ERR_clear_all();
    EXPECT_EQ(0, ASN1_STRING_set1_data(bits.get(), "ab", 2));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_ILLEGAL_BITSTRING_FORMAT), ERR_take_oldest_code());
    EXPECT_EQ(0, ASN1_STRING_set1_text(bits.get(), "ab"));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_ILLEGAL_BITSTRING_FORMAT), ERR_take_oldest_code());
    // The internal setter of the same name refuses the type too. Tests that need bytes in a BIT
    // STRING therefore go through kvrl_asn1_string_set_internal.
    EXPECT_FALSE(kvrl::asn1::kvrl_asn1_string_set1_data(bits.get(), "ab", 2));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_ILLEGAL_BITSTRING_FORMAT), ERR_take_oldest_code());

    Str s(ASN1_STRING_new());
    // The two layers treat -1 differently: the public setter rejects it as too large, while the
    // internal one takes it as a request to measure the text. Below -1 the internal one fails as
    // well, with its own reason.
    EXPECT_EQ(0, ASN1_STRING_set1_data(s.get(), "ab", -1));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_TOO_LARGE), ERR_take_oldest_code());
    EXPECT_FALSE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), "ab", -2, true));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_TOO_SMALL), ERR_take_oldest_code());
    EXPECT_EQ(nullptr, s->data);  // nothing changed
}

TEST_F(Asn1String, SetterStoresTerminatorOnlyWhenAsked) {
    Str s(ASN1_STRING_new());
    // The X after the three counted bytes tells the cases apart: data[3] must be an added 0, not
    // the next source byte.
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set1_data(s.get(), "abcX", 3));
    EXPECT_EQ(3, s->length);
    EXPECT_EQ(0, s->data[3]);
    EXPECT_EQ("abc", bytes(s.get()));

    // A text (length -1) is measured; a null text fails quietly.
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), "hello", -1, true));
    EXPECT_EQ("hello", bytes(s.get()));
    ERR_clear_all();
    EXPECT_FALSE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), nullptr, -1, true));
    // Quietly means no entry in the error queue, so a caller has just the false result to go by;
    // the old value stays in place.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ("hello", bytes(s.get()));

    // A null source sizes the buffer and leaves its bytes to the caller.
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), nullptr, 16, false));
    EXPECT_EQ(16, s->length);
    ASSERT_NE(nullptr, s->data);
    // Writing all 16 bytes shows that the buffer really has the size the length claims.
    std::memset(s->data, 'z', 16);

    // Length 0 frees the data.
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), "ignored", 0, false));
    EXPECT_EQ(nullptr, s->data);
    EXPECT_EQ(0, s->length);
}

TEST_F(Asn1String, SetterReusesABufferOfTheSameSize) {
    Str s(ASN1_STRING_new());
    ASSERT_EQ(1, ASN1_STRING_set1_data(s.get(), "abcd", 4));  // buffer of 4, no terminator
    const unsigned char *before = s->data;
    // The new text needs 3 + 1 = 4 bytes, exactly what the record already holds, so the buffer is
    // kept and the terminator lands where the d was.
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), "xyz", 3, true));  // 3 + terminator
    EXPECT_EQ(before, s->data);
    EXPECT_EQ("xyz", bytes(s.get()));
    EXPECT_EQ(0, s->data[3]);
}

// A record whose length says there are bytes but whose buffer is missing
// must get a buffer, not a length without data.
TEST_F(Asn1String, SetterAllocatesWhenTheBufferIsMissing) {
    Str s(ASN1_STRING_new());
    // Makes the odd state on purpose: length 5 with a null pointer.
    ASN1_STRING_set0(s.get(), nullptr, 5);
    ASSERT_EQ(5, s->length);
    // The text needs 4 + 1 = 5 bytes, which equals the recorded length. A test of sizes alone
    // would find that the buffer fits, so the null pointer has to be looked at too.
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), "abcd", 4, true));
    ASSERT_NE(nullptr, s->data);
    EXPECT_EQ("abcd", bytes(s.get()));
}

TEST_F(Asn1String, SetterClearsTheUnusedBitCount) {
    Str s(ASN1_STRING_type_new(V_ASN1_BIT_STRING));
    // Just the low three bits of the count are kept: 13 is 1101 in binary, which leaves 101, or 5.
    kvrl::asn1::kvrl_asn1_string_set_bits_left(s.get(), 13);
    EXPECT_EQ(ASN1_STRING_FLAG_BITS_LEFT | 5u, s->flags);
    // An unrelated flag, set to show that storing data clears the bit count and its marker and
    // leaves the rest.
    s->flags |= ASN1_STRING_FLAG_MSTRING;
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), "\xF0", 1, false));
    EXPECT_EQ(ASN1_STRING_FLAG_MSTRING, s->flags);
    // Emptying the string returns before the flags are touched: a count
    // set before stays.
    kvrl::asn1::kvrl_asn1_string_set_bits_left(s.get(), 3);
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(s.get(), nullptr, 0, false));
    EXPECT_EQ(0, s->length);
    EXPECT_EQ(nullptr, s->data);
    EXPECT_EQ(ASN1_STRING_FLAG_MSTRING | ASN1_STRING_FLAG_BITS_LEFT | 3u, s->flags);
}

TEST_F(Asn1String, CopiesTypeDataAndFlags) {
    Str src(ASN1_STRING_type_new(V_ASN1_BIT_STRING));
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(src.get(), "\x01\x02", 2, false));
    // The count must follow the data, because storing bytes clears it.
    kvrl::asn1::kvrl_asn1_string_set_bits_left(src.get(), 3);
    Str dst(ASN1_STRING_new());
    dst->flags = ASN1_STRING_FLAG_EMBED;  // the destination keeps its own embedding
    ASSERT_EQ(1, ASN1_STRING_copy(dst.get(), src.get()));
    EXPECT_EQ(V_ASN1_BIT_STRING, dst->type);
    EXPECT_EQ(bytes(src.get()), bytes(dst.get()));
    // The source was stored without a terminator, yet the copy has one after its 2 bytes.
    EXPECT_EQ(0, dst->data[2]);
    EXPECT_EQ(ASN1_STRING_FLAG_EMBED | ASN1_STRING_FLAG_BITS_LEFT | 3u, dst->flags);
    // The record came from the heap. With the embed flag left on, the deleter would release the
    // data and keep the record.
    dst->flags &= ~ASN1_STRING_FLAG_EMBED;

    EXPECT_EQ(0, ASN1_STRING_copy(dst.get(), nullptr));
    // A source with a negative length is refused. The length goes back to 2 afterwards, as the
    // bytes are still there.
    src->length = -1;
    EXPECT_EQ(0, ASN1_STRING_copy(dst.get(), src.get()));
    src->length = 2;
    EXPECT_EQ(nullptr, ASN1_STRING_dup(nullptr));

    // Copying a string onto itself reads its bytes before it lets them go.
    ASSERT_EQ(1, ASN1_STRING_copy(dst.get(), dst.get()));
    EXPECT_EQ(std::string("\x01\x02", 2), bytes(dst.get()));
}

TEST_F(Asn1String, Comparison) {
    auto make = [](int type, const char *text) {
        Str s(ASN1_STRING_type_new(type));
        EXPECT_EQ(1, ASN1_STRING_set1_text(s.get(), text));
        return s;
    };
    const Str ab = make(V_ASN1_IA5STRING, "ab");
    const Str abc = make(V_ASN1_IA5STRING, "abc");
    const Str abd = make(V_ASN1_IA5STRING, "abd");
    const Str abc_utf8 = make(V_ASN1_UTF8STRING, "abc");
    const Str empty = make(V_ASN1_IA5STRING, "");
    EXPECT_EQ(-1, ASN1_STRING_cmp(ab.get(), abc.get()));  // the length decides first
    EXPECT_EQ(1, ASN1_STRING_cmp(abc.get(), ab.get()));
    // Equal lengths leave the decision to the bytes. Just the sign is checked, because the size of
    // the difference is not part of the contract.
    EXPECT_LT(ASN1_STRING_cmp(abc.get(), abd.get()), 0);
    EXPECT_GT(ASN1_STRING_cmp(abd.get(), abc.get()), 0);
    // Same length and same bytes: the type numbers break the tie, and their difference is the
    // result.
    EXPECT_EQ(V_ASN1_IA5STRING - V_ASN1_UTF8STRING, ASN1_STRING_cmp(abc.get(), abc_utf8.get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(abc.get(), abc.get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(empty.get(), empty.get()));
}

TEST_F(Asn1String, Set0TakesTheBufferOver) {
    Str s(ASN1_STRING_new());
    ASSERT_EQ(1, ASN1_STRING_set1_text(s.get(), "old"));
    // The record will release this buffer itself, so it must come from the library's allocator. It
    // has no terminator, which bytes() does not need.
    auto *fresh = static_cast<unsigned char *>(KOVREL_malloc(4));
    std::memcpy(fresh, "new!", 4);
    ASN1_STRING_set0(s.get(), fresh, 4);  // the old buffer is released
    EXPECT_EQ(fresh, s->data);
    EXPECT_EQ("new!", bytes(s.get()));
    // Releasing the old buffer without comparing pointers first would leave the record holding
    // freed memory.
    ASN1_STRING_set0(s.get(), fresh, 4);  // the same buffer again stays
    EXPECT_EQ(fresh, s->data);
    auto *other = static_cast<unsigned char *>(KOVREL_malloc(1));
    // A negative length is stored as 0, not as given.
    ASN1_STRING_set0(s.get(), other, -3);
    EXPECT_EQ(0, s->length);
}

TEST_F(Asn1String, ReleaseOfEmbeddedAndStreamedRecords) {
    // An embedded record loses its data but stays.
    ASN1_STRING inner{};
    inner.type = V_ASN1_OCTET_STRING;
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(&inner, "secret", 6, true));
    kvrl::asn1::kvrl_asn1_string_embed_free(&inner, true, true);
    EXPECT_EQ(nullptr, inner.data);
    EXPECT_EQ(0, inner.length);

    ASN1_STRING *flagged = ASN1_STRING_new();
    ASSERT_TRUE(kvrl::asn1::kvrl_asn1_string_set_internal(flagged, "x", 1, true));
    // Marks a heap record as embedded, so the first free below leaves the record readable.
    // Clearing the flags afterwards lets the second free release the record itself.
    flagged->flags |= ASN1_STRING_FLAG_EMBED;
    ASN1_STRING_free(flagged);  // only the data goes
    EXPECT_EQ(nullptr, flagged->data);
    flagged->flags = 0;
    ASN1_STRING_free(flagged);

    // Streamed content belongs elsewhere: the record never frees it.
    static unsigned char placeholder[1];
    // The placeholder is static storage, so an attempt to free it would be caught. The flag must
    // be set before the release.
    ASN1_STRING *ndef = ASN1_STRING_new();
    ndef->data = placeholder;
    ndef->length = 1;
    ndef->flags = ASN1_STRING_FLAG_NDEF;
    ASN1_STRING_clear_free(ndef);
    ASN1_STRING_free(nullptr);
    ASN1_STRING_clear_free(nullptr);
}

TEST_F(Asn1String, Utf8StackJoins) {
    KOVREL_SK *sk = KOVREL_sk_create();
    // The stack holds plain pointers while these owners keep the records, so the stack is released
    // on its own and the strings go at the end of the test.
    Str a(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
    Str b(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
    Str c(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
    ASSERT_EQ(1, ASN1_STRING_set1_text(a.get(), "ab"));
    ASSERT_EQ(1, ASN1_STRING_set1_text(c.get(), "c"));
    ASSERT_TRUE(KOVREL_sk_append(sk, a.get()) && KOVREL_sk_append(sk, b.get()) && KOVREL_sk_append(sk, c.get()));

    // The middle string has no data but still counts as an element, so both separators appear: 2 +
    // 2 + 0 + 2 + 1 = 7 characters. A max of 7 just fits, 5 fails with null, and 0 sets no limit.
    // A null separator joins like an empty one.
    struct Case {
        const char *sep;
        size_t max;
        const char *want;  // null: no text
    } const cases[] = {
        {"; ", 0, "ab; ; c"}, {"; ", 7, "ab; ; c"}, {"; ", 5, nullptr}, {nullptr, 0, "abc"}, {"", 3, "abc"},
    };
    for (const Case &k : cases) {
        char *t = kvrl::asn1::kvrl_asn1_utf8_stack_to_text(sk, k.sep, k.max);
        if (k.want == nullptr) {
            EXPECT_EQ(nullptr, t);
        } else {
            ASSERT_NE(nullptr, t);
            EXPECT_STREQ(k.want, t);
        }
        KOVREL_free(t);
    }
    b->length = -4;  // counts as nothing
    char *t = kvrl::asn1::kvrl_asn1_utf8_stack_to_text(sk, "/", 0);
    EXPECT_STREQ("ab//c", t);
    KOVREL_free(t);
    b->length = 0;
    KOVREL_sk_release(sk);

    // A missing stack gives an allocated empty text and not null, so the caller frees it like any
    // other result.
    char *none = kvrl::asn1::kvrl_asn1_utf8_stack_to_text(nullptr, ",", 0);
    EXPECT_STREQ("", none);
    KOVREL_free(none);
}

}  // namespace
