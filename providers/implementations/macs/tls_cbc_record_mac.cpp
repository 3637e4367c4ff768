// The constant-time MAC of a CBC-decrypted TLS record.  After decryption
// the data's length is known only once the padding and the MAC have been
// found, and it must not leak (the Lucky Thirteen attack reads it from the
// number of compression-function calls).  The MAC is therefore computed on
// the raw compression function: the blocks that no padding length can
// reach are hashed directly, then a fixed number of blocks, depending only
// on the public total, go through a loop that builds each block from the
// data, the 0x80 byte and the length field under masks, and keeps the
// chaining value of the one block that ends the message.
#include "internal/cbc_record_mac.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/md5.h"
#include "internal/mem.h"
#include "internal/sha.h"

#include <bit>
#include <cstring>

namespace kvrl::macs {
namespace {

constexpr size_t kMaxBlock = 128;

// The digests the record MAC runs on, as their raw compression function.
struct RecordDigest {
    size_t size;        // the MAC's length
    size_t block;       // the compression function's block
    size_t length_len;  // the length field of the final block
    bool little_endian;
    int (*init)(void *state);
    void (*transform)(void *state, const uint8_t *block);
    // The chaining value as it stands (no padding), at least size bytes.
    void (*state_bytes)(const void *state, uint8_t *out);
};

// The chaining words as they stand, in the digest's byte order.
template <class Ctx, size_t Words>
void be32_words(const void *state, uint8_t *out) {
    const auto *c = static_cast<const Ctx *>(state);
    for (size_t i = 0; i < Words; ++i) {
        kvrl::store_be32(out + 4 * i, c->h[i]);
    }
}

void sha1_state_to_bytes(const void *state, uint8_t *out) { be32_words<SHA_CTX, 5>(state, out); }

void sha256_state_to_bytes(const void *state, uint8_t *out) { be32_words<SHA256_CTX, 8>(state, out); }

void md5_state_to_bytes(const void *state, uint8_t *out) {
    const auto *c = static_cast<const MD5_CTX *>(state);
    for (size_t i = 0; i < 4; ++i) {
        kvrl::store_le32(out + 4 * i, c->h[i]);
    }
}

void sha512_state_to_bytes(const void *state, uint8_t *out) {
    const auto *c = static_cast<const SHA512_CTX *>(state);
    for (size_t i = 0; i < 8; ++i) {
        kvrl::store_be64(out + 8 * i, c->h[i]);
    }
}

template <class Ctx, int (*Init)(Ctx *)>
int init_as(void *state) {
    return Init(static_cast<Ctx *>(state));
}

template <class Ctx, void (*Transform)(Ctx *, const uint8_t *)>
void transform_as(void *state, const uint8_t *block) {
    Transform(static_cast<Ctx *>(state), block);
}

struct Row {
    const char *name;
    RecordDigest rd;
};

// clang-format off
constexpr Row kRows[] = {
    {"MD5",      {16, 64,  8,  true,  init_as<MD5_CTX, kvrl_md5_init>,       transform_as<MD5_CTX, kvrl_md5_transform>,       md5_state_to_bytes}},
    {"SHA1",     {20, 64,  8,  false, init_as<SHA_CTX, kvrl_sha1_init>,      transform_as<SHA_CTX, kvrl_sha1_transform>,      sha1_state_to_bytes}},
    {"SHA2-224", {28, 64,  8,  false, init_as<SHA256_CTX, kvrl_sha224_init>, transform_as<SHA256_CTX, kvrl_sha256_transform>, sha256_state_to_bytes}},
    {"SHA2-256", {32, 64,  8,  false, init_as<SHA256_CTX, kvrl_sha256_init>, transform_as<SHA256_CTX, kvrl_sha256_transform>, sha256_state_to_bytes}},
    {"SHA2-384", {48, 128, 16, false, init_as<SHA512_CTX, kvrl_sha384_init>, transform_as<SHA512_CTX, kvrl_sha512_transform>, sha512_state_to_bytes}},
    {"SHA2-512", {64, 128, 16, false, init_as<SHA512_CTX, kvrl_sha512_init>, transform_as<SHA512_CTX, kvrl_sha512_transform>, sha512_state_to_bytes}},
};
// clang-format on

union State {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
};

using Mask = kvrl::ct::Mask<size_t>;

// The row of md, or null for a digest outside the table.
const RecordDigest *record_digest(const EVP_MD *md) noexcept {
    if (md == nullptr) {
        return nullptr;
    }
    for (const Row &r : kRows) {
        if (EVP_MD_is_a(md, r.name)) {
            return &r.rd;
        }
    }
    return nullptr;
}

}  // namespace

int tls_cbc_record_mac(const EVP_MD *md, unsigned char *out, size_t *out_len,
                       const unsigned char header[kRecordHeaderLen], const unsigned char *data, size_t data_len,
                       size_t total, const unsigned char *key, size_t key_len) noexcept {
    if (total > kRecordMaxTotal) {
        return 0;
    }
    const RecordDigest *row = record_digest(md);
    if (row == nullptr) {
        if (out_len != nullptr) {
            *out_len = 0;
        }
        return 0;
    }
    const RecordDigest &rd = *row;
    const size_t S = rd.size, B = rd.block, L = rd.length_len;
    Wiped<State> state;
    if (rd.init(&state.v) == 0) {
        return 0;
    }
    // Keys longer than the block would have to be hashed first, which the
    // record MAC does not do; cut to the block they would give a MAC that
    // is no HMAC at all.  TLS MAC keys never are longer, so such a key is
    // refused rather than cut.
    if (key_len > B || (key == nullptr && key_len > 0)) {
        return 0;
    }
    const size_t H = kRecordHeaderLen;
    // The blocks the message can end in, from the public total alone: the
    // last V + 1 blocks of the longest message the record can hold (no
    // padding at all), which reach back past the longest padding, 256
    // bytes.  Blocks before them are hashed directly.  The sums are
    // unsigned: for a total shorter than a MAC, max_mac wraps around and
    // blocks comes out 0.
    const size_t variance = (S + B + 255) / B + 1;
    const size_t len = total + H;
    const size_t max_mac = len - S - 1;
    const size_t blocks = (max_mac + L + B) / B;
    const size_t start_blocks = blocks > variance ? blocks - variance : 0;
    // Secret from here: where the message ends.  The block is a power of
    // two, so shifts and masks place it (a division's time may depend on
    // its operands).
    const int shift = std::countr_zero(B);
    const size_t end = data_len + H;
    const size_t c = end & (B - 1);
    const size_t index_a = end >> shift;
    const size_t index_b = (end + L) >> shift;
    size_t k = B * start_blocks;
    const uint32_t bits = static_cast<uint32_t>(8 * (B + end));

    Wiped<uint8_t[kMaxBlock]> pad;
    Wiped<uint8_t[kMaxBlock]> block;
    Wiped<uint8_t[16]> length;
    Wiped<uint8_t[EVP_MAX_MD_SIZE]> mac;
    if (key_len > 0) {
        std::memcpy(pad.v, key, key_len);
    }
    for (size_t i = 0; i < B; ++i) {
        pad.v[i] ^= 0x36;
    }
    rd.transform(&state.v, pad.v);

    if (rd.little_endian) {
        kvrl::store_le32(length.v, bits);
    } else {
        kvrl::store_be32(length.v + L - 4, bits);
    }

    if (k > 0) {
        std::memcpy(block.v, header, H);
        std::memcpy(block.v + H, data, B - H);
        rd.transform(&state.v, block.v);
        for (size_t i = 1; i < k / B; ++i) {
            rd.transform(&state.v, data + B * i - H);
        }
    }

    const uint32_t c32 = static_cast<uint32_t>(c);
    for (size_t i = start_blocks; i <= start_blocks + variance; ++i, k += B) {
        const auto is_a = static_cast<uint8_t>(Mask::equal(i, index_a).value());
        const auto is_b = static_cast<uint8_t>(Mask::equal(i, index_b).value());
        // The record's bytes at k, k + B (public positions: header, data up
        // to the public total, zeros after it), then the masks on them.
        size_t j = 0;
        for (; j < B && k + j < H; ++j) {
            block.v[j] = header[k + j];
        }
        const size_t have = len > k + B ? B : (len > k ? len - k : 0);
        if (have > j) {
            std::memcpy(block.v + j, data + (k + j - H), have - j);
            j = have;
        }
        std::memset(block.v + j, 0, B - j);
        // In block a: the message's end (byte c) becomes 0x80 and what
        // follows it zeros; in block b, unless it is a, everything is
        // zero but the length field.  j and c are below 128, so the sign
        // of their difference compares them: plain arithmetic the compiler
        // can keep in vector registers.
        const auto keep = static_cast<uint8_t>(~is_b | is_a);
        for (size_t t = 0; t < B; ++t) {
            const uint32_t t32 = static_cast<uint32_t>(t);
            const auto at_c =
                static_cast<uint8_t>(is_a & ~static_cast<uint32_t>(static_cast<int32_t>(t32 - c32) >> 31));
            const auto after_c =
                static_cast<uint8_t>(is_a & ~static_cast<uint32_t>(static_cast<int32_t>(t32 - c32 - 1) >> 31));
            uint8_t b = static_cast<uint8_t>((block.v[t] & ~at_c) | (0x80 & at_c));
            b = static_cast<uint8_t>(b & ~after_c & keep);
            block.v[t] = b;
        }
        for (size_t t = B - L; t < B; ++t) {
            block.v[t] = static_cast<uint8_t>((length.v[t - (B - L)] & is_b) | (block.v[t] & ~is_b));
        }
        rd.transform(&state.v, block.v);
        rd.state_bytes(&state.v, block.v);
        for (size_t t = 0; t < S; ++t) {
            mac.v[t] |= static_cast<uint8_t>(block.v[t] & is_b);
        }
    }

    // The outer hash: the outer pad (the inner pad with 0x36 ^ 0x5c) and
    // the inner hash, through an ordinary digest context.
    for (size_t i = 0; i < B; ++i) {
        pad.v[i] ^= 0x6a;
    }
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> outer(EVP_MD_CTX_new());
    if (outer == nullptr || !EVP_DigestInit_ex(outer.get(), md, nullptr) || !EVP_DigestUpdate(outer.get(), pad.v, B) ||
        !EVP_DigestUpdate(outer.get(), mac.v, S)) {
        return 0;
    }
    // A finish that fails leaves no MAC: that is a failure, not a success
    // with the length left as it was (which only a caller that checks the
    // length would tell from a MAC).
    unsigned int written = 0;
    if (!EVP_DigestFinal_ex(outer.get(), out, &written)) {
        return 0;
    }
    if (out_len != nullptr) {
        *out_len = written;
    }
    return 1;
}

}  // namespace kvrl::macs
