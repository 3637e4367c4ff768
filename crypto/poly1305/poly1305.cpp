// Poly1305: the front end over the processor routines, and the integer form
// (radix 2^32, 32 x 32 -> 64-bit products).
#include "internal/poly1305.h"

#include "poly1305_local.h"
#include "internal/cpu.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>
#include <new>

namespace kvrl {
namespace {

// State of the integer form: the accumulator h in radix 2^32 (h[4] holds
// the bits above 128) and the clamped key half r.
struct IntState {
    uint32_t h[5];
    uint32_t r[4];
};
static_assert(sizeof(IntState) <= sizeof(POLY1305_CTX::opaque));

}  // namespace

namespace poly1305_detail {

void finish(const uint32_t h[5], unsigned char mac[16], const uint32_t nonce[4]) noexcept {
    // Fold what lies above 2^130 once more, so that h stays below
    // 2 * (2^130 - 5) for the single conditional subtraction below.
    uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
    uint64_t c = uint64_t(h4 >> 2) * 5;
    h4 &= 3;
    uint64_t t = uint64_t(h0) + c;
    h0 = static_cast<uint32_t>(t);
    t = uint64_t(h1) + (t >> 32);
    h1 = static_cast<uint32_t>(t);
    t = uint64_t(h2) + (t >> 32);
    h2 = static_cast<uint32_t>(t);
    t = uint64_t(h3) + (t >> 32);
    h3 = static_cast<uint32_t>(t);
    h4 += static_cast<uint32_t>(t >> 32);

    // g = h + 5; when g reaches 2^130, h >= p and g - 2^130 = h - p.
    t = uint64_t(h0) + 5;
    uint32_t g0 = static_cast<uint32_t>(t);
    t = uint64_t(h1) + (t >> 32);
    uint32_t g1 = static_cast<uint32_t>(t);
    t = uint64_t(h2) + (t >> 32);
    uint32_t g2 = static_cast<uint32_t>(t);
    t = uint64_t(h3) + (t >> 32);
    uint32_t g3 = static_cast<uint32_t>(t);
    uint32_t g4 = h4 + static_cast<uint32_t>(t >> 32);
    const auto reduced = ct::Mask<uint32_t>::from_bit(g4 >> 2);
    h0 = reduced.select(g0, h0);
    h1 = reduced.select(g1, h1);
    h2 = reduced.select(g2, h2);
    h3 = reduced.select(g3, h3);

    t = uint64_t(h0) + nonce[0];
    store_le32(mac, static_cast<uint32_t>(t));
    t = uint64_t(h1) + nonce[1] + (t >> 32);
    store_le32(mac + 4, static_cast<uint32_t>(t));
    t = uint64_t(h2) + nonce[2] + (t >> 32);
    store_le32(mac + 8, static_cast<uint32_t>(t));
    t = uint64_t(h3) + nonce[3] + (t >> 32);
    store_le32(mac + 12, static_cast<uint32_t>(t));
}

}  // namespace poly1305_detail

void poly1305_init_int(void *state, const unsigned char key[16]) {
    // Clamp (RFC 8439 section 2.5): top four bits of each word, low two
    // bits of the upper three words.
    new (state) IntState{{0, 0, 0, 0, 0},
                         {load_le32(key) & 0x0fffffff, load_le32(key + 4) & 0x0ffffffc, load_le32(key + 8) & 0x0ffffffc,
                          load_le32(key + 12) & 0x0ffffffc}};
}

// The routines work on the state in the context itself: no copy of it is
// made, so none needs wiping; the final wipes the context once.
void poly1305_blocks(void *state, const unsigned char *in, size_t len, uint32_t padbit) {
    IntState &st = *std::launder(static_cast<IntState *>(state));
    const uint32_t r0 = st.r[0], r1 = st.r[1], r2 = st.r[2], r3 = st.r[3];
    // 2^128 = 2^130 / 4 == 5 / 4 modulo p; exact because the clamp makes
    // r1..r3 multiples of 4.
    const uint32_t s1 = r1 + (r1 >> 2), s2 = r2 + (r2 >> 2), s3 = r3 + (r3 >> 2);
    uint32_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4];
    while (len >= 16) {
        uint64_t t = uint64_t(h0) + load_le32(in);
        h0 = static_cast<uint32_t>(t);
        t = uint64_t(h1) + (t >> 32) + load_le32(in + 4);
        h1 = static_cast<uint32_t>(t);
        t = uint64_t(h2) + (t >> 32) + load_le32(in + 8);
        h2 = static_cast<uint32_t>(t);
        t = uint64_t(h3) + (t >> 32) + load_le32(in + 12);
        h3 = static_cast<uint32_t>(t);
        h4 += static_cast<uint32_t>(t >> 32) + padbit;

        uint64_t d0 = uint64_t(h0) * r0 + uint64_t(h1) * s3 + uint64_t(h2) * s2 + uint64_t(h3) * s1;
        uint64_t d1 = uint64_t(h0) * r1 + uint64_t(h1) * r0 + uint64_t(h2) * s3 + uint64_t(h3) * s2 + uint64_t(h4) * s1;
        uint64_t d2 = uint64_t(h0) * r2 + uint64_t(h1) * r1 + uint64_t(h2) * r0 + uint64_t(h3) * s3 + uint64_t(h4) * s2;
        uint64_t d3 = uint64_t(h0) * r3 + uint64_t(h1) * r2 + uint64_t(h2) * r1 + uint64_t(h3) * r0 + uint64_t(h4) * s3;
        uint64_t d4 = uint64_t(h4) * r0;

        h0 = static_cast<uint32_t>(d0);
        d1 += d0 >> 32;
        h1 = static_cast<uint32_t>(d1);
        d2 += d1 >> 32;
        h2 = static_cast<uint32_t>(d2);
        d3 += d2 >> 32;
        h3 = static_cast<uint32_t>(d3);
        d4 += d3 >> 32;

        // Partial reduction: fold the bits above 2^130 back times 5.
        uint64_t c = (d4 >> 2) * 5;
        h4 = static_cast<uint32_t>(d4 & 3);
        t = uint64_t(h0) + c;
        h0 = static_cast<uint32_t>(t);
        t = uint64_t(h1) + (t >> 32);
        h1 = static_cast<uint32_t>(t);
        t = uint64_t(h2) + (t >> 32);
        h2 = static_cast<uint32_t>(t);
        t = uint64_t(h3) + (t >> 32);
        h3 = static_cast<uint32_t>(t);
        h4 += static_cast<uint32_t>(t >> 32);

        in += 16;
        len -= 16;
    }
    st.h[0] = h0;
    st.h[1] = h1;
    st.h[2] = h2;
    st.h[3] = h3;
    st.h[4] = h4;
}

