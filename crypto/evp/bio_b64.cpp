// The base64 filter: what is written to it leaves base64-encoded toward
// next, in lines of 64 characters (one line without BIO_FLAG_BASE64_NO_NL
// newlines), the last one at the flush; what is read from it is read from
// next as base64 text and given decoded.  Reading skips leading lines that
// do not decode (headers, a "-----BEGIN" line) and starts at the first
// that does; with BIO_FLAG_BASE64_NO_NL it decodes from the first byte.
#include "internal/evp_encode.h"

#include <kovrel/bio.h>

#include "internal/bio.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr int32_t kBufSize = 1502;  // decoded bytes waiting for the reader; the text of the last line
constexpr int32_t kTmpSize = 1024;  // base64 text read from next

// The filter's mode.
constexpr int32_t kNone = 0;
constexpr int32_t kEncoding = 1;
constexpr int32_t kDecoding = 2;

struct b64_state {
    int32_t buf_len = 0;                            // bytes held in buf
    int32_t buf_off = 0;                            // of those, already passed on
    int32_t tmp_len = 0;                            // text held in tmp
    int32_t tmp_nl = 0;                             // 1: skip the text up to the next line feed first
    int32_t encode = kNone;                         // the mode
    int32_t start = 1;                              // 1: no line of base64 found yet
    int cont = 1;                                   // above 0 while more input may come; else the end's result
    EVP_ENCODE_CTX *base64 = EVP_ENCODE_CTX_new();  // owned
    unsigned char buf[kBufSize];
    unsigned char tmp[kTmpSize];
    kvrl::bio::Buffer encoded;  // the text of the last write; grown on demand
    uint32_t encoded_cap = 0;
    uint32_t encoded_len = 0;
    uint32_t encoded_off = 0;

    b64_state() = default;
    b64_state(const b64_state &) = delete;
    b64_state &operator=(const b64_state &) = delete;
    [[nodiscard]] bool complete() const { return base64 != nullptr; }
    // Either side may hold a secret in clear: the decoded bytes, the input
    // not yet encoded (the codec state wipes itself when freed).
    ~b64_state() {
        EVP_ENCODE_CTX_free(base64);
        KOVREL_mem_wipe(buf, sizeof buf);
        KOVREL_mem_wipe(tmp, sizeof tmp);
        if (encoded != nullptr) {
            KOVREL_mem_wipe(encoded.get(), encoded_cap);
        }
    }

    size_t unwritten() const { return size_t{encoded_len - encoded_off} + static_cast<size_t>(buf_len - buf_off); }
    // Every held count goes when the direction changes or at a reset, the
    // skip of an over-long line and the decoded bytes too: left, they would
    // drop the first line of the next message or be reported as pending
    // for a read that no longer gives them.
    void drop_held() {
        buf_len = buf_off = tmp_len = encoded_len = encoded_off = 0;
        tmp_nl = 0;
    }
};

b64_state *state(BIO *b) { return static_cast<b64_state *>(b->data); }

int b64_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<b64_state>()); }

// 0 for a BIO that has no state to free.
int b64_free(BIO *b) { return b != nullptr && b->data != nullptr ? kvrl::bio::free_state<b64_state>(b) : 0; }

long forward(BIO *b, int cmd, long num, void *ptr) { return BIO_ctrl(b->next, cmd, num, ptr); }

long forward_with_retry(BIO *b, int cmd, long num, void *ptr) {
    kvrl::bio::clear_retry(b);
    const long r = BIO_ctrl(b->next, cmd, num, ptr);
    BIO_copy_next_retry(b);
    return r;
}

int internal_error() {
    KVRL_RAISE(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR);
    return -1;
}

// ---------------------------------------------------------------------------
// Reading

// Passes held decoded bytes to the reader; the count.
int take_decoded(b64_state *s, char *out, int room) {
    const int32_t n = std::min(s->buf_len - s->buf_off, room);
    std::memcpy(out, s->buf + s->buf_off, static_cast<size_t>(n));
    s->buf_off += n;
    if (s->buf_off == s->buf_len) {
        s->buf_len = s->buf_off = 0;
    }
    return n;
}

