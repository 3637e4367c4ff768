// Around the codec: one element read from a BIO, encodings written to
// BIOs, digests of encodings, copies by encoding and decoding, and values
// packed into OCTET STRINGs.
#include "internal/asn1_item.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/asn1.h"
#include "internal/asn1_evp.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace {

// The shortest header is one identifier octet and one length octet. That is also the full size of
// the end-of-contents marker 00 00.
constexpr size_t kHeaderSize = 2;
// The first step, 16 KiB, by which the buffer grows for content that has been announced but not
// yet read.
constexpr size_t kFirstChunk = 0x4000;

// want is the new total length, not the amount to add. Errors are raised in here, which is why the
// callers go on with fail(0).
bool grow(BUF_MEM *b, size_t want) noexcept {
    // A smaller length would cut off bytes that were already read.
    if (want < b->length) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BUF_LIB);
        return false;
    }
    if (BUF_MEM_grow_clean(b, want) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BUF_LIB);
        return false;
    }
    return true;
}

}  // namespace

// Reads one whole element into a new buffer: its length, or -1 (a clean
// end of input before any byte of an element raises nothing).
int asn1_d2i_read_bio(BIO *in, BUF_MEM **pb) {
    BUF_MEM *b = BUF_MEM_create();
    if (b == nullptr) {
        return -1;
    }
    kvrl::err::Mark mark;
    // len counts the bytes read into b, off those already parsed, and want those needed from off
    // onwards. eos is the number of indefinite-length elements still open. Each round asks for no
    // more than the element must still have, so the bytes of a following element stay in the BIO.
    size_t len = 0, off = 0, want = kHeaderSize;
    uint32_t eos = 0;
    // Reason 0 stands for an error that was raised further down. The buffer is released here, and
    // *pb is not written on failure.
    auto fail = [&](int reason) {
        if (reason != 0) {
            KVRL_RAISE(ERR_LIB_ASN1, reason);
        }
        mark.keep();
        BUF_MEM_release(b);
        return -1;
    };
    for (;;) {
        // want counts from off, so bytes that are buffered but not yet parsed are deducted first.
        if (want >= len - off) {
            want -= len - off;
            if (len + want < len) {
                return fail(ERR_R_BUF_LIB);
            }
            if (!grow(b, len + want)) {
                return fail(0);
            }
            while (want > 0) {
                const int i = BIO_read(in, b->data + len, static_cast<int>(want > INT_MAX ? INT_MAX : want));
                // Input that ends within a header or inside an open indefinite-length element is
                // cut short, and so is a read error at any point. What remains for the next test
                // is an end before the first byte.
                if (i < 0 || (i == 0 && (len != off || eos > 0))) {
                    return fail(ASN1_R_NOT_ENOUGH_DATA);
                }
                if (i == 0) {
                    mark.keep();
                    BUF_MEM_release(b);
                    return -1;
                }
                len += static_cast<size_t>(i);
                want -= static_cast<size_t>(i) > want ? want : static_cast<size_t>(i);
            }
        }
        if (len - off < 2) {
            return fail(ASN1_R_NOT_ENOUGH_DATA);
        }
        // Peek at the header: how many bytes it needs.
        const auto *q = reinterpret_cast<const unsigned char *>(b->data + off);
        // hl counts the header bytes seen so far. A continue below leaves off alone, so the next
        // round parses the header from its start again; q is taken anew each time because growing
        // may move the buffer.
        size_t hl = 1;
        // Low five bits all set mean that the tag number follows in further octets, each but the
        // last with its top bit set. The sixth such continuation octet is refused.
        if ((q[0] & 0x1F) == 0x1F) {
            size_t tagbytes = 0;
            while (off + hl < len && (q[hl] & 0x80)) {
                ++hl;
                if (++tagbytes > 5) {
                    return fail(ASN1_R_HEADER_TOO_LONG);
                }
            }
            if (off + hl >= len) {
                // The next tag byte and at least the length byte.
                want = hl + 2;
                continue;
            }
            ++hl;  // the last tag byte
        }
        if (off + hl >= len) {
            want = hl + 1;
            continue;
        }
        // With the top bit set, the low seven bits count the length octets that follow. After 30
        // 82, n is 2 and want becomes 4; the next round sees 30 82 01 F4, a content of 500 bytes.
        // For 80, n is 0 and the length is indefinite.
        if (q[hl] & 0x80) {
            const size_t n = q[hl] & 0x7F;
            if (n > 4) {
                return fail(ASN1_R_TOO_LONG);
            }
            if (off + hl + 1 + n > len) {
                want = hl + 1 + n;
                continue;
            }
        }
        const unsigned char *p = q;
        long slen;
        int tag, xclass;
        const int inf = ASN1_get_object(&p, &slen, &tag, &xclass, static_cast<long>(len - off));
        if (inf & 0x80) {
            // Content not read yet is the usual case here, and no error.
            if (ERR_CODE_REASON(ERR_peek_newest_code()) != ASN1_R_TOO_LONG) {
                // Another reason means the header itself is bad. ASN1_get_object has raised it
                // already, hence the 0.
                return fail(0);
            }
            // Drops the expected error; otherwise a successful read would leave it in the queue.
            mark.clear_to_mark();
        }
        off += static_cast<size_t>(p - q);
        // An indefinite length gives nothing to skip by, so the elements inside are read one by
        // one. For 30 80 02 01 05 00 00, eos rises to 1, the inner INTEGER takes off to 5, and 00
        // 00 brings eos back to 0 with off at 7.
        if (inf & 1) {
            // Keeps the counter from wrapping to 0, which would pass for no open element.
            if (eos == UINT32_MAX) {
                return fail(ASN1_R_HEADER_TOO_LONG);
            }
            ++eos;
            want = kHeaderSize;
        } else if (eos > 0 && slen == 0 && tag == V_ASN1_EOC) {
            if (--eos == 0) {
                break;
            }
            want = kHeaderSize;
        } else {
            // Content of definite length is taken as one block, without a look at the elements in
            // it.
            want = static_cast<size_t>(slen);
            if (want > len - off) {
                // Memory is requested as data arrives, not all at once on the word of the header.
                // With 100000 bytes to come, the steps are 16384, 32768 and the remaining 50848;
                // input that stops early fails before the later steps are allocated.
                size_t chunk_max = kFirstChunk;
                want -= len - off;
                if (want > SIZE_MAX - len) {
                    return fail(ASN1_R_TOO_LONG);
                }
                while (want > 0) {
                    const size_t chunk = want > chunk_max ? chunk_max : want;
                    if (!grow(b, len + chunk)) {
                        return fail(0);
                    }
                    size_t got = 0;
                    while (got < chunk) {
                        const int i = BIO_read(in, b->data + len, static_cast<int>(chunk - got));
                        // An end of input is an error here too, because the header promised more
                        // bytes.
                        if (i <= 0) {
                            return fail(ASN1_R_NOT_ENOUGH_DATA);
                        }
                        len += static_cast<size_t>(i);
                        got += static_cast<size_t>(i);
                    }
                    want -= chunk;
                    // Doubling stops once the step is 0x40000000, so a chunk fits in the int that
                    // BIO_read takes.
                    if (chunk_max <= 0x3FFFFFFE) {
                        chunk_max *= 2;
                    }
                }
            }
            off += static_cast<size_t>(slen);
            if (eos == 0) {
                break;
            }
            want = kHeaderSize;
        }
    }
    // The length is returned as an int, so anything longer has to be refused.
    if (off > INT_MAX) {
        return fail(ASN1_R_TOO_LONG);
    }
    mark.keep();
    *pb = b;
    return static_cast<int>(off);
}

