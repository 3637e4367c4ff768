// HMAC on the raw SHA-1 and SHA-2 cores: the keyed states are core records
// after one pad block each, a message runs on a copy of the inner one, and
// the outer hash and PBKDF2's iterations are single compressions of a
// block built in place (the inner hash, 0x80, zeros and the length of one
// block plus a digest), so an HMAC of a short message costs its
// compressions and little else.
#include "internal/endian.h"
#include "internal/evp.h"
#include "internal/hmac.h"
#include "internal/mem.h"
#include "internal/prov_digests.h"

#include <kovrel/objects.h>

#include <cstring>

namespace kvrl::hmac {
namespace {

// A record family: its context, chaining words, block and length field,
// and its routines.
template <class C, class W, size_t Block, size_t LenField, size_t Words, C CoreState::*Member,
          void (*Blocks)(C *, const void *, size_t), int (*Update)(C *, const void *, size_t),
          int (*Final)(uint8_t *, C *)>
struct Family {
    using Ctx = C;
    using Word = W;
    static constexpr size_t kBlock = Block, kLenField = LenField, kWords = Words;
    static Ctx &of(CoreState &s) noexcept { return s.*Member; }
    static const Ctx &of(const CoreState &s) noexcept { return s.*Member; }
    static void blocks(Ctx *c, const void *p, size_t n) noexcept { Blocks(c, p, n); }
    static void update(Ctx *c, const void *p, size_t n) noexcept { (void)Update(c, p, n); }
    static void final(uint8_t *out, Ctx *c) noexcept { (void)Final(out, c); }
};

using Sha1Family =
    Family<SHA_CTX, uint32_t, 64, 8, 5, &CoreState::sha1, kvrl_sha1_block, kvrl_sha1_update, kvrl_sha1_final>;
using Sha256Family = Family<SHA256_CTX, uint32_t, 64, 8, 8, &CoreState::sha256, kvrl_sha256_block, kvrl_sha256_update,
                            kvrl_sha256_final>;
using Sha512Family = Family<SHA512_CTX, uint64_t, 128, 16, 8, &CoreState::sha512, kvrl_sha512_block, kvrl_sha512_update,
                            kvrl_sha512_final>;

// The first size bytes of the chaining words, big-endian (a digest of
// SHA-512/224 ends inside a word).
template <class F, size_t Size>
void store_digest(const typename F::Word *h, uint8_t *out) noexcept {
    constexpr size_t w = sizeof(typename F::Word);
    for (size_t i = 0; i < Size / w; ++i) {
        if constexpr (w == 4) {
            store_be32(out + 4 * i, h[i]);
        } else {
            store_be64(out + 8 * i, h[i]);
        }
    }
    if constexpr (Size % w != 0) {
        static_assert(w == 8 && Size % w == 4);
        store_be32(out + Size - 4, static_cast<uint32_t>(h[Size / w] >> 32));
    }
}

// The tail of a last block that holds a digest: 0x80 after it, zeros, the
// length of the whole message in bits (the digest alone, or a block before
// it as in HMAC).
template <class F, size_t Size>
void pad_after_digest(uint8_t *block, uint64_t message_bytes) noexcept {
    static_assert(Size + 1 + F::kLenField <= F::kBlock);
    block[Size] = 0x80;
    std::memset(block + Size + 1, 0, F::kBlock - Size - 1 - 8);
    store_be64(block + F::kBlock - 8, message_bytes * 8);
}

template <class F>
void copy_chain(typename F::Ctx &to, const CoreState &from) noexcept {
    std::memcpy(to.h, F::of(from).h, sizeof to.h);
}

template <class F, int (*Init)(typename F::Ctx *)>
void init(CoreState &s) noexcept {
    (void)Init(&F::of(s));
}

template <class F>
void update(CoreState &s, const void *data, size_t len) noexcept {
    F::update(&F::of(s), data, len);
}

template <class F>
void final(CoreState &s, uint8_t *out) noexcept {
    F::final(out, &F::of(s));
}

template <class F, size_t Size>
void finish(const Keyed &k, CoreState &work, uint8_t *out) noexcept {
    alignas(8) uint8_t block[F::kBlock];
    typename F::Ctx &w = F::of(work);
    F::final(block, &w);
    pad_after_digest<F, Size>(block, F::kBlock + Size);
    copy_chain<F>(w, k.outer);
    F::blocks(&w, block, 1);
    store_digest<F, Size>(w.h, out);
    // What stays in work is the tag (its buffer the final wiped), unless
    // the tag is a part of the chaining words.
    wipe_inline<sizeof block>(block);
    if constexpr (Size < sizeof w.h) {
        wipe_inline<sizeof w.h>(w.h);
    }
}

template <class F, size_t Size>
void chain(const Keyed &k, const uint8_t *u1, uint64_t count, uint8_t *t, size_t n) noexcept {
    using Word = typename F::Word;
    alignas(8) uint8_t block[F::kBlock];
    std::memcpy(block, u1, Size);
    pad_after_digest<F, Size>(block, F::kBlock + Size);
    typename F::Ctx w;
    Word acc[F::kWords] = {};
    for (uint64_t j = 1; j < count; ++j) {
        copy_chain<F>(w, k.inner);
        F::blocks(&w, block, 1);
        store_digest<F, Size>(w.h, block);
        copy_chain<F>(w, k.outer);
        F::blocks(&w, block, 1);
        store_digest<F, Size>(w.h, block);
        for (size_t i = 0; i < F::kWords; ++i) {
            acc[i] ^= w.h[i];
        }
    }
    // U_2 ^ ... ^ U_count as bytes, then U_1 beside it.
    store_digest<F, Size>(acc, block);
    for (size_t i = 0; i < n; ++i) {
        t[i] = static_cast<uint8_t>(u1[i] ^ block[i]);
    }
    wipe_inline<sizeof block>(block);
    KOVREL_mem_wipe(w.h, sizeof w.h);
    KOVREL_mem_wipe(acc, sizeof acc);
}

// A fresh record that has taken one whole block (what an update of one
// block would leave: the count of its bits, nothing buffered).
template <class F, int (*Init)(typename F::Ctx *)>
void absorb_block(typename F::Ctx &c, const uint8_t *block) noexcept {
    (void)Init(&c);
    F::blocks(&c, block, 1);
    c.bits_lo = F::kBlock * 8;
}

// HMAC's keying (RFC 2104, section 2) on the family's block: the inner
// pad, then the outer one made from it in place.  CT: only the key's
// length decides anything.
template <class F, int (*Init)(typename F::Ctx *), size_t Size>
void key(Keyed &k, const void *key, size_t len) noexcept {
    uint8_t hashed[Size];
    const bool long_key = len > F::kBlock;
    if (long_key) {
        typename F::Ctx h;
        (void)Init(&h);
        F::update(&h, key, len);
        F::final(hashed, &h);
        KOVREL_mem_wipe(h.h, sizeof h.h);
        key = hashed;
        len = Size;
    }
    uint8_t pad[F::kBlock];
    const auto *b = static_cast<const uint8_t *>(key);
    for (size_t i = 0; i < len; ++i) {
        pad[i] = static_cast<uint8_t>(b[i] ^ 0x36);
    }
    std::memset(pad + len, 0x36, F::kBlock - len);
    typename F::Ctx &inner = F::of(k.inner), &outer = F::of(k.outer);
    absorb_block<F, Init>(inner, pad);
    for (size_t i = 0; i < F::kBlock; ++i) {
        pad[i] ^= 0x36 ^ 0x5c;
    }
    absorb_block<F, Init>(outer, pad);
    wipe_inline<sizeof pad>(pad);
    if (long_key) {
        KOVREL_mem_wipe(hashed, sizeof hashed);
    }
}

template <class F>
void wipe_states(Keyed &k) noexcept {
    static_assert(sizeof(typename F::Ctx) % 4 == 0);
    wipe_inline<sizeof(typename F::Ctx)>(&F::of(k.inner));
    wipe_inline<sizeof(typename F::Ctx)>(&F::of(k.outer));
}

template <class F, int (*Init)(typename F::Ctx *), size_t Size>
void rehash(uint8_t *a, uint64_t times) noexcept {
    if (times == 0) {
        return;
    }
    alignas(8) uint8_t block[F::kBlock];
    std::memcpy(block, a, Size);
    pad_after_digest<F, Size>(block, Size);
    typename F::Ctx iv;
    typename F::Ctx w;
    (void)Init(&iv);
    for (uint64_t j = 0; j < times; ++j) {
        std::memcpy(w.h, iv.h, sizeof w.h);
        F::blocks(&w, block, 1);
        store_digest<F, Size>(w.h, block);
    }
    std::memcpy(a, block, Size);
    wipe_inline<sizeof block>(block);
    KOVREL_mem_wipe(w.h, sizeof w.h);
}

template <class F, int (*Init)(typename F::Ctx *), size_t Size>
constexpr Core row(const char *name, int nid, const KVRL_DISPATCH *digest) noexcept {
    return {name,
            nid,
            digest,
            static_cast<uint32_t>(F::kBlock),
            static_cast<uint32_t>(Size),
            static_cast<uint32_t>(sizeof(typename F::Ctx)),
            init<F, Init>,
            update<F>,
            final<F>,
            finish<F, Size>,
            chain<F, Size>,
            rehash<F, Init, Size>,
            key<F, Init, Size>,
            wipe_states<F>};
}

// The operation of a dispatch table, or null.
void (*entry(const KVRL_DISPATCH *table, int id))(void) {
    for (const KVRL_DISPATCH *d = table; d->function_id != 0; ++d) {
        if (d->function_id == id) {
            return d->function;
        }
    }
    return nullptr;
}

template <class T>
bool same(T *fn, void (*entry_fn)(void)) noexcept {
    return fn != nullptr && reinterpret_cast<void (*)(void)>(fn) == entry_fn;
}

}  // namespace

// clang-format off
const Core kCores[7] = {
    row<Sha1Family, kvrl_sha1_init, 20>("SHA1", NID_SHA1, kvrl_sha1_functions),
    row<Sha256Family, kvrl_sha224_init, 28>("SHA2-224", NID_SHA224, kvrl_sha224_functions),
    row<Sha256Family, kvrl_sha256_init, 32>("SHA2-256", NID_SHA256, kvrl_sha256_functions),
    row<Sha512Family, kvrl_sha384_init, 48>("SHA2-384", NID_SHA384, kvrl_sha384_functions),
    row<Sha512Family, kvrl_sha512_init, 64>("SHA2-512", NID_SHA512, kvrl_sha512_functions),
    row<Sha512Family, kvrl_sha512_224_init, 28>("SHA2-512/224", NID_SHA512_224, kvrl_sha512_224_functions),
    row<Sha512Family, kvrl_sha512_256_init, 32>("SHA2-512/256", NID_SHA512_256, kvrl_sha512_256_functions),
};
// clang-format on

const Core *core_for(const EVP_MD *md) noexcept {
    if (md == nullptr || md->origin != KVRL_EVP_ORIGIN_FETCHED || md->type == 0) {
        return nullptr;
    }
    for (const Core &c : kCores) {
        if (c.nid == md->type) {
            const bool ours = same(md->dinit, entry(c.digest, KVRL_FUNC_DIGEST_INIT)) &&
                              same(md->dupdate, entry(c.digest, KVRL_FUNC_DIGEST_UPDATE)) &&
                              same(md->dfinal, entry(c.digest, KVRL_FUNC_DIGEST_FINAL));
            return ours && md->md_size == static_cast<int32_t>(c.size) &&
                           md->block_size == static_cast<int32_t>(c.block_size)
                       ? &c
                       : nullptr;
        }
    }
    return nullptr;
}

void empty_hash(const Core &c, uint8_t *out) noexcept {
    // The two a TLS 1.3 key schedule asks for at every step (FIPS 180-4's
    // digests of the empty message); the others are computed.
    static constexpr uint8_t kSha256[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                            0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                            0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    static constexpr uint8_t kSha384[48] = {0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38, 0x4c, 0xd9, 0x32, 0x7e,
                                            0xb1, 0xb1, 0xe3, 0x6a, 0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43,
                                            0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda, 0x27, 0x4e, 0xde, 0xbf,
                                            0xe7, 0x6f, 0x65, 0xfb, 0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b};
    if (c.nid == NID_SHA256) {
        std::memcpy(out, kSha256, sizeof kSha256);
    } else if (c.nid == NID_SHA384) {
        std::memcpy(out, kSha384, sizeof kSha384);
    } else {
        CoreState s;
        c.init(s);
        c.final(s, out);
    }
}

void Keyed::set(const Core &c, const void *key, size_t len) noexcept {
    if (core != nullptr && core->state_size > c.state_size) {
        wipe();
    }
    core = &c;
    c.key(*this, key, len);
}

void Keyed::start(CoreState &work) const noexcept { std::memcpy(&work, &inner, core->state_size); }

void Keyed::wipe() noexcept {
    if (core != nullptr) {
        core->wipe(*this);
        core = nullptr;
    }
}

}  // namespace kvrl::hmac
