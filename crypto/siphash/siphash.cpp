// SipHash-c-d ("SipHash: a fast short-input PRF", Aumasson and Bernstein,
// 2012), with the 128-bit-output variant.
#include "internal/siphash.h"

#include "internal/endian.h"

#include <cstring>

namespace {

using kvrl::load_le64;
using kvrl::rotl64;

// The four state words as locals: update and final load them from the context, and only update
// stores them back.
struct State {
    uint64_t v0, v1, v2, v3;

    // The order of the statements matters, since each one uses results of those before it: v1
    // takes in v0 before v0 is rotated. n = 0 changes nothing.
    void rounds(uint32_t n) noexcept {
        for (uint32_t i = 0; i < n; ++i) {
            v0 += v1;
            v1 = rotl64(v1, 13);
            v1 ^= v0;
            v0 = rotl64(v0, 32);
            v2 += v3;
            v3 = rotl64(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = rotl64(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = rotl64(v1, 17);
            v1 ^= v2;
            v2 = rotl64(v2, 32);
        }
    }
    // The word enters v3 before the rounds and v0 after them; both halves are part of the
    // algorithm.
    void compress(uint64_t m, uint32_t n) noexcept {
        v3 ^= m;
        rounds(n);
        v0 ^= m;
    }
};

// A size of 0, as in a zeroed context, stands for the larger digest.
uint32_t normalised(uint32_t size) noexcept { return size == 0 ? KVRL_SIPHASH_MAX_DIGEST_SIZE : size; }

}  // namespace

extern "C" {

// Returns the raw field, which can still be 0 before init or set_hash_size has normalised it.
size_t kvrl_siphash_hash_size(SIPHASH_CTX *c) { return c->hash_size; }

int kvrl_siphash_set_hash_size(SIPHASH_CTX *c, size_t hash_size) {
    if (hash_size == 0) {
        hash_size = KVRL_SIPHASH_MAX_DIGEST_SIZE;
    }
    if (hash_size != KVRL_SIPHASH_MIN_DIGEST_SIZE && hash_size != KVRL_SIPHASH_MAX_DIGEST_SIZE) {
        return 0;
    }
    // The 128-bit variant differs from the start in v1; toggling keeps a
    // context keyed before the change right.
    c->hash_size = normalised(c->hash_size);
    // XOR undoes itself, so going from 16 to 8 and back restores v1. The result equals a fresh
    // init only while no message word has been compressed.
    if (c->hash_size != hash_size) {
        c->v[1] ^= 0xee;
        c->hash_size = static_cast<uint32_t>(hash_size);
    }
    return 1;
}

// Reads a 16-byte key and restarts the message, but keeps a digest size chosen earlier.
int kvrl_siphash_init(SIPHASH_CTX *c, const uint8_t *k, int crounds, int drounds) {
    const uint64_t k0 = load_le64(k);
    const uint64_t k1 = load_le64(k + 8);
    c->hash_size = normalised(c->hash_size);
    // Only 0 asks for the default; any other count is taken as given.
    c->c_rounds = crounds == 0 ? KVRL_SIPHASH_C_ROUNDS : static_cast<uint32_t>(crounds);
    c->d_rounds = drounds == 0 ? KVRL_SIPHASH_D_ROUNDS : static_cast<uint32_t>(drounds);
    // "somepseudorandomlygeneratedbytes"
    c->v[0] = k0 ^ 0x736f6d6570736575ull;
    c->v[1] = k1 ^ 0x646f72616e646f6dull;
    c->v[2] = k0 ^ 0x6c7967656e657261ull;
    c->v[3] = k1 ^ 0x7465646279746573ull;
    if (c->hash_size == KVRL_SIPHASH_MAX_DIGEST_SIZE) {
        c->v[1] ^= 0xee;
    }
    c->total_len = 0;
    c->fill = 0;
    return 1;
}

void kvrl_siphash_update(SIPHASH_CTX *c, const uint8_t *in, size_t inlen) {
    c->total_len += inlen;
    State s{c->v[0], c->v[1], c->v[2], c->v[3]};
    if (c->fill != 0) {
        const size_t room = 8 - c->fill;
        // With fill = 5 the room is 3: two bytes are only stored, three complete the word. The
        // early return may skip the write-back of s, as nothing was compressed.
        if (inlen < room) {
            if (inlen != 0) {
                std::memcpy(c->pending + c->fill, in, inlen);
            }
            c->fill += static_cast<uint32_t>(inlen);
            return;
        }
        std::memcpy(c->pending + c->fill, in, room);
        s.compress(load_le64(c->pending), c->c_rounds);
        in += room;
        inlen -= room;
    }
    for (; inlen >= 8; in += 8, inlen -= 8) {
        s.compress(load_le64(in), c->c_rounds);
    }
    if (inlen != 0) {
        std::memcpy(c->pending, in, inlen);
    }
    // Set even when it is 0, to drop the count of a pending word completed above.
    c->fill = static_cast<uint32_t>(inlen);
    c->v[0] = s.v0;
    c->v[1] = s.v1;
    c->v[2] = s.v2;
    c->v[3] = s.v3;
}

int kvrl_siphash_final(SIPHASH_CTX *c, uint8_t *out, size_t outlen) {
    // Init never leaves c_rounds at 0, so 0 marks a zeroed context that was not keyed.
    if (c->c_rounds == 0 || outlen == 0 || outlen != normalised(c->hash_size)) {
        return 0;
    }
    // The last word holds the length modulo 256 in its top byte and up to seven pending bytes
    // below. A 15-byte message has 7 bytes pending and 0x0f on top.
    uint64_t b = c->total_len << 56;
    for (uint32_t i = 0; i < c->fill; ++i) {
        b |= uint64_t(c->pending[i]) << (8 * i);
    }
    // Works on a copy and writes nothing to the context, so a second call gives the same result.
    State s{c->v[0], c->v[1], c->v[2], c->v[3]};
    s.compress(b, c->c_rounds);
    s.v2 ^= normalised(c->hash_size) == KVRL_SIPHASH_MAX_DIGEST_SIZE ? 0xee : 0xff;
    s.rounds(c->d_rounds);
    kvrl::store_le64(out, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
    if (outlen == KVRL_SIPHASH_MIN_DIGEST_SIZE) {
        return 1;
    }
    // The second 8 bytes come from the same state, changed by this constant and run through
    // d_rounds more.
    s.v1 ^= 0xdd;
    s.rounds(c->d_rounds);
    kvrl::store_le64(out + 8, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
    return 1;
}

}  // extern "C"
