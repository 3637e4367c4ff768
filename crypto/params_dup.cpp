// Whole parameter arrays: self-contained copies, merging, freeing and
// entries made from text.
#include "internal/params.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The two parts of a duplicate: the main block (entries, then plain
// values) and the secure block (values that lay in secure memory).
enum { kPlain = 0, kSecure = 1 };
struct Part {
    unsigned char *block;
    unsigned char *cursor;
    size_t blocks;  // 8-byte blocks of values
};

bool is_pointer_type(uint32_t t) { return t == KVRL_PARAM_UTF8_TEXT_PTR || t == KVRL_PARAM_OCTETS_PTR; }

// The bytes a duplicate reserves for an entry's value.
size_t value_size(const KVRL_PARAM *p) {
    if (is_pointer_type(p->data_type)) {
        return sizeof(void *);  // the pointer itself, not what it points to
    }
    if (p->data_type == KVRL_PARAM_UTF8_TEXT) {
        return size_t(p->data_size) + 1;  // room for a NUL
    }
    return p->data_size;
}

// Measures (dst null) or copies the entries of src; *param_count (when
// asked) receives the count of entries including the end entry.
void kvrl_param_dup_copy(const KVRL_PARAM *src, KVRL_PARAM *dst, Part *parts, size_t *param_count) {
    size_t count = 1;
    for (const KVRL_PARAM *p = src; p->key != nullptr; ++p, ++count) {
        const int part = p->data != nullptr && CRYPTO_secure_mem_owned(p->data) ? kSecure : kPlain;
        const size_t blocks = kvrl_param_bytes_to_blocks(value_size(p));
        if (dst == nullptr) {
            parts[part].blocks += blocks;
            continue;
        }
        KVRL_PARAM *d = dst++;
        *d = *p;
        d->data = parts[part].cursor;
        if (p->data != nullptr) {
            if (is_pointer_type(p->data_type)) {
                std::memcpy(d->data, p->data, sizeof(void *));
            } else {
                std::memcpy(d->data, p->data, p->data_size);
            }
        }
        parts[part].cursor += blocks * 8;
    }
    if (param_count != nullptr) {
        *param_count = count;
    }
}

// Allocates a part (zeroed) with room for entry_blocks of entries in front.
bool kvrl_param_dup_alloc_part(Part *part, size_t entry_blocks, bool secure) {
    const uint64_t total = uint64_t(entry_blocks) + part->blocks;
    if (total > 0x1FFFFFFF) {
        ERR_begin_record();
        ERR_record_location(__FILE__, __LINE__, nullptr);
        ERR_record_reason(ERR_LIB_CRYPTO, CRYPTO_R_INTEGER_OVERFLOW, nullptr);
        return false;
    }
    const size_t bytes = size_t(total) * 8;
    part->block = static_cast<unsigned char *>(secure ? CRYPTO_secure_mem_alloc_zero(bytes, __FILE__, __LINE__)
                                                      : KVRL_ZALLOC(bytes));
    if (part->block == nullptr) {
        return false;
    }
    part->cursor = part->block + entry_blocks * 8;
    return true;
}

const KVRL_PARAM *end_of(const KVRL_PARAM *p) {
    while (p->key != nullptr) {
        ++p;
    }
    return p;
}

// The order of merged entries: by key, without regard to ASCII case.
int kvrl_param_merge_compare(const KVRL_PARAM *a, const KVRL_PARAM *b) {
    return KOVREL_str_compare_nocase(a->key, b->key);
}

// For the sort: entries of one array whose keys compare equal keep their
// array order.
bool merge_less(const KVRL_PARAM *a, const KVRL_PARAM *b) {
    const int c = kvrl_param_merge_compare(a, b);
    return c != 0 ? c < 0 : a < b;
}

// An integer given as text, for KVRL_PARAM_from_text: parsed into a big
// number, sized for the definition, and written in native byte order.
class TextNumber {
  public:
    TextNumber() = default;
    TextNumber(const TextNumber &) = delete;
    TextNumber &operator=(const TextNumber &) = delete;
    ~TextNumber() { BN_free(bn_); }