// Whether a line decodes on its own: it gives bytes, or may go on.
bool line_decodes(b64_state *s, const unsigned char *line, size_t len) {
    EVP_DecodeInit(s->base64);
    int got = 0;
    const int r = EVP_DecodeUpdate(s->base64, s->buf, &got, line, static_cast<int>(len));
    EVP_DecodeInit(s->base64);
    return r > 0 || got > 0;
}

// Looks for the first line of base64 in the n bytes of tmp; a line ends
// with its line feed, or with the input when next has no more (at_end):
// else base64 text without a last line feed would give nothing at all.
// Returns its offset; or -1, with tmp keeping only the partial line that
// a later read may complete.
ptrdiff_t find_start(b64_state *s, size_t n, bool at_end) {
    const unsigned char *p = s->tmp;
    size_t pos = 0;
    if (s->tmp_nl != 0) {
        const auto *nl = static_cast<const unsigned char *>(std::memchr(p, '\n', n));
        if (nl == nullptr) {
            s->tmp_len = 0;  // all of it belongs to the line being skipped
            return -1;
        }
        pos = static_cast<size_t>(nl - p) + 1;
        s->tmp_nl = 0;
    }
    while (pos < n) {
        const auto *nl = static_cast<const unsigned char *>(std::memchr(p + pos, '\n', n - pos));
        if (nl == nullptr && !at_end) {
            break;
        }
        const size_t end = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : n;
        if (line_decodes(s, p + pos, end - pos)) {
            return static_cast<ptrdiff_t>(pos);
        }
        pos = end;
    }
    const size_t rest = n - pos;
    if (rest == sizeof s->tmp) {
        s->tmp_nl = 1;  // a line longer than tmp: skip it up to its line feed
        s->tmp_len = 0;
    } else {
        std::memmove(s->tmp, p + pos, rest);
        s->tmp_len = static_cast<int32_t>(rest);
    }
    return -1;
}

