// Parameter records: locating entries, the entry makers and every typed
// getter and setter with its conversions.
#include "internal/params.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/gen/reasons.h>

#include "internal/mem.h"
#include "internal/packet.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Decided at compile time. It is what lets msb_get and msb_set count from the most significant
// byte on either byte order, so copy_integer needs no endian cases of its own.
constexpr bool kBigEndian = std::endian::native == std::endian::big;

// Raises reason under the common-routines library with fn as the function
// name; returns 0 for the caller to pass on.
int fail(const char *fn, int reason) {
    // The location recorded is that of this helper, the same for every call, so fn is the part of
    // the record that tells the entry points apart. Callers pass their own __func__ down for this.
    ERR_begin_record();
    ERR_record_location(__FILE__, __LINE__, fn);
    ERR_record_reason(ERR_LIB_CRYPTO, reason, nullptr);
    return 0;
}
int null_fail(const char *fn) { return fail(fn, ERR_R_PASSED_NULL_PARAMETER); }

// The k-th byte of an n-byte native integer, counted from the most
// significant one.
uint8_t msb_get(const void *p, size_t n, size_t k) {
    // On a little-endian machine the 4-byte value 0x01020304 is stored as 04 03 02 01, so k = 0
    // reads b[3], which is 01. The caller must keep k below n.
    const auto *b = static_cast<const uint8_t *>(p);
    return kBigEndian ? b[k] : b[n - 1 - k];
}
void msb_set(void *p, size_t n, size_t k, uint8_t v) {
    auto *b = static_cast<uint8_t *>(p);
    (kBigEndian ? b[k] : b[n - 1 - k]) = v;
}

// The byte-wise conversion between native integers of any widths: extends
// with pad, or drops leading bytes that must all equal pad (and, with
// signed_flag, keep the sign: the first kept byte's top bit must match the
// pad's).  0, or the reason of the failure; nothing is written on failure.
int copy_integer(void *dest, size_t dlen, const void *src, size_t slen, uint8_t pad, bool signed_flag) {
    // Widening cannot fail. The added leading bytes take pad and the source follows them: the
    // 3-byte signed value FF FF FE (-2) with pad FF becomes FF FF FF FE in a 4-byte destination,
    // still -2.
    if (slen < dlen) {
        const size_t ext = dlen - slen;
        for (size_t k = 0; k < ext; ++k) {
            msb_set(dest, dlen, k, pad);
        }
        for (size_t k = 0; k < slen; ++k) {
            msb_set(dest, dlen, ext + k, msb_get(src, slen, k));
        }
        return 0;
    }
    // Equal widths also come this way, with drop = 0, so the sign check below still applies to
    // them. All checks run before the first msb_set, which is what keeps the destination untouched
    // on failure.
    const size_t drop = slen - dlen;
    for (size_t k = 0; k < drop; ++k) {
        if (msb_get(src, slen, k) != pad) {
            return CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION;
        }
    }
    // Take the 5 bytes 00 80 00 00 01, most significant first, going into 4. The dropped 00
    // matches pad 00, but the first kept byte is 80: a signed destination would read it as
    // negative, so it is refused, while an unsigned one takes 0x80000001. The dlen test matters
    // because with dlen = 0 drop equals slen, and the read would fall outside the source.
    if (signed_flag && dlen > 0 && ((msb_get(src, slen, drop) ^ pad) & 0x80) != 0) {
        return CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION;
    }
    for (size_t k = 0; k < dlen; ++k) {
        msb_set(dest, dlen, k, msb_get(src, slen, drop + k));
    }
    return 0;
}

// The comparison with zero is compiled only for signed types; an unsigned value can never be
// negative. This lets set_integer ask the same question for each of its value types.
template <class V>
constexpr bool is_negative(V v) {
    if constexpr (std::numeric_limits<V>::is_signed) {
        return v < 0;
    } else {
        return false;
    }
}

