// OBJECT IDENTIFIER values: the object record, dotted text to content
// octets, content octets and DER to records, records to DER and to text.
#include "internal/asn1.h"

#include <kovrel/bn.h>
#include <kovrel/objects.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// One arc's base-128 groups, least significant first.  A word arc takes at
// most 5 groups; a big arc as many as its bits need.
class Groups {
  public:
    Groups() = default;
    ~Groups() {
        if (heap_ != nullptr) {
            KVRL_FREE(heap_);
        }
    }
    Groups(const Groups &) = delete;
    Groups &operator=(const Groups &) = delete;

    [[nodiscard]] bool from_word(uint32_t v) {
        count_ = 0;
        do {
            buf()[count_++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        return true;
    }

    [[nodiscard]] bool from_bn(BIGNUM *v) {
        const size_t need = (static_cast<size_t>(BN_num_bits(v)) + 6) / 7;
        if (need > capacity()) {
            auto *p = static_cast<unsigned char *>(KVRL_MALLOC(need + 32));
            if (p == nullptr) {
                return false;
            }
            if (heap_ != nullptr) {
                KVRL_FREE(heap_);
            }
            heap_ = p;
            heap_cap_ = need + 32;
        }
        count_ = 0;
        do {
            const BN_ULONG r = BN_div_word(v, 0x80);
            if (r == static_cast<BN_ULONG>(-1)) {
                return false;
            }
            buf()[count_++] = static_cast<unsigned char>(r);
        } while (!BN_is_zero(v));
        return true;
    }

    size_t size() const { return count_; }

    // Writes the groups most significant first, each but the last with the
    // continuation bit.
    void write(unsigned char *out) const {
        for (size_t i = count_; i-- > 0;) {
            *out++ = static_cast<unsigned char>(buf()[i] | (i > 0 ? 0x80 : 0));
        }
    }

  private:
    unsigned char *buf() { return heap_ != nullptr ? heap_ : inline_.data(); }
    const unsigned char *buf() const { return heap_ != nullptr ? heap_ : inline_.data(); }
    size_t capacity() const { return heap_ != nullptr ? heap_cap_ : inline_.size(); }

    std::array<unsigned char, 24> inline_{};
    unsigned char *heap_ = nullptr;
    size_t heap_cap_ = 0;
    size_t count_ = 0;
};

bool is_separator(char c) { return c == '.' || c == ' '; }

// One decimal arc, as a word while it fits and as a big number beyond.
struct Arc {
    uint32_t word = 0;
    kvrl::own::Bn big;
};

// Reads the arc at text[i, end): digits up to the next separator or the
// end.  An empty arc (two separators in a row) reads as 0.
[[nodiscard]] bool read_arc(const char *text, size_t &i, size_t end, Arc &arc) {
    arc.word = 0;
    arc.big.reset();
    for (; i < end && !is_separator(text[i]); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_DIGIT);
            return false;
        }
        const auto d = static_cast<uint32_t>(c - '0');
        if (arc.big == nullptr && arc.word > 429496720u) {
            arc.big.reset(BN_new());
            if (arc.big == nullptr || !BN_set_word(arc.big.get(), arc.word)) {
                return false;
            }
        }
        if (arc.big != nullptr) {
            if (!BN_mul_word(arc.big.get(), 10) || !BN_add_word(arc.big.get(), d)) {
                return false;
            }
        } else {
            arc.word = arc.word * 10 + d;
        }
    }
    return true;
}

// Converts the dotted text; the count of content octets, 0 on failure.
int dotted_to_content(unsigned char *out, int olen, const char *text, size_t len) {
    if (text[0] < '0' || text[0] > '2') {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_FIRST_NUM_TOO_LARGE);
        return 0;
    }
    if (len == 1) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MISSING_SECOND_NUMBER);
        return 0;
    }
    if (len == 2) {
        return 0;
    }
    if (!is_separator(text[1])) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_SEPARATOR);
        return 0;
    }
    const uint32_t first = static_cast<uint32_t>(text[0] - '0');
    size_t i = 2;
    int total = 0;
    Groups groups;
    Arc arc;
    for (bool second = true;; second = false) {
        if (!read_arc(text, i, len, arc)) {
            return 0;
        }
        if (second) {
            // Under arcs 0 and 1 the second arc is below 40, however it
            // was read.
            if (first < 2 && (arc.big != nullptr || arc.word > 39)) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_SECOND_NUMBER_TOO_LARGE);
                return 0;
            }
            if (arc.big != nullptr) {
                if (!BN_add_word(arc.big.get(), first * 40)) {
                    return 0;
                }
            } else if (arc.word > UINT32_MAX - first * 40) {
                arc.big.reset(BN_new());
                if (arc.big == nullptr || !BN_set_word(arc.big.get(), arc.word) ||
                    !BN_add_word(arc.big.get(), first * 40)) {
                    return 0;
                }
            } else {
                arc.word += first * 40;
            }
        }
        if (arc.big != nullptr ? !groups.from_bn(arc.big.get()) : !groups.from_word(arc.word)) {
            return 0;
        }
        const size_t n = groups.size();
        if (n > static_cast<size_t>(INT_MAX - total)) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_LENGTH_TOO_LONG);
            return 0;
        }
        if (out != nullptr) {
            if (static_cast<size_t>(total) + n > static_cast<size_t>(olen < 0 ? 0 : olen)) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_BUFFER_TOO_SMALL);
                return 0;
            }
            groups.write(out + total);
        }
        total += static_cast<int>(n);
        // The separator after the arc; one at the very end closes the text.
        if (i < len) {
            ++i;
        }
        if (i == len) {
            return total;
        }
    }
}