int b64_read(BIO *b, char *out, int outl) {
    if (out == nullptr || outl < 0) {
        return 0;
    }
    b64_state *s = state(b);
    if (s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    if (s->encode != kDecoding) {
        s->encode = kDecoding;
        s->drop_held();
        EVP_DecodeInit(s->base64);
    }
    int delivered = 0;
    if (s->buf_len > 0) {
        if (s->buf_len < s->buf_off || s->buf_off + std::min(s->buf_len - s->buf_off, outl) > kBufSize - 1) {
            return internal_error();
        }
        delivered = take_decoded(s, out, outl);
    }
    const bool no_nl = BIO_test_flags(b, BIO_FLAG_BASE64_NO_NL) != 0;
    int code = s->cont <= 0 ? s->cont : 0;  // the answer when no byte is delivered
    bool asked_next = false;                // next's retry state is this call's only when it was read
    while (outl - delivered > 0 && s->cont > 0) {
        asked_next = true;
        int r = BIO_read(b->next, s->tmp + s->tmp_len, kTmpSize - s->tmp_len);
        const bool more = r > 0;  // this pass may read again
        bool at_end = false;
        if (r <= 0) {
            code = r;
            if (BIO_test_flags(b->next, BIO_FLAGS_SHOULD_RETRY) == 0) {
                at_end = true;
                if (s->tmp_len == 0) {
                    int ignored = 0;
                    if (EVP_DecodeFinal(s->base64, s->buf, &ignored) < 0) {
                        code = -1;  // an incomplete group at the end
                    }
                    EVP_DecodeInit(s->base64);
                    s->cont = code;
                } else {
                    s->cont = r;
                }
            }
            if (s->tmp_len == 0) {
                break;
            }
            r = 0;  // the held text is processed without new bytes
        }
        s->tmp_len += r;
        auto n = static_cast<size_t>(s->tmp_len);
        if (s->start != 0 && no_nl) {
            s->tmp_len = 0;  // every read is decoded at once
        } else {
            if (s->start != 0) {
                const ptrdiff_t at = find_start(s, n, at_end);
                if (at < 0) {
                    if (more) {
                        continue;
                    }
                    break;
                }
                s->start = 0;
                n -= static_cast<size_t>(at);
                std::memmove(s->tmp, s->tmp + at, n);
                s->tmp_len = static_cast<int32_t>(n);
            }
            if (n < sizeof s->tmp && more) {
                continue;  // fill tmp before decoding
            }
        }
        int got = 0;
        const int z = EVP_DecodeUpdate(s->base64, s->buf, &got, s->tmp, static_cast<int>(n));
        s->tmp_len = 0;
        s->cont = z;
        s->buf_off = 0;
        if (z < 0) {
            // Malformed base64, in either mode: what this call delivered
            // before goes first, then -1 (with the no-newline flag too,
            // where 0 would read as the end of the data).
            s->buf_len = 0;
            code = z;
            break;
        }
        s->buf_len = got;
        delivered += take_decoded(s, out + delivered, outl - delivered);
    }
    if (asked_next) {
        BIO_copy_next_retry(b);
    }
    return delivered > 0 ? delivered : code;
}

// ---------------------------------------------------------------------------
// Writing

// Writes what is left of a buffer (bytes from off to len) to next.  1 when
// it is all written (both counts then 0); else next's answer, with its
// retry state on b, or -1.  For the final block's counts in buf and for
// those of the encoded output.
template <class N>
int b64_write_buffer(BIO *b, BIO *next, const unsigned char *data, N *len, N *off) {
    if (*len < *off) {
        return internal_error();
    }
    if (*len == *off) {
        *len = *off = 0;
        return 1;
    }
    if (data == nullptr) {
        return internal_error();
    }
    while (*off < *len) {
        const int want = static_cast<int>(std::min<uint64_t>(uint64_t(*len - *off), INT_MAX));
        const int r = BIO_write(next, data + *off, want);
        if (r <= 0) {
            BIO_copy_next_retry(b);
            return r;
        }
        if (r > want) {
            return internal_error();
        }
        *off += static_cast<N>(r);
    }
    *len = *off = 0;
    return 1;
}

// All input counts as taken: the text that next does not take now waits
// for the next write or the flush, which pass it on first.
int b64_write(BIO *b, const char *in, int inl) {
    b64_state *s = state(b);
    if (s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    if (s->encode != kEncoding) {
        s->encode = kEncoding;
        s->drop_held();
        EVP_EncodeInit(s->base64);
        if (BIO_test_flags(b, BIO_FLAG_BASE64_NO_NL) != 0) {
            kvrl::evp::evp_encode_ctx_set_flags(s->base64, kvrl::evp::EVP_ENCODE_CTX_NO_NEWLINES);
        }
    }
    if (s->buf_off > kBufSize - 1 || s->buf_len > kBufSize || s->buf_off > s->buf_len ||
        s->encoded_len < s->encoded_off || s->encoded_len > s->encoded_cap) {
        return internal_error();
    }
    int r = b64_write_buffer(b, b->next, reinterpret_cast<const unsigned char *>(s->encoded.get()), &s->encoded_len,
                             &s->encoded_off);
    if (r <= 0) {
        return r;
    }
    if (s->buf_off < 0) {
        return internal_error();
    }
    r = b64_write_buffer(b, b->next, s->buf, &s->buf_len, &s->buf_off);
    if (r <= 0) {
        return r;
    }
    if (s->buf_off > kBufSize) {
        return internal_error();
    }
    if (in == nullptr || inl <= 0) {
        return 0;  // a write without input only passes on what was held
    }
    const auto len = static_cast<uint32_t>(inl);
    const uint32_t need = 4 * ((len + 2) / 3) + 2 * (len / 48) + 82;
    if (static_cast<int32_t>(need) < 0) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_LENGTH_TOO_LONG);
        return -1;
    }
    if (s->encoded == nullptr || s->encoded_cap < need) {
        if (s->encoded != nullptr) {
            KOVREL_mem_wipe(s->encoded.get(), s->encoded_cap);
        }
        s->encoded_cap = 0;
        s->encoded = kvrl::bio::new_buffer(need);
        if (s->encoded == nullptr) {
            KVRL_RAISE(ERR_LIB_BIO, ERR_R_MALLOC_FAILURE);
            return -1;
        }
        s->encoded_cap = need;
    }
    int n = 0;
    auto *text = reinterpret_cast<unsigned char *>(s->encoded.get());
    if (EVP_EncodeUpdate(s->base64, text, &n, reinterpret_cast<const unsigned char *>(in), inl) == 0) {
        return -1;
    }
    s->encoded_len = static_cast<uint32_t>(n);
    s->encoded_off = 0;
    (void)b64_write_buffer(b, b->next, text, &s->encoded_len, &s->encoded_off);
    return inl;
}

