// 68k callers of the list-object slots: their variable arguments lie in 68k
// memory as big-endian 32-bit words.
#include "test/support/opener.h"

#include "platform/frame.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/endian.h"
#include "internal/m68k.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A 68k argument list built word by word.
class List68k {
  public:
    List68k &word(uint32_t w) {
        size_t at = bytes_.size();
        bytes_.resize(at + 4);
        kvrl::store_be32(bytes_.data() + at, w);
        return *this;
    }
    List68k &ptr(const void *p) { return word(kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(p))); }
    List68k &pair(uint64_t v) { return word(static_cast<uint32_t>(v >> 32)).word(static_cast<uint32_t>(v)); }
    List68k &real(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return pair(bits);
    }
    kvrl_m68k_reg address() const { return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(bytes_.data())); }

  private:
    std::vector<uint8_t> bytes_;
};

// The 68k entry of a main slot: the four library vectors come first, and
// the variable-argument slots before it have none.
kvrl_m68k_reg call_slot(const kvrl_test::Opener &o, size_t slot, kvrl_m68k_reg *r) {
    size_t skipped = 0;
    for (size_t v : {2, 4, 284, 464, 3934, 4230}) {
        skipped += v < slot ? 1 : 0;
    }
    r[kvrl::m68k::kA6] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(o.base()));
    return kvrl_m68k_vectors[4 + slot - skipped]->entry(r);
}

constexpr size_t kBioPrintfVa = 283, kErrAppendDataVa = 463, kErrRecordReasonVa = 3933;

TEST(M68kLists, RecordReasonFormatsEveryKindOfArgument) {
    kvrl_test::Opener o;
    ERR_clear_all();
    ERR_begin_record();
    ERR_record_location("m68k.c", 1, "f");
    const char *fmt = "%d|%5u|%-4x|%c|%s|%lld|%.2f|%*d|%%|%s";
    List68k args;
    args.word(static_cast<uint32_t>(-12))
        .word(42)
        .word(0xAB)
        .word('z')
        .ptr("text")
        .pair(static_cast<uint64_t>(-5000000000ll))
        .real(2.5)
        .word(6)
        .word(7)
        .word(0);
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kD0] = ERR_LIB_BN;
    r[kvrl::m68k::kD1] = 101;
    r[kvrl::m68k::kA0] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(fmt));
    r[kvrl::m68k::kA0 + 1] = args.address();
    call_slot(o, kErrRecordReasonVa, r);
    const char *data;
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 101), ERR_peek_newest_with_data(&data, nullptr));
    EXPECT_STREQ("-12|   42|ab  |z|text|-5000000000|2.50|     7|%|(null)", data);
}

TEST(M68kLists, AppendDataTakesTextPointers) {
    kvrl_test::Opener o;
    ERR_clear_all();
    ERR_begin_record();
    ERR_record_location("m68k.c", 1, "f");
    ERR_record_reason(ERR_LIB_BN, 102, nullptr);
    List68k args;
    args.ptr("one").ptr(nullptr).ptr("two");
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kD0] = 3;
    r[kvrl::m68k::kA0] = args.address();
    call_slot(o, kErrAppendDataVa, r);
    const char *data;
    ERR_peek_newest_with_data(&data, nullptr);
    EXPECT_STREQ("one<NULL>two", data);
}

TEST(M68kLists, BioPrintfWritesTheFormattedText) {
    kvrl_test::Opener o;
    BIO *mem = BIO_new(BIO_s_mem());
    ASSERT_NE(nullptr, mem);
    std::string long_text(700, 'x');
    const char *fmt = "[%s] %08X %s";
    List68k args;
    args.ptr("a").word(0xBEEF).ptr(long_text.c_str());
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA0] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(mem));
    r[kvrl::m68k::kA0 + 1] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(fmt));
    r[kvrl::m68k::kA0 + 2] = args.address();
    std::string want = "[a] 0000BEEF " + long_text;
    EXPECT_EQ(static_cast<kvrl_m68k_reg>(want.size()), call_slot(o, kBioPrintfVa, r));
    char *p = nullptr;
    long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    EXPECT_EQ(want, std::string(p, static_cast<size_t>(n)));
    // %n has no place in a 68k list: refused.
    const char *bad = "%n";
    r[kvrl::m68k::kA0 + 1] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(bad));
    EXPECT_EQ(static_cast<kvrl_m68k_reg>(-1), call_slot(o, kBioPrintfVa, r));
    BIO_free(mem);
}

}  // namespace