void release_names(ASN1_OBJECT *a) {
    if (a->flags & ASN1_OBJECT_FLAG_DYNAMIC_STRINGS) {
        KVRL_FREE(const_cast<char *>(a->sn));
        KVRL_FREE(const_cast<char *>(a->ln));
        a->flags &= ~ASN1_OBJECT_FLAG_DYNAMIC_STRINGS;
    }
    a->sn = nullptr;
    a->ln = nullptr;
}

// Content octets that are well formed: not empty, no arc starting with a
// 0x80 group (a leading zero group), and a last group without the
// continuation bit.
bool content_ok(const unsigned char *p, long len) {
    if (len <= 0 || p == nullptr || (p[len - 1] & 0x80) != 0) {
        return false;
    }
    for (long i = 0; i < len; ++i) {
        const bool starts_arc = i == 0 || (p[i - 1] & 0x80) == 0;
        if (starts_arc && p[i] == 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace kvrl::asn1 {

ASN1_OBJECT *ASN1_OBJECT_new() noexcept {
    auto *a = static_cast<ASN1_OBJECT *>(KVRL_ZALLOC(sizeof(ASN1_OBJECT)));
    if (a != nullptr) {
        a->flags = ASN1_OBJECT_FLAG_DYNAMIC;
    }
    return a;
}

ASN1_OBJECT *kvrl_c2i_ASN1_OBJECT(ASN1_OBJECT **slot, const unsigned char **pp, long len) noexcept {
    const unsigned char *p = pp != nullptr ? *pp : nullptr;
    if (p == nullptr || len <= 0 || len > INT_MAX || (p[len - 1] & 0x80) != 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_OBJECT_ENCODING);
        return nullptr;
    }
    // A known identifier is answered with the database's shared record.
    const ASN1_OBJECT probe{nullptr, nullptr, 0, static_cast<int>(len), p, 0};
    const int nid = OBJ_obj2nid(&probe);
    if (nid != NID_UNDEF) {
        ASN1_OBJECT *known = OBJ_nid2obj(nid);
        if (known != nullptr) {
            if (slot != nullptr) {
                ASN1_OBJECT_free(*slot);
                *slot = known;
            }
            *pp = p + len;
            return known;
        }
    }
    if (!content_ok(p, len)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_OBJECT_ENCODING);
        return nullptr;
    }
    ASN1_OBJECT *ret = slot != nullptr ? *slot : nullptr;
    const bool made = ret == nullptr || !(ret->flags & ASN1_OBJECT_FLAG_DYNAMIC);
    if (made) {
        ret = ASN1_OBJECT_new();
        if (ret == nullptr) {
            return nullptr;
        }
    }
    unsigned char *data = nullptr;
    // Only a buffer the record owns is written over: one it borrows may be
    // another record's or a constant table's.
    if (ret->data != nullptr && (ret->flags & ASN1_OBJECT_FLAG_DYNAMIC_DATA) && ret->length >= len) {
        data = const_cast<unsigned char *>(ret->data);
    } else {
        data = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len)));
        if (data == nullptr) {
            if (made) {
                ASN1_OBJECT_free(ret);
            }
            return nullptr;
        }
        if (ret->flags & ASN1_OBJECT_FLAG_DYNAMIC_DATA) {
            KVRL_FREE(const_cast<unsigned char *>(ret->data));
        }
        ret->flags |= ASN1_OBJECT_FLAG_DYNAMIC_DATA;
    }
    std::memcpy(data, p, static_cast<size_t>(len));
    release_names(ret);
    ret->data = data;
    ret->length = static_cast<int>(len);
    // The record now holds an identifier the database does not know; a
    // NID it carried from its earlier content would name something else.
    ret->nid = NID_UNDEF;
    if (slot != nullptr) {
        *slot = ret;
    }
    *pp = p + len;
    return ret;
}

}  // namespace kvrl::asn1