namespace {

bool write_all(BIO *out, const unsigned char *b, int n) noexcept {
    int j = 0;
    for (;;) {
        // BIO_write may accept fewer bytes than offered, so the rest is offered again from b + j.
        // A failure can therefore come after part of the data has gone out.
        const int i = BIO_write(out, b + j, n);
        if (i == n) {
            return true;
        }
        if (i <= 0) {
            return false;
        }
        j += i;
        n -= i;
    }
}

}  // namespace

extern "C" {

void *ASN1_d2i_bio(void *(*xnew)(void), d2i_of_void *d2i, BIO *in, void **x) {
    (void)xnew;
    BUF_MEM *b = nullptr;
    const long len = asn1_d2i_read_bio(in, &b);
    if (len < 0) {
        return nullptr;
    }
    // The decoder gets p as its own cursor into the buffer, so the buffer is released after
    // decoding, not before.
    const auto *p = reinterpret_cast<const unsigned char *>(b->data);
    void *ret = kvrl::call_app(d2i, x, &p, len);
    BUF_MEM_release(b);
    return ret;
}

void *ASN1_item_d2i_bio_ex(const ASN1_ITEM *it, BIO *in, void *x, KVRL_LIB_CTX *libctx, const char *propq) {
    // A null BIO returns null with no error raised.
    if (in == nullptr) {
        return nullptr;
    }
    BUF_MEM *b = nullptr;
    const long len = asn1_d2i_read_bio(in, &b);
    if (len < 0) {
        return nullptr;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(b->data);
    void *ret = ASN1_item_d2i_ex(static_cast<ASN1_VALUE **>(x), &p, len, it, libctx, propq);
    BUF_MEM_release(b);
    return ret;
}

void *ASN1_item_d2i_bio(const ASN1_ITEM *it, BIO *in, void *x) {
    return ASN1_item_d2i_bio_ex(it, in, x, nullptr, nullptr);
}

int ASN1_i2d_bio(i2d_of_void *i2d, BIO *out, const void *x) {
    // The first call, with no output pointer, returns the size; the second writes into a buffer of
    // that size. A result of 0 or less counts as failure.
    const int n = kvrl::call_app(i2d, x, static_cast<unsigned char **>(nullptr));
    if (n <= 0) {
        return 0;
    }
    auto *b = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(n)));
    if (b == nullptr) {
        return 0;
    }
    // i2d moves p as it writes, so b keeps the start for write_all and KVRL_FREE.
    unsigned char *p = b;
    kvrl::call_app(i2d, x, &p);
    const bool ok = write_all(out, b, n);
    KVRL_FREE(b);
    return ok ? 1 : 0;
}

