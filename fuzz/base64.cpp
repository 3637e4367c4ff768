// Base64 over arbitrary bytes.  The first byte picks the size of the
// pieces the streaming calls get, the second the BIO chain's flags; the
// rest is text to decode and bytes to encode.  Every output buffer has
// exactly the size the calls' contract names, so AddressSanitizer sees a
// byte written past it; and what the encoders write decodes back to the
// input, through the streaming calls, the block calls and the filter BIO.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using Bytes = std::basic_string<unsigned char>;
using Buffer = std::unique_ptr<unsigned char[]>;

struct Ctx {
    EVP_ENCODE_CTX *p = EVP_ENCODE_CTX_new();
    ~Ctx() { EVP_ENCODE_CTX_free(p); }
};

// The streaming decoder in pieces until an update answers 0 or -1; the
// result of the last call that ran (update or final).
int stream_decode(const Bytes &text, size_t piece, Bytes *out) {
    Ctx ctx;
    FUZZ_CHECK(ctx.p != nullptr);
    EVP_DecodeInit(ctx.p);
    int r = 1;
    for (size_t at = 0; at < text.size() && r == 1; at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        const size_t held = static_cast<size_t>(EVP_ENCODE_CTX_num(ctx.p));
        const size_t room = (held + n) / 4 * 3;
        Buffer buf(new unsigned char[room]);
        int outl = -1;
        r = EVP_DecodeUpdate(ctx.p, buf.get(), &outl, text.data() + at, static_cast<int>(n));
        FUZZ_CHECK(r >= -1 && r <= 1);
        FUZZ_CHECK(outl >= 0 && static_cast<size_t>(outl) <= room);
        const int now = EVP_ENCODE_CTX_num(ctx.p);
        FUZZ_CHECK(now >= 0 && now < 64);
        out->append(buf.get(), static_cast<size_t>(outl));
    }
    if (r >= 0) {
        const size_t held = static_cast<size_t>(EVP_ENCODE_CTX_num(ctx.p));
        Buffer buf(new unsigned char[held / 4 * 3 + 1]);
        int outl = -1;
        const int f = EVP_DecodeFinal(ctx.p, buf.get(), &outl);
        FUZZ_CHECK(f == 1 || f == -1);
        FUZZ_CHECK(held == 0 ? f == 1 : f == -1);  // what is held makes no whole group
        FUZZ_CHECK(outl == 0);
        r = f < 0 ? -1 : r;
    }
    return r;
}

Bytes stream_encode(const Bytes &data, size_t piece) {
    Ctx ctx;
    FUZZ_CHECK(ctx.p != nullptr);
    EVP_EncodeInit(ctx.p);
    Bytes text;
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        const size_t held = static_cast<size_t>(EVP_ENCODE_CTX_num(ctx.p));
        const size_t lines = (held + n) / 48;
        const size_t room = lines > 0 ? lines * 65 + 1 : 0;  // nothing at all is written without a whole line
        Buffer buf(new unsigned char[room]);
        int outl = -1;
        FUZZ_CHECK(EVP_EncodeUpdate(ctx.p, buf.get(), &outl, data.data() + at, static_cast<int>(n)) == 1);
        FUZZ_CHECK(static_cast<size_t>(outl) == lines * 65);
        text.append(buf.get(), static_cast<size_t>(outl));
    }
    const size_t held = static_cast<size_t>(EVP_ENCODE_CTX_num(ctx.p));
    const size_t room = held > 0 ? 4 * ((held + 2) / 3) + 2 : 0;
    Buffer buf(new unsigned char[room]);
    int outl = -1;
    EVP_EncodeFinal(ctx.p, buf.get(), &outl);
    FUZZ_CHECK(outl >= 0 && (held == 0 || static_cast<size_t>(outl) == room - 1));
    text.append(buf.get(), static_cast<size_t>(outl));
    return text;
}

