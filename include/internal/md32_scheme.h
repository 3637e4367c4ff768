// The 64-byte-block scheme shared by SHA-1, SHA-224/256, SM3, MD4, MD5 and
// RIPEMD-160: a caller-owned context of chaining words, a 64-bit bit count
// in two 32-bit words, a 64-byte block buffer and its fill count; update
// buffers partial blocks and hands whole blocks to the family's block
// routine straight from the caller's data; final pads with 0x80, zeros and
// the bit count.
//
// A context type Ctx used with these templates has the members
//     uint32_t h[N]; uint32_t bits_lo, bits_hi; uint8_t block[64]; uint32_t fill;
// and the family supplies its block routine Block(ctx, data, nblocks).
// Update zeroes the buffer when it has compressed it, and final zeroes
// what follows the padding byte and wipes the buffer at the end.
#pragma once

#include <kovrel/crypto.h>

#include "internal/endian.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvrl::md32 {

inline constexpr size_t kBlock = 64;

// Order in which a family reads message words and stores its length.
enum class Order { Big, Little };

template <class Ctx, void (*Block)(Ctx *, const void *, size_t)>
int update(Ctx *c, const void *data, size_t len) noexcept {
    if (len == 0) {
        return 1;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    // The bit count is modulo 2^64, kept in two words.
    const uint32_t lo = c->bits_lo + static_cast<uint32_t>(len << 3);
    if (lo < c->bits_lo) {
        ++c->bits_hi;
    }
    c->bits_lo = lo;
    c->bits_hi += static_cast<uint32_t>(static_cast<uint64_t>(len) >> 29);

    if (c->fill != 0) {
        const size_t room = kBlock - c->fill;
        if (len < room) {
            std::memcpy(c->block + c->fill, p, len);
            c->fill += static_cast<uint32_t>(len);
            return 1;
        }
        std::memcpy(c->block + c->fill, p, room);
        Block(c, c->block, 1);
        c->fill = 0;
        wipe_inline<kBlock>(c->block);
        p += room;
        len -= room;
    }
    if (len >= kBlock) {
        const size_t n = len / kBlock;
        Block(c, p, n);
        p += n * kBlock;
        len -= n * kBlock;
    }
    if (len != 0) {
        std::memcpy(c->block, p, len);
        c->fill = static_cast<uint32_t>(len);
    }
    return 1;
}

// Pads and compresses the last block(s).  The padding zeroes the rest of
// the buffer itself rather than trusting it to be zero, so a context whose
// buffer was restored or copied with other bytes behind its fill count
// still yields the digest of its message.  The message bytes left in the
// buffer are wiped; the caller then writes the chaining words.
template <Order O, class Ctx, void (*Block)(Ctx *, const void *, size_t)>
void finish(Ctx *c) noexcept {
    static_assert(offsetof(Ctx, block) % 4 == 0, "the buffer is wiped in whole words");
    size_t n = c->fill;
    c->block[n++] = 0x80;
    if (n > kBlock - 8) {
        std::memset(c->block + n, 0, kBlock - n);
        Block(c, c->block, 1);
        n = 0;
    }
    std::memset(c->block + n, 0, kBlock - 8 - n);
    if constexpr (O == Order::Big) {
        store_be32(c->block + 56, c->bits_hi);
        store_be32(c->block + 60, c->bits_lo);
    } else {
        store_le32(c->block + 56, c->bits_lo);
        store_le32(c->block + 60, c->bits_hi);
    }
    Block(c, c->block, 1);
    c->fill = 0;
    KOVREL_mem_wipe(c->block, kBlock);
}

// Zeroes the counts, the buffer and its fill (the init's part of the
// record); the family sets its chaining words.
template <class Ctx>
void clear_counts(Ctx *c) noexcept {
    c->bits_lo = 0;
    c->bits_hi = 0;
    c->fill = 0;
    wipe_inline<kBlock>(c->block);
}

// The 16-word message schedule ring of a compression function: left unset
// when made and wiped when the compression returns.
using Schedule = Scratch<uint32_t[16]>;

template <Order O>
void store_words(uint8_t *out, const uint32_t *h, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        if constexpr (O == Order::Big) {
            store_be32(out + 4 * i, h[i]);
        } else {
            store_le32(out + 4 * i, h[i]);
        }
    }
}

// Runs fn(ptr, count) over n blocks of B bytes so that a routine which
// loads whole words never makes a misaligned load across a 4096-byte page:
// word-aligned input is processed in place; otherwise the blocks before the
// next page boundary are processed in place and the block that straddles it
// goes through an aligned copy.
template <size_t B, class F>
void page_safe_blocks(const void *data, size_t n, F fn) noexcept {
    const auto *p = static_cast<const uint8_t *>(data);
    if ((reinterpret_cast<uintptr_t>(p) & 3) == 0) {
        fn(p, n);
        return;
    }
    while (n != 0) {
        const size_t k = ((4096 - (reinterpret_cast<uintptr_t>(p) & 4095)) & 4095) / B;
        if (k > 0) {
            if (n <= k) {
                fn(p, n);
                return;
            }
            fn(p, k);
            p += k * B;
            n -= k;
        }
        alignas(8) kvrl::Wiped<uint8_t[B]> copy;
        std::memcpy(copy.v, p, B);
        fn(copy.v, 1);
        p += B;
        --n;
    }
}

}  // namespace kvrl::md32