int ASN1_item_i2d_bio(const ASN1_ITEM *it, BIO *out, const void *x) {
    unsigned char *b = nullptr;
    // With b null, ASN1_item_i2d allocates the buffer itself, and it has to be freed here after
    // writing.
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(x), &b, it);
    if (b == nullptr || n < 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return 0;
    }
    const bool ok = write_all(out, b, n);
    KVRL_FREE(b);
    return ok ? 1 : 0;
}

// The caller owns the returned BIO and frees it. If encoding fails, the BIO is freed here and null
// is returned.
BIO *ASN1_item_i2d_mem_bio(const ASN1_ITEM *it, const ASN1_VALUE *val) {
    if (it == nullptr || val == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    BIO *res = BIO_new(BIO_s_mem());
    if (res == nullptr) {
        return nullptr;
    }
    if (ASN1_item_i2d_bio(it, res, val) <= 0) {
        BIO_free(res);
        return nullptr;
    }
    return res;
}

int ASN1_item_digest_ex(const ASN1_ITEM *it, const EVP_MD *md, void *data, unsigned char *mdout, unsigned int *len,
                        KVRL_LIB_CTX *libctx, const char *propq) {
    unsigned char *str = nullptr;
    // The digest covers the encoding rather than the value in memory, so values that encode alike
    // have the same digest.
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(data), &str, it);
    if (str == nullptr || n < 0) {
        return 0;
    }
    const bool ok = kvrl::asn1::evp::digest(md, str, static_cast<size_t>(n), mdout, len, libctx, propq);
    KVRL_FREE(str);
    return ok ? 1 : 0;
}

int ASN1_item_digest(const ASN1_ITEM *it, const EVP_MD *md, void *data, unsigned char *mdout, unsigned int *len) {
    return ASN1_item_digest_ex(it, md, data, mdout, len, nullptr, nullptr);
}

// Copies by encoding x and decoding the result, so state that the encoding does not hold is not
// carried over. The null slot passed to d2i asks for a new object.
void *ASN1_dup(i2d_of_void *i2d, d2i_of_void *d2i, const void *x) {
    if (x == nullptr) {
        return nullptr;
    }
    const int i = kvrl::call_app(i2d, x, static_cast<unsigned char **>(nullptr));
    if (i <= 0) {
        return nullptr;
    }
    auto *b = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(i) + 10));
    if (b == nullptr) {
        return nullptr;
    }
    unsigned char *p = b;
    const int n = kvrl::call_app(i2d, x, &p);
    const unsigned char *q = b;
    void *ret = kvrl::call_app(d2i, static_cast<void **>(nullptr), &q, static_cast<long>(n));
    KVRL_FREE(b);
    return ret;
}