extern "C" {

int a2d_ASN1_OBJECT(unsigned char *out, int olen, const char *buf, int num) {
    if (num == 0 || buf == nullptr) {
        return 0;
    }
    size_t len = 0;
    if (num == -1) {
        len = std::strlen(buf);
        if (len > 0x7FFFFFFE) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_LENGTH_TOO_LONG);
            return 0;
        }
        if (len == 0) {
            return 0;
        }
    } else if (num < 0) {
        // A negative length other than -1 names no text; refused rather than
        // read as a huge size.
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
        return 0;
    } else {
        len = static_cast<size_t>(num);
    }
    return dotted_to_content(out, olen, buf, len);
}

ASN1_OBJECT *d2i_ASN1_OBJECT(ASN1_OBJECT **a, const unsigned char **pp, long length) {
    const unsigned char *p = *pp;
    long len = 0;
    int tag = 0, xclass = 0;
    const int inf = ASN1_get_object(&p, &len, &tag, &xclass, length);
    if (inf & 0x80) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_BAD_OBJECT_HEADER);
        return nullptr;
    }
    if (tag != V_ASN1_OBJECT) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_EXPECTING_AN_OBJECT);
        return nullptr;
    }
    ASN1_OBJECT *ret = kvrl::asn1::kvrl_c2i_ASN1_OBJECT(a, &p, len);
    if (ret != nullptr) {
        *pp = p;
    }
    return ret;
}

int i2d_ASN1_OBJECT(const ASN1_OBJECT *a, unsigned char **pp) {
    if (a == nullptr || a->data == nullptr) {
        return 0;
    }
    const int size = ASN1_object_size(0, a->length, V_ASN1_OBJECT);
    if (pp == nullptr || size == -1) {
        return size;
    }
    unsigned char *start = *pp;
    const bool allocate = start == nullptr;
    if (allocate) {
        start = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(size)));
        if (start == nullptr) {
            return -1;
        }
    }
    unsigned char *p = start;
    ASN1_put_object(&p, 0, a->length, V_ASN1_OBJECT, V_ASN1_UNIVERSAL);
    std::memcpy(p, a->data, static_cast<size_t>(a->length));
    *pp = allocate ? start : p + a->length;
    return size;
}

int i2t_ASN1_OBJECT(char *buf, int buf_len, const ASN1_OBJECT *a) { return OBJ_obj2txt(buf, buf_len, a, 0); }

int i2a_ASN1_OBJECT(BIO *bp, const ASN1_OBJECT *a) {
    if (a == nullptr || a->data == nullptr) {
        return BIO_write(bp, "NULL", 4);
    }
    char small[80];
    char *text = small;
    kvrl::OwnedBlock<char> large;
    int n = OBJ_obj2txt(small, sizeof small, a, 0);
    if (n >= static_cast<int>(sizeof small)) {
        if (n == INT_MAX) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_LENGTH_TOO_LONG);
            return -1;
        }
        large.reset(static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(n) + 1)));
        if (large == nullptr) {
            return -1;
        }
        text = large.get();
        n = OBJ_obj2txt(text, n + 1, a, 0);
    }
    if (n <= 0) {
        const int w = BIO_write(bp, "<INVALID>", 9);
        if (w <= 0) {
            return w;
        }
        return w + BIO_dump(bp, a->data, a->length);
    }
    BIO_write(bp, text, n);
    return n;
}

ASN1_OBJECT *ASN1_OBJECT_create(int nid, unsigned char *data, int len, const char *sn, const char *ln) {
    const ASN1_OBJECT tmp{
        sn,  ln,   nid,
        len, data, ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA};
    return OBJ_dup(&tmp);
}

void ASN1_OBJECT_free(ASN1_OBJECT *a) {
    if (a == nullptr) {
        return;
    }
    // A shared record owns nothing and is never written.
    if (a->flags & ASN1_OBJECT_FLAG_DYNAMIC_STRINGS) {
        KVRL_FREE(const_cast<char *>(a->sn));
        KVRL_FREE(const_cast<char *>(a->ln));
        a->sn = a->ln = nullptr;
    }
    if (a->flags & ASN1_OBJECT_FLAG_DYNAMIC_DATA) {
        KVRL_FREE(const_cast<unsigned char *>(a->data));
        a->data = nullptr;
        a->length = 0;
    }
    if (a->flags & ASN1_OBJECT_FLAG_DYNAMIC) {
        KVRL_FREE(a);
    }
}

}  // extern "C"
