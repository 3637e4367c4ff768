// Whirlpool over messages of any length in bits.
#include "internal/whrlpool.h"

#include "internal/endian.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

constexpr size_t kBlockBytes = KVRL_WHIRLPOOL_BBLOCK / 8;

void count_bits(WHIRLPOOL_CTX *c, uint64_t bits) noexcept {
    uint64_t carry = bits;
    for (int i = 0; i < 8 && carry != 0; ++i) {
        const uint64_t sum = uint64_t(c->bit_count[i]) + (carry & 0xffffffffu);
        c->bit_count[i] = static_cast<uint32_t>(sum);
        carry = (carry >> 32) + (sum >> 32);
    }
}

// Whole bytes onto a byte-aligned buffer.
void byte_loop(WHIRLPOOL_CTX *c, const uint8_t *in, size_t bits) noexcept {
    while (bits != 0) {
        if (c->bit_fill == 0 && bits >= KVRL_WHIRLPOOL_BBLOCK) {
            const size_t n = bits / KVRL_WHIRLPOOL_BBLOCK;
            kvrl_whirlpool_block(c, in, n);
            in += n * kBlockBytes;
            bits %= KVRL_WHIRLPOOL_BBLOCK;
            continue;
        }
        const size_t room = KVRL_WHIRLPOOL_BBLOCK - c->bit_fill;
        if (bits >= room) {
            std::memcpy(c->block + c->bit_fill / 8, in, room / 8);
            kvrl_whirlpool_block(c, c->block, 1);
            c->bit_fill = 0;
            in += room / 8;
            bits -= room;
        } else {
            std::memcpy(c->block + c->bit_fill / 8, in, bits / 8);
            c->bit_fill += static_cast<uint32_t>(bits);
            bits = 0;
        }
    }
}

}  // namespace

extern "C" {

int kvrl_whirlpool_init(WHIRLPOOL_CTX *c) {
    std::memset(c, 0, sizeof(*c));
    return 1;
}

int kvrl_whirlpool_update(WHIRLPOOL_CTX *c, const void *data, size_t bytes) {
    // Chunks of 2^28 bytes keep every bit count within 32 bits.
    constexpr size_t kChunk = size_t{1} << 28;
    const auto *p = static_cast<const uint8_t *>(data);
    while (bytes >= kChunk) {
        kvrl_whirlpool_bit_update(c, p, kChunk * 8);
        p += kChunk;
        bytes -= kChunk;
    }
    if (bytes != 0) {
        kvrl_whirlpool_bit_update(c, p, bytes * 8);
    }
    return 1;
}

void kvrl_whirlpool_bit_update(WHIRLPOOL_CTX *c, const void *data, size_t bits) {
    const auto *in = static_cast<const uint8_t *>(data);
    count_bits(c, bits);
    const unsigned r = c->bit_fill % 8;
    const unsigned g = static_cast<unsigned>((8 - bits % 8) % 8);  // unused high bits of the first byte
    if (bits == 0) {
        return;
    }
    if (r == 0 && g == 0) {
        byte_loop(c, in, bits);
        return;
    }
    if (r == g) {
        // The first input byte completes the partly filled byte.
        c->block[c->bit_fill / 8] |= static_cast<uint8_t>(in[0] & (0xff >> r));
        c->bit_fill += 8 - r;
        bits -= 8 - r;
        ++in;
        if (c->bit_fill == KVRL_WHIRLPOOL_BBLOCK) {
            kvrl_whirlpool_block(c, c->block, 1);
            c->bit_fill = 0;
        }
        byte_loop(c, in, bits);
        return;
    }
    // Offsets that differ: eight bits at a time, realigned.
    while (bits > 8) {
        const auto b = static_cast<uint8_t>(((in[0] << g) | (in[1] >> (8 - g))) & 0xff);
        if (r == 0) {
            c->block[c->bit_fill / 8] = b;
        } else {
            c->block[c->bit_fill / 8] |= static_cast<uint8_t>(b >> r);
        }
        c->bit_fill += 8;
        bits -= 8;
        ++in;
        if (c->bit_fill >= KVRL_WHIRLPOOL_BBLOCK) {
            kvrl_whirlpool_block(c, c->block, 1);
            c->bit_fill %= KVRL_WHIRLPOOL_BBLOCK;
        }
        if (r != 0) {
            c->block[c->bit_fill / 8] = static_cast<uint8_t>(b << (8 - r));
        }
    }
    // The last 1 to 8 bits.
    const auto b = static_cast<uint8_t>((in[0] << g) & 0xff);
    size_t byte = c->bit_fill / 8;
    if (r == 0) {
        c->block[byte] = b;
    } else {
        c->block[byte] |= static_cast<uint8_t>(b >> r);
    }
    ++byte;
    c->bit_fill += static_cast<uint32_t>(bits);
    // These bits may run past the end of the block (a partly filled last
    // byte plus up to 8 more): compress then too, so that the spill lands at
    // the start of the next block and not behind the buffer.
    if (c->bit_fill >= KVRL_WHIRLPOOL_BBLOCK) {
        kvrl_whirlpool_block(c, c->block, 1);
        c->bit_fill %= KVRL_WHIRLPOOL_BBLOCK;
        byte = 0;
    }
    if (r != 0 && byte < kBlockBytes) {
        c->block[byte] = static_cast<uint8_t>(b << (8 - r));
    }
}

int kvrl_whirlpool_final(uint8_t *out, WHIRLPOOL_CTX *c) {
    size_t p = c->bit_fill / 8;
    if (const unsigned r = c->bit_fill % 8; r != 0) {
        c->block[p] |= static_cast<uint8_t>(0x80 >> r);
    } else {
        c->block[p] = 0x80;
    }
    ++p;
    if (p > 32) {
        if (p < kBlockBytes) {
            std::memset(c->block + p, 0, kBlockBytes - p);
        }
        kvrl_whirlpool_block(c, c->block, 1);
        p = 0;
    }
    if (p < 32) {
        std::memset(c->block + p, 0, 32 - p);
    }
    // The 256-bit length, big-endian in bytes 32 to 63.
    for (int i = 0; i < 8; ++i) {
        kvrl::store_be32(c->block + 60 - 4 * i, c->bit_count[i]);
    }
    kvrl_whirlpool_block(c, c->block, 1);
    if (out == nullptr) {
        return 0;
    }
    for (int i = 0; i < 8; ++i) {
        kvrl::store_be64(out + 8 * i, c->h[i]);
    }
    KOVREL_mem_wipe(c, sizeof(*c));
    return 1;
}

}  // extern "C"
