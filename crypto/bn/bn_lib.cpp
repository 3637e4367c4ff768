// The BIGNUM record: storage, normal form, small values, bits,
// comparisons, copies and the byte-string conversions.
#include "internal/bn.h"

#include "internal/core.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <bit>
#include <cstring>

namespace {

constexpr BN_ULONG kOneWord[1] = {1};
constexpr BIGNUM kConstOne = kvrl::bn::static_number(kOneWord, 1);

void release_words(BIGNUM *a, bool wipe) {
    if (a->d == nullptr || (a->flags & BN_FLG_STATIC_DATA) != 0) {
        return;
    }
    size_t bytes = static_cast<size_t>(a->dmax) * sizeof(BN_ULONG);
    if ((a->flags & BN_FLG_SECURE) != 0) {
        CRYPTO_secure_mem_wipe_release(a->d, bytes, __FILE__, __LINE__);
    } else if (wipe) {
        KVRL_CLEAR_FREE(a->d, bytes);
    } else {
        KVRL_FREE(a->d);
    }
}

BN_ULONG *bn_expand_internal(const BIGNUM *b, int words) {
    if (words > BN_MAX_WORDS) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG);
        return nullptr;
    }
    if ((b->flags & BN_FLG_STATIC_DATA) != 0) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_EXPAND_ON_STATIC_BIGNUM_DATA);
        return nullptr;
    }
    void *p = (b->flags & BN_FLG_SECURE) != 0
                  ? CRYPTO_secure_mem_alloc_array_zero(static_cast<size_t>(words), sizeof(BN_ULONG), __FILE__, __LINE__)
                  : KVRL_ZALLOC_ARRAY(static_cast<size_t>(words), sizeof(BN_ULONG));
    auto *a = static_cast<BN_ULONG *>(p);
    if (a == nullptr) {
        return nullptr;
    }
    // The whole old array moves, not only its used words: a secret number's
    // word count may itself be secret (a top found by
    // bn_correct_top_consttime), and the allocation's size is not.
    KVRL_ASSERT(b->dmax < words);
    if (b->d != nullptr && b->dmax > 0) {
        std::memcpy(a, b->d, sizeof(BN_ULONG) * static_cast<size_t>(b->dmax));
    }
    return a;
}

// Byte order and signedness of the conversions.
enum class Order { big, little };
enum class Sign { none, twos };

constexpr Order native_order() { return std::endian::native == std::endian::big ? Order::big : Order::little; }

BIGNUM *bin2bn(const unsigned char *s, int len, BIGNUM *ret, Order order, Sign sign) {
    if (len < 0) {
        return nullptr;
    }
    BIGNUM *bn = nullptr;
    if (ret == nullptr) {
        ret = bn = BN_new();
        if (ret == nullptr) {
            return nullptr;
        }
    }
    if (len == 0) {
        BN_clear(ret);
        return ret;
    }
    // s1 walks from the most significant byte, s2 from the least.
    const unsigned char *s1 = order == Order::big ? s : s + len - 1;
    int inc1 = order == Order::big ? 1 : -1;
    int neg = sign == Sign::twos ? (*s1 & 0x80) != 0 : 0;
    unsigned xor_fill = neg ? 0xFF : 0x00;
    unsigned carry = static_cast<unsigned>(neg);

    for (; len > 0 && *s1 == xor_fill; s1 += inc1, --len) {
    }
    // A run of 0xFF ends one byte early when the next byte would read as
    // positive: that 0xFF belongs to the value (-1, -256, ...).
    if (xor_fill == 0xFF && (len == 0 || (*s1 & 0x80) == 0)) {
        s1 -= inc1;
        ++len;
    }
    if (len == 0) {
        ret->top = 0;
        ret->neg = 0;
        return ret;
    }
    int n = (len - 1) / BN_BYTES + 1;
    if (bn_wexpand(ret, n) == nullptr) {
        BN_free(bn);
        return nullptr;
    }
    ret->top = n;
    ret->neg = neg;
    const unsigned char *s2 = order == Order::big ? s1 + len - 1 : s1 - len + 1;
    int inc2 = -inc1;
    for (int i = 0; i < n; ++i) {
        BN_ULONG l = 0;
        if (!neg && len >= static_cast<int>(BN_BYTES)) {
            // A whole word of a number that is not negative: its bytes as
            // they are, with no carry to follow (the count depends on the
            // length alone).
            for (unsigned m = 0; m < BN_BYTES; ++m, s2 += inc2) {
                l |= static_cast<BN_ULONG>(*s2) << (8 * m);
            }
            len -= static_cast<int>(BN_BYTES);
            ret->d[i] = l;
            continue;
        }
        for (unsigned m = 0; len > 0 && m < BN_BYTES; ++m, s2 += inc2, --len) {
            unsigned x = *s2 ^ xor_fill;
            unsigned y = (x + carry) & 0xFF;
            // Only a negative number carries; for the others the carry
            // stays a plain 0, not a value computed from secret bytes.
            carry = neg ? static_cast<unsigned>(x > y) : 0u;
            l |= static_cast<BN_ULONG>(y) << (8 * m);
        }
        ret->d[i] = l;
    }
    bn_correct_top(ret);
    return ret;
}

