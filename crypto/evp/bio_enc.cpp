// The cipher filter: what is written is run through a cipher context and
// passed on, what is read from next is delivered after the cipher.  The
// final block comes at a flush (writing) or at the end of input (reading);
// whether it went well (for decryption: whether the padding was right)
// stays in `ok`, which BIO_C_GET_CIPHER_STATUS answers: a reader that
// reads until 0 asks it before taking what it read for the message.
#include <kovrel/bio.h>
#include <kovrel/evp.h>

#include "internal/bio.h"
#include "internal/mem.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kChunk = 8192;       // input read or written at once
constexpr int kReadPiece = 256;    // input given to the cipher at once when reading into the state
constexpr int kReadStart = 288;    // raw input starts here: 256 + the largest block
constexpr size_t kBufSize = 8480;  // room for a chunk's output and one block, or the read area

struct BIO_ENC_CTX {
    int32_t buf_len = 0;
    int32_t buf_off = 0;
    int32_t cont = 1;
    int32_t finished = 0;
    int32_t ok = 1;
    EVP_CIPHER_CTX *cipher = nullptr;
    unsigned char *read_start = nullptr;
    unsigned char *read_end = nullptr;
    unsigned char buf[kBufSize];

    BIO_ENC_CTX() : cipher(EVP_CIPHER_CTX_new()) { read_start = read_end = buf + kReadStart; }
    ~BIO_ENC_CTX() {
        EVP_CIPHER_CTX_free(cipher);
        KOVREL_mem_wipe(buf, sizeof buf);  // plaintext or keystream-derived output
    }
    BIO_ENC_CTX(const BIO_ENC_CTX &) = delete;
    BIO_ENC_CTX &operator=(const BIO_ENC_CTX &) = delete;
    [[nodiscard]] bool complete() const { return cipher != nullptr; }
};

BIO_ENC_CTX *state(BIO *b) { return static_cast<BIO_ENC_CTX *>(b->data); }

int enc_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<BIO_ENC_CTX>()) ? 1 : 0; }

int enc_free(BIO *b) {
    if (b == nullptr || b->data == nullptr) {
        return 0;
    }
    return kvrl::bio::free_state<BIO_ENC_CTX>(b);
}

int enc_read(BIO *b, char *outp, int outl) {
    BIO_ENC_CTX *s = b->data != nullptr ? state(b) : nullptr;
    if (outp == nullptr || s == nullptr || b->next == nullptr) {
        return 0;
    }
    auto *out = reinterpret_cast<unsigned char *>(outp);
    int ret = 0;
    if (s->buf_len > 0) {
        const int n = std::min(s->buf_len - s->buf_off, outl);
        std::memcpy(out, s->buf + s->buf_off, static_cast<size_t>(n));
        ret = n;
        out += n;
        outl -= n;
        s->buf_off += n;
        if (s->buf_len == s->buf_off) {
            s->buf_len = 0;
            s->buf_off = 0;
        }
    }
    int bs = EVP_CIPHER_CTX_get_block_size(s->cipher);
    if (bs <= 0) {
        return ret;  // no cipher set
    }
    if (bs == 1) {
        bs = 0;
    }
    int i = 0;
    while (outl > 0 && s->cont > 0) {
        if (s->read_start == s->read_end) {
            s->read_start = s->read_end = s->buf + kReadStart;
            i = BIO_read(b->next, s->read_start, kChunk);
            if (i > 0) {
                s->read_end += i;
            }
        } else {
            i = static_cast<int>(s->read_end - s->read_start);
        }
        if (i <= 0) {
            if ((b->next->flags & BIO_FLAGS_SHOULD_RETRY) != 0) {
                if (ret == 0) {
                    ret = i;
                }
                break;
            }
            // The end of input: the final block.
            s->cont = i;
            s->finished = 1;
            s->ok = EVP_CipherFinal_ex(s->cipher, s->buf, &s->buf_len);
            s->buf_off = 0;
        } else {
            if (outl > kReadPiece) {
                // Room enough: straight into the caller's buffer, leaving a
                // block of room for what the cipher held back.
                const int n = std::min(outl - bs, i);
                int got = 0;
                if (EVP_CipherUpdate(s->cipher, out, &got, s->read_start, n) == 0) {
                    kvrl::bio::clear_retry(b);
                    // The status says so on this path too: the read's 0
                    // alone would look like the end of a sound message.
                    s->ok = 0;
                    return 0;
                }
                ret += got;
                out += got;
                outl -= got;
                s->read_start += n;
                if (n == i) {
                    continue;  // the input is used up
                }
                i -= n;
            }
            const int n = std::min(i, kReadPiece);
            if (EVP_CipherUpdate(s->cipher, s->buf, &s->buf_len, s->read_start, n) == 0) {
                kvrl::bio::clear_retry(b);
                s->ok = 0;
                return 0;
            }
            s->cont = 1;
            s->read_start += n;
            if (s->buf_len == 0) {
                continue;  // the cipher holds a block back
            }
        }
        const int n = std::min(s->buf_len, outl);
        std::memcpy(out, s->buf, static_cast<size_t>(n));
        ret += n;
        s->buf_off = n;
        outl -= n;
        out += n;
    }
    kvrl::bio::clear_retry(b);
    BIO_copy_next_retry(b);
    return ret == 0 ? s->cont : ret;
}

// Writes the output waiting in the state; false (with *result the write's
// answer) when next took none of it.
[[nodiscard]] bool drain(BIO *b, BIO_ENC_CTX *s, int *result) {
    while (s->buf_off < s->buf_len) {
        const int i = BIO_write(b->next, s->buf + s->buf_off, s->buf_len - s->buf_off);
        if (i <= 0) {
            BIO_copy_next_retry(b);
            *result = i;
            return false;
        }
        s->buf_off += i;
    }
    return true;
}