void block_calls(const Bytes &input) {
    const int n = static_cast<int>(input.size());
    // Any text: at most 3 bytes per 4 characters.
    const size_t room = input.size() / 4 * 3;
    Buffer dec(new unsigned char[room]);
    const int d = EVP_DecodeBlock(dec.get(), input.data(), n);
    FUZZ_CHECK((d == -1 || d % 3 == 0) && static_cast<size_t>(std::max(d, 0)) <= room);
    // Encoded and decoded back, the bytes and the zero bytes of the padding.
    const size_t chars = 4 * ((input.size() + 2) / 3);
    Buffer enc(new unsigned char[chars + 1]);
    FUZZ_CHECK(EVP_EncodeBlock(enc.get(), input.data(), n) == static_cast<int>(chars));
    Buffer back(new unsigned char[chars / 4 * 3]);
    FUZZ_CHECK(EVP_DecodeBlock(back.get(), enc.get(), static_cast<int>(chars)) == static_cast<int>(chars / 4 * 3));
    FUZZ_CHECK(std::equal(input.begin(), input.end(), back.get()));
    FUZZ_CHECK(
        std::all_of(back.get() + input.size(), back.get() + chars / 4 * 3, [](unsigned char c) { return c == 0; }));
}

// Reads the filter's decoding of the text in calls of `piece` bytes.
Bytes bio_decode(const Bytes &text, int flags, size_t piece, bool retries) {
    BIO *chain = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (retries) {
        chain = BIO_push(BIO_new(BIO_f_retry_test()), chain);
    }
    BIO *b = BIO_push(BIO_new(BIO_f_base64()), chain);
    FUZZ_CHECK(b != nullptr && BIO_next(b) == chain);
    BIO_set_flags(b, flags);
    Bytes out;
    Buffer buf(new unsigned char[piece]);
    for (size_t calls = 0; calls < 4 * text.size() + 64; ++calls) {
        const int r = BIO_read(b, buf.get(), static_cast<int>(piece));
        FUZZ_CHECK(r <= static_cast<int>(piece));
        if (r > 0) {
            out.append(buf.get(), static_cast<size_t>(r));
        } else if (r == 0 || BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY) == 0) {
            break;
        }
    }
    FUZZ_CHECK(out.size() <= text.size() / 4 * 3 + 3);
    BIO_free_all(b);
    return out;
}

Bytes bio_encode(const Bytes &data, int flags, size_t piece) {
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *b = BIO_push(BIO_new(BIO_f_base64()), mem);
    FUZZ_CHECK(b != nullptr && BIO_next(b) == mem);
    BIO_set_flags(b, flags);
    for (size_t at = 0; at < data.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, data.size() - at));
        FUZZ_CHECK(BIO_write(b, data.data() + at, n) == n);
    }
    FUZZ_CHECK(BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr) == 1);
    char *p = nullptr;
    const long len = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    Bytes text = len > 0 ? Bytes(reinterpret_cast<unsigned char *>(p), static_cast<size_t>(len)) : Bytes();
    BIO_free_all(b);
    return text;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2 || data.size() > 1 << 14) {
        return;
    }
    const size_t piece = static_cast<size_t>(data[0] % 97) + 1;
    const int flags = (data[1] & 1) != 0 ? BIO_FLAG_BASE64_NO_NL : 0;
    const bool retries = (data[1] & 2) != 0;
    const Bytes input(data.begin() + 2, data.end());

    Bytes decoded;
    stream_decode(input, piece, &decoded);
    block_calls(input);
    bio_decode(input, flags, piece, retries);

    // What the encoders write decodes back to the input.
    const Bytes text = stream_encode(input, piece);
    Bytes back;
    FUZZ_CHECK(stream_decode(text, piece, &back) >= 0);
    FUZZ_CHECK(back == input);
    const Bytes bio_text = bio_encode(input, flags, piece);
    FUZZ_CHECK(flags != 0 || bio_text == text);
    FUZZ_CHECK(bio_decode(bio_text, flags, piece, retries) == input);
    ERR_clear_all();
}