// Bytes of the magnitude and, for two's complement, whether one byte more
// is needed for the sign.
struct Sizing {
    int n;
    int ext;
};

Sizing sizing(const BIGNUM *a, Sign sign) {
    int n8 = BN_num_bits(a);
    Sizing s{(n8 + 7) / 8, 0};
    if (sign == Sign::twos && n8 == 8 * s.n && n8 > 0) {
        // A set top bit needs a sign byte, except for -2^(8n-1).
        s.ext = 1;
        if (a->neg) {
            bool power = true;
            for (int i = 0; i < n8 - 1 && power; ++i) {
                power = BN_is_bit_set(a, i) == 0;
            }
            s.ext = power ? 0 : 1;
        }
    }
    return s;
}

// The tolen low bytes of a's words (a magnitude, or its complement with
// xor_fill 0xFF and carry 1), in the order asked; tolen.  No size check:
// the caller knows the number fits.
int write_bytes(const BIGNUM *a, unsigned char *to, int tolen, Order order, unsigned xor_fill, unsigned carry) {
    if (a->dmax == 0) {
        // Zero into no bytes may come with no buffer at all.
        if (tolen > 0) {
            std::memset(to, static_cast<int>(xor_fill), static_cast<size_t>(tolen));
        }
        return tolen;
    }
    // A word at a time: the words past the used ones read as zero, and
    // those past the allocation (the top word repeated) as well.
    const auto last_word = static_cast<size_t>(a->dmax) - 1;
    const auto top = static_cast<size_t>(a->top);
    const auto word = [&](size_t w) {
        const size_t wi = w - kvrl::ct::Mask<size_t>::less(last_word, w).if_set(w - last_word);
        // The barrier keeps the compiler from counting the loop relative to
        // top, whose end test would then branch on a secret length.
        return a->d[wi] & static_cast<BN_ULONG>(kvrl::ct::Mask<size_t>::less(kvrl::ct::value_barrier(w), top).value());
    };
    if (order == Order::big && xor_fill == 0) {
        // A big-endian magnitude (nothing to complement or carry, the form
        // of every DER INTEGER and key): whole words from the end, each one
        // store, then the low bytes of the word above.  The words past the
        // allocation (a public bound) are zero; below it each word is
        // masked by whether it is below top.
        static_assert(BN_BYTES == 4);
        const BN_ULONG *d = a->d;
        const auto dmax = static_cast<size_t>(a->dmax);
        const auto used = [&](size_t w) {
            return d[w] & static_cast<BN_ULONG>(kvrl::ct::Mask<size_t>::less(kvrl::ct::value_barrier(w), top).value());
        };
        const auto n = static_cast<size_t>(tolen);
        const size_t whole = n / BN_BYTES;
        auto *q = to + n;
        size_t w = 0;
        for (const size_t stop = whole < dmax ? whole : dmax; w < stop; ++w) {
            q -= BN_BYTES;
            kvrl::store_be32(q, static_cast<uint32_t>(used(w)));
        }
        for (; w < whole; ++w) {
            q -= BN_BYTES;
            kvrl::store_be32(q, 0);
        }
        if (const size_t rest = n - whole * BN_BYTES; rest != 0) {
            const BN_ULONG l = w < dmax ? used(w) : 0;
            for (size_t m = 0; m < rest; ++m) {
                *--q = static_cast<unsigned char>(l >> (8 * m));
            }
        }
        return tolen;
    }
    unsigned char *p = order == Order::big ? to + tolen : to;
    size_t j = 0;
    for (size_t w = 0; j < static_cast<size_t>(tolen); ++w) {
        const BN_ULONG l = word(w);
        if (xor_fill == 0 && static_cast<size_t>(tolen) - j >= BN_BYTES) {
            // A magnitude (nothing to complement or carry): the word's bytes.
            for (unsigned m = 0; m < BN_BYTES; ++m) {
                const auto byte = static_cast<unsigned char>(l >> (8 * m));
                if (order == Order::big) {
                    p[-1 - static_cast<ptrdiff_t>(m)] = byte;
                } else {
                    p[m] = byte;
                }
            }
            p += order == Order::big ? -static_cast<ptrdiff_t>(BN_BYTES) : static_cast<ptrdiff_t>(BN_BYTES);
            j += BN_BYTES;
            continue;
        }
        for (unsigned m = 0; m < BN_BYTES && j < static_cast<size_t>(tolen); ++m, ++j) {
            const unsigned x = (static_cast<unsigned>(l >> (8 * m)) & 0xFF) ^ xor_fill;
            const unsigned out = (x + carry) & 0xFF;
            carry = x > out;
            if (order == Order::big) {
                *--p = static_cast<unsigned char>(out);
            } else {
                *p++ = static_cast<unsigned char>(out);
            }
        }
    }
    return tolen;
}