    bool parse(const KVRL_PARAM *def, const char *value, bool ishex, size_t *size) {
        const int r = ishex ? BN_hex2bn(&bn_, value) : BN_asc2bn(&bn_, value);
        if (r == 0 || bn_ == nullptr) {
            return false;
        }
        const bool is_signed = def->data_type == KVRL_PARAM_SIGNED_INTEGER;
        negative_ = BN_is_negative(bn_) != 0;
        if (negative_ && !is_signed) {
            KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_INVALID_NEGATIVE_VALUE);
            return false;
        }
        // Two's complement of -v is the inverse of v - 1: keep |v| - 1.
        if (negative_ && !BN_add_word(bn_, 1)) {
            return false;
        }
        size_t bits = static_cast<size_t>(BN_num_bits(bn_));
        if (is_signed && bits % 8 == 0) {
            bits += 8;  // room for the sign bit
        }
        if (def->data_size == 0) {
            *size = (bits + 7) / 8;
        } else {
            if (bits > size_t(def->data_size) * 8) {
                KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_TOO_SMALL_BUFFER);
                return false;
            }
            *size = def->data_size;
        }
        return true;
    }

    bool fill(unsigned char *buf, size_t size) {
        if (size > size_t(std::numeric_limits<int>::max()) || BN_bn2nativepad(bn_, buf, static_cast<int>(size)) < 0) {
            return false;
        }
        if (negative_) {
            for (size_t i = 0; i < size; ++i) {
                buf[i] = static_cast<unsigned char>(~buf[i]);
            }
        }
        return true;
    }

  private:
    BIGNUM *bn_ = nullptr;
    bool negative_ = false;
};

void release(KVRL_PARAM *p, bool wipe) {
    if (p == nullptr) {
        return;
    }
    const KVRL_PARAM *end = end_of(p);
    if (end->data_type == KVRL_PARAM_BLOCK_END && end->data != nullptr) {
        CRYPTO_secure_mem_wipe_release(end->data, end->data_size, __FILE__, __LINE__);
    }
    const uint32_t main_size = end->return_size;
    if (wipe && main_size != 0 && main_size != KVRL_PARAM_UNSET) {
        KVRL_CLEAR_FREE(p, main_size);
    } else {
        KVRL_FREE(p);
    }
}

}  // namespace