int b64_puts(BIO *b, const char *text) {
    const int n = kvrl::bio::text_length(text);
    return n < 0 ? -1 : b64_write(b, text, n);
}

// Passes on every held byte and the last line with its padding; then
// flushes next.
long b64_flush(BIO *b, b64_state *s, long num, void *ptr) {
    if (s->encode == kEncoding) {
        for (;;) {
            while (s->unwritten() > 0) {
                const int r = b64_write(b, nullptr, 0);
                if (r < 0) {
                    return r;
                }
                if (s->unwritten() > 0) {
                    return 0;
                }
            }
            if (EVP_ENCODE_CTX_num(s->base64) == 0) {
                break;
            }
            int n = 0;
            EVP_EncodeFinal(s->base64, s->buf, &n);
            s->buf_off = 0;
            s->buf_len = n;
        }
    }
    return forward_with_retry(b, BIO_C_FLUSH, num, ptr);
}

long b64_ctrl(BIO *b, int cmd, long num, void *ptr) {
    b64_state *s = state(b);
    if (s == nullptr || b->next == nullptr) {
        return cmd == BIO_C_EOF ? 1 : 0;
    }
    switch (cmd) {
    case BIO_C_RESET:
        s->start = 1;
        s->cont = 1;
        s->encode = kNone;
        s->drop_held();
        return forward(b, cmd, num, ptr);
    case BIO_C_EOF:
        return s->cont <= 0 ? 1 : forward(b, cmd, num, ptr);
    case BIO_C_PENDING:
        if (s->buf_len < s->buf_off) {
            return internal_error();
        }
        return s->buf_len > s->buf_off ? static_cast<long>(s->buf_len - s->buf_off) : forward(b, cmd, num, ptr);
    case BIO_C_WPENDING: {
        if (s->encoded_len < s->encoded_off || s->buf_len < s->buf_off) {
            return internal_error();
        }
        const size_t held = s->unwritten();
        if (held > 0) {
            return static_cast<long>(held);
        }
        // Input bytes not yet encoded still have to go out at the flush.
        // Only while writing: the characters a reader's codec holds are
        // nothing that will be written.
        if (s->encode == kEncoding && EVP_ENCODE_CTX_num(s->base64) != 0) {
            return 1;
        }
        return forward(b, cmd, num, ptr);
    }
    case BIO_C_FLUSH:
        return b64_flush(b, s, num, ptr);
    case BIO_C_DUP_STATE:
        return 1;
    case BIO_C_RUN_STATE_MACHINE:
        return forward_with_retry(b, cmd, num, ptr);
    default:
        return forward(b, cmd, num, ptr);
    }
}

long b64_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) {
    return b->next != nullptr ? BIO_callback_ctrl(b->next, cmd, fp) : 0;
}

constexpr BIO_METHOD kBase64 = {
    .type = BIO_TYPE_BASE64,
    .name = "base64 encoding",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = b64_write,
    .bread_ex = bio_read_old_adapter,
    .bread = b64_read,
    .bputs = b64_puts,
    .ctrl = b64_ctrl,
    .create = b64_new,
    .destroy = b64_free,
    .callback_ctrl = b64_callback_ctrl,
};

}  // namespace

extern "C" const BIO_METHOD *BIO_f_base64(void) { return &kBase64; }