// Copying through memcpy rather than casting the pointer means p need not be aligned for T, and no
// object is read through a foreign type. The caller must have checked that sizeof(T) bytes are
// there.
template <class T>
T load(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// The counterpart of load, with the same freedom from alignment. T is normally spelled out at the
// call, because it sets how many bytes are written.
template <class T>
void store(void *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

bool is_integer_type(uint32_t t) { return t == KVRL_PARAM_SIGNED_INTEGER || t == KVRL_PARAM_UNSIGNED_INTEGER; }

// 2^n as a double.
constexpr double pow2(int n) {
    // Doubling changes just the exponent, so the result is exact for the exponents used here, up
    // to 64. The limits built from it can therefore be compared without rounding error.
    double r = 1.0;
    for (int i = 0; i < n; ++i) {
        r *= 2.0;
    }
    return r;
}
constexpr double k2p53 = pow2(53);

// An integer entry of width 4 or 8 read into a wide value.
struct Wide {
    // Says which of the two values below holds the number: s when true, u when false. The other
    // one stays 0 and must not be used.
    bool negative_capable;  // a signed entry
    int64_t s;
    uint64_t u;
};
// The caller must have made sure that the entry is an integer type, has data and is 4 or 8 bytes
// wide; any width other than 4 is read as 8.
Wide load_wide(const KVRL_PARAM *p) {
    Wide w{p->data_type == KVRL_PARAM_SIGNED_INTEGER, 0, 0};
    if (w.negative_capable) {
        // The 4-byte read goes through int32_t so that the sign is extended: FF FF FF FF gives -1
        // in s, not 4294967295.
        w.s = p->data_size == 4 ? load<int32_t>(p->data) : load<int64_t>(p->data);
    } else {
        w.u = p->data_size == 4 ? load<uint32_t>(p->data) : load<uint64_t>(p->data);
    }
    return w;
}

// The integer getters, for T = int32_t, uint32_t, int64_t and uint64_t.
template <class T>
int get_integer(const KVRL_PARAM *p, T *val, const char *fn) {
    using L = std::numeric_limits<T>;
    // A null data pointer is an error for a getter, whereas the setters take it as a request for
    // the size.
    if (val == nullptr || p == nullptr || p->data == nullptr) {
        return null_fail(fn);
    }
    if (is_integer_type(p->data_type)) {
        // The common widths go through a 64-bit value and plain range comparisons. The width of
        // the entry need not match T: an 8-byte entry holding 5 reads well into an int32_t, one
        // holding 2^31 does not.
        if (p->data_size == 4 || p->data_size == 8) {
            const Wide w = load_wide(p);
            if (w.negative_capable) {
                if constexpr (!L::is_signed) {
                    // The sign is tested before the cast to uint64_t below, which would otherwise
                    // turn -1 into a huge positive number and report it as too large rather than
                    // negative.
                    if (w.s < 0) {
                        return fail(fn, CRYPTO_R_PARAM_UNSIGNED_INTEGER_NEGATIVE_VALUE_UNSUPPORTED);
                    }
                    if (static_cast<uint64_t>(w.s) > L::max()) {
                        return fail(fn, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
                    }
                } else if (w.s < L::min() || w.s > L::max()) {
                    return fail(fn, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
                }
                *val = static_cast<T>(w.s);
            } else {
                // L::max() is never negative, so the cast keeps its value and both sides compare
                // as unsigned. An entry of 0x80000000 passes for uint32_t and fails for int32_t.
                if (w.u > static_cast<uint64_t>(L::max())) {
                    return fail(fn, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
                }
                *val = static_cast<T>(w.u);
            }
            return 1;
        }
        // Unusual widths: byte by byte.
        const uint8_t top = p->data_size > 0 ? msb_get(p->data, p->data_size, 0) : 0;
        // Pad 0 suits unsigned entries and signed ones that are not negative. An entry of size 0
        // has no top byte, counts as 0 and reads as the value 0.
        uint8_t pad = 0;
        // For an unsigned entry read into a signed T this stays true, so a value whose kept top
        // bit is set is refused instead of turning negative.
        bool signed_flag = L::is_signed;
        if (p->data_type == KVRL_PARAM_SIGNED_INTEGER) {
            if constexpr (L::is_signed) {
                pad = (top & 0x80) != 0 ? 0xFF : 0x00;
            } else {
                if ((top & 0x80) != 0) {
                    return fail(fn, CRYPTO_R_PARAM_UNSIGNED_INTEGER_NEGATIVE_VALUE_UNSUPPORTED);
                }
                // The value is known not to be negative by now, and an unsigned T may use its top
                // bit, so the sign check of copy_integer would refuse good values.
                signed_flag = false;
            }
        }
        // The value is put together in a local array and copied out on success, so the caller's
        // variable keeps its old value when the conversion fails.
        uint8_t out[sizeof(T)];
        const int r = copy_integer(out, sizeof out, p->data, p->data_size, pad, signed_flag);
        if (r != 0) {
            return fail(fn, r);
        }
        std::memcpy(val, out, sizeof out);
        return 1;
    }
    if (p->data_type == KVRL_PARAM_DOUBLE) {
        if (p->data_size != 8) {
            return fail(fn, CRYPTO_R_PARAM_UNSUPPORTED_FLOATING_POINT_FORMAT);
        }
        const double d = load<double>(p->data);
        // The range is half open, with powers of two as its limits, because these are exact as
        // doubles. The largest int64_t, 2^63 - 1, is not: it would round up to 2^63 and let that
        // value through.
        const double lo = L::is_signed ? -pow2(8 * sizeof(T) - 1) : 0.0;
        const double hi = pow2(L::is_signed ? 8 * sizeof(T) - 1 : 8 * sizeof(T));
        // A double that does not fit an int32 reports "too large"; the
        // other widths report "cannot be represented exactly".
        const int reason = std::is_same_v<T, int32_t> ? CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION
                                                      : CRYPTO_R_PARAM_CANNOT_BE_REPRESENTED_EXACTLY;
        // This has to come before the cast below, since converting a double outside the range of T
        // is undefined behaviour in C++.
        if (!(d >= lo && d < hi)) {  // NaN fails here too
            return fail(fn, reason);
        }
        const T t = static_cast<T>(d);
        // Detects a fraction: 1.5 truncates to 1, and 1.0 differs from 1.5, so the call fails
        // rather than round.
        if (static_cast<double>(t) != d) {
            return fail(fn, reason);
        }
        *val = t;
        return 1;
    }
    return fail(fn, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
}

// The integer setters, for V = int32_t, uint32_t, int64_t and uint64_t.
template <class V>
int set_integer(KVRL_PARAM *p, V v, const char *fn) {
    constexpr bool kSigned = std::numeric_limits<V>::is_signed;
    constexpr uint32_t kWidth = sizeof(V);
    if (p == nullptr) {
        return null_fail(fn);
    }
    // Cleared first, so that most failures below leave 0. The byte-wise path at the end is
    // different: it reports the width the value needs.
    p->return_size = 0;
    switch (p->data_type) {
    case KVRL_PARAM_UNSIGNED_INTEGER:
        if (is_negative(v)) {
            return fail(fn, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
        }
        // A size query: the answer is the width of the value's own type, whatever data_size says,
        // and nothing is stored.
        if (p->data == nullptr) {
            p->return_size = kWidth;
            return 1;
        }
        if (p->data_size == 4) {
            // A negative v was turned away above, so widening to uint64_t keeps the value. The
            // test can only succeed for the 8-byte value types.
            if (static_cast<uint64_t>(v) > 0xFFFFFFFFu) {
                return fail(fn, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
            }
            store<uint32_t>(p->data, static_cast<uint32_t>(v));
            p->return_size = 4;
            return 1;
        }
        if (p->data_size == 8) {
            store<uint64_t>(p->data, static_cast<uint64_t>(v));
            p->return_size = 8;
            return 1;
        }
        // Other widths leave the switch for the byte-wise conversion after it. The integer cases
        // are the only ones that get there: the double case and the default return on all paths.
        break;
    case KVRL_PARAM_SIGNED_INTEGER:
        if (p->data == nullptr) {
            p->return_size = kWidth;
            return 1;
        }
        if (p->data_size == 4) {
            bool fits;
            // The two forms are kept apart so that a signed v is never compared with an unsigned
            // limit, which would convert a negative v into a large number.
            if constexpr (kSigned) {
                fits = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
            } else {
                fits = v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
            }
            if (!fits) {
                return fail(fn, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
            }
            store<int32_t>(p->data, static_cast<int32_t>(v));
            p->return_size = 4;
            return 1;
        }
        if (p->data_size == 8) {
            // A signed v of 8 bytes or fewer always fits an int64_t, so the upper half of the
            // unsigned range is all that has to be refused.
            if constexpr (!kSigned) {
                if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    return fail(fn, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
                }
            }
            store<int64_t>(p->data, static_cast<int64_t>(v));
            p->return_size = 8;
            return 1;
        }
        break;
    case KVRL_PARAM_DOUBLE:
        if constexpr (kWidth == 8 && !kSigned) {
            // The width is checked even for a size query.
            if (p->data_size != 8) {
                return fail(fn, CRYPTO_R_PARAM_UNSUPPORTED_FLOATING_POINT_FORMAT);
            }
            // Comparing after the conversion is still correct at the edge: 2^53 + 1 rounds to 2^53
            // and is refused, while 2^53 - 1 is exact and passes.
            if (static_cast<double>(v) >= k2p53) {
                return fail(fn, CRYPTO_R_PARAM_CANNOT_BE_REPRESENTED_EXACTLY);
            }
            p->return_size = 8;
            if (p->data != nullptr) {
                store<double>(p->data, static_cast<double>(v));
            }
            return 1;
        } else {
            // For the other value types the size query is answered before data_size is looked at,
            // so it succeeds with any width.
            if (p->data == nullptr) {
                p->return_size = 8;
                return 1;
            }
            if (p->data_size != 8) {
                return fail(fn, CRYPTO_R_PARAM_UNSUPPORTED_FLOATING_POINT_FORMAT);
            }
            // Four-byte values need no check, as a double holds every 32-bit integer exactly.
            if constexpr (kWidth == 8) {
                // Only magnitudes below 2^53 survive the trip exactly.
                const int64_t lim = int64_t(1) << 53;
                if (!(v > -lim && v < lim)) {
                    return fail(fn, CRYPTO_R_PARAM_CANNOT_BE_REPRESENTED_EXACTLY);
                }
            }
            store<double>(p->data, static_cast<double>(v));
            p->return_size = 8;
            return 1;
        }
    default:
        return fail(fn, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    // An integer entry of an unusual width: byte by byte from the value's
    // own width.
    const bool to_signed = p->data_type == KVRL_PARAM_SIGNED_INTEGER;
    // The pad carries the sign: an int32_t of -1 written to a 2-byte signed entry drops two FF
    // bytes that match the pad and leaves FF FF; in a 16-byte entry it is extended with FF.
    const uint8_t pad = is_negative(v) ? 0xFF : 0x00;
    const int r = copy_integer(p->data, p->data_size, &v, kWidth, pad, to_signed);
    // An int32_t of 300 is 00 00 01 2C. A 1-byte entry would drop the 01, which differs from pad
    // 00, so the call fails with return_size 4. The value 200 (C8) fits an unsigned byte but not a
    // signed one, because its top bit is set.
    if (r != 0) {
        p->return_size = kWidth;
        return fail(fn, r);
    }
    p->return_size = p->data_size;
    return 1;
}

// Converts x to T truncating toward zero, saturating beyond T's range (and
// NaN to 0), so that a round trip tells whether x is a whole number of T.
template <class T>
T saturate(double x) {
    using L = std::numeric_limits<T>;
    // NaN is the one value that differs from itself. It becomes 0, and since 0 never equals NaN
    // the caller's round trip then fails.
    if (x != x) {
        return 0;
    }
    const double lo = L::is_signed ? -pow2(8 * sizeof(T) - 1) : 0.0;
    const double hi = pow2(L::is_signed ? 8 * sizeof(T) - 1 : 8 * sizeof(T));
    // The limits are handled before the cast, which is undefined for values outside T. Saturation
    // alone does not prove a fit: for uint64_t, 2^64 becomes 2^64 - 1, which converts back to 2^64
    // as a double, so callers still have to compare val with the range.
    if (x <= lo) {
        return L::min();
    }
    if (x >= hi) {
        return L::max();
    }
    return static_cast<T>(x);
}

// The native-width forms: int, long, size and time values are 4 bytes on
// the target and may be 8 on a host.
template <class N>
int get_native(const KVRL_PARAM *p, N *val, const char *fn) {
    static_assert(sizeof(N) == 4 || sizeof(N) == 8);
    using W = std::conditional_t<std::is_signed_v<N>, std::conditional_t<sizeof(N) == 4, int32_t, int64_t>,
                                 std::conditional_t<sizeof(N) == 4, uint32_t, uint64_t>>;
    // W has the width and signedness of N but may be a different type, as long and int32_t can be,
    // so the value goes through a local instead of a cast pointer. The local also keeps *val
    // unchanged on failure.
    W w;
    // val has to be checked here, because get_integer sees the address of w, which is never null.
    // A null p is left for get_integer to report.
    if (val == nullptr) {
        return null_fail(fn);
    }
    if (!get_integer<W>(p, &w, fn)) {
        return 0;
    }
    *val = static_cast<N>(w);
    return 1;
}
template <class N>
int set_native(KVRL_PARAM *p, N v, const char *fn) {
    static_assert(sizeof(N) == 4 || sizeof(N) == 8);
    using W = std::conditional_t<std::is_signed_v<N>, std::conditional_t<sizeof(N) == 4, int32_t, int64_t>,
                                 std::conditional_t<sizeof(N) == 4, uint32_t, uint64_t>>;
    return set_integer<W>(p, static_cast<W>(v), fn);
}

// Every entry maker except the end marker comes through here. The entry borrows key and data
// without copying them, so both must outlive it, and it starts out marked as not set.
KVRL_PARAM make(const char *key, uint32_t type, void *data, size_t size) {
    KVRL_PARAM r;
    r.key = key;
    r.data_type = type;
    r.data = data;
    r.data_size = static_cast<uint32_t>(size);
    r.return_size = KVRL_PARAM_UNSET;
    return r;
}

// The copy getters of text (4) and octets (5).
int get_string_copy(const KVRL_PARAM *p, void **val, size_t max_len, size_t *used_len, uint32_t type, const char *fn) {
    // Either output may be missing but not both. With val null the call just reports the length.
    if (p == nullptr || (val == nullptr && used_len == nullptr)) {
        return null_fail(fn);
    }
    if (p->data_type != type) {
        return fail(fn, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    const size_t sz = p->data_size;
    // Filled in before the data check, so the length is delivered even when the call then fails
    // because the entry has no storage.
    if (used_len != nullptr) {
        *used_len = sz;
    }
    if (p->data == nullptr) {
        return null_fail(fn);
    }
    if (val == nullptr) {
        return 1;
    }
    // A null *val asks for a new buffer, which then belongs to the caller; the max_len passed in
    // is ignored in that case. Text gets one extra byte for the terminator that
    // KVRL_PARAM_get_utf8_string writes.
    if (*val == nullptr) {
        size_t alloc = type == KVRL_PARAM_UTF8_TEXT ? sz + 1 : sz;
        // An empty octet string still gets one byte, so success always gives the caller a real
        // allocation.
        if (alloc == 0) {
            alloc = 1;
        }
        // This still works after the line that raises 0 to 1. With a 32-bit size_t and sz =
        // 0xFFFFFFFF, sz + 1 wraps to 0, alloc becomes 1, and 1 < sz is caught here.
        if (alloc < sz) {  // sz + 1 wrapped around
            return fail(fn, CRYPTO_R_TOO_SMALL_BUFFER);
        }
        void *q = KVRL_MALLOC(alloc);
        if (q == nullptr) {
            return 0;
        }
        *val = q;
        max_len = alloc;
    }
    // Concerns a buffer supplied by the caller; after an allocation max_len is at least sz. No
    // room for a terminator is demanded here.
    if (max_len < sz) {
        return fail(fn, CRYPTO_R_TOO_SMALL_BUFFER);
    }
    std::memcpy(*val, p->data, sz);
    return 1;
}

// Neither p nor val is checked for null, so the public setters do that before calling.
int set_string_copy(KVRL_PARAM *p, const void *val, size_t len, uint32_t type, const char *fn) {
    p->return_size = 0;
    if (p->data_type != type) {
        return fail(fn, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    // The returned size is 32 bits, and its all-ones value means "not set":
    // a longer value cannot be reported truthfully.
    if (len > 0xFFFFFFFEu) {
        return fail(fn, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
    }
    // Set before the room is checked, so both a size query and a too-small failure tell the caller
    // the length needed, without a terminator.
    p->return_size = static_cast<uint32_t>(len);
    if (p->data == nullptr) {
        return 1;
    }
    if (p->data_size < len) {
        return fail(fn, CRYPTO_R_TOO_SMALL_BUFFER);
    }
    std::memcpy(p->data, val, len);
    // A text that exactly fills the buffer is stored without a NUL.
    if (type == KVRL_PARAM_UTF8_TEXT && p->data_size > len) {
        static_cast<char *>(p->data)[len] = '\0';
    }
    return 1;
}

// For the pointer types, data is the address of a pointer variable and not of the bytes. Just the
// pointer is stored, so whatever val points to must stay alive as long as the entry's reader uses
// it.
int set_ptr(KVRL_PARAM *p, const void *val, size_t len, uint32_t type, const char *fn) {
    if (p == nullptr) {
        return null_fail(fn);
    }
    p->return_size = 0;
    if (p->data_type != type) {
        return fail(fn, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    p->return_size = static_cast<uint32_t>(len);
    if (p->data != nullptr) {
        store<const void *>(p->data, val);
    }
    return 1;
}

// The reverse of set_ptr: hands out the pointer kept in the entry's slot without copying what it
// points to. The length reported is data_size, the size held by the entry, not the return_size
// written by set_ptr.
int get_ptr(const KVRL_PARAM *p, const void **val, size_t *used_len, uint32_t type, const char *fn) {
    if (val == nullptr || p == nullptr) {
        return null_fail(fn);
    }
    if (p->data_type != type) {
        return fail(fn, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    if (used_len != nullptr) {
        *used_len = p->data_size;
    }
    // An entry without storage holds no pointer to read.
    if (p->data == nullptr) {
        return null_fail(fn);
    }
    *val = load<const void *>(p->data);
    return 1;
}

}  // namespace

extern "C" {

KVRL_PARAM KVRL_PARAM_make_int(const char *key, int *buf) {
    return make(key, KVRL_PARAM_SIGNED_INTEGER, buf, sizeof(int));
}
KVRL_PARAM KVRL_PARAM_make_uint(const char *key, unsigned int *buf) {
    return make(key, KVRL_PARAM_UNSIGNED_INTEGER, buf, sizeof(unsigned int));
}
KVRL_PARAM KVRL_PARAM_make_long(const char *key, long *buf) {
    return make(key, KVRL_PARAM_SIGNED_INTEGER, buf, sizeof(long));
}
KVRL_PARAM KVRL_PARAM_make_ulong(const char *key, unsigned long *buf) {
    return make(key, KVRL_PARAM_UNSIGNED_INTEGER, buf, sizeof(unsigned long));
}
KVRL_PARAM KVRL_PARAM_make_int32(const char *key, int32_t *buf) {
    return make(key, KVRL_PARAM_SIGNED_INTEGER, buf, sizeof(int32_t));
}
KVRL_PARAM KVRL_PARAM_make_uint32(const char *key, uint32_t *buf) {
    return make(key, KVRL_PARAM_UNSIGNED_INTEGER, buf, sizeof(uint32_t));
}
KVRL_PARAM KVRL_PARAM_make_int64(const char *key, int64_t *buf) {
    return make(key, KVRL_PARAM_SIGNED_INTEGER, buf, sizeof(int64_t));
}
KVRL_PARAM KVRL_PARAM_make_uint64(const char *key, uint64_t *buf) {
    return make(key, KVRL_PARAM_UNSIGNED_INTEGER, buf, sizeof(uint64_t));
}
KVRL_PARAM KVRL_PARAM_make_size_t(const char *key, size_t *buf) {
    return make(key, KVRL_PARAM_UNSIGNED_INTEGER, buf, sizeof(size_t));
}
KVRL_PARAM KVRL_PARAM_make_time_t(const char *key, time_t *buf) {
    return make(key, KVRL_PARAM_SIGNED_INTEGER, buf, sizeof(time_t));
}
// Unlike the fixed-width makers this one takes the width from the caller, since a big number can
// have any size. The bytes are in native order, as KVRL_PARAM_get_BN reads them.
KVRL_PARAM KVRL_PARAM_make_BN(const char *key, unsigned char *buf, size_t bsize) {
    return make(key, KVRL_PARAM_UNSIGNED_INTEGER, buf, bsize);
}
KVRL_PARAM KVRL_PARAM_make_double(const char *key, double *buf) {
    return make(key, KVRL_PARAM_DOUBLE, buf, sizeof(double));
}
KVRL_PARAM KVRL_PARAM_make_utf8_string(const char *key, char *buf, size_t bsize) {
    // Size 0 with a buffer means "measure it", so buf must then hold a NUL-terminated string. The
    // size found leaves the terminator out: "abc" gives 3.
    if (buf != nullptr && bsize == 0) {
        bsize = std::strlen(buf);
    }
    return make(key, KVRL_PARAM_UTF8_TEXT, buf, bsize);
}
// buf is the address of the caller's char pointer; get_ptr and set_ptr read and write that
// variable through the entry's data.
KVRL_PARAM KVRL_PARAM_make_utf8_ptr(const char *key, char **buf, size_t bsize) {
    return make(key, KVRL_PARAM_UTF8_TEXT_PTR, buf, bsize);
}
KVRL_PARAM KVRL_PARAM_make_octet_string(const char *key, void *buf, size_t bsize) {
    return make(key, KVRL_PARAM_OCTETS, buf, bsize);
}
KVRL_PARAM KVRL_PARAM_make_octet_ptr(const char *key, void **buf, size_t bsize) {
    return make(key, KVRL_PARAM_OCTETS_PTR, buf, bsize);
}
// The null key is what ends an array: the loops of KVRL_PARAM_find and KVRL_PARAM_mark_all_unset
// stop at it, so every array handed to them must finish with such an entry.
KVRL_PARAM KVRL_PARAM_make_end(void) {
    KVRL_PARAM r;
    r.key = nullptr;
    r.data_type = 0;
    r.data = nullptr;
    r.data_size = 0;
    r.return_size = 0;
    return r;
}

// Keys are compared exactly, byte for byte, and the first match wins, so a later entry with the
// same key is not seen. A missing key gives null without raising an error.
KVRL_PARAM *KVRL_PARAM_find(KVRL_PARAM *p, const char *key) {
    if (p == nullptr || key == nullptr) {
        return nullptr;
    }
    for (; p->key != nullptr; ++p) {
        if (std::strcmp(p->key, key) == 0) {
            return p;
        }
    }
    return nullptr;
}

const KVRL_PARAM *KVRL_PARAM_find_const(const KVRL_PARAM *p, const char *key) {
    // Dropping const is harmless here because the search writes nothing, and the result gets its
    // const back on return.
    return KVRL_PARAM_find(const_cast<KVRL_PARAM *>(p), key);
}

// A setter clears return_size to 0 before most of its checks, and 0 is not the unset mark. An
// entry therefore counts as set after a size query, and also after an attempt that failed past
// that point.
int KVRL_PARAM_was_set(const KVRL_PARAM *p) { return p != nullptr && p->return_size != KVRL_PARAM_UNSET ? 1 : 0; }

void KVRL_PARAM_mark_all_unset(KVRL_PARAM *p) {
    if (p == nullptr) {
        return;
    }
    // Puts the array back in the state the entry makers leave, so it can be used for another
    // request. The end entry is not touched.
    for (; p->key != nullptr; ++p) {
        p->return_size = KVRL_PARAM_UNSET;
    }
}

// The fixed-width getters go straight to get_integer, which deduces T from val. The forms for int,
// long, size_t and time_t go through get_native, as their width depends on the platform. Each
// passes its own __func__ for the error record.
int KVRL_PARAM_get_int32(const KVRL_PARAM *p, int32_t *val) { return get_integer(p, val, __func__); }
int KVRL_PARAM_get_uint32(const KVRL_PARAM *p, uint32_t *val) { return get_integer(p, val, __func__); }
int KVRL_PARAM_get_int64(const KVRL_PARAM *p, int64_t *val) { return get_integer(p, val, __func__); }
int KVRL_PARAM_get_uint64(const KVRL_PARAM *p, uint64_t *val) { return get_integer(p, val, __func__); }
int KVRL_PARAM_get_int(const KVRL_PARAM *p, int *val) { return get_native(p, val, __func__); }
int KVRL_PARAM_get_uint(const KVRL_PARAM *p, unsigned int *val) { return get_native(p, val, __func__); }
int KVRL_PARAM_get_long(const KVRL_PARAM *p, long *val) { return get_native(p, val, __func__); }
int KVRL_PARAM_get_ulong(const KVRL_PARAM *p, unsigned long *val) { return get_native(p, val, __func__); }
int KVRL_PARAM_get_size_t(const KVRL_PARAM *p, size_t *val) { return get_native(p, val, __func__); }
int KVRL_PARAM_get_time_t(const KVRL_PARAM *p, time_t *val) { return get_native(p, val, __func__); }

// The setters are split in the same way. Here V comes from the type of val, and it also decides
// the size reported to a query: 4 for int32_t, 8 for int64_t.
int KVRL_PARAM_set_int32(KVRL_PARAM *p, int32_t val) { return set_integer(p, val, __func__); }
int KVRL_PARAM_set_uint32(KVRL_PARAM *p, uint32_t val) { return set_integer(p, val, __func__); }
int KVRL_PARAM_set_int64(KVRL_PARAM *p, int64_t val) { return set_integer(p, val, __func__); }
int KVRL_PARAM_set_uint64(KVRL_PARAM *p, uint64_t val) { return set_integer(p, val, __func__); }
int KVRL_PARAM_set_int(KVRL_PARAM *p, int val) { return set_native(p, val, __func__); }
int KVRL_PARAM_set_uint(KVRL_PARAM *p, unsigned int val) { return set_native(p, val, __func__); }
int KVRL_PARAM_set_long(KVRL_PARAM *p, long val) { return set_native(p, val, __func__); }
int KVRL_PARAM_set_ulong(KVRL_PARAM *p, unsigned long val) { return set_native(p, val, __func__); }
int KVRL_PARAM_set_size_t(KVRL_PARAM *p, size_t val) { return set_native(p, val, __func__); }
int KVRL_PARAM_set_time_t(KVRL_PARAM *p, time_t val) { return set_native(p, val, __func__); }

int KVRL_PARAM_get_double(const KVRL_PARAM *p, double *val) {
    if (val == nullptr || p == nullptr || p->data == nullptr) {
        return null_fail(__func__);
    }
    switch (p->data_type) {
    case KVRL_PARAM_DOUBLE:
        if (p->data_size != 8) {
            return fail(__func__, CRYPTO_R_PARAM_UNSUPPORTED_FLOATING_POINT_FORMAT);
        }
        *val = load<double>(p->data);
        return 1;
    case KVRL_PARAM_SIGNED_INTEGER:
    case KVRL_PARAM_UNSIGNED_INTEGER:
        // Only these two widths are converted; an integer entry of another width ends at the
        // incompatible-type error below, although the integer getters would read it.
        if (p->data_size == 4 || p->data_size == 8) {
            const Wide w = load_wide(p);
            // 2^53 is the first integer whose neighbours a double cannot
            // tell apart; refuse from there on.
            const int64_t lim = int64_t(1) << 53;
            if (w.negative_capable) {
                // Both ends are left out, so the largest magnitude accepted is 2^53 - 1 =
                // 9007199254740991.
                if (!(w.s > -lim && w.s < lim)) {
                    return fail(__func__, CRYPTO_R_PARAM_CANNOT_BE_REPRESENTED_EXACTLY);
                }
                *val = static_cast<double>(w.s);
            } else {
                if (w.u >= static_cast<uint64_t>(lim)) {
                    return fail(__func__, CRYPTO_R_PARAM_CANNOT_BE_REPRESENTED_EXACTLY);
                }
                *val = static_cast<double>(w.u);
            }
            return 1;
        }
        break;
    default:
        break;
    }
    return fail(__func__, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
}

int KVRL_PARAM_set_double(KVRL_PARAM *p, double val) {
    if (p == nullptr) {
        return null_fail(__func__);
    }
    p->return_size = 0;
    switch (p->data_type) {
    case KVRL_PARAM_DOUBLE:
        if (p->data == nullptr) {
            p->return_size = 8;
            return 1;
        }
        if (p->data_size != 8) {
            return fail(__func__, CRYPTO_R_PARAM_UNSUPPORTED_FLOATING_POINT_FORMAT);
        }
        store<double>(p->data, val);
        p->return_size = 8;
        return 1;
    case KVRL_PARAM_UNSIGNED_INTEGER: {
        // A size query for an integer entry answers 8, the widest form, without looking at val. A
        // later call with storage can still fail if val is not a whole number or is out of range.
        if (p->data == nullptr) {
            p->return_size = 8;
            return 1;
        }
        const uint64_t u = saturate<uint64_t>(val);
        // Refuses fractions, negatives and NaN in one test: 2.5 comes back as 2, -1 saturates to 0
        // and NaN becomes 0, none of which equals val.
        if (static_cast<double>(u) != val) {
            return fail(__func__, CRYPTO_R_PARAM_CANNOT_BE_REPRESENTED_EXACTLY);
        }
        if (p->data_size == 4) {
            if (!(val >= 0 && val < pow2(32))) {
                return fail(__func__, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
            }
            store<uint32_t>(p->data, static_cast<uint32_t>(u));
            p->return_size = 4;
            return 1;
        }
        if (p->data_size == 8) {
            // Needed in spite of the round trip above: 2^64 saturates to 2^64 - 1, which rounds
            // back to 2^64 and so passes that test. The comparison with val itself stops it.
            if (!(val >= 0 && val < pow2(64))) {
                return fail(__func__, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
            }
            store<uint64_t>(p->data, u);
            p->return_size = 8;
            return 1;
        }
        break;
    }
    case KVRL_PARAM_SIGNED_INTEGER: {
        if (p->data == nullptr) {
            p->return_size = 8;
            return 1;
        }
        const int64_t s = saturate<int64_t>(val);
        if (static_cast<double>(s) != val) {
            return fail(__func__, CRYPTO_R_PARAM_CANNOT_BE_REPRESENTED_EXACTLY);
        }
        if (p->data_size == 4) {
            // The value is whole by now, so only the range is left to check. -2^31 is accepted and
            // 2^31 is not, matching int32_t.
            if (!(val >= -pow2(31) && val < pow2(31))) {
                return fail(__func__, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
            }
            store<int32_t>(p->data, static_cast<int32_t>(s));
            p->return_size = 4;
            return 1;
        }
        if (p->data_size == 8) {
            // Here the upper limit does the work: 2^63 saturates to 2^63 - 1 and passes the round
            // trip, but is not below 2^63. The lower limit -2^63 is itself a valid int64_t.
            if (!(val >= -pow2(63) && val < pow2(63))) {
                return fail(__func__, CRYPTO_R_PARAM_VALUE_TOO_LARGE_FOR_DESTINATION);
            }
            store<int64_t>(p->data, s);
            p->return_size = 8;
            return 1;
        }
        break;
    }
    default:
        break;
    }
    return fail(__func__, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
}

// Big numbers: signed entries hold two's complement of their width,
// unsigned ones the magnitude, both in native byte order.
int KVRL_PARAM_get_BN(const KVRL_PARAM *p, struct bignum_st **val) {
    if (val == nullptr || p == nullptr || p->data == nullptr) {
        return null_fail(__func__);
    }
    if (!is_integer_type(p->data_type)) {
        // Two records are raised on purpose of detail: the first names the wrong type, the second
        // marks the failure as one of the big-number step, like the other failures below.
        fail(__func__, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
        return fail(__func__, ERR_R_BN_LIB);
    }
    // The BN functions take their length as an int, so a larger size has to be refused before the
    // cast below.
    if (p->data_size > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        return fail(__func__, ERR_R_BN_LIB);
    }
    const auto *bytes = static_cast<const unsigned char *>(p->data);
    const int len = static_cast<int>(p->data_size);
    // A BIGNUM already in *val is reused, and a null *val makes the library allocate one that the
    // caller must free. *val is assigned after success alone.
    BIGNUM *b = p->data_type == KVRL_PARAM_SIGNED_INTEGER ? BN_signed_native2bn(bytes, len, *val)
                                                          : BN_native2bn(bytes, len, *val);
    if (b == nullptr) {
        return fail(__func__, ERR_R_BN_LIB);
    }
    *val = b;
    return 1;
}

int KVRL_PARAM_set_BN(KVRL_PARAM *p, const struct bignum_st *val) {
    if (p == nullptr) {
        return null_fail(__func__);
    }
    p->return_size = 0;
    if (val == nullptr) {
        return null_fail(__func__);
    }
    const bool is_signed = p->data_type == KVRL_PARAM_SIGNED_INTEGER;
    // An unsigned entry has no way to hold a sign, and the magnitude by itself would be a
    // different number.
    if (p->data_type == KVRL_PARAM_UNSIGNED_INTEGER && BN_is_negative(val)) {
        return fail(__func__, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    // Two's complement needs room for the sign bit; zero still takes a byte.
    size_t needed = static_cast<size_t>(BN_num_bytes(val)) + (is_signed ? 1 : 0);
    if (needed == 0) {
        needed = 1;
    }
    // A size query answers with the smallest size accepted below: 255 needs 1 byte in an unsigned
    // entry and 2 in a signed one.
    if (p->data == nullptr) {
        p->return_size = static_cast<uint32_t>(needed);
        return 1;
    }
    // The size needed is reported along with the failure, so the caller can enlarge the buffer and
    // try again.
    if (p->data_size < needed) {
        p->return_size = static_cast<uint32_t>(needed);
        return fail(__func__, CRYPTO_R_TOO_SMALL_BUFFER);
    }
    if (!is_integer_type(p->data_type)) {
        return fail(__func__, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    if (p->data_size > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        return fail(__func__, ERR_R_BN_LIB);
    }
    auto *out = static_cast<unsigned char *>(p->data);
    const int len = static_cast<int>(p->data_size);
    const int r = is_signed ? BN_signed_bn2native(val, out, len) : BN_bn2nativepad(val, out, len);
    if (r < 0) {
        return fail(__func__, ERR_R_BN_LIB);
    }
    // The number is padded to the full width of the entry, so the size returned is that width and
    // not the smaller one the value needs. With 5 in a 16-byte entry it is 16.
    p->return_size = p->data_size;
    return 1;
}

int KVRL_PARAM_get_utf8_string(const KVRL_PARAM *p, char **val, size_t max_len) {
    if (p == nullptr || val == nullptr) {
        return null_fail(__func__);
    }
    // Has to be noted before the copy, because *val is overwritten afterwards and an allocated
    // buffer could no longer be told from the caller's.
    const bool caller_buffer = *val != nullptr;
    void *buf = *val;
    if (!get_string_copy(p, &buf, max_len, nullptr, KVRL_PARAM_UTF8_TEXT, __func__)) {
        return 0;
    }
    *val = static_cast<char *>(buf);
    // The capacity of an allocated buffer is data_size + 1, as get_string_copy made it, so the
    // terminator always fits there. The check below can only trigger for a caller's buffer.
    const size_t cap = caller_buffer ? max_len : size_t(p->data_size) + 1;
    // Terminate the copy; a stored text may hold its own NUL earlier.
    size_t len = p->data_size;
    // With a 3-byte buffer, the stored bytes "abc" leave no room and the call fails, though the
    // bytes have already been copied. The stored bytes "ab" plus NUL also have size 3, but strnlen
    // finds 2 and the call succeeds.
    if (len >= cap) {
        len = strnlen(static_cast<const char *>(p->data), p->data_size);
        if (len >= cap) {
            return fail(__func__, CRYPTO_R_NO_SPACE_FOR_TERMINATING_NULL);
        }
    }
    (*val)[len] = '\0';
    return 1;
}

// The result carries no terminator, so the caller needs used_len, or the entry's own size, to know
// where it ends.
int KVRL_PARAM_get_octet_string(const KVRL_PARAM *p, void **val, size_t max_len, size_t *used_len) {
    return get_string_copy(p, val, max_len, used_len, KVRL_PARAM_OCTETS, __func__);
}

// The length is measured without the NUL, so return_size is the text length. Null is refused here
// because strlen and the copy would both read through it.
int KVRL_PARAM_set_utf8_string(KVRL_PARAM *p, const char *val) {
    if (p == nullptr || val == nullptr) {
        return null_fail(__func__);
    }
    return set_string_copy(p, val, std::strlen(val), KVRL_PARAM_UTF8_TEXT, __func__);
}

int KVRL_PARAM_set_octet_string(KVRL_PARAM *p, const void *val, size_t len) {
    if (p == nullptr || val == nullptr) {
        return null_fail(__func__);
    }
    return set_string_copy(p, val, len, KVRL_PARAM_OCTETS, __func__);
}

int KVRL_PARAM_get_utf8_ptr(const KVRL_PARAM *p, const char **val) {
    const void *v = nullptr;
    // val is checked here since get_ptr is given the address of the local v. The local also serves
    // to convert the type and keeps *val as it was on failure.
    if (val == nullptr) {
        return null_fail(__func__);
    }
    if (!get_ptr(p, &v, nullptr, KVRL_PARAM_UTF8_TEXT_PTR, __func__)) {
        return 0;
    }
    *val = static_cast<const char *>(v);
    return 1;
}

int KVRL_PARAM_get_octet_ptr(const KVRL_PARAM *p, const void **val, size_t *used_len) {
    return get_ptr(p, val, used_len, KVRL_PARAM_OCTETS_PTR, __func__);
}

int KVRL_PARAM_set_utf8_ptr(KVRL_PARAM *p, const char *val) {
    // A null val is allowed and stored as a null pointer with length 0; the test keeps strlen from
    // being called on it.
    return set_ptr(p, val, val != nullptr ? std::strlen(val) : 0, KVRL_PARAM_UTF8_TEXT_PTR, __func__);
}

int KVRL_PARAM_set_octet_ptr(KVRL_PARAM *p, const void *val, size_t used_len) {
    return set_ptr(p, val, used_len, KVRL_PARAM_OCTETS_PTR, __func__);
}

// Gives access to the text without a copy, whichever way the entry holds it. The result points
// either into the entry's own storage or to where its stored pointer leads, so it must not be
// freed and lasts no longer than that memory.
int KVRL_PARAM_get_utf8_string_ptr(const KVRL_PARAM *p, const char **val) {
    if (val == nullptr || p == nullptr) {
        return null_fail(__func__);
    }
    if (p->data_type == KVRL_PARAM_UTF8_TEXT_PTR) {
        return KVRL_PARAM_get_utf8_ptr(p, val);
    }
    if (p->data_type != KVRL_PARAM_UTF8_TEXT) {
        return fail(__func__, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    if (p->data == nullptr) {
        return null_fail(__func__);
    }
    *val = static_cast<const char *>(p->data);
    return 1;
}

// The octet form of the same idea. For an entry that holds its bytes directly, used_len is filled
// in before the data check, so it is set even when that check fails.
int KVRL_PARAM_get_octet_string_ptr(const KVRL_PARAM *p, const void **val, size_t *used_len) {
    if (val == nullptr || p == nullptr) {
        return null_fail(__func__);
    }
    if (p->data_type == KVRL_PARAM_OCTETS_PTR) {
        return KVRL_PARAM_get_octet_ptr(p, val, used_len);
    }
    if (p->data_type != KVRL_PARAM_OCTETS) {
        return fail(__func__, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
    }
    if (used_len != nullptr) {
        *used_len = p->data_size;
    }
    if (p->data == nullptr) {
        return null_fail(__func__);
    }
    *val = p->data;
    return 1;
}

// Lets the caller stay unaware of whether the entry wants a copy or a pointer. The lifetimes
// differ: after the copy val is free to go, after the pointer form it must live on. A null val is
// refused for the copy and accepted for the pointer.
int KVRL_PARAM_set_octet_string_or_ptr(KVRL_PARAM *p, const void *val, size_t len) {
    if (p == nullptr) {
        return null_fail(__func__);
    }
    if (p->data_type == KVRL_PARAM_OCTETS) {
        return KVRL_PARAM_set_octet_string(p, val, len);
    }
    if (p->data_type == KVRL_PARAM_OCTETS_PTR) {
        return KVRL_PARAM_set_octet_ptr(p, val, len);
    }
    p->return_size = 0;
    return fail(__func__, CRYPTO_R_PARAM_OF_INCOMPATIBLE_TYPE);
}

// Replaces the caller's buffer with a copy of the entry's octets. Returns 1 on success, 0 on
// failure and -1 for a null entry; in the last two cases *buf and *buf_len are unchanged. The old
// buffer must come from the matching allocator, because it is released here.
int kvrl_param_take_octet_string(const KVRL_PARAM *p, void **buf, size_t *buf_len) {
    if (p == nullptr) {
        return -1;
    }
    void *copy = nullptr;
    size_t copy_len = 0;
    // An empty entry skips the copy and is a success: the old buffer is released and the caller
    // ends up with null and length 0.
    if (p->data != nullptr && p->data_size != 0) {
        if (!KVRL_PARAM_get_octet_string(p, &copy, 0, &copy_len)) {
            KVRL_FREE(copy);
            return 0;
        }
    }
    // The old buffer is released after the copy has been made, so a failed copy loses nothing, and
    // the entry may even point into that buffer.
    KVRL_CLEAR_FREE(*buf, *buf_len);
    *buf = copy;
    *buf_len = copy_len;
    return 1;
}

int kvrl_param_find_take_octet_string(const KVRL_PARAM *params, const char *key, void **buf, size_t *buf_len) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    // An absent key gives -1, which a plain truth test would mistake for success; callers have to
    // compare the result.
    if (p == nullptr) {
        return -1;
    }
    return kvrl_param_take_octet_string(p, buf, buf_len);
}

// Writes the octets of n entries one after another. With out null it just counts, and *len is
// purely an output; otherwise *len gives the room in out on entry and the bytes written on return.
// *len is not changed on failure.
int kvrl_param_write_octet_strings(size_t n, const KVRL_PARAM *const *ps, unsigned char *out, size_t *len) {
    kvrl::PacketWriter w;
    if (out == nullptr ? !w.init_counting() : !w.init_fixed({out, *len})) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        const KVRL_PARAM *p = ps[i];
        // The type is checked before the contents, so even an empty entry of another type makes
        // the whole call fail.
        if (p == nullptr || p->data_type != KVRL_PARAM_OCTETS) {
            return 0;
        }
        // Entries without data or with size 0 add nothing and are not errors.
        if (p->data != nullptr && p->data_size != 0 && !w.put({static_cast<const uint8_t *>(p->data), p->data_size})) {
            return 0;
        }
    }
    const size_t total = w.total();
    if (!w.finish()) {
        return 0;
    }
    *len = total;
    return 1;
}

// Joins the entries into one new buffer in two passes, counting first and writing second, so the
// entries must not change between them. On failure the caller's old buffer stays in place.
int kvrl_param_join_octet_strings(size_t n, const KVRL_PARAM *const *ps, void **buf, size_t *buf_len) {
    // With no entries at all the caller's buffer is kept as it is, which differs from entries that
    // are all empty: those replace it with an empty value.
    if (n == 0) {
        return 1;
    }
    size_t joined = 0;
    if (!kvrl_param_write_octet_strings(n, ps, nullptr, &joined)) {
        return 0;
    }
    unsigned char *res;
    if (joined == 0) {
        // An empty result still gets a one-byte allocation, so *buf is not null while *buf_len is
        // 0. That tells "given but empty" from "not given".
        res = static_cast<unsigned char *>(KVRL_ZALLOC(1));
        if (res == nullptr) {
            return 0;
        }
    } else {
        res = static_cast<unsigned char *>(KVRL_MALLOC(joined));
        if (res == nullptr) {
            return 0;
        }
        size_t written = joined;
        if (!kvrl_param_write_octet_strings(n, ps, res, &written)) {
            // The buffer may already hold part of the joined data, so it is wiped over its full
            // size before being released.
            KVRL_CLEAR_FREE(res, joined);
            return 0;
        }
    }
    // Done last, once the new buffer is complete, so entries that point into the old buffer are
    // still readable during both passes.
    KVRL_CLEAR_FREE(*buf, *buf_len);
    *buf = res;
    *buf_len = joined;
    return 1;
}

}  // extern "C"
