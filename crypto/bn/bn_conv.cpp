// Text conversions (hexadecimal, decimal, prefixed), the MPI format and
// the word-size description.
#include "internal/bn.h"

#include <kovrel/crypto.h>

#include "internal/ctype.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

constexpr int kMaxDigits = 0x7FFFFFFF / 4;             // digits accepted by the readers
constexpr int kMaxBits = 0x7FFFFFFF - (BN_BITS2 - 1);  // bits a reader may grow to
constexpr BN_ULONG kDecConv = 1000000000;              // 10^9, the largest power of ten in a word
constexpr int kDecNum = 9;

KVRL_OPENER_DATA kvrl::OpenerVar<char[16]> g_options_text;

bool is_hex(char c) { return kvrl_char_class_test(static_cast<unsigned char>(c), KVRL_CHAR_XDIGIT) != 0; }
bool is_dec(char c) { return kvrl_char_is_digit(static_cast<unsigned char>(c)) != 0; }

char *copy_text(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(KVRL_MALLOC(n));
    if (p != nullptr) {
        std::memcpy(p, s, n);
    }
    return p;
}

// The sign and digit count at the start of a, or 0 when there are none.
struct Digits {
    int neg = 0;
    int num = 0;
};

Digits scan_digits(const char *a, bool (*is_digit)(char)) {
    Digits d;
    if (a == nullptr || *a == '\0') {
        return d;
    }
    if (*a == '-') {
        d.neg = 1;
        ++a;
    }
    int i = 0;
    for (; i <= kMaxDigits && is_digit(a[i]); ++i) {
    }
    if (i == 0 || i > kMaxDigits) {
        return Digits{};
    }
    d.num = i;
    return d;
}

// The number a text reader fills: *bn, zeroed, or a new number that the
// reader owns until it succeeds.
struct Target {
    BIGNUM *bn = nullptr;
    kvrl::Owned<BIGNUM, BN_free> fresh;
};

// The start shared by the two readers: the digits of a, and the target
// for them, grown to bits_per_digit bits per digit (a static number is
// refused).  An answer means the reader is done and returns it: 0 for no
// digits or a failure, the count of characters when bn is null (a size
// query); none means go on and read the digits into t.
[[nodiscard]] std::optional<int> prepare_reader(BIGNUM **bn, const char *a, bool (*is_digit)(char), int bits_per_digit,
                                                Digits &dg, Target &t) {
    dg = scan_digits(a, is_digit);
    if (dg.num == 0) {
        return 0;
    }
    if (bn == nullptr) {
        return dg.num + dg.neg;
    }
    if (*bn == nullptr) {
        t.fresh.reset(BN_new());
        t.bn = t.fresh.get();
        if (t.bn == nullptr) {
            return 0;
        }
    } else if (BN_get_flags(*bn, BN_FLG_STATIC_DATA) != 0) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    } else {
        t.bn = *bn;
        BN_zero(t.bn);
    }
    if (dg.num > kMaxBits / bits_per_digit) {
        return 0;
    }
    const int bits = dg.num * bits_per_digit;
    if (bn_expand2(t.bn, (bits + BN_BITS2 - 1) / BN_BITS2) == nullptr) {
        return 0;
    }
    return std::nullopt;
}

// The end shared by the two readers: the number in normal form, stored in
// *bn, signed unless zero; the characters used.
int finish_reader(BIGNUM **bn, const Digits &dg, Target &t) {
    bn_correct_top(t.bn);
    if (t.bn->top != 0) {
        t.bn->neg = dg.neg;
    }
    *bn = t.bn;
    t.fresh.release();
    return dg.num + dg.neg;
}

}  // namespace

extern "C" {

char *BN_bn2hex(const BIGNUM *a) {
    if (BN_is_zero(a)) {
        return copy_text("0");
    }
    auto *buf = static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(a->top) * BN_BYTES * 2 + 2));
    if (buf == nullptr) {
        return nullptr;
    }
    char *p = buf;
    if (a->neg) {
        *p++ = '-';
    }
    bool started = false;
    for (int i = a->top - 1; i >= 0; --i) {
        for (int j = BN_BITS2 - 8; j >= 0; j -= 8) {
            unsigned v = static_cast<unsigned>((a->d[i] >> j) & 0xFF);
            if (started || v != 0) {
                p += kvrl_byte_to_hex(p, static_cast<unsigned char>(v));
                started = true;
            }
        }
    }
    *p = '\0';
    return buf;
}