void poly1305_emit(void *state, unsigned char mac[16], const uint32_t nonce[4]) {
    poly1305_detail::finish(std::launder(static_cast<IntState *>(state))->h, mac, nonce);
}

int poly1305_init(void *state, const unsigned char key[16], Poly1305Routines *routines) {
    const poly1305::Form &f = poly1305::form_for(kvrl_cpu_caps());
    f.init(state, key);
    routines->blocks = f.blocks;
    routines->emit = f.emit;
    return 1;
}

namespace {

void init_common(POLY1305_CTX *ctx, const unsigned char key[32]) {
    ctx->nonce[0] = load_le32(key + 16);
    ctx->nonce[1] = load_le32(key + 20);
    ctx->nonce[2] = load_le32(key + 24);
    ctx->nonce[3] = load_le32(key + 28);
    ctx->num = 0;
}

}  // namespace

void poly1305::init_form(POLY1305_CTX *ctx, const unsigned char key[32], const Form &form) {
    init_common(ctx, key);
    form.init(ctx->opaque, key);
    ctx->blocks = form.blocks;
    ctx->emit = form.emit;
}

}  // namespace kvrl

extern "C" {

size_t kvrl_poly1305_ctx_size(void) { return sizeof(POLY1305_CTX); }

void kvrl_poly1305_init(POLY1305_CTX *ctx, const unsigned char key[32]) {
    kvrl::init_common(ctx, key);
    kvrl::Poly1305Routines routines{};
    (void)kvrl::poly1305_init(ctx->opaque, key, &routines);
    ctx->blocks = routines.blocks;
    ctx->emit = routines.emit;
}

void kvrl_poly1305_update(POLY1305_CTX *ctx, const unsigned char *in, size_t len) {
    // An empty update may come without a data pointer.
    if (len == 0) {
        return;
    }
    if (ctx->num != 0) {
        size_t want = POLY1305_BLOCK_SIZE - ctx->num;
        if (len < want) {
            std::memcpy(ctx->data + ctx->num, in, len);
            ctx->num += static_cast<uint32_t>(len);
            return;
        }
        std::memcpy(ctx->data + ctx->num, in, want);
        ctx->blocks(ctx->opaque, ctx->data, POLY1305_BLOCK_SIZE, 1);
        in += want;
        len -= want;
    }
    size_t whole = len & ~static_cast<size_t>(POLY1305_BLOCK_SIZE - 1);
    if (whole != 0) {
        ctx->blocks(ctx->opaque, in, whole, 1);
        in += whole;
        len -= whole;
    }
    if (len != 0) {
        std::memcpy(ctx->data, in, len);
    }
    ctx->num = static_cast<uint32_t>(len);
}

void kvrl_poly1305_final(POLY1305_CTX *ctx, unsigned char mac[16]) {
    if (ctx->num != 0) {
        ctx->data[ctx->num] = 1;
        std::memset(ctx->data + ctx->num + 1, 0, POLY1305_BLOCK_SIZE - ctx->num - 1);
        ctx->blocks(ctx->opaque, ctx->data, POLY1305_BLOCK_SIZE, 0);
    }
    ctx->emit(ctx->opaque, mac, ctx->nonce);
    // The one wipe of the state, key and pending bytes.
    kvrl::wipe_inline<sizeof *ctx>(ctx);
}

}  // extern "C"
