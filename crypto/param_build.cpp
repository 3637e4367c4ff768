// The parameter builder: values pushed one at a time, laid out as one
// parameter array in a single block (values that must stay secret in a
// second, secure block), and the set-or-push helpers.
#include "internal/params.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>
#include <limits>
#include <type_traits>

// The builder's whole state between pushes. Each push adds one record to pending and its block
// count to one of the two totals; KVRL_PARAM_BLD_to_param sizes both allocations from those
// totals, copies the values in and then empties the builder. The totals therefore have to cover at
// least the blocks of the records held.
struct kvrl_param_bld_st {
    uint32_t plain_blocks;   // running size of the plain data area, in 8-byte blocks
    uint32_t secure_blocks;  // the same for the secure area
    // The builder owns the records but not the keys, numbers and buffers they point to.
    KOVREL_SK *pending;      // pending records in push order
};

namespace {

// One push, kept until the layout.
struct Pending {
    // The finished array carries this same pointer, so the key string has to outlive the array and
    // not just the builder.
    const char *key;  // not copied
    uint32_t type;
    int32_t secure;
    // For text this leaves out the terminator, and for pointer entries it is the length of the
    // data pointed to, not of the stored pointer.
    uint32_t size;                      // the entry's data_size
    uint32_t blocks;                    // 8-byte blocks reserved for the value
    // Must stay alive and unchanged until the layout, because size and secure were fixed from its
    // value at push time.
    const BIGNUM *bn;                   // a number to convert at layout time, not copied
    const void *source;                 // text or octets to copy, or the pointer to store
    alignas(8) unsigned char value[8];  // a fixed-size value pushed by value
};

// Sizes beyond 32 bits cannot be described by an entry.
constexpr size_t kMaxValueSize = 0xFFFFFFF0u;

int null_fail(const char *fn) {
    kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER, __FILE__, __LINE__, fn, nullptr);
    return 0;
}

// Steps 2 to 4 of every push: a zeroed record, counted and appended.
Pending *new_pending(KVRL_PARAM_BLD *bld, const char *key, uint32_t type, size_t size, size_t blocks, bool secure) {
    auto *pd = static_cast<Pending *>(KVRL_ZALLOC(sizeof(Pending)));
    if (pd == nullptr) {
        return nullptr;
    }
    pd->key = key;
    pd->type = type;
    pd->size = static_cast<uint32_t>(size);
    pd->blocks = static_cast<uint32_t>(blocks);
    pd->secure = secure ? 1 : 0;
    // Counted at once; a failed append leaves unused room in the layout.
    if (secure) {
        bld->secure_blocks += pd->blocks;
    } else {
        bld->plain_blocks += pd->blocks;
    }
    if (KOVREL_sk_append(bld->pending, pd) <= 0) {
        KVRL_FREE(pd);
        return nullptr;
    }
    return pd;
}

// num must point to size readable bytes, and size may be at most 8, the room in Pending::value.
// push_value ensures this with its static_assert. The value is copied at once, so a caller's local
// variable is enough.
int param_push_num(KVRL_PARAM_BLD *bld, const char *key, const void *num, size_t size, uint32_t type) {
    if (bld == nullptr || key == nullptr) {
        return null_fail(__func__);
    }
    Pending *pd = new_pending(bld, key, type, size, kvrl_param_bytes_to_blocks(size), false);
    if (pd == nullptr) {
        return null_fail(__func__);
    }
    std::memcpy(pd->value, num, size);
    return 1;
}

// Derives the entry type from the C++ type, so long, size_t and time_t get the width and
// signedness they have on the platform. Every non-integral T is tagged as a double, which makes
// double the only such type to pass here.
template <class T>
int push_value(KVRL_PARAM_BLD *bld, const char *key, T v) {
    static_assert(sizeof(T) <= 8);
    uint32_t type = KVRL_PARAM_DOUBLE;
    if constexpr (std::is_integral_v<T>) {
        type = std::is_signed_v<T> ? KVRL_PARAM_SIGNED_INTEGER : KVRL_PARAM_UNSIGNED_INTEGER;
    }
    return param_push_num(bld, key, &v, sizeof v, type);
}

