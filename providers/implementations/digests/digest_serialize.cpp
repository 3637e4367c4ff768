// Digest state serialisation: "SHA256v1", "SHA512v1" and "KECCAKv1".  Each
// format is written byte by byte from the algorithm's values (chaining
// words, counters, lane values), never from the record's memory, so a
// state written on one build reads back on any other.
#include "internal/endian.h"
#include "internal/mem.h"
#include "internal/sha.h"
#include "internal/sha3.h"

#include "digestcommon.h"

#include <cstring>

namespace {

using kvrl::load_le32;
using kvrl::load_le64;
using kvrl::store_le32;
using kvrl::store_le64;

constexpr size_t kSha256Len = 120;
constexpr size_t kSha512Len = 224;
constexpr size_t kKeccakLen = 424;

// The size query, the capacity check and the write every format shares.
template <size_t N, class Write>
int serialise(unsigned char *out, size_t *outlen, Write write) {
    if (out == nullptr) {
        if (outlen == nullptr) {
            return 0;
        }
        *outlen = N;
        return 1;
    }
    if (outlen != nullptr && *outlen < N) {
        return 0;
    }
    std::memset(out, 0, N);
    write(out);
    if (outlen != nullptr) {
        *outlen = N;
    }
    return 1;
}

bool named(const unsigned char *in, const char *name) { return std::memcmp(in, name, 8) == 0; }

// Lane values in the bit-interleaved form: the even bits of the value as a
// 32-bit word, then the odd bits.
uint32_t even_bits(uint64_t v) {
    uint32_t w = 0;
    for (unsigned k = 0; k < 32; ++k) {
        w |= static_cast<uint32_t>((v >> (2 * k)) & 1) << k;
    }
    return w;
}

uint64_t interleave(uint32_t even, uint32_t odd) {
    uint64_t v = 0;
    for (unsigned k = 0; k < 32; ++k) {
        v |= static_cast<uint64_t>((even >> k) & 1) << (2 * k);
        v |= static_cast<uint64_t>((odd >> k) & 1) << (2 * k + 1);
    }
    return v;
}

}  // namespace

int kvrl::digests::sha256_serialize(void *vctx, unsigned char *out, size_t *outlen) {
    const auto &c = *static_cast<const SHA256_CTX *>(vctx);
    return serialise<kSha256Len>(out, outlen, [&](unsigned char *p) {
        std::memcpy(p, "SHA256v1", 8);
        store_le32(p + 8, c.out_len);
        store_le32(p + 12, c.fill);
        for (size_t i = 0; i < 8; ++i) {
            store_le32(p + 16 + 4 * i, c.h[i]);
        }
        store_le32(p + 48, c.bits_lo);
        store_le32(p + 52, c.bits_hi);
        // The buffer as big-endian words, each written little-endian.
        for (size_t j = 0; j < 16; ++j) {
            store_le32(p + 56 + 4 * j, kvrl::load_be32(c.block + 4 * j));
        }
    });
}

int kvrl::digests::sha256_deserialize(void *vctx, const unsigned char *in, size_t inlen) {
    auto *c = static_cast<SHA256_CTX *>(vctx);
    if (c == nullptr || in == nullptr || inlen != kSha256Len || !named(in, "SHA256v1") ||
        load_le32(in + 8) != c->out_len || load_le32(in + 12) > KVRL_SHA_CBLOCK - 1) {
        return 0;
    }
    c->fill = load_le32(in + 12);
    for (size_t i = 0; i < 8; ++i) {
        c->h[i] = load_le32(in + 16 + 4 * i);
    }
    c->bits_lo = load_le32(in + 48);
    c->bits_hi = load_le32(in + 52);
    for (size_t j = 0; j < 16; ++j) {
        kvrl::store_be32(c->block + 4 * j, load_le32(in + 56 + 4 * j));
    }
    return 1;
}