void *ASN1_item_dup(const ASN1_ITEM *it, const void *x) {
    if (x == nullptr) {
        return nullptr;
    }
    // funcs is read as an ASN1_AUX for these item types alone, the same ones that aux_of accepts;
    // for others it must not be cast.
    const bool has_cb =
        (it->itype == ASN1_ITYPE_SEQUENCE || it->itype == ASN1_ITYPE_CHOICE || it->itype == ASN1_ITYPE_NDEF_SEQUENCE) &&
        it->funcs != nullptr && static_cast<const ASN1_AUX *>(it->funcs)->asn1_cb != nullptr;
    auto *orig = static_cast<ASN1_VALUE *>(const_cast<void *>(x));
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (has_cb) {
        // The order matters: the callback is told of the copy before encoding, then asked for the
        // library context and property query to decode with. The first call that returns 0 stops
        // the rest. Without a callback both stay null.
        if (kvrl::asn1::call_aux_cb(it, ASN1_OP_DUP_PRE, &orig, nullptr) == 0 ||
            kvrl::asn1::call_aux_cb(it, ASN1_OP_GET0_LIBCTX, &orig, &libctx) == 0 ||
            kvrl::asn1::call_aux_cb(it, ASN1_OP_GET0_PROPQ, &orig, &propq) == 0) {
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_AUX_ERROR, "Type=%s", it->sname);
            return nullptr;
        }
    }
    unsigned char *b = nullptr;
    const long n = ASN1_item_i2d(orig, &b, it);
    if (b == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    const unsigned char *p = b;
    ASN1_VALUE *ret = ASN1_item_d2i_ex(nullptr, &p, n, it, libctx, propq);
    KVRL_FREE(b);
    // The callback sees the copy together with the original, so it can carry over what the
    // encoding does not hold. If it refuses, the finished copy is freed.
    if (ret != nullptr && has_cb && kvrl::asn1::call_aux_cb(it, ASN1_OP_DUP_POST, &ret, orig) == 0) {
        ASN1_item_free(ret, it);
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_AUX_ERROR, "Type=%s", it->sname);
        return nullptr;
    }
    return ret;
}

// Encodes obj into the string *oct, or into a new one when oct or *oct is null. A new string is
// freed on failure, and *oct then stays null.
ASN1_STRING *ASN1_item_pack(void *obj, const ASN1_ITEM *it, ASN1_STRING **oct) {
    ASN1_STRING *octmp = oct != nullptr ? *oct : nullptr;
    const bool created = octmp == nullptr;
    if (created) {
        octmp = ASN1_STRING_new();
        if (octmp == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
            return nullptr;
        }
    }
    // Old content goes before encoding starts, so a reused string is left empty if the encoding
    // fails.
    ASN1_STRING_set0(octmp, nullptr, 0);
    unsigned char *data = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(obj), &data, it);
    if (n <= 0 || data == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, n <= 0 ? ASN1_R_ENCODE_ERROR : ERR_R_ASN1_LIB);
        KVRL_FREE(data);
        if (created) {
            ASN1_STRING_free(octmp);
        }
        return nullptr;
    }
    // The string takes data over without a copy, so data is not freed on this path.
    ASN1_STRING_set0(octmp, data, n);
    // Stores a newly made string for the caller. With a null oct the return value is the sole
    // reference to it.
    if (oct != nullptr && *oct == nullptr) {
        *oct = octmp;
    }
    return octmp;
}

void *ASN1_item_unpack_ex(const ASN1_STRING *oct, const ASN1_ITEM *it, KVRL_LIB_CTX *libctx, const char *propq) {
    const unsigned char *p = oct->data;
    void *ret = ASN1_item_d2i_ex(nullptr, &p, oct->length, it, libctx, propq);
    // Raised on top of whatever the decoder reported, so the newest error says that unpacking
    // failed. oct must not be null, since its data is read at once.
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
    }
    return ret;
}

void *ASN1_item_unpack(const ASN1_STRING *oct, const ASN1_ITEM *it) {
    return ASN1_item_unpack_ex(oct, it, nullptr, nullptr);
}

}  // extern "C"