// Shared by the text and octet pushes, copied or by pointer. It records only the address, so the
// source must stay valid until the layout. Null is accepted only for octets of length zero.
int push_bytes(KVRL_PARAM_BLD *bld, const char *key, const void *src, size_t len, uint32_t type, const char *fn) {
    const bool pointer = type == KVRL_PARAM_UTF8_TEXT_PTR || type == KVRL_PARAM_OCTETS_PTR;
    const bool text = type == KVRL_PARAM_UTF8_TEXT || type == KVRL_PARAM_UTF8_TEXT_PTR;
    if (bld == nullptr || key == nullptr || (src == nullptr && (text || len != 0))) {
        return null_fail(fn);
    }
    // A text length of 0 means "measure it", so the text must then be terminated. With an explicit
    // length only that many bytes are copied, and no terminator is needed.
    if (text && len == 0) {
        len = std::strlen(static_cast<const char *>(src));
    }
    // The limit leaves headroom below 32 bits, so adding the text terminator and rounding up to
    // blocks still fits: 0xFFFFFFF0 + 1 rounds up to 0x1FFFFFFF blocks.
    if (len > kMaxValueSize) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, __FILE__, __LINE__, fn, nullptr);
        return 0;
    }
    size_t blocks = 1;  // room for one pointer
    bool secure = false;
    if (!pointer) {
        // The terminator gets room without being counted in the size: "hello" is recorded with
        // size 5 but reserves 6 bytes, which is one block.
        blocks = kvrl_param_bytes_to_blocks(text ? len + 1 : len);
        // A copy of bytes from secure memory goes to the secure block as well. Pointer entries
        // skip this test because only an address is stored.
        secure = src != nullptr && CRYPTO_secure_mem_owned(src) != 0;
    }
    Pending *pd = new_pending(bld, key, type, len, blocks, secure);
    if (pd == nullptr) {
        return 0;
    }
    pd->source = src;
    return 1;
}

// Records a number to be converted at layout time into exactly sz bytes. A null bn is allowed: it
// keeps the requested size and is laid out as zero bytes.
int push_BN(KVRL_PARAM_BLD *bld, const char *key, const BIGNUM *bn, size_t sz, uint32_t type) {
    if (bld == nullptr || key == nullptr) {
        return null_fail(__func__);
    }
    bool secure = false;
    if (bn != nullptr) {
        // A three-byte number with sz 2 is refused here, since the layout ignores the results of
        // the conversions.
        if (sz < size_t(BN_num_bytes(bn))) {
            KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_TOO_SMALL_BUFFER);
            return 0;
        }
        secure = BN_get_flags(bn, BN_FLG_SECURE) != 0;
        if (sz == 0) {
            sz = 1;  // zero still takes one byte
        }
    }
    // A size the entry or the number conversion cannot take would leave
    // the layout with less room than the entry claims.
    if (sz > kMaxValueSize || sz > size_t(std::numeric_limits<int>::max())) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    Pending *pd = new_pending(bld, key, type, sz, kvrl_param_bytes_to_blocks(sz), secure);
    if (pd == nullptr) {
        return 0;
    }
    pd->bn = bn;
    return 1;
}

// The pending stack's adapters: its element functions go through the bridge.
int cmp_adapter(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) { return kvrl::call_app(fn, a, b); }
void free_adapter(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }
void *copy_adapter(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }

// Frees the records and resets both totals together, so that the builder can take new pushes and
// the next layout starts from zero. What the records point to is left alone.
void free_pending(KVRL_PARAM_BLD *bld) {
    while (KOVREL_sk_count(bld->pending) > 0) {
        KVRL_FREE(KOVREL_sk_take_last(bld->pending));
    }
    bld->plain_blocks = 0;
    bld->secure_blocks = 0;
}

}  // namespace

