// Base64: the streaming coder over EVP_ENCODE_CTX (lines of 64 characters
// when encoding; whitespace, line ends and an end marker "-" allowed when
// decoding) and the whole-buffer calls.
#include "internal/evp_encode.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <bit>
#include <climits>
#include <cstring>

namespace kvrl::evp {
namespace {

constexpr size_t kLineBytes = 48;  // input bytes per line of the streaming encoder
constexpr int kDecodeChunk = 64;   // characters the decoder holds before it decodes them

// All ones when lo <= x <= hi, else zero; x, lo and hi far from the int range's ends.
inline uint32_t in_range(int32_t x, int32_t lo, int32_t hi) noexcept {
    return ct::value_barrier(static_cast<uint32_t>(((lo - 1 - x) & (x - hi - 1)) >> 31));
}

// The alphabet characters of 6-bit values, one in each byte of a word
// (the first in the top byte), a word at a time.  A byte's character is
// its value plus 'A', plus 6 from 26 on ('a' - 26), minus 75 from 52 on
// ('0' - 52), minus 15 more from 62 ('+') and plus 3 from 63 ('/'); each
// "from k on" is the carry of value + (128 - k) into the byte's top bit.
// The additions stay below 256 in every byte and the subtractions below
// what was added, so no byte carries into or borrows from the next.  CT: no
// branch, no table.
template <class W>
constexpr W kLanes = static_cast<W>(~W{0}) / 0xFF;

// The word constants of the arithmetic, made once per run and kept in
// registers: left to itself the compiler builds each one again for every
// word (two instructions apiece on PowerPC, one on x86-64).
template <class W>
struct Constants {
    W from26 = ct::value_barrier(static_cast<W>((0x80 - 26) * kLanes<W>));
    W from52 = ct::value_barrier(static_cast<W>((0x80 - 52) * kLanes<W>));
    W from62 = ct::value_barrier(static_cast<W>((0x80 - 62) * kLanes<W>));
    W from63 = ct::value_barrier(static_cast<W>((0x80 - 63) * kLanes<W>));
    W upper = ct::value_barrier(static_cast<W>('A' * kLanes<W>));
    W ones = ct::value_barrier(kLanes<W>);
};

// 1 in the bytes whose value (0..63) is at least k (from = (128 - k) in
// every byte), else 0.
template <class W>
inline W lanes_at_least(W x, W from, W ones) noexcept {
    return ct::value_barrier(static_cast<W>(((x + from) >> 7) & ones));
}

template <class W>
inline W encode_chars(W x, const Constants<W> &k) noexcept {
    const W up = static_cast<W>(x + k.upper + lanes_at_least<W>(x, k.from26, k.ones) * 6 +
                                lanes_at_least<W>(x, k.from63, k.ones) * 3);
    const W down =
        static_cast<W>(lanes_at_least<W>(x, k.from52, k.ones) * 75 + lanes_at_least<W>(x, k.from62, k.ones) * 15);
    return static_cast<W>(up - down);
}

// The four 6-bit values of three bytes (the low 24 bits of w), one to a
// byte, the first on top: the halves move apart, then the quarters.
inline uint32_t spread24(uint32_t w) noexcept {
    w = (w & 0xFFF000u) << 4 | (w & 0xFFFu);
    return (w & 0x0FC00FC0u) << 2 | (w & 0x003F003Fu);
}

// The eight 6-bit values of six bytes (the low 48 bits of w), likewise.
inline uint64_t spread48(uint64_t w) noexcept {
    w = (w & 0xFFFFFF000000u) << 8 | (w & 0xFFFFFFu);
    w = (w & 0x00FFF00000FFF000u) << 4 | (w & 0x00000FFF00000FFFu);
    return (w & 0x0FC00FC00FC00FC0u) << 2 | (w & 0x003F003F003F003Fu);
}

// The four characters of three bytes.
inline void encode_group(unsigned char *out, const unsigned char *in, const Constants<uint32_t> &k) noexcept {
    const uint32_t w = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
    // Through a local word so that the compiler stores the four at once
    // (it cannot tell that the output overlaps nothing it reads).
    unsigned char chars[4];
    store_be32(chars, encode_chars<uint32_t>(spread24(w), k));
    std::memcpy(out, chars, sizeof chars);
}

// The eight characters of six bytes.
inline void encode_two_groups(unsigned char *out, const unsigned char *in, const Constants<uint64_t> &k) noexcept {
    const uint64_t w = static_cast<uint64_t>(load_be32(in)) << 16 | load_be16(in + 4);
    unsigned char chars[8];
    store_be64(chars, encode_chars<uint64_t>(spread48(w), k));
    std::memcpy(out, chars, sizeof chars);
}

// Where a 64-bit word is a register, six bytes go at a time; on a 32-bit
// target (PowerPC) three, since a 64-bit word costs two of everything.
constexpr bool kWideWords = sizeof(void *) >= 8;

#if defined(__SSE2__)
// Where the processor has 16-byte vector registers in every model (x86-64
// has SSE2 throughout), twelve bytes go at a time: the two words of six
// bytes each are spread in the two halves of one register, the 6-bit
// values in the order of the text from the register's lowest byte on, and
// the sixteen characters told from their values by bytewise comparisons,
// whose all-ones results select the offsets.  The register is then stored
// as it is: these targets are little-endian, so its lowest byte goes
// first.  The compiler's generic vectors.  CT: no branch, no table.
using Words2 = uint64_t __attribute__((vector_size(16)));
using Bytes16 = int8_t __attribute__((vector_size(16)));
static_assert(std::endian::native == std::endian::little);

// The sixteen characters of two words of six bytes each (the low 48 bits
// of a and of b, the first byte on top).  Each step moves the upper part
// of a field down and the lower part up: the quarters of 24 bits, then the
// 12-bit halves, then the 6-bit values.
inline void encode_four_groups(unsigned char *out, uint64_t a, uint64_t b) noexcept {
    Words2 w = {a, b};
    w = (w & 0xFFFFFFu) << 32 | (w >> 24 & 0xFFFFFFu);
    w = (w & 0x00000FFF00000FFFu) << 16 | (w >> 12 & 0x00000FFF00000FFFu);
    w = (w & 0x003F003F003F003Fu) << 8 | (w >> 6 & 0x003F003F003F003Fu);
    const Bytes16 x = std::bit_cast<Bytes16>(w);
    // The offsets first, then the values: no byte leaves -128..127.
    const Bytes16 offset = ((x > 25) & 6) - ((x > 51) & 75) - ((x > 61) & 15) + ((x > 62) & 3) + 'A';
    const Bytes16 chars = x + offset;
    std::memcpy(out, &chars, sizeof chars);
}

// The characters of n bytes, n a multiple of 12; `readable` bytes may be
// read from in (at least n): the six bytes of a group are read as eight
// where two more follow them.
inline size_t encode_run_vector(unsigned char *out, const unsigned char *in, size_t n, size_t readable) noexcept {
    size_t i = 0;
    for (; n - i >= 12 && readable - i >= 14; i += 12, out += 16) {
        encode_four_groups(out, load_be64(in + i) >> 16, load_be64(in + i + 6) >> 16);
    }
    for (; n - i >= 12; i += 12, out += 16) {
        encode_four_groups(out, uint64_t{load_be32(in + i)} << 16 | load_be16(in + i + 4),
                           uint64_t{load_be32(in + i + 6)} << 16 | load_be16(in + i + 10));
    }
    return i;
}
#endif

// The characters of n bytes, n a multiple of 3; `readable` bytes may be
// read from in (at least n).
inline void encode_run(unsigned char *out, const unsigned char *in, size_t n, size_t readable) noexcept {
    size_t i = 0;
#if defined(__SSE2__)
    i = encode_run_vector(out, in, n, readable);
    out += i / 3 * 4;
#else
    (void)readable;
#endif
    if constexpr (kWideWords) {
        const Constants<uint64_t> k;
        for (; n - i >= 6; i += 6, out += 8) {
            encode_two_groups(out, in + i, k);
        }
    }
    const Constants<uint32_t> k;
    for (; i < n; i += 3, out += 4) {
        encode_group(out, in + i, k);
    }
}

// All ones when lo <= x <= hi, else zero, for a byte x: both differences
// are negative only inside the range, and their sign fills the word.  No
// barrier: the caller puts one on the byte.
inline int32_t byte_in_range(int32_t x, int32_t lo, int32_t hi) noexcept { return ((lo - 1 - x) & (x - hi - 1)) >> 8; }

// The 6-bit value of an alphabet character, or -1 for any other byte.
// CT: no branch, no table.  (This runs on every character of a PEM key
// body: one barrier on the byte keeps the compiler from branching on it,
// and the ranges cost four operations each.)
inline int32_t decode_value(unsigned char ch) noexcept {
    const auto x = static_cast<int32_t>(ct::value_barrier(static_cast<uint32_t>(ch)));
    int32_t v = -1;
    v += byte_in_range(x, 'A', 'Z') & (x - 'A' + 1);
    v += byte_in_range(x, 'a', 'z') & (x - 'a' + 27);
    v += byte_in_range(x, '0', '9') & (x - '0' + 53);
    v += byte_in_range(x, '+', '+') & 63;
    v += byte_in_range(x, '/', '/') & 64;
    return v;
}

// The 6-bit values of four characters (the first in the top byte of w),
// one to a byte, into v; the result has the top bit of each byte set where
// that character is of the alphabet.  Each range is two subtractions whose
// borrows stay in their byte (the characters' top bits are set first; a
// byte from 0x80 is no alphabet character), and the values are selected
// by the ranges' masks.  CT: no branch, no table.
inline uint32_t decode_four(uint32_t w, uint32_t *v) noexcept {
    constexpr uint32_t kL = 0x01010101u, kH = 0x80808080u, kLow = 0x7F7F7F7Fu;
    const uint32_t x = ct::value_barrier(w) & kLow;
    const uint32_t xh = x | kH;
    const auto in = [&](uint32_t lo, uint32_t hi) { return (xh - lo * kL) & ((hi * kL | kH) - x) & kH; };
    const auto mask = [](uint32_t top) { return (top >> 7) * 0xFFu; };
    const uint32_t upper = in('A', 'Z'), lower = in('a', 'z'), digit = in('0', '9');
    const uint32_t plus = in('+', '+'), slash = in('/', '/');
    *v = (mask(upper) & ((xh - 'A' * kL) & kLow)) | (mask(lower) & ((xh - ('a' - 26) * kL) & kLow)) |
         (mask(digit) & ((x + 4 * kL) & kLow)) | (mask(plus) & (62 * kL)) | (mask(slash) & (63 * kL));
    return (upper | lower | digit | plus | slash) & ~(w & kH);
}

// What a character is to the decoder.  Only whether it is an alphabet
// character becomes public, so that the decoder can branch on it.
enum class Class { alphabet, pad, space, eol, cr, end, invalid };

Class classify(unsigned char c) noexcept {
    if (ct::declassify(static_cast<uint32_t>(decode_value(c)) >> 31) == 0) {
        return Class::alphabet;
    }
    switch (c) {
    case '=':
        return Class::pad;
    case '\t':
    case ' ':
        return Class::space;
    case '\n':
        return Class::eol;
    case '\r':
        return Class::cr;
    case '-':
        return Class::end;
    default:
        return Class::invalid;  // other control characters, punctuation and every byte from 0x80
    }
}

// Whitespace, line ends and the end marker: what is dropped around base64 text.
bool is_separator(Class k) noexcept {
    return k == Class::space || k == Class::eol || k == Class::cr || k == Class::end;
}

// Whether a character is "="; only that becomes public.
bool is_pad(unsigned char c) noexcept { return ct::declassify(in_range(c, '=', '=')) != 0; }

// The "=" at the end of a run of characters: 0, 1 or 2.
int trailing_pad(const unsigned char *p, size_t n) noexcept {
    int pad = 0;
    if (n > 0 && is_pad(p[n - 1])) {
        ++pad;
        if (n > 1 && is_pad(p[n - 2])) {
            ++pad;
        }
    }
    return pad;
}

}  // namespace

size_t evp_base64_encode_blocks(const EVP_ENCODE_CTX *ctx, unsigned char *out, const unsigned char *in,
                                size_t n) noexcept {
    const bool newlines = ctx != nullptr && (ctx->flags & EVP_ENCODE_CTX_NO_NEWLINES) == 0;
    size_t o = 0;
    size_t i = 0;
    if (newlines) {
        // Whole lines: 48 bytes, 64 characters and the newline.
        for (; n - i >= kLineBytes; i += kLineBytes) {
            encode_run(out + o, in + i, kLineBytes, n - i);
            o += kLineBytes / 3 * 4;
            out[o++] = '\n';
        }
    }
    const size_t whole = (n - i) / 3 * 3;
    encode_run(out + o, in + i, whole, n - i);
    o += whole / 3 * 4;
    i += whole;
    if (i < n) {
        // One or two bytes left; n is then no multiple of 48, so no newline follows.
        const unsigned char last[3] = {in[i], n - i == 2 ? in[i + 1] : static_cast<unsigned char>(0), 0};
        encode_group(out + o, last, Constants<uint32_t>{});
        if (n - i == 1) {
            out[o + 2] = '=';
        }
        out[o + 3] = '=';
        o += 4;
    }
    out[o] = '\0';
    return o;
}

int evp_base64_decode_block(const EVP_ENCODE_CTX * /*ctx*/, unsigned char *out, const unsigned char *in, size_t n,
                            int pad) noexcept {
    if (pad < -1 || pad > 2) {
        return -1;
    }
    while (n > 0 && classify(*in) == Class::space) {
        ++in;
        --n;
    }
    while (n > 3 && is_separator(classify(in[n - 1]))) {
        --n;
    }
    if (n % 4 != 0) {
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    if (pad == -1) {
        pad = (is_pad(in[n - 2]) ? 1 : 0) + (is_pad(in[n - 1]) ? 1 : 0);
    }
    const size_t groups = n / 4;
    uint32_t bad = 0;
    size_t o = 0;
    for (size_t g = 0; g < groups; ++g) {
        uint32_t w = 0;
        for (size_t j = 0; j < 4; ++j) {
            const unsigned char c = in[4 * g + j];
            const int32_t v = decode_value(c);
            const uint32_t is_pad = in_range(c, '=', '=');
            const uint32_t not_alpha = static_cast<uint32_t>(v) >> 31;
            bad |= not_alpha & ~is_pad;
            w = w << 6 | (static_cast<uint32_t>(v) & ~is_pad & 63);  // "=" is zero bits
        }
        const size_t take = g + 1 < groups ? 3 : static_cast<size_t>(3 - pad);
        const unsigned char bytes[3] = {static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 8),
                                        static_cast<unsigned char>(w)};
        std::memcpy(out + o, bytes, take);
        o += take;
    }
    if (ct::declassify(bad) != 0) {
        return -1;
    }
    return static_cast<int>(o);
}

}  // namespace kvrl::evp