int bn2binpad(const BIGNUM *a, unsigned char *to, int tolen, Order order, Sign sign) {
    unsigned xor_fill = 0, carry = 0;
    if (sign == Sign::twos && a->neg) {
        xor_fill = 0xFF;
        carry = 1;
    }
    Sizing sz = sizing(a, sign);
    if (tolen == -1) {
        tolen = sz.n + sz.ext;
    } else if (kvrl::ct::declassify(tolen < sz.n + sz.ext)) {
        // A fixed-top input may carry leading zero words.  Whether the
        // number fits is the answer the caller gets, so it may be public;
        // its length is found without branching on its words.
        BIGNUM temp = *a;
        bn_correct_top_consttime(&temp);
        sz = sizing(&temp, sign);
        if (kvrl::ct::declassify(tolen < sz.n + sz.ext)) {
            return -1;
        }
    }
    if (tolen < 0) {
        return -1;
    }
    return write_bytes(a, to, tolen, order, xor_fill, carry);
}

}  // namespace

int kvrl::bn::bn2bin_exact(const BIGNUM *a, unsigned char *to, int tolen) noexcept {
    return tolen < 0 ? -1 : write_bytes(a, to, tolen, Order::big, 0, 0);
}

int kvrl::bn::integer_content_length(const BIGNUM *a) noexcept {
    int i = a->top - 1;
    while (i >= 0 && kvrl::ct::Mask<BN_ULONG>::is_zero(a->d[i]).as_bool()) {
        --i;
    }
    if (i < 0) {
        return 1;
    }
    // ceil(bits / 8), plus the zero byte when bits is a multiple of 8:
    // bits / 8 + 1 in every case.
    const auto bits = static_cast<unsigned>(i) * BN_BITS2 + static_cast<unsigned>(BN_num_bits_word(a->d[i]));
    return static_cast<int>(kvrl::ct::declassify(bits / 8 + 1));
}

void kvrl::bn::integer_content(const BIGNUM *a, unsigned char *to, size_t len) noexcept {
    // The words through a local pointer: the stores below may alias the
    // record, so the compiler would load a->d again for every word.
    const BN_ULONG *const d = a->d;
    const auto top = static_cast<size_t>(a->top);
    const size_t whole = len / BN_BYTES;
    const size_t from_words = whole < top ? whole : top;
    unsigned char *q = to + len;
    size_t w = 0;
    // Two words to a store where the length allows.  (The barrier on the
    // index keeps the compiler from vectorizing the loop: for the few
    // dozen words of a key's number, its checks and shuffles cost more.)
    static_assert(BN_BYTES == 4);
    for (; w + 2 <= from_words; w += 2) {
        q -= 2 * BN_BYTES;
        const size_t i = kvrl::ct::value_barrier(w);
        kvrl::store_be64(q, static_cast<uint64_t>(d[i + 1]) << 32 | d[i]);
    }
    for (; w < from_words; ++w) {
        q -= BN_BYTES;
        kvrl::store_be32(q, d[w]);
    }
    for (; w < whole; ++w) {
        q -= BN_BYTES;
        kvrl::store_be32(q, 0);
    }
    if (const size_t rest = len - whole * BN_BYTES; rest != 0) {
        const BN_ULONG l = w < top ? d[w] : 0;
        for (size_t m = 0; m < rest; ++m) {
            *--q = static_cast<unsigned char>(l >> (8 * m));
        }
    }
}

bool kvrl::bn::pad_consttime(BIGNUM *a, int words) noexcept {
    if (bn_wexpand(a, words) == nullptr) {
        return false;
    }
    using M = kvrl::ct::Mask<BN_ULONG>;
    const auto top = static_cast<BN_ULONG>(a->top);
    for (int i = 0; i < words; ++i) {
        a->d[i] = M::less(static_cast<BN_ULONG>(i), top).if_set(a->d[i]);
    }
    a->top = words;
    return true;
}