extern "C" {

// Ends the array and reuses the fields of the last entry for bookkeeping: data and data_size
// describe the secure block, return_size holds the size of the main block. Both sizes are cut to
// 32 bits, so callers must keep them within that range.
void kvrl_param_set_block_end(KVRL_PARAM *p, void *secure_block, size_t secure_size, size_t main_size) {
    p->key = nullptr;
    p->data_type = KVRL_PARAM_BLOCK_END;
    p->data = secure_block;
    p->data_size = static_cast<uint32_t>(secure_size);
    p->return_size = static_cast<uint32_t>(main_size);
}

// The zeroed allocation gives both block totals their starting value. If the stack cannot be
// created, the half-made builder is freed and null is returned.
KVRL_PARAM_BLD *KVRL_PARAM_BLD_create(void) {
    auto *bld = static_cast<KVRL_PARAM_BLD *>(KVRL_ZALLOC(sizeof(KVRL_PARAM_BLD)));
    if (bld == nullptr) {
        return nullptr;
    }
    bld->pending = KOVREL_sk_create();
    if (bld->pending == nullptr) {
        KVRL_FREE(bld);
        return nullptr;
    }
    KOVREL_sk_set_cmp_thunk(bld->pending, cmp_adapter);
    KOVREL_sk_set_free_thunk(bld->pending, free_adapter);
    KOVREL_sk_set_copy_thunk(bld->pending, copy_adapter);
    return bld;
}

void KVRL_PARAM_BLD_release(KVRL_PARAM_BLD *bld) {
    if (bld == nullptr) {
        return;
    }
    // The records go first, because they are reached through the stack released next.
    free_pending(bld);
    KOVREL_sk_release(bld->pending);
    KVRL_FREE(bld);
}

int KVRL_PARAM_BLD_push_int(KVRL_PARAM_BLD *bld, const char *key, int num) { return push_value(bld, key, num); }
int KVRL_PARAM_BLD_push_uint(KVRL_PARAM_BLD *bld, const char *key, unsigned int num) {
    return push_value(bld, key, num);
}
int KVRL_PARAM_BLD_push_long(KVRL_PARAM_BLD *bld, const char *key, long num) { return push_value(bld, key, num); }
int KVRL_PARAM_BLD_push_ulong(KVRL_PARAM_BLD *bld, const char *key, unsigned long num) {
    return push_value(bld, key, num);
}
int KVRL_PARAM_BLD_push_int32(KVRL_PARAM_BLD *bld, const char *key, int32_t num) { return push_value(bld, key, num); }
int KVRL_PARAM_BLD_push_uint32(KVRL_PARAM_BLD *bld, const char *key, uint32_t num) { return push_value(bld, key, num); }
int KVRL_PARAM_BLD_push_int64(KVRL_PARAM_BLD *bld, const char *key, int64_t num) { return push_value(bld, key, num); }
int KVRL_PARAM_BLD_push_uint64(KVRL_PARAM_BLD *bld, const char *key, uint64_t num) { return push_value(bld, key, num); }
int KVRL_PARAM_BLD_push_size_t(KVRL_PARAM_BLD *bld, const char *key, size_t num) { return push_value(bld, key, num); }
int KVRL_PARAM_BLD_push_time_t(KVRL_PARAM_BLD *bld, const char *key, time_t num) { return push_value(bld, key, num); }
int KVRL_PARAM_BLD_push_double(KVRL_PARAM_BLD *bld, const char *key, double num) { return push_value(bld, key, num); }

// Negative numbers are pushed signed, one byte wider than their magnitude;
// others unsigned, of their byte length or the size asked for.
int KVRL_PARAM_BLD_push_BN(KVRL_PARAM_BLD *bld, const char *key, const struct bignum_st *bn) {
    // The extra byte leaves room for the sign. For -200 the magnitude takes one byte, but one
    // signed byte reaches only -128, so two are used.
    if (bn != nullptr && BN_is_negative(bn)) {
        return push_BN(bld, key, bn, size_t(BN_num_bytes(bn)) + 1, KVRL_PARAM_SIGNED_INTEGER);
    }
    return push_BN(bld, key, bn, bn == nullptr ? 0 : size_t(BN_num_bytes(bn)), KVRL_PARAM_UNSIGNED_INTEGER);
}

// sz applies to null and non-negative numbers: a three-byte number with sz 32 yields a 32-byte
// entry.
int KVRL_PARAM_BLD_push_BN_pad(KVRL_PARAM_BLD *bld, const char *key, const struct bignum_st *bn, size_t sz) {
    if (bn != nullptr && BN_is_negative(bn)) {
        return push_BN(bld, key, bn, size_t(BN_num_bytes(bn)) + 1, KVRL_PARAM_SIGNED_INTEGER);
    }
    return push_BN(bld, key, bn, sz, KVRL_PARAM_UNSIGNED_INTEGER);
}

int KVRL_PARAM_BLD_push_utf8_string(KVRL_PARAM_BLD *bld, const char *key, const char *buf, size_t bsize) {
    return push_bytes(bld, key, buf, bsize, KVRL_PARAM_UTF8_TEXT, __func__);
}
// Only the address ends up in the array, so the buffer must live as long as the array is used.
int KVRL_PARAM_BLD_push_utf8_ptr(KVRL_PARAM_BLD *bld, const char *key, char *buf, size_t bsize) {
    return push_bytes(bld, key, buf, bsize, KVRL_PARAM_UTF8_TEXT_PTR, __func__);
}
int KVRL_PARAM_BLD_push_octet_string(KVRL_PARAM_BLD *bld, const char *key, const void *buf, size_t bsize) {
    return push_bytes(bld, key, buf, bsize, KVRL_PARAM_OCTETS, __func__);
}
int KVRL_PARAM_BLD_push_octet_ptr(KVRL_PARAM_BLD *bld, const char *key, void *buf, size_t bsize) {
    return push_bytes(bld, key, buf, bsize, KVRL_PARAM_OCTETS_PTR, __func__);
}

// Lays out the entries, the end entry and then the plain values in one block, whose start is
// returned. With an int and "hello" pushed, the int lies right after the entries and the text 8
// bytes later. On failure null is returned and the pending records stay in place; on success the
// builder is emptied.
KVRL_PARAM *KVRL_PARAM_BLD_to_param(KVRL_PARAM_BLD *bld) {
    if (bld == nullptr) {
        null_fail(__func__);
        return nullptr;
    }
    const int n = KOVREL_sk_count(bld->pending);
    // One more entry than there are values, for the end marker. The sum is done in 64 bits so that
    // it cannot wrap before the check.
    const uint64_t entry_blocks = kvrl_param_bytes_to_blocks(uint64_t(n + 1) * sizeof(KVRL_PARAM));
    const uint64_t main_blocks = entry_blocks + bld->plain_blocks;
    // 0x1FFFFFFF blocks are 0xFFFFFFF8 bytes, the largest whole number of blocks whose size fits
    // the 32-bit fields of the end entry.
    if (main_blocks > 0x1FFFFFFF || bld->secure_blocks > 0x1FFFFFFF) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    const size_t secure_size = size_t(bld->secure_blocks) * 8;
    const size_t main_size = size_t(main_blocks) * 8;
    unsigned char *secure = nullptr;
    if (secure_size != 0) {
        secure = static_cast<unsigned char *>(CRYPTO_secure_mem_alloc(secure_size, __FILE__, __LINE__));
        if (secure == nullptr) {
            KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_SECURE_MALLOC_FAILURE);
            return nullptr;
        }
    }
    auto *block = static_cast<unsigned char *>(KVRL_MALLOC(main_size));
    if (block == nullptr) {
        // No entry refers to the secure block yet, so it would be lost if it were not given back
        // here.
        CRYPTO_secure_mem_release(secure, __FILE__, __LINE__);
        return nullptr;
    }
    auto *params = reinterpret_cast<KVRL_PARAM *>(block);
    unsigned char *plain_cursor = block + entry_blocks * 8;
    unsigned char *secure_cursor = secure;
    for (int i = 0; i < n; ++i) {
        const auto *pd = static_cast<const Pending *>(KOVREL_sk_get(bld->pending, i));
        // A reference to the chosen cursor, so the advance below moves that area on and leaves the
        // other where it was. Cursors move by whole blocks, which keeps every value at a multiple
        // of 8 bytes from the start of its area.
        unsigned char *&cursor = pd->secure ? secure_cursor : plain_cursor;
        unsigned char *data = cursor;
        cursor += size_t(pd->blocks) * 8;
        KVRL_PARAM &p = params[i];
        p.key = pd->key;
        p.data_type = pd->type;
        p.data = data;
        p.data_size = pd->size;
        p.return_size = KVRL_PARAM_UNSET;
        // Numbers share their types with plain integers, so the bn pointer has to decide first.
        // The continue then keeps the default case from overwriting the result with the zeroed
        // value field.
        if (pd->bn != nullptr) {
            // The sizes were checked at push time, so these cannot fail.
            const int len = static_cast<int>(pd->size);
            if (pd->type == KVRL_PARAM_SIGNED_INTEGER) {
                BN_signed_bn2native(pd->bn, data, len);
            } else {
                BN_bn2nativepad(pd->bn, data, len);
            }
            continue;
        }
        switch (pd->type) {
        case KVRL_PARAM_UTF8_TEXT_PTR:
        case KVRL_PARAM_OCTETS_PTR:
            // Stores the pointer itself, not the bytes it points to. A 100-byte buffer takes one
            // block here while data_size says 100.
            std::memcpy(data, &pd->source, sizeof pd->source);
            break;
        case KVRL_PARAM_UTF8_TEXT:
        case KVRL_PARAM_OCTETS:
            // source is null only for empty octets, so the other branch writes nothing.
            if (pd->source != nullptr) {
                std::memcpy(data, pd->source, pd->size);
            } else {
                std::memset(data, 0, pd->size);
            }
            if (pd->type == KVRL_PARAM_UTF8_TEXT) {
                // This byte lies past data_size but inside the blocks reserved by push_bytes.
                data[pd->size] = '\0';
            }
            break;
        default:
            // Reached by numbers pushed by value and by null BIGNUMs. A null one padded to 20
            // bytes takes 8 zero bytes from value and the other 12 from the memset.
            std::memcpy(data, pd->value, pd->size < 8 ? pd->size : 8);
            if (pd->size > 8) {
                std::memset(data + 8, 0, pd->size - 8);
            }
            break;
        }
    }
    // Records the secure block in the end entry, where the holder of the array can find it again.
    kvrl_param_set_block_end(&params[n], secure, secure_size, main_size);
    free_pending(bld);
    return params;
}