extern "C" {

KVRL_PARAM *KVRL_PARAM_dup(const KVRL_PARAM *src) {
    if (src == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    Part parts[2] = {};
    size_t count = 0;
    kvrl_param_dup_copy(src, nullptr, parts, &count);
    const size_t entry_blocks = kvrl_param_bytes_to_blocks(count * sizeof(KVRL_PARAM));
    if (!kvrl_param_dup_alloc_part(&parts[kPlain], entry_blocks, false)) {
        return nullptr;
    }
    if (parts[kSecure].blocks > 0 && !kvrl_param_dup_alloc_part(&parts[kSecure], 0, true)) {
        KVRL_FREE(parts[kPlain].block);
        return nullptr;
    }
    auto *dst = reinterpret_cast<KVRL_PARAM *>(parts[kPlain].block);
    kvrl_param_dup_copy(src, dst, parts, nullptr);
    kvrl_param_set_block_end(&dst[count - 1], parts[kSecure].block, parts[kSecure].blocks * 8,
                             (entry_blocks + parts[kPlain].blocks) * 8);
    return dst;
}

KVRL_PARAM *KVRL_PARAM_merge(const KVRL_PARAM *p1, const KVRL_PARAM *p2) {
    if (p1 == nullptr && p2 == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Every entry of both arrays takes part, however many there are: cutting
    // the collections at a fixed size would drop settings without a word.
    const size_t n1 = p1 != nullptr ? size_t(end_of(p1) - p1) : 0;
    const size_t n2 = p2 != nullptr ? size_t(end_of(p2) - p2) : 0;
    if (n1 == 0 && n2 == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_NO_PARAMS_TO_MERGE);
        return nullptr;
    }
    auto **list = static_cast<const KVRL_PARAM **>(KVRL_MALLOC_ARRAY(n1 + n2, sizeof(KVRL_PARAM *)));
    if (list == nullptr) {
        return nullptr;
    }
    const KVRL_PARAM **l1 = list;
    const KVRL_PARAM **l2 = list + n1;
    for (size_t i = 0; i < n1; ++i) {
        l1[i] = p1 + i;
    }
    for (size_t i = 0; i < n2; ++i) {
        l2[i] = p2 + i;
    }
    std::sort(l1, l1 + n1, merge_less);
    std::sort(l2, l2 + n2, merge_less);
    auto *out = static_cast<KVRL_PARAM *>(KVRL_ZALLOC_ARRAY(n1 + n2 + 1, sizeof(KVRL_PARAM)));
    if (out == nullptr) {
        KVRL_FREE(list);
        return nullptr;
    }
    size_t i = 0, j = 0, k = 0;
    while (i < n1 && j < n2) {
        const int c = kvrl_param_merge_compare(l1[i], l2[j]);
        if (c == 0) {
            // The second array's entry wins a tie.
            out[k++] = *l2[j++];
            ++i;
        } else if (c < 0) {
            out[k++] = *l1[i++];
        } else {
            out[k++] = *l2[j++];
        }
    }
    while (i < n1) {
        out[k++] = *l1[i++];
    }
    while (j < n2) {
        out[k++] = *l2[j++];
    }
    KVRL_FREE(list);
    return out;
}

int KVRL_PARAM_from_text(KVRL_PARAM *to, const KVRL_PARAM *paramdefs, const char *key, const char *value,
                         size_t value_n, int *found) {
    if (to == nullptr || paramdefs == nullptr || key == nullptr) {
        return 0;
    }
    // "hex<key>" gives the value in hexadecimal.
    const bool ishex = std::strncmp(key, "hex", 3) == 0;
    if (ishex) {
        key += 3;
    }
    const KVRL_PARAM *def = KVRL_PARAM_find_const(paramdefs, key);
    if (found != nullptr) {
        *found = def != nullptr ? 1 : 0;
    }
    if (def == nullptr || value == nullptr) {
        return 0;
    }
    size_t size = 0;
    TextNumber number;
    switch (def->data_type) {
    case KVRL_PARAM_SIGNED_INTEGER:
    case KVRL_PARAM_UNSIGNED_INTEGER:
        if (!number.parse(def, value, ishex, &size)) {
            return 0;
        }
        break;
    case KVRL_PARAM_UTF8_TEXT:
        if (ishex) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        size = std::strlen(value) + 1;
        break;
    case KVRL_PARAM_OCTETS:
        if (ishex) {
            const size_t l = std::strlen(value);
            if (l % 2 != 0) {
                KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_ODD_NUMBER_OF_DIGITS);
                return 0;
            }
            size = l / 2;
        } else {
            size = value_n;
        }
        break;
    default:
        break;
    }
    auto *buf = static_cast<unsigned char *>(KVRL_ZALLOC(size != 0 ? size : 1));
    if (buf == nullptr) {
        return 0;
    }
    if (size != 0) {
        switch (def->data_type) {
        case KVRL_PARAM_SIGNED_INTEGER:
        case KVRL_PARAM_UNSIGNED_INTEGER:
            if (!number.fill(buf, size)) {
                KVRL_FREE(buf);
                return 0;
            }
            break;
        case KVRL_PARAM_UTF8_TEXT:
            KOVREL_str_copy_bounded(reinterpret_cast<char *>(buf), value, size);
            --size;  // the NUL is not part of the value
            break;
        case KVRL_PARAM_OCTETS:
            if (ishex) {
                size_t got = 0;
                if (!KOVREL_hex_parse_into(buf, size, &got, value, ':')) {
                    KVRL_FREE(buf);
                    return 0;
                }
            } else {
                std::memcpy(buf, value, size);
            }
            break;
        default:
            break;
        }
    }
    to->key = def->key;
    to->data_type = def->data_type;
    to->data = buf;
    to->data_size = static_cast<uint32_t>(size);
    to->return_size = KVRL_PARAM_UNSET;
    return 1;
}

void KVRL_PARAM_release(KVRL_PARAM *p) { release(p, false); }

void KVRL_PARAM_wipe_release(KVRL_PARAM *p) { release(p, true); }

}  // extern "C"