extern "C" {

// ---------------------------------------------------------------------------
// Creation and release

void bn_init(BIGNUM *a) { *a = BIGNUM{nullptr, 0, 0, 0, 0}; }

BIGNUM *BN_new(void) {
    auto *ret = static_cast<BIGNUM *>(KVRL_ZALLOC(sizeof(BIGNUM)));
    if (ret == nullptr) {
        return nullptr;
    }
    ret->flags = BN_FLG_MALLOCED;
    return ret;
}

BIGNUM *BN_secure_new(void) {
    BIGNUM *ret = BN_new();
    if (ret != nullptr) {
        ret->flags |= BN_FLG_SECURE;
    }
    return ret;
}

void BN_free(BIGNUM *a) {
    if (a == nullptr) {
        return;
    }
    release_words(a, false);
    if ((a->flags & BN_FLG_MALLOCED) != 0) {
        KVRL_FREE(a);
    }
}

void BN_clear_free(BIGNUM *a) {
    if (a == nullptr) {
        return;
    }
    release_words(a, true);
    if ((a->flags & BN_FLG_MALLOCED) != 0) {
        KOVREL_mem_wipe(a, sizeof(*a));
        KVRL_FREE(a);
    }
}

void BN_clear(BIGNUM *a) {
    if (a == nullptr) {
        return;
    }
    // A borrowed array is not ours to write: it may be a shared constant
    // (BN_value_one's word, read-only memory) or a view made by
    // BN_with_flags of a number that must keep its value.
    if (a->d != nullptr && (a->flags & BN_FLG_STATIC_DATA) == 0) {
        KOVREL_mem_wipe(a->d, sizeof(BN_ULONG) * static_cast<size_t>(a->dmax));
    }
    a->neg = 0;
    a->top = 0;
}

// ---------------------------------------------------------------------------
// Storage

BIGNUM *bn_expand2(BIGNUM *b, int words) {
    if (words > b->dmax) {
        BN_ULONG *a = bn_expand_internal(b, words);
        if (a == nullptr) {
            return nullptr;
        }
        if (b->d != nullptr) {
            // The old array is always wiped when it is replaced.
            size_t bytes = static_cast<size_t>(b->dmax) * sizeof(BN_ULONG);
            if ((b->flags & BN_FLG_SECURE) != 0) {
                CRYPTO_secure_mem_wipe_release(b->d, bytes, __FILE__, __LINE__);
            } else {
                KVRL_CLEAR_FREE(b->d, bytes);
            }
        }
        b->d = a;
        b->dmax = words;
    }
    return b;
}

BIGNUM *bn_wexpand(BIGNUM *a, int words) { return words <= a->dmax ? a : bn_expand2(a, words); }

void bn_correct_top(BIGNUM *a) {
    int tmp_top = a->top;
    if (tmp_top > 0) {
        for (BN_ULONG *ftl = &a->d[tmp_top]; tmp_top > 0; --tmp_top) {
            if (*--ftl != 0) {
                break;
            }
        }
        a->top = tmp_top;
    }
    if (a->top == 0) {
        a->neg = 0;
    }
}

void bn_correct_top_consttime(BIGNUM *a) {
    BN_ULONG atop = 0;
    // All ones once index j has reached the old top.
    BN_ULONG past = kvrl::ct::Mask<BN_ULONG>::is_zero(static_cast<BN_ULONG>(a->top)).value();
    for (int j = 0; j < a->dmax; ++j) {
        BN_ULONG in_use = ~past;
        BN_ULONG nz = kvrl::ct::Mask<BN_ULONG>::is_nonzero(a->d[j]).value() & in_use;
        atop = (nz & static_cast<BN_ULONG>(j + 1)) | (~nz & atop);
        past |= kvrl::ct::Mask<BN_ULONG>::equal(static_cast<BN_ULONG>(j + 1), static_cast<BN_ULONG>(a->top)).value();
    }
    a->top = static_cast<int>(atop);
    a->neg &= static_cast<int>(kvrl::ct::Mask<BN_ULONG>::is_nonzero(atop).value() & 1);
}

int bn_set_top_fixed(BIGNUM *a, int n) {
    if (n < a->top) {
        return 0;
    }
    if (bn_wexpand(a, n) == nullptr) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_BN_LIB);
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        a->d[i] =
            kvrl::ct::Mask<BN_ULONG>::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(a->top)).if_set(a->d[i]);
    }
    a->top = n;
    return 1;
}