// A builder takes precedence and p is then ignored. Without one, the entry for key in p is filled,
// and a missing entry counts as success, so callers can offer values that were not asked for. The
// helpers below follow the same pattern.
int kvrl_param_build_set_int(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, int num) {
    if (bld != nullptr) {
        return KVRL_PARAM_BLD_push_int(bld, key, num);
    }
    KVRL_PARAM *e = KVRL_PARAM_find(p, key);
    return e == nullptr ? 1 : KVRL_PARAM_set_int(e, num);
}

int kvrl_param_build_set_long(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, long num) {
    if (bld != nullptr) {
        return KVRL_PARAM_BLD_push_long(bld, key, num);
    }
    KVRL_PARAM *e = KVRL_PARAM_find(p, key);
    return e == nullptr ? 1 : KVRL_PARAM_set_long(e, num);
}

int kvrl_param_build_set_utf8_string(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, const char *buf) {
    if (bld != nullptr) {
        // Length 0 makes push_bytes measure the string, so buf must be terminated.
        return KVRL_PARAM_BLD_push_utf8_string(bld, key, buf, 0);
    }
    KVRL_PARAM *e = KVRL_PARAM_find(p, key);
    return e == nullptr ? 1 : KVRL_PARAM_set_utf8_string(e, buf);
}