using kvrl::evp::Class;
using kvrl::evp::kDecodeChunk;
using kvrl::evp::kLineBytes;

extern "C" {

EVP_ENCODE_CTX *EVP_ENCODE_CTX_new(void) { return static_cast<EVP_ENCODE_CTX *>(KVRL_ZALLOC(sizeof(EVP_ENCODE_CTX))); }

void EVP_ENCODE_CTX_free(EVP_ENCODE_CTX *ctx) {
    if (ctx != nullptr) {
        KVRL_CLEAR_FREE(ctx, sizeof *ctx);  // it may hold bytes of the message
    }
}

int EVP_ENCODE_CTX_copy(EVP_ENCODE_CTX *dctx, const EVP_ENCODE_CTX *sctx) {
    if (dctx == nullptr || sctx == nullptr) {
        return 0;
    }
    std::memcpy(dctx, sctx, sizeof *dctx);
    return 1;
}

int EVP_ENCODE_CTX_num(const EVP_ENCODE_CTX *ctx) { return ctx != nullptr ? ctx->num : 0; }

void EVP_EncodeInit(EVP_ENCODE_CTX *ctx) {
    if (ctx != nullptr) {
        KOVREL_mem_wipe(ctx, sizeof *ctx);
    }
}

int EVP_EncodeUpdate(EVP_ENCODE_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
    if (outl == nullptr) {
        return 0;
    }
    *outl = 0;
    if (ctx == nullptr || ctx->num < 0 || ctx->num >= static_cast<int>(kLineBytes) || inl <= 0 || in == nullptr ||
        out == nullptr) {
        return 0;  // a held count outside 0..47 is no encoding state
    }
    const auto held = static_cast<size_t>(ctx->num);
    const auto len = static_cast<size_t>(inl);
    if (len < kLineBytes - held) {
        std::memcpy(ctx->enc_data + held, in, len);
        ctx->num += inl;
        return 1;
    }
    // Whole lines go out now; refuse before writing when their count would not fit the result.
    const size_t lines = (held + len) / kLineBytes;
    const size_t per_line = (ctx->flags & kvrl::evp::EVP_ENCODE_CTX_NO_NEWLINES) != 0 ? 64 : 65;
    if (lines > static_cast<size_t>(INT_MAX) / per_line) {
        // The count would not fit the result: refused before anything is
        // written, so the held bytes are not lost with it.
        return 0;
    }
    size_t o = 0;
    if (held > 0) {
        const size_t take = kLineBytes - held;
        std::memcpy(ctx->enc_data + held, in, take);
        o += kvrl::evp::evp_base64_encode_blocks(ctx, out, ctx->enc_data, kLineBytes);
        in += take;
        inl -= static_cast<int>(take);
    }
    const size_t whole = static_cast<size_t>(inl) / kLineBytes * kLineBytes;
    if (whole > 0) {
        o += kvrl::evp::evp_base64_encode_blocks(ctx, out + o, in, whole);
        in += whole;
        inl -= static_cast<int>(whole);
    }
    KOVREL_mem_wipe(ctx->enc_data, sizeof ctx->enc_data);
    std::memcpy(ctx->enc_data, in, static_cast<size_t>(inl));
    ctx->num = inl;
    *outl = static_cast<int>(o);
    return 1;
}

void EVP_EncodeFinal(EVP_ENCODE_CTX *ctx, unsigned char *out, int *outl) {
    if (outl != nullptr) {
        *outl = 0;
    }
    if (ctx == nullptr || ctx->num <= 0 || ctx->num >= static_cast<int>(kLineBytes) || out == nullptr ||
        outl == nullptr) {
        return;
    }
    size_t o = kvrl::evp::evp_base64_encode_blocks(ctx, out, ctx->enc_data, static_cast<size_t>(ctx->num));
    if ((ctx->flags & kvrl::evp::EVP_ENCODE_CTX_NO_NEWLINES) == 0) {
        out[o++] = '\n';
    }
    out[o] = '\0';
    KOVREL_mem_wipe(ctx->enc_data, sizeof ctx->enc_data);
    ctx->num = 0;
    *outl = static_cast<int>(o);
}

int EVP_EncodeBlock(unsigned char *t, const unsigned char *f, int n) {
    if (t == nullptr) {
        return n <= 0 ? 0 : -1;
    }
    if (n <= 0) {
        *t = '\0';
        return 0;
    }
    if (n > INT_MAX / 4 * 3) {
        return -1;  // 4 * ceil(n / 3) would not fit the result
    }
    if (f == nullptr) {
        return -1;
    }
    return static_cast<int>(kvrl::evp::evp_base64_encode_blocks(nullptr, t, f, static_cast<size_t>(n)));
}

void EVP_DecodeInit(EVP_ENCODE_CTX *ctx) { EVP_EncodeInit(ctx); }

}  // extern "C"