BIGNUM *kvrl_bn_zero_unused_words(BIGNUM *a) {
    for (int i = a->top; i < a->dmax; ++i) {
        a->d[i] = 0;
    }
    return a;
}

int bn_get_top(const BIGNUM *a) { return a->top; }
int bn_get_dmax(const BIGNUM *a) { return a->dmax; }
BN_ULONG *bn_get_words(const BIGNUM *a) { return a->d; }

int bn_set_words(BIGNUM *a, const BN_ULONG *words, int n) {
    if (bn_wexpand(a, n) == nullptr) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_BN_LIB);
        return 0;
    }
    std::memcpy(a->d, words, sizeof(BN_ULONG) * static_cast<size_t>(n));
    a->top = n;
    bn_correct_top(a);
    return 1;
}

void bn_set_static_words(BIGNUM *a, const BN_ULONG *words, int n) {
    a->d = const_cast<BN_ULONG *>(words);
    a->dmax = a->top = n;
    a->neg = 0;
    a->flags |= BN_FLG_STATIC_DATA;
    bn_correct_top(a);
}

int bn_copy_words(BN_ULONG *out, const BIGNUM *in, int size) {
    if (in->top > size) {
        return 0;
    }
    std::memset(out, 0, sizeof(*out) * static_cast<size_t>(size));
    if (in->d != nullptr && in->top > 0) {
        std::memcpy(out, in->d, sizeof(*out) * static_cast<size_t>(in->top));
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Copies and exchanges

BIGNUM *BN_copy(BIGNUM *a, const BIGNUM *b) {
    if (a == b) {
        return a;
    }
    int bn_words = (BN_get_flags(b, BN_FLG_CONSTTIME) != 0) ? b->dmax : b->top;
    if (bn_wexpand(a, bn_words) == nullptr) {
        return nullptr;
    }
    if (bn_words > 0) {
        std::memcpy(a->d, b->d, sizeof(b->d[0]) * static_cast<size_t>(bn_words));
    }
    a->neg = b->neg;
    a->top = b->top;
    return a;
}

BIGNUM *BN_dup(const BIGNUM *a) {
    if (a == nullptr) {
        return nullptr;
    }
    BIGNUM *t = BN_get_flags(a, BN_FLG_SECURE) != 0 ? BN_secure_new() : BN_new();
    if (t == nullptr) {
        return nullptr;
    }
    if (BN_copy(t, a) == nullptr) {
        BN_free(t);
        return nullptr;
    }
    return t;
}

void BN_swap(BIGNUM *a, BIGNUM *b) {
    BIGNUM t = *a;
    int flags_old_a = a->flags;
    int flags_old_b = b->flags;
    a->d = b->d;
    a->top = b->top;
    a->dmax = b->dmax;
    a->neg = b->neg;
    b->d = t.d;
    b->top = t.top;
    b->dmax = t.dmax;
    b->neg = t.neg;
    constexpr int moved = BN_FLG_STATIC_DATA | BN_FLG_CONSTTIME | BN_FLG_SECURE;
    a->flags = (flags_old_a & BN_FLG_MALLOCED) | (flags_old_b & moved);
    b->flags = (flags_old_b & BN_FLG_MALLOCED) | (flags_old_a & moved);
}

void BN_consttime_swap(BN_ULONG condition, BIGNUM *a, BIGNUM *b, int nwords) {
    KVRL_ASSERT(a->dmax >= nwords && b->dmax >= nwords);
    // The same exclusive-ors whether or not the numbers are swapped.
    const auto swap = kvrl::ct::Mask<BN_ULONG>::is_nonzero(condition);
    auto exchange = [&swap](int &x, int &y, int bits) {
        const auto t = static_cast<int>(swap.if_set(static_cast<BN_ULONG>((x ^ y) & bits)));
        x ^= t;
        y ^= t;
    };
    exchange(a->top, b->top, -1);
    exchange(a->neg, b->neg, -1);
    exchange(a->flags, b->flags, BN_FLG_CONSTTIME);
    kvrl::ct::cond_swap(swap, a->d, b->d, nwords > 0 ? static_cast<size_t>(nwords) : 0);
}

void BN_with_flags(BIGNUM *dest, const BIGNUM *b, int flags) {
    dest->d = b->d;
    dest->top = b->top;
    dest->dmax = b->dmax;
    dest->neg = b->neg;
    dest->flags = (dest->flags & BN_FLG_MALLOCED) | (b->flags & ~BN_FLG_MALLOCED) | BN_FLG_STATIC_DATA | flags;
}

// ---------------------------------------------------------------------------
// Flags and small values

void BN_set_flags(BIGNUM *b, int n) { b->flags |= n; }
int BN_get_flags(const BIGNUM *b, int n) { return b->flags & n; }

const BIGNUM *BN_value_one(void) { return &kConstOne; }

void BN_zero(BIGNUM *a) {
    a->neg = 0;
    a->top = 0;
}

int BN_set_word(BIGNUM *a, BN_ULONG w) {
    if (bn_wexpand(a, 1) == nullptr) {
        return 0;
    }
    a->neg = 0;
    a->d[0] = w;
    a->top = w != 0 ? 1 : 0;
    return 1;
}

BN_ULONG BN_get_word(const BIGNUM *a) {
    if (a->top > 1) {
        return BN_MASK2;
    }
    return a->top == 1 ? a->d[0] : 0;
}

void BN_set_negative(BIGNUM *a, int b) { a->neg = (b != 0 && a->top != 0) ? 1 : 0; }

int BN_is_zero(const BIGNUM *a) { return a->top == 0; }
int BN_abs_is_word(const BIGNUM *a, BN_ULONG w) { return (a->top == 1 && a->d[0] == w) || (w == 0 && a->top == 0); }
int BN_is_one(const BIGNUM *a) { return BN_abs_is_word(a, 1) && !a->neg; }
int BN_is_word(const BIGNUM *a, BN_ULONG w) { return BN_abs_is_word(a, w) && (w == 0 || !a->neg); }
int BN_is_odd(const BIGNUM *a) { return a->top > 0 && (a->d[0] & 1) != 0; }
int BN_is_negative(const BIGNUM *a) { return a->neg != 0; }

int kvrl_bn_is_word_fixed_top(const BIGNUM *a, BN_ULONG w) {
    if (a->neg || a->top == 0) {
        return 0;
    }
    BN_ULONG res = a->d[0] ^ w;
    for (int i = 1; i < a->top; ++i) {
        res |= a->d[i];
    }
    return static_cast<int>(kvrl::ct::Mask<BN_ULONG>::is_zero(res).value() & 1);
}

// ---------------------------------------------------------------------------
// Bits

int BN_num_bits_word(BN_ULONG l) {
    // 32 minus the leading zeros, by halving without a branch.
    BN_ULONG x, mask;
    int bits = static_cast<int>(kvrl::ct::Mask<BN_ULONG>::is_nonzero(l).value() & 1);
    x = l >> 16;
    mask = kvrl::ct::Mask<BN_ULONG>::is_nonzero(x).value();
    bits += static_cast<int>(16 & mask);
    l ^= (x ^ l) & mask;
    x = l >> 8;
    mask = kvrl::ct::Mask<BN_ULONG>::is_nonzero(x).value();
    bits += static_cast<int>(8 & mask);
    l ^= (x ^ l) & mask;
    x = l >> 4;
    mask = kvrl::ct::Mask<BN_ULONG>::is_nonzero(x).value();
    bits += static_cast<int>(4 & mask);
    l ^= (x ^ l) & mask;
    x = l >> 2;
    mask = kvrl::ct::Mask<BN_ULONG>::is_nonzero(x).value();
    bits += static_cast<int>(2 & mask);
    l ^= (x ^ l) & mask;
    x = l >> 1;
    mask = kvrl::ct::Mask<BN_ULONG>::is_nonzero(x).value();
    bits += static_cast<int>(1 & mask);
    return bits;
}

int BN_num_bits(const BIGNUM *a) {
    int i = a->top - 1;
    if ((a->flags & BN_FLG_CONSTTIME) != 0) {
        // Visits the whole allocation so that top does not leak: every word
        // below the top one counts BN_BITS2, the top one its bits, those
        // above it nothing, each chosen by mask.
        using M = kvrl::ct::Mask<BN_ULONG>;
        BN_ULONG ret = 0;
        BN_ULONG past = 0;
        for (int j = 0; j < a->dmax; ++j) {
            const BN_ULONG m = M::equal(static_cast<BN_ULONG>(j), static_cast<BN_ULONG>(i)).value();
            ret += BN_BITS2 & ~m & ~past;
            ret += static_cast<BN_ULONG>(BN_num_bits_word(a->d[j])) & m;
            past |= m;
        }
        BN_ULONG nz = kvrl::ct::Mask<BN_ULONG>::is_nonzero(static_cast<BN_ULONG>(a->top)).value();
        return static_cast<int>(ret & nz);
    }
    if (a->top == 0) {
        return 0;
    }
    return i * BN_BITS2 + BN_num_bits_word(a->d[i]);
}

int BN_is_bit_set(const BIGNUM *a, int n) {
    if (n < 0) {
        return 0;
    }
    int i = n / BN_BITS2;
    int j = n % BN_BITS2;
    if (a->top <= i) {
        return 0;
    }
    return static_cast<int>((a->d[i] >> j) & 1);
}

int BN_set_bit(BIGNUM *a, int n) {
    if (n < 0) {
        return 0;
    }
    int i = n / BN_BITS2;
    int j = n % BN_BITS2;
    if (a->top <= i) {
        if (bn_wexpand(a, i + 1) == nullptr) {
            return 0;
        }
        for (int k = a->top; k < i + 1; ++k) {
            a->d[k] = 0;
        }
        a->top = i + 1;
    }
    a->d[i] |= static_cast<BN_ULONG>(1) << j;
    return 1;
}

int BN_clear_bit(BIGNUM *a, int n) {
    if (n < 0) {
        return 0;
    }
    int i = n / BN_BITS2;
    int j = n % BN_BITS2;
    if (a->top <= i) {
        return 0;
    }
    a->d[i] &= ~(static_cast<BN_ULONG>(1) << j);
    bn_correct_top(a);
    return 1;
}

int kvrl_bn_mask_bits_fixed_top(BIGNUM *a, int n) {
    if (n < 0) {
        return 0;
    }
    int w = n / BN_BITS2;
    int b = n % BN_BITS2;
    if (w >= a->top) {
        return 0;
    }
    if (b == 0) {
        a->top = w;
    } else {
        a->top = w + 1;
        a->d[w] &= ~(BN_MASK2 << b);
    }
    return 1;
}

int BN_mask_bits(BIGNUM *a, int n) {
    int ret = kvrl_bn_mask_bits_fixed_top(a, n);
    if (ret != 0) {
        bn_correct_top(a);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Comparison

int BN_ucmp(const BIGNUM *a, const BIGNUM *b) {
    if (a == nullptr || b == nullptr) {
        if (a != nullptr) {
            return 1;
        }
        return b != nullptr ? -1 : 0;
    }
    if (BN_get_flags(a, BN_FLG_CONSTTIME) != 0 || BN_get_flags(b, BN_FLG_CONSTTIME) != 0) {
        // res holds -1 as all ones; the most significant differing word
        // decides, then any non-zero word beyond the shorter number.
        using M = kvrl::ct::Mask<BN_ULONG>;
        BN_ULONG res = 0;
        int k = a->top < b->top ? a->top : b->top;
        for (int i = 0; i < k; ++i) {
            res = M::less(a->d[i], b->d[i]).select(BN_MASK2, M::less(b->d[i], a->d[i]).select(1, res));
        }
        BN_ULONG rest = 0;
        for (int i = k; i < a->top; ++i) {
            rest |= a->d[i];
        }
        res = M::is_nonzero(rest).select(1, res);
        rest = 0;
        for (int i = k; i < b->top; ++i) {
            rest |= b->d[i];
        }
        res = M::is_nonzero(rest).select(BN_MASK2, res);
        return static_cast<int>(res);
    }
    int i = a->top - b->top;
    if (i != 0) {
        return i;
    }
    for (i = a->top - 1; i >= 0; --i) {
        BN_ULONG t1 = a->d[i];
        BN_ULONG t2 = b->d[i];
        if (t1 != t2) {
            return t1 > t2 ? 1 : -1;
        }
    }
    return 0;
}

int BN_cmp(const BIGNUM *a, const BIGNUM *b) {
    if (a == nullptr || b == nullptr) {
        if (a != nullptr) {
            return -1;
        }
        return b != nullptr ? 1 : 0;
    }
    if (a->neg != b->neg) {
        return a->neg ? -1 : 1;
    }
    int gt = a->neg ? -1 : 1;
    int lt = -gt;
    if (a->top > b->top) {
        return gt;
    }
    if (a->top < b->top) {
        return lt;
    }
    for (int i = a->top - 1; i >= 0; --i) {
        if (a->d[i] > b->d[i]) {
            return gt;
        }
        if (a->d[i] < b->d[i]) {
            return lt;
        }
    }
    return 0;
}

int bn_cmp_words(const BN_ULONG *a, const BN_ULONG *b, int n) {
    if (n == 0) {
        return 0;
    }
    for (int i = n - 1; i >= 0; --i) {
        if (a[i] != b[i]) {
            return a[i] > b[i] ? 1 : -1;
        }
    }
    return 0;
}

int bn_cmp_part_words(const BN_ULONG *a, const BN_ULONG *b, int cl, int dl) {
    int n = cl - 1;
    if (dl < 0) {
        for (int i = dl; i < 0; ++i) {
            if (b[n - i] != 0) {
                return -1;
            }
        }
    }
    if (dl > 0) {
        for (int i = dl; i > 0; --i) {
            if (a[n + i] != 0) {
                return 1;
            }
        }
    }
    return bn_cmp_words(a, b, cl);
}

// ---------------------------------------------------------------------------
// Security strength of a finite-field group (SP 800-57 part 1, table 2).

int BN_security_bits(int L, int N) {
    int secbits;
    if (L >= 15360) {
        secbits = 256;
    } else if (L >= 7680) {
        secbits = 192;
    } else if (L >= 3072) {
        secbits = 128;
    } else if (L >= 2048) {
        secbits = 112;
    } else if (L >= 1024) {
        secbits = 80;
    } else {
        return 0;
    }
    if (N == -1) {
        return secbits;
    }
    int bits = N / 2;
    if (bits < 80) {
        return 0;
    }
    return bits >= secbits ? secbits : bits;
}

// ---------------------------------------------------------------------------
// Byte conversions

BIGNUM *BN_bin2bn(const unsigned char *s, int len, BIGNUM *ret) { return bin2bn(s, len, ret, Order::big, Sign::none); }
BIGNUM *BN_lebin2bn(const unsigned char *s, int len, BIGNUM *ret) {
    return bin2bn(s, len, ret, Order::little, Sign::none);
}
BIGNUM *BN_native2bn(const unsigned char *s, int len, BIGNUM *ret) {
    return bin2bn(s, len, ret, native_order(), Sign::none);
}
BIGNUM *BN_signed_bin2bn(const unsigned char *s, int len, BIGNUM *ret) {
    return bin2bn(s, len, ret, Order::big, Sign::twos);
}
BIGNUM *BN_signed_lebin2bn(const unsigned char *s, int len, BIGNUM *ret) {
    return bin2bn(s, len, ret, Order::little, Sign::twos);
}
BIGNUM *BN_signed_native2bn(const unsigned char *s, int len, BIGNUM *ret) {
    return bin2bn(s, len, ret, native_order(), Sign::twos);
}

int BN_bn2bin(const BIGNUM *a, unsigned char *to) { return bn2binpad(a, to, -1, Order::big, Sign::none); }
int BN_bn2binpad(const BIGNUM *a, unsigned char *to, int tolen) {
    return tolen < 0 ? -1 : bn2binpad(a, to, tolen, Order::big, Sign::none);
}
int BN_bn2lebinpad(const BIGNUM *a, unsigned char *to, int tolen) {
    return tolen < 0 ? -1 : bn2binpad(a, to, tolen, Order::little, Sign::none);
}
int BN_bn2nativepad(const BIGNUM *a, unsigned char *to, int tolen) {
    return tolen < 0 ? -1 : bn2binpad(a, to, tolen, native_order(), Sign::none);
}
int BN_signed_bn2bin(const BIGNUM *a, unsigned char *to, int tolen) {
    return tolen < 0 ? -1 : bn2binpad(a, to, tolen, Order::big, Sign::twos);
}
int BN_signed_bn2lebin(const BIGNUM *a, unsigned char *to, int tolen) {
    return tolen < 0 ? -1 : bn2binpad(a, to, tolen, Order::little, Sign::twos);
}
int BN_signed_bn2native(const BIGNUM *a, unsigned char *to, int tolen) {
    return tolen < 0 ? -1 : bn2binpad(a, to, tolen, native_order(), Sign::twos);
}

// ---------------------------------------------------------------------------
// Progress-callback record

// Zero-filled, so a record used before it is set has no version and every
// call of it answers "stop" rather than jumping through whatever the block held.
BN_GENCB *BN_GENCB_new(void) { return static_cast<BN_GENCB *>(KVRL_ZALLOC(sizeof(BN_GENCB))); }
void BN_GENCB_free(BN_GENCB *cb) { KVRL_FREE(cb); }
void BN_GENCB_set_old(BN_GENCB *gencb, BN_GENCB_OLD_FN callback, void *cb_arg) {
    gencb->ver = 1;
    gencb->cb.cb_1 = callback;
    gencb->arg = cb_arg;
}
void BN_GENCB_set(BN_GENCB *gencb, BN_GENCB_FN callback, void *cb_arg) {
    gencb->ver = 2;
    gencb->cb.cb_2 = callback;
    gencb->arg = cb_arg;
}
void *BN_GENCB_get_arg(BN_GENCB *cb) { return cb->arg; }

}  // extern "C"