int kvrl_param_build_set_octet_string(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, const unsigned char *data,
                                      size_t data_len) {
    if (bld != nullptr) {
        return KVRL_PARAM_BLD_push_octet_string(bld, key, data, data_len);
    }
    KVRL_PARAM *e = KVRL_PARAM_find(p, key);
    return e == nullptr ? 1 : KVRL_PARAM_set_octet_string(e, data, data_len);
}

int kvrl_param_build_set_bn(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, const BIGNUM *bn) {
    if (bld != nullptr) {
        return KVRL_PARAM_BLD_push_BN(bld, key, bn);
    }
    KVRL_PARAM *e = KVRL_PARAM_find(p, key);
    // The comparison turns the setter's result into plain 1 or 0.
    return e == nullptr ? 1 : KVRL_PARAM_set_BN(e, bn) > 0;
}

int kvrl_param_build_set_bn_pad(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, const BIGNUM *bn, size_t sz) {
    if (bld != nullptr) {
        return KVRL_PARAM_BLD_push_BN_pad(bld, key, bn, sz);
    }
    KVRL_PARAM *e = KVRL_PARAM_find(p, key);
    if (e == nullptr) {
        return 1;
    }
    // An entry without a buffer is a size query: the padded size is reported and nothing is
    // written.
    if (e->data == nullptr) {
        e->return_size = static_cast<uint32_t>(sz);
        return 1;
    }
    // Checked before narrowing, so data_size can only shrink: 64 becomes 32 for sz 32, while an
    // entry of 16 is refused unchanged.
    if (e->data_size < sz) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_TOO_SMALL_BUFFER);
        return 0;
    }
    // The template's entry is narrowed to exactly the padded size.
    e->data_size = static_cast<uint32_t>(sz);
    return KVRL_PARAM_set_BN(e, bn) > 0;
}

}  // extern "C"