int enc_write(BIO *b, const char *inp, int inl) {
    BIO_ENC_CTX *s = b->data != nullptr ? state(b) : nullptr;
    if (s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    int result = 0;
    if (!drain(b, s, &result)) {
        return result;
    }
    if (inp == nullptr || inl <= 0) {
        return 0;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(inp);
    const int total = inl;
    s->buf_off = 0;
    while (inl > 0) {
        const int n = std::min(inl, kChunk);
        if (EVP_CipherUpdate(s->cipher, s->buf, &s->buf_len, in, n) == 0) {
            kvrl::bio::clear_retry(b);
            s->ok = 0;
            return 0;
        }
        inl -= n;
        in += n;
        s->buf_off = 0;
        if (!drain(b, s, &result)) {
            return total - inl;  // this chunk is taken; its output waits
        }
        s->buf_len = 0;
        s->buf_off = 0;
    }
    BIO_copy_next_retry(b);
    return total;
}

long forward_with_retry(BIO *b, int cmd, long num, void *ptr) {
    kvrl::bio::clear_retry(b);
    const long r = BIO_ctrl(b->next, cmd, num, ptr);
    BIO_copy_next_retry(b);
    return r;
}

long enc_flush(BIO *b, BIO_ENC_CTX *s, long num, void *ptr) {
    for (;;) {
        while (s->buf_len != s->buf_off) {
            const int pending = s->buf_len - s->buf_off;
            const int i = enc_write(b, nullptr, 0);
            if (i < 0 || s->buf_len - s->buf_off == pending) {
                return i;
            }
        }
        if (s->finished != 0) {
            break;
        }
        s->finished = 1;
        s->buf_off = 0;
        s->ok = EVP_CipherFinal_ex(s->cipher, s->buf, &s->buf_len);
        if (s->ok <= 0) {
            return s->ok;
        }
    }
    return forward_with_retry(b, BIO_C_FLUSH, num, ptr);
}

long enc_ctrl(BIO *b, int cmd, long num, void *ptr) {
    BIO_ENC_CTX *s = b->data != nullptr ? state(b) : nullptr;
    if (s == nullptr) {
        return cmd == BIO_C_EOF ? 1 : 0;
    }
    switch (cmd) {
    case BIO_C_RESET:
        s->buf_len = s->buf_off = 0;
        s->finished = 0;
        s->read_start = s->read_end = s->buf + kReadStart;
        s->cont = 1;
        s->ok = 1;
        if (EVP_CipherInit_ex(s->cipher, nullptr, nullptr, nullptr, nullptr, -1) == 0) {
            return 0;
        }
        return BIO_ctrl(b->next, cmd, num, ptr);
    case BIO_C_EOF:
        return s->cont <= 0 || b->next == nullptr ? 1 : BIO_ctrl(b->next, cmd, num, ptr);
    case BIO_C_PENDING:
    case BIO_C_WPENDING: {
        const long n = s->buf_len - s->buf_off;
        return n > 0 ? n : BIO_ctrl(b->next, cmd, num, ptr);
    }
    case BIO_C_FLUSH:
        return enc_flush(b, s, num, ptr);
    case BIO_C_DUP_STATE: {
        BIO *dup = static_cast<BIO *>(ptr);
        const int r = EVP_CIPHER_CTX_copy(state(dup)->cipher, s->cipher);
        if (r != 0) {
            dup->init = 1;
        }
        return r;
    }
    case BIO_C_RUN_STATE_MACHINE:
        return forward_with_retry(b, cmd, num, ptr);
    case BIO_C_GET_CIPHER_STATUS:
        return s->ok;
    case BIO_C_GET_CIPHER_CTX:
        *static_cast<EVP_CIPHER_CTX **>(ptr) = s->cipher;
        b->init = 1;
        return 1;
    default:
        return BIO_ctrl(b->next, cmd, num, ptr);
    }
}

long enc_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) {
    return b->next != nullptr ? BIO_callback_ctrl(b->next, cmd, fp) : 0;
}

constexpr BIO_METHOD kCipher = {
    .type = BIO_TYPE_CIPHER,
    .name = "cipher",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = enc_write,
    .bread_ex = bio_read_old_adapter,
    .bread = enc_read,
    .ctrl = enc_ctrl,
    .create = enc_new,
    .destroy = enc_free,
    .callback_ctrl = enc_callback_ctrl,
};

}  // namespace

extern "C" const BIO_METHOD *BIO_f_cipher(void) { return &kCipher; }

extern "C" int BIO_set_cipher(BIO *b, const EVP_CIPHER *c, const unsigned char *k, const unsigned char *i, int enc) {
    if (b == nullptr || b->data == nullptr || b->method != &kCipher) {
        return 0;
    }
    BIO_ENC_CTX *s = state(b);
    auto *argp = reinterpret_cast<const char *>(c);
    if (b->callback != nullptr && kvrl::call_app(b->callback, b, BIO_OP_CTRL, argp, size_t{0}, BIO_C_SET,
                                                 static_cast<long>(enc), 1L, static_cast<size_t *>(nullptr)) <= 0) {
        return 0;
    }
    b->init = 1;
    if (EVP_CipherInit_ex(s->cipher, c, nullptr, k, i, enc) == 0) {
        return 0;
    }
    if (b->callback != nullptr) {
        return static_cast<int>(kvrl::call_app(b->callback, b, BIO_OP_CTRL | BIO_OP_AFTER, argp, size_t{0}, BIO_C_SET,
                                               static_cast<long>(enc), 1L, static_cast<size_t *>(nullptr)));
    }
    return 1;
}