int kvrl::digests::sha512_serialize(void *vctx, unsigned char *out, size_t *outlen) {
    const auto &c = *static_cast<const SHA512_CTX *>(vctx);
    return serialise<kSha512Len>(out, outlen, [&](unsigned char *p) {
        std::memcpy(p, "SHA512v1", 8);
        store_le32(p + 8, c.out_len);
        store_le32(p + 12, c.fill);
        for (size_t i = 0; i < 8; ++i) {
            store_le64(p + 16 + 8 * i, c.h[i]);
        }
        store_le64(p + 80, c.bits_lo);
        store_le64(p + 88, c.bits_hi);
        std::memcpy(p + 96, c.block, KVRL_SHA512_CBLOCK);
    });
}

int kvrl::digests::sha512_deserialize(void *vctx, const unsigned char *in, size_t inlen) {
    auto *c = static_cast<SHA512_CTX *>(vctx);
    if (c == nullptr || in == nullptr || inlen != kSha512Len || !named(in, "SHA512v1") ||
        load_le32(in + 8) != c->out_len || load_le32(in + 12) > KVRL_SHA512_CBLOCK - 1) {
        return 0;
    }
    c->fill = load_le32(in + 12);
    for (size_t i = 0; i < 8; ++i) {
        c->h[i] = load_le64(in + 16 + 8 * i);
    }
    c->bits_lo = load_le64(in + 80);
    c->bits_hi = load_le64(in + 88);
    std::memcpy(c->block, in + 96, KVRL_SHA512_CBLOCK);
    return 1;
}

int kvrl::digests::keccak_serialize(const KECCAK1600_CTX *c, uint32_t tag, unsigned char *out, size_t *outlen) {
    return serialise<kKeccakLen>(out, outlen, [&](unsigned char *p) {
        std::memcpy(p, "KECCAKv1", 8);
        store_le32(p + 8, tag);
        store_le32(p + 16, c->out_len);
        store_le32(p + 24, c->rate);
        store_le32(p + 32, c->fill);
        p[40] = c->pad_byte;
        store_le32(p + 48, c->phase);
        kvrl::Wiped<uint64_t[25]> lanes;
        kvrl::keccak::kForms[kvrl::keccak::kBuilt].get_lanes(c->lanes, lanes.v);
        for (size_t i = 0; i < 25; ++i) {
            store_le32(p + 56 + 8 * i, even_bits(lanes.v[i]));
            store_le32(p + 60 + 8 * i, even_bits(lanes.v[i] >> 1));
        }
        std::memcpy(p + 256, c->block, KVRL_KECCAK_MAX_RATE);
    });
}

// Every field is checked before the context is touched, so a refused state
// leaves the context as it was (a buffered count stored before a later
// field is refused would leave the context's count and buffer from two
// different states).  The phase is taken as written: a number the sponge
// does not know absorbs and finishes like the initial one.
int kvrl::digests::keccak_deserialize(KECCAK1600_CTX *c, uint32_t tag, const unsigned char *in, size_t inlen) {
    if (c == nullptr || in == nullptr || inlen != kKeccakLen || !named(in, "KECCAKv1")) {
        return 0;
    }
    const uint32_t fill = load_le32(in + 32);
    const uint32_t phase = load_le32(in + 48);
    if (load_le64(in + 8) != tag || load_le32(in + 20) != 0 || load_le32(in + 16) != c->out_len ||
        load_le32(in + 28) != 0 || load_le32(in + 24) != c->rate || load_le32(in + 36) != 0 || fill >= c->rate ||
        load_le32(in + 44) != 0 || load_le32(in + 40) != c->pad_byte) {
        return 0;
    }
    kvrl::Wiped<uint64_t[25]> lanes;
    for (size_t i = 0; i < 25; ++i) {
        lanes.v[i] = interleave(load_le32(in + 56 + 8 * i), load_le32(in + 60 + 8 * i));
    }
    kvrl::keccak::kForms[kvrl::keccak::kBuilt].set_lanes(c->lanes, lanes.v);
    c->fill = fill;
    c->phase = phase;
    std::memcpy(c->block, in + 256, KVRL_KECCAK_MAX_RATE);
    return 1;
}
