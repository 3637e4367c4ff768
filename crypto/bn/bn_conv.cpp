// Text conversions (hexadecimal, decimal, prefixed), the MPI format and
// the word-size description.
#include "internal/bn.h"

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr int kMaxDigits = 0x7FFFFFFF / 4;             // digits accepted by the readers
constexpr int kMaxBits = 0x7FFFFFFF - (BN_BITS2 - 1);  // bits a reader may grow to
constexpr BN_ULONG kDecConv = 1000000000;              // 10^9, the largest power of ten in a word
constexpr int kDecNum = 9;

KVRL_OPENER_DATA kvrl::OpenerVar<char[16]> g_options_text;

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_hex(char c) { return hex_value(c) >= 0; }
bool is_dec(char c) { return c >= '0' && c <= '9'; }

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

// Prepares the target of a reader: *bn reused (zeroed) or a new number.
BIGNUM *reader_target(BIGNUM **bn, bool refuse_static) {
    if (*bn == nullptr) {
        return BN_new();
    }
    if (refuse_static && BN_get_flags(*bn, BN_FLG_STATIC_DATA) != 0) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    BN_zero(*bn);
    return *bn;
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
                *p++ = kHex[v >> 4];
                *p++ = kHex[v & 0x0F];
                started = true;
            }
        }
    }
    *p = '\0';
    return buf;
}

char *BN_bn2dec(const BIGNUM *a) {
    int i = BN_num_bits(a) * 3;
    int num = i / 10 + i / 1000 + 1 + 1;
    int tbytes = num + 3;
    int bn_data_num = num / kDecNum + 1;
    auto *bn_data = static_cast<BN_ULONG *>(KVRL_MALLOC_ARRAY(static_cast<size_t>(bn_data_num), sizeof(BN_ULONG)));
    auto *buf = static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(tbytes)));
    BIGNUM *t = BN_dup(a);
    bool ok = false;
    if (bn_data != nullptr && buf != nullptr && t != nullptr) {
        if (BN_is_zero(t)) {
            buf[0] = '0';
            buf[1] = '\0';
            ok = true;
        } else {
            char *p = buf;
            if (BN_is_negative(t)) {
                *p++ = '-';
            }
            BN_ULONG *lp = bn_data;
            ok = true;
            while (!BN_is_zero(t)) {
                if (lp - bn_data >= bn_data_num) {
                    ok = false;
                    break;
                }
                *lp = BN_div_word(t, kDecConv);
                if (*lp == BN_MASK2) {
                    ok = false;
                    break;
                }
                ++lp;
            }
            if (ok) {
                --lp;
                int n = std::snprintf(p, static_cast<size_t>(tbytes - (p - buf)), "%u", static_cast<unsigned>(*lp));
                if (n < 0 || n >= tbytes - (p - buf)) {
                    ok = false;
                } else {
                    p += n;
                    while (lp != bn_data) {
                        --lp;
                        n = std::snprintf(p, static_cast<size_t>(tbytes - (p - buf)), "%09u",
                                          static_cast<unsigned>(*lp));
                        if (n < 0 || n >= tbytes - (p - buf)) {
                            ok = false;
                            break;
                        }
                        p += n;
                    }
                }
            }
        }
    }
    KVRL_FREE(bn_data);
    BN_free(t);
    if (!ok) {
        KVRL_FREE(buf);
        return nullptr;
    }
    return buf;
}