namespace kvrl::evp {
namespace {

// The values of four characters, one in each byte of *v (the first in the
// top byte); false when one is not of the alphabet.  By lane arithmetic:
// CT, only whether all four are of the alphabet becomes public.
inline bool four_values(const unsigned char *p, uint32_t *v) noexcept {
    const uint32_t w =
        static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
    return ct::declassify(kvrl::evp::decode_four(w, v) ^ 0x80808080u) == 0;
}

constexpr size_t kChunkBytes = kDecodeChunk / 4 * 3;

// A whole chunk of alphabet characters (no padding, no other character)
// into its bytes at chunk; false when the characters are not all of the
// alphabet.  CT as four_values.
inline bool whole_chunk(const unsigned char *p, unsigned char (&chunk)[kChunkBytes]) noexcept {
    for (int g = 0; g < kDecodeChunk / 4; ++g) {
        uint32_t v = 0;
        if (!four_values(p + 4 * g, &v)) {
            return false;
        }
        const uint32_t w = (v >> 24) << 18 | (v >> 16 & 63) << 12 | (v >> 8 & 63) << 6 | (v & 63);
        chunk[3 * g] = static_cast<unsigned char>(w >> 16);
        chunk[3 * g + 1] = static_cast<unsigned char>(w >> 8);
        chunk[3 * g + 2] = static_cast<unsigned char>(w);
    }
    return true;
}

int decode_update(EVP_ENCODE_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
    if (outl == nullptr) {
        return -1;
    }
    *outl = 0;
    if (ctx == nullptr || ctx->num < 0 || ctx->num >= kDecodeChunk || inl < 0 ||
        (inl > 0 && (in == nullptr || out == nullptr))) {
        return -1;  // a held count outside 0..63 is no decoding state
    }
    if (inl == 0) {
        return 0;
    }
    unsigned char *d = ctx->enc_data;
    int n = ctx->num;
    int pad = kvrl::evp::trailing_pad(d, static_cast<size_t>(n));
    // The 6-bit value of each held character ("=" is zero bits), worked out
    // once, when the character is classified: the held characters are only
    // alphabet characters followed by at most two "=", so their groups
    // decode without a second look.  CT: the values are secret; only
    // whether a character is of the alphabet becomes public.
    uint8_t vals[kDecodeChunk];
    int32_t held_bad = 0;  // a held character of neither kind: a state no decoding left
    for (int j = 0; j < n; ++j) {
        const int32_t v = kvrl::evp::decode_value(d[j]);
        const int32_t is_pad = kvrl::evp::byte_in_range(d[j], '=', '=');
        held_bad |= v & ~is_pad;
        vals[j] = static_cast<uint8_t>(v & 63 & ~is_pad);
    }
    bool end = false;
    int total = 0;
    int rv = 1;
    // Decodes the n characters held (a multiple of 4); false when they are
    // no valid base64 (padding alone).
    auto flush = [&]() {
        const int groups = n / 4;
        unsigned char *o = out + total;
        for (int g = 0; g < groups; ++g) {
            const uint8_t *v = vals + 4 * g;
            const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                               static_cast<uint32_t>(v[2]) << 6 | v[3];
            const int take = g + 1 < groups ? 3 : 3 - pad;
            o[0] = static_cast<unsigned char>(w >> 16);
            if (take > 1) {
                o[1] = static_cast<unsigned char>(w >> 8);
            }
            if (take > 2) {
                o[2] = static_cast<unsigned char>(w);
            }
            o += take;
        }
        const auto r = static_cast<int>(o - (out + total));
        n = 0;
        if (kvrl::ct::declassify(static_cast<uint32_t>(held_bad) >> 31) != 0 || (r == 0 && pad > 0)) {
            return false;
        }
        total += r;
        return true;
    };
    // A chunk decoded whole when nothing is held; its bytes go out once it
    // is known to be all alphabet (out may be in, a line behind).
    unsigned char chunk[kChunkBytes];
    for (int i = 0; i < inl; ++i) {
        // A whole chunk of alphabet characters while none is held (a PEM
        // body line) is decoded straight from the input, as holding and
        // flushing it would (nothing held means no held character was
        // bad: a failed flush ends the loop).
        while (n == 0 && pad == 0 && inl - i >= kDecodeChunk && whole_chunk(in + i, chunk)) {
            std::memcpy(out + total, chunk, kChunkBytes);
            total += static_cast<int>(kChunkBytes);
            i += kDecodeChunk;
        }
        // Four alphabet characters at a time (a body line is sixteen such
        // groups), held and flushed exactly as one at a time below would;
        // anything else takes the steps below.
        while (pad == 0 && n <= kDecodeChunk - 4 && inl - i >= 4) {
            uint32_t v = 0;
            if (!four_values(in + i, &v)) {
                break;
            }
            std::memcpy(d + n, in + i, 4);
            vals[n] = static_cast<uint8_t>(v >> 24);
            vals[n + 1] = static_cast<uint8_t>(v >> 16);
            vals[n + 2] = static_cast<uint8_t>(v >> 8);
            vals[n + 3] = static_cast<uint8_t>(v);
            n += 4;
            i += 4;
            if (n == kDecodeChunk && !flush()) {
                rv = -1;
                break;
            }
        }
        if (rv < 0 || i == inl) {
            break;
        }
        const unsigned char c = in[i];
        const int32_t v = kvrl::evp::decode_value(c);
        if (kvrl::ct::declassify(static_cast<uint32_t>(v) >> 31) == 0) {
            if (pad > 0) {
                rv = -1;  // data after padding
                break;
            }
            vals[n] = static_cast<uint8_t>(v);
            d[n++] = c;
        } else {
            const Class k = kvrl::evp::classify(c);
            if (k == Class::invalid) {
                rv = -1;
                break;
            }
            if (k == Class::pad && ++pad > 2) {
                rv = -1;
                break;
            }
            if (k == Class::end) {
                end = true;
                break;
            }
            if (k == Class::pad) {
                vals[n] = 0;
                d[n++] = c;
            }
        }
        if (n == kDecodeChunk && !flush()) {
            rv = -1;
            break;
        }
    }
    if (rv >= 0) {
        if (n % 4 != 0) {
            rv = end ? -1 : 1;  // the characters stay for the next call
        } else if (n > 0 && !flush()) {
            rv = -1;
        } else {
            rv = end || pad > 0 ? 0 : 1;
        }
    }
    KOVREL_mem_wipe(vals, sizeof vals);
    KOVREL_mem_wipe(chunk, sizeof chunk);
    ctx->num = n;
    *outl = total;
    return rv;
}

}  // namespace

}  // namespace kvrl::evp

extern "C" {

int EVP_DecodeUpdate(EVP_ENCODE_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
    return kvrl::evp::decode_update(ctx, out, outl, in, inl);
}

int EVP_DecodeFinal(EVP_ENCODE_CTX *ctx, unsigned char *out, int *outl) {
    if (outl == nullptr) {
        return -1;
    }
    *outl = 0;
    if (ctx == nullptr) {
        return -1;
    }
    if (ctx->num == 0) {
        return 1;
    }
    if (out == nullptr || ctx->num < 0 || ctx->num >= kDecodeChunk) {
        return -1;
    }
    // The update leaves characters only when they are no whole groups, so this fails.
    const int r = kvrl::evp::evp_base64_decode_block(ctx, out, ctx->enc_data, static_cast<size_t>(ctx->num), -1);
    if (r < 0) {
        return -1;
    }
    ctx->num = 0;
    *outl = r;
    return 1;
}

int EVP_DecodeBlock(unsigned char *t, const unsigned char *f, int n) {
    if (n < 0 || (n > 0 && (t == nullptr || f == nullptr))) {
        return -1;
    }
    return kvrl::evp::evp_base64_decode_block(nullptr, t, f, static_cast<size_t>(n), 0);
}

}  // extern "C"
