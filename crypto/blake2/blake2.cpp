// The BLAKE2b and BLAKE2s cores (RFC 7693): one definition over the word
// type, instantiated per family.
#include "internal/blake2.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <algorithm>
#include <cstring>

namespace {

// RFC 7693 section 2.7; BLAKE2b runs rows 0 and 1 again as rounds 10, 11.
// clang-format off
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};
// clang-format on

// The initial values: those of SHA-512 and of SHA-256.
constexpr uint64_t kIv64[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                               0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint32_t kIv32[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 64-bit family: word type, sizes and the operations that depend on the word width. Blake2
// takes all its differences from here and from its 32-bit counterpart.
struct B {
    using Word = uint64_t;
    using Ctx = BLAKE2B_CTX;
    using Param = BLAKE2B_PARAM;
    static constexpr size_t kBlock = KVRL_BLAKE2B_BLOCKBYTES;
    static constexpr size_t kOut = KVRL_BLAKE2B_OUTBYTES;
    static constexpr size_t kRounds = 12;
    // Right-rotation distances in the order g applies them: d, b, d, b.
    static constexpr unsigned kRot[4] = {32, 24, 16, 63};
    static constexpr const uint64_t *kIv = kIv64;
    static Word load(const uint8_t *p) { return kvrl::load_le64(p); }
    static void store(uint8_t *p, Word w) { kvrl::store_le64(p, w); }
    static Word rotr(Word w, unsigned n) { return kvrl::rotr64(w, n); }
};

// The 32-bit family, with the same members. Its 10 rounds use only the first ten rows of kSigma.
struct S {
    using Word = uint32_t;
    using Ctx = BLAKE2S_CTX;
    using Param = BLAKE2S_PARAM;
    static constexpr size_t kBlock = KVRL_BLAKE2S_BLOCKBYTES;
    static constexpr size_t kOut = KVRL_BLAKE2S_OUTBYTES;
    static constexpr size_t kRounds = 10;
    static constexpr unsigned kRot[4] = {16, 12, 8, 7};
    static constexpr const uint32_t *kIv = kIv32;
    static Word load(const uint8_t *p) { return kvrl::load_le32(p); }
    static void store(uint8_t *p, Word w) { kvrl::store_le32(p, w); }
    static Word rotr(Word w, unsigned n) { return kvrl::rotr32(w, n); }
};

// The hash over one family. The context holds the chaining words h, the byte counter t, the final
// flags f and a buffer of buflen waiting bytes. A caller fills the parameters, calls init or
// init_key, then update any number of times, then final once.
template <class F>
struct Blake2 {
    using Word = typename F::Word;
    using Ctx = typename F::Ctx;
    using Param = typename F::Param;
    static constexpr size_t kWord = sizeof(Word);

    // Mixes two message words into four words of the state. Additions wrap at the word size, which
    // the algorithm relies on.
    static void g(Word v[16], size_t a, size_t b, size_t c, size_t d, Word x, Word y) {
        v[a] = v[a] + v[b] + x;
        v[d] = F::rotr(v[d] ^ v[a], F::kRot[0]);
        v[c] = v[c] + v[d];
        v[b] = F::rotr(v[b] ^ v[c], F::kRot[1]);
        v[a] = v[a] + v[b] + y;
        v[d] = F::rotr(v[d] ^ v[a], F::kRot[2]);
        v[c] = v[c] + v[d];
        v[b] = F::rotr(v[b] ^ v[c], F::kRot[3]);
    }

    // F of RFC 7693 section 3.2 over one block.
    static void block(Ctx *c, const uint8_t *in) {
        kvrl::Scratch<Word[16]> words, work;  // every word written before it is read
        Word *m = words.v;
        Word *v = work.v;
        for (size_t i = 0; i < 16; ++i) {
            m[i] = F::load(in + i * kWord);
        }
        // The lower half of the work state is the chain so far, the upper half the fixed initial
        // values.
        for (size_t i = 0; i < 8; ++i) {
            v[i] = c->h[i];
            v[i + 8] = F::kIv[i];
        }
        // The counter and flags make each block's compression depend on its position and on
        // whether it is the last. When final sets f[0] to all ones, this inverts v[14].
        v[12] ^= c->t[0];
        v[13] ^= c->t[1];
        v[14] ^= c->f[0];
        v[15] ^= c->f[1];
#pragma GCC unroll 12
        for (size_t r = 0; r < F::kRounds; ++r) {
            const uint8_t *s = kSigma[r];
            // The first four calls mix the columns of the 4 by 4 state and the next four its
            // diagonals. Within each group no word is shared, but the diagonals need the finished
            // columns.
            g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
            g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
            g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
            g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
            g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
            g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
            g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
            g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
        }
        for (size_t i = 0; i < 8; ++i) {
            // Folds both halves back into the chain, so that h carries over to the next block.
            c->h[i] ^= v[i] ^ v[i + 8];
        }
    }

    // At least one block; each counts min(len, block) bytes, so a length
    // of 0 compresses one block that counts nothing.
    static void compress(Ctx *c, const uint8_t *in, size_t len) {
        do {
            const Word inc = static_cast<Word>(std::min(len, F::kBlock));
            // The counter includes the bytes of the block about to be compressed, so it is raised
            // before the call.
            c->t[0] += inc;
            // A sum smaller than what was added has wrapped. With 32-bit words, 0xffffffc0 + 64
            // gives 0, which is below 64, so 1 is carried into t[1].
            c->t[1] += c->t[0] < inc ? 1 : 0;
            // A whole block is read even when len is shorter, so a short last block must already
            // be padded; final does that in the buffer.
            block(c, in);
            in += F::kBlock;
            len -= static_cast<size_t>(inc);
        } while (len > 0);
    }

    // The defaults are the longest digest, no key and plain sequential hashing (fanout and depth
    // 1). Setters change them afterwards and must run before init, which reads the block.
    static void param_init(Param *p) {
        std::memset(p, 0, sizeof *p);
        p->digest_length = static_cast<uint8_t>(F::kOut);
        p->fanout = 1;
        p->depth = 1;
    }

    static int init(Ctx *c, const Param *p) {
        std::memset(c, 0, sizeof *c);
        const auto *bytes = reinterpret_cast<const uint8_t *>(p);
        for (size_t i = 0; i < 8; ++i) {
            // The parameter block is read as eight little-endian words, so its memory layout is
            // part of the algorithm: a changed digest or key length gives an unrelated hash.
            c->h[i] = F::kIv[i] ^ F::load(bytes + i * kWord);
        }
        // Kept because final no longer sees the parameters.
        c->outlen = p->digest_length;
        return 1;
    }

    // The key is hashed as a full first block ahead of the data. p->key_length must be the length
    // of key and at most one block, as it sets how much is copied.
    static int init_key(Ctx *c, const Param *p, const void *key) {
        init(c, p);
        kvrl::Wiped<uint8_t[F::kBlock]> block;
        std::memcpy(block.v, key, p->key_length);
        // Exactly one block only fills the buffer and is not compressed yet. If no data follows,
        // the key block is itself the last block and final compresses it.
        update(c, block.v, F::kBlock);
        return 1;
    }

    // The last block stays in the buffer, however the data arrives: only
    // the final may compress it, with the last-block flag.
    static int update(Ctx *c, const void *data, size_t len) {
        const auto *in = static_cast<const uint8_t *>(data);
        const size_t fill = F::kBlock - c->buflen;
        // Strictly greater: input that just fills the buffer stays there, as it may be the end of
        // the message.
        if (len > fill) {
            // With an empty buffer this copy is skipped and whole blocks are compressed straight
            // from the input.
            if (c->buflen != 0) {
                std::memcpy(c->buf + c->buflen, in, fill);
                compress(c, c->buf, F::kBlock);
                c->buflen = 0;
                in += fill;
                len -= fill;
            }
            if (len > F::kBlock) {
                // Holds back 1 to kBlock bytes. With 128-byte blocks, 300 bytes compress 256 and
                // keep 44, while 256 bytes have remainder 0 and so compress 128 and keep 128.
                size_t keep = len % F::kBlock;
                if (keep == 0) {
                    keep = F::kBlock;
                }
                compress(c, in, len - keep);
                in += len - keep;
                len = keep;
            }
        }
        // An empty update leaves the context unchanged and never touches data, which may then be
        // null.
        if (len != 0) {
            std::memcpy(c->buf + c->buflen, in, len);
            c->buflen += len;
        }
        return 1;
    }

    static int final(unsigned char *md, Ctx *c) {
        kvrl::Wiped<uint8_t[F::kOut]> tmp;
        // The digest is written in whole words. If outlen is not a multiple of the word size, the
        // last store would run past md, so it goes through tmp. With 8-byte words and outlen 20,
        // 24 bytes are stored in tmp and 20 copied out.
        const bool whole = c->outlen % kWord == 0;
        uint8_t *out = whole ? md : tmp.v;
        // Must be set before the compress below, and only there, since it marks the last block.
        c->f[0] = static_cast<Word>(~Word{0});
        std::memset(c->buf + c->buflen, 0, F::kBlock - c->buflen);
        // Passes buflen rather than the block size, so the padding is not counted. An empty
        // unkeyed message compresses one zero block with the counter at 0.
        compress(c, c->buf, c->buflen);
        for (size_t i = 0; i * kWord < c->outlen; ++i) {
            F::store(out + i * kWord, c->h[i]);
        }
        if (!whole) {
            std::memcpy(md, tmp.v, c->outlen);
        }
        // The chain and buffered input are erased, so the context needs a new init before it can
        // be used again.
        KOVREL_mem_wipe(c, sizeof *c);
        return 1;
    }
};

// A salt or personalisation field: len bytes of value, then zeros.
template <size_t N>
void set_field(uint8_t (&field)[N], const uint8_t *value, size_t len) {
    // Clearing the whole field first removes a longer earlier value. len must not exceed N.
    std::memset(field, 0, N);
    if (len > 0 && value != nullptr) {  // an empty value may come without bytes
        std::memcpy(field, value, len);
    }
}

}  // namespace

void kvrl_blake2b_param_init(BLAKE2B_PARAM *p) { Blake2<B>::param_init(p); }
// Takes effect at the next init, which both mixes the length into the chain and records it for
// final.
void kvrl_blake2b_param_set_digest_length(BLAKE2B_PARAM *p, uint8_t len) { p->digest_length = len; }
void kvrl_blake2b_param_set_key_length(BLAKE2B_PARAM *p, uint8_t len) { p->key_length = len; }
void kvrl_blake2b_param_set_personal(BLAKE2B_PARAM *p, const uint8_t *personal, size_t len) {
    set_field(p->personal, personal, len);
}
void kvrl_blake2b_param_set_salt(BLAKE2B_PARAM *p, const uint8_t *salt, size_t len) { set_field(p->salt, salt, len); }
int kvrl_blake2b_init(BLAKE2B_CTX *c, const BLAKE2B_PARAM *p) { return Blake2<B>::init(c, p); }
int kvrl_blake2b_init_key(BLAKE2B_CTX *c, const BLAKE2B_PARAM *p, const void *key) {
    return Blake2<B>::init_key(c, p, key);
}
int kvrl_blake2b_update(BLAKE2B_CTX *c, const void *data, size_t len) { return Blake2<B>::update(c, data, len); }
int kvrl_blake2b_final(unsigned char *md, BLAKE2B_CTX *c) { return Blake2<B>::final(md, c); }

void kvrl_blake2s_param_init(BLAKE2S_PARAM *p) { Blake2<S>::param_init(p); }
void kvrl_blake2s_param_set_digest_length(BLAKE2S_PARAM *p, uint8_t len) { p->digest_length = len; }
void kvrl_blake2s_param_set_key_length(BLAKE2S_PARAM *p, uint8_t len) { p->key_length = len; }
void kvrl_blake2s_param_set_personal(BLAKE2S_PARAM *p, const uint8_t *personal, size_t len) {
    set_field(p->personal, personal, len);
}
void kvrl_blake2s_param_set_salt(BLAKE2S_PARAM *p, const uint8_t *salt, size_t len) { set_field(p->salt, salt, len); }
int kvrl_blake2s_init(BLAKE2S_CTX *c, const BLAKE2S_PARAM *p) { return Blake2<S>::init(c, p); }
// The key length comes from p, so kvrl_blake2s_param_set_key_length has to be called first.
int kvrl_blake2s_init_key(BLAKE2S_CTX *c, const BLAKE2S_PARAM *p, const void *key) {
    return Blake2<S>::init_key(c, p, key);
}
int kvrl_blake2s_update(BLAKE2S_CTX *c, const void *data, size_t len) { return Blake2<S>::update(c, data, len); }
int kvrl_blake2s_final(unsigned char *md, BLAKE2S_CTX *c) { return Blake2<S>::final(md, c); }