char *BN_bn2dec(const BIGNUM *a) {
    const int i = BN_num_bits(a) * 3;
    const int num = i / 10 + i / 1000 + 1 + 1;  // digits, at most
    const int tbytes = num + 3;
    const int bn_data_num = num / kDecNum + 1;
    kvrl::OwnedBlock<BN_ULONG> blocks(
        static_cast<BN_ULONG *>(KVRL_MALLOC_ARRAY(static_cast<size_t>(bn_data_num), sizeof(BN_ULONG))));
    kvrl::OwnedBlock<char> buf(static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(tbytes))));
    kvrl::Owned<BIGNUM, BN_free> t(BN_dup(a));
    if (blocks == nullptr || buf == nullptr || t == nullptr) {
        return nullptr;
    }
    if (BN_is_zero(t.get())) {
        std::memcpy(buf.get(), "0", 2);
        return buf.release();
    }
    char *p = buf.get();
    if (BN_is_negative(t.get())) {
        *p++ = '-';
    }
    // Blocks of nine digits, the least significant first.
    BN_ULONG *lp = blocks.get();
    while (!BN_is_zero(t.get())) {
        if (lp - blocks.get() >= bn_data_num) {
            return nullptr;
        }
        *lp = BN_div_word(t.get(), kDecConv);
        if (*lp == BN_MASK2) {
            return nullptr;
        }
        ++lp;
    }
    // The most significant block as it is, every other one with nine digits.
    for (const char *format = "%u"; lp != blocks.get(); format = "%09u") {
        --lp;
        const int room = tbytes - static_cast<int>(p - buf.get());
        const int n = std::snprintf(p, static_cast<size_t>(room), format, static_cast<unsigned>(*lp));
        if (n < 0 || n >= room) {
            return nullptr;
        }
        p += n;
    }
    return buf.release();
}

int BN_hex2bn(BIGNUM **bn, const char *a) {
    Digits dg;
    Target t;
    if (const auto done = prepare_reader(bn, a, is_hex, 4, dg, t)) {
        return *done;
    }
    // Words of eight digits from the least significant end.
    const char *digits = a + dg.neg;
    int h = 0;
    for (int j = dg.num; j > 0;) {
        const int m = j > BN_BYTES * 2 ? BN_BYTES * 2 : j;
        BN_ULONG l = 0;
        for (int k = 0; k < m; ++k) {
            const int v = KOVREL_hex_digit_value(static_cast<unsigned char>(digits[j - m + k]));
            l = (l << 4) | static_cast<BN_ULONG>(v < 0 ? 0 : v);
        }
        t.bn->d[h++] = l;
        j -= m;
    }
    t.bn->top = h;
    return finish_reader(bn, dg, t);
}

int BN_dec2bn(BIGNUM **bn, const char *a) {
    Digits dg;
    Target t;
    if (const auto done = prepare_reader(bn, a, is_dec, 4, dg, t)) {
        return *done;
    }
    // Blocks of nine digits, the first one shorter.
    const char *digits = a + dg.neg;
    int j = kDecNum - dg.num % kDecNum;
    if (j == kDecNum) {
        j = 0;
    }
    BN_ULONG l = 0;
    for (int i = 0; i < dg.num; ++i) {
        l = l * 10 + static_cast<BN_ULONG>(digits[i] - '0');
        if (++j == kDecNum) {
            if (!BN_mul_word(t.bn, kDecConv) || !BN_add_word(t.bn, l)) {
                return 0;
            }
            l = 0;
            j = 0;
        }
    }
    return finish_reader(bn, dg, t);
}

int BN_asc2bn(BIGNUM **bn, const char *a) {
    const char *p = a;
    if (*p == '-') {
        ++p;
    }
    if (p[0] == '0' && (p[1] == 'X' || p[1] == 'x')) {
        if (!BN_hex2bn(bn, p + 2)) {
            return 0;
        }
    } else if (!BN_dec2bn(bn, p)) {
        return 0;
    }
    if (*a == '-' && !BN_is_zero(*bn)) {
        (*bn)->neg = 1;
    }
    return 1;
}

int BN_bn2mpi(const BIGNUM *a, unsigned char *d) {
    int bits = BN_num_bits(a);
    int num = (bits + 7) / 8;
    int ext = (bits > 0 && (bits & 0x07) == 0) ? 1 : 0;
    int l = num + ext;
    if (d == nullptr) {
        return l + 4;
    }
    kvrl::store_be32(d, static_cast<uint32_t>(l));
    if (ext != 0) {
        d[4] = 0;
    }
    num = BN_bn2bin(a, d + 4 + ext);
    if (a->neg) {
        d[4] |= 0x80;
    }
    return num + 4 + ext;
}

BIGNUM *BN_mpi2bn(const unsigned char *d, int n, BIGNUM *ain) {
    if (n < 4 || (d[0] & 0x80) != 0) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_INVALID_LENGTH);
        return nullptr;
    }
    // In unsigned arithmetic: L + 4 overflows a 32-bit long for the
    // largest lengths the top-bit check lets through.
    uint32_t len = kvrl::load_be32(d);
    if (len != static_cast<uint32_t>(n) - 4) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_ENCODING_ERROR);
        return nullptr;
    }
    kvrl::Owned<BIGNUM, BN_free> fresh(ain == nullptr ? BN_new() : nullptr);
    BIGNUM *a = ain != nullptr ? ain : fresh.get();
    if (a == nullptr) {
        return nullptr;
    }
    if (len == 0) {
        a->neg = 0;
        a->top = 0;
        fresh.release();
        return a;
    }
    d += 4;
    int neg = (*d & 0x80) != 0;
    if (BN_bin2bn(d, static_cast<int>(len), a) == nullptr) {
        return nullptr;
    }
    a->neg = neg;
    if (neg) {
        BN_clear_bit(a, BN_num_bits(a) - 1);
    }
    fresh.release();
    return a;
}

const char *BN_options(void) {
    char *buf = *g_options_text;
    if (buf[0] == '\0') {
        std::snprintf(buf, sizeof(*g_options_text), "bn(%zu,%zu)", sizeof(BN_ULLONG) * 8, sizeof(BN_ULONG) * 8);
    }
    return buf;
}

}  // extern "C"