int BN_hex2bn(BIGNUM **bn, const char *a) {
    Digits dg = scan_digits(a, is_hex);
    if (dg.num == 0) {
        return 0;
    }
    int num = dg.num + dg.neg;
    if (bn == nullptr) {
        return num;
    }
    const char *digits = a + dg.neg;
    BIGNUM *ret = reader_target(bn, true);
    if (ret == nullptr) {
        return 0;
    }
    bool made = *bn == nullptr;
    if (dg.num * 4 > kMaxBits || bn_expand2(ret, (dg.num * 4 + BN_BITS2 - 1) / BN_BITS2) == nullptr) {
        if (made) {
            BN_free(ret);
        }
        return 0;
    }
    int j = dg.num;  // least significant digit is digits[j - 1]
    int h = 0;
    while (j > 0) {
        int m = (j > BN_BYTES * 2) ? BN_BYTES * 2 : j;
        BN_ULONG l = 0;
        for (int k = 0; k < m; ++k) {
            int v = hex_value(digits[j - m + k]);
            l = (l << 4) | static_cast<BN_ULONG>(v < 0 ? 0 : v);
        }
        ret->d[h++] = l;
        j -= m;
    }
    ret->top = h;
    bn_correct_top(ret);
    *bn = ret;
    if (ret->top != 0) {
        ret->neg = dg.neg;
    }
    return num;
}

int BN_dec2bn(BIGNUM **bn, const char *a) {
    Digits dg = scan_digits(a, is_dec);
    if (dg.num == 0) {
        return 0;
    }
    int num = dg.num + dg.neg;
    if (bn == nullptr) {
        return num;
    }
    const char *digits = a + dg.neg;
    // A static number cannot be written: refuse it as the hexadecimal
    // reader does.
    BIGNUM *ret = reader_target(bn, true);
    if (ret == nullptr) {
        return 0;
    }
    bool made = *bn == nullptr;
    if (dg.num * 4 > kMaxBits || bn_expand2(ret, (dg.num * 4 + BN_BITS2 - 1) / BN_BITS2) == nullptr) {
        if (made) {
            BN_free(ret);
        }
        return 0;
    }
    int j = kDecNum - dg.num % kDecNum;
    if (j == kDecNum) {
        j = 0;
    }
    BN_ULONG l = 0;
    for (int i = 0; i < dg.num; ++i) {
        l = l * 10 + static_cast<BN_ULONG>(digits[i] - '0');
        if (++j == kDecNum) {
            if (!BN_mul_word(ret, kDecConv) || !BN_add_word(ret, l)) {
                if (made) {
                    BN_free(ret);
                }
                return 0;
            }
            l = 0;
            j = 0;
        }
    }
    bn_correct_top(ret);
    *bn = ret;
    if (ret->top != 0) {
        ret->neg = dg.neg;
    }
    return num;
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
    BIGNUM *a = ain != nullptr ? ain : BN_new();
    if (a == nullptr) {
        return nullptr;
    }
    if (len == 0) {
        a->neg = 0;
        a->top = 0;
        return a;
    }
    d += 4;
    int neg = (*d & 0x80) != 0;
    if (BN_bin2bn(d, static_cast<int>(len), a) == nullptr) {
        if (ain == nullptr) {
            BN_free(a);
        }
        return nullptr;
    }
    a->neg = neg;
    if (neg) {
        BN_clear_bit(a, BN_num_bits(a) - 1);
    }
    return a;
}

int kvrl_bn_print_hex(const BIGNUM *a, int (*write1)(void *sink, char c), void *sink) {
    if (a->neg && !write1(sink, '-')) {
        return 0;
    }
    if (BN_is_zero(a) && !write1(sink, '0')) {
        return 0;
    }
    // Leading zero digits are skipped one by one.
    bool started = false;
    for (int i = a->top - 1; i >= 0; --i) {
        for (int j = BN_BITS2 - 4; j >= 0; j -= 4) {
            unsigned v = static_cast<unsigned>((a->d[i] >> j) & 0x0F);
            if (started || v != 0) {
                if (!write1(sink, kHex[v])) {
                    return 0;
                }
                started = true;
            }
        }
    }
    return 1;
}

const char *BN_options(void) {
    char *buf = *g_options_text;
    if (buf[0] == '\0') {
        std::snprintf(buf, sizeof(*g_options_text), "bn(%zu,%zu)", sizeof(BN_ULLONG) * 8, sizeof(BN_ULONG) * 8);
    }
    return buf;
}

}  // extern "C"
