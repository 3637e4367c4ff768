// The HMAC context (RFC 2104) over the library's digest contexts: the
// engine of the providers' HMAC and of the library's own keyed digests.
// It keeps no key bytes, only the digest states after the two pad blocks.
//
// The raw SHA-1 and SHA-2 cores below (kvrl::hmac::Keyed) serve the KDFs
// and the TLS record MAC, which run HMAC on them directly.
#pragma once

#include <kovrel/core.h>
#include <kovrel/evp.h>

#include "internal/sha.h"

#include <cstddef>
#include <cstdint>

// The largest digest block the context accepts.
constexpr size_t KVRL_HMAC_MAX_MD_CBLOCK = 144;

namespace kvrl::hmac {

// The record of one of the built-in cores.
union CoreState {
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
};

struct Keyed;

// A built-in core and the HMAC operations over it (a row of kCores).
struct Core {
    const char *name;
    int nid;
    // The default provider's digest whose computation this is: a fetched
    // digest is run on the core only when its operations are this table's.
    const KVRL_DISPATCH *digest;
    uint32_t block_size;
    uint32_t size;        // output bytes
    uint32_t state_size;  // the bytes of CoreState the core uses
    void (*init)(CoreState &s) noexcept;
    void (*update)(CoreState &s, const void *data, size_t len) noexcept;
    // Writes size bytes; the message bytes in the record are wiped.
    void (*final)(CoreState &s, uint8_t *out) noexcept;
    // HMAC's end: the inner hash of work, then the outer hash under k into
    // out (size bytes); work then holds nothing but the tag.
    void (*finish)(const Keyed &k, CoreState &work, uint8_t *out) noexcept;
    // PBKDF2's F from its first block: t (n <= size bytes) becomes the
    // first n bytes of U_1 ^ U_2 ^ ... ^ U_count, where u1 is U_1 (size
    // bytes) and U_j = HMAC(U_(j-1)); count >= 1.  Two compressions per
    // further block, nothing copied but chaining values.
    void (*chain)(const Keyed &k, const uint8_t *u1, uint64_t count, uint8_t *t, size_t n) noexcept;
    // The PKCS#12 KDF's iteration: a (size bytes) becomes the hash of
    // itself, times times over; one compression each.
    void (*rehash)(uint8_t *a, uint64_t times) noexcept;
    // Keyed::set and Keyed::wipe on this core.
    void (*key)(Keyed &k, const void *key, size_t len) noexcept;
    void (*wipe)(Keyed &k) noexcept;
};

extern const Core kCores[7];

// The core that computes md, or null: md must be a fetched digest whose
// init, update and final are those of the default provider's table for
// its type.  (Anything else, an application's provider among it, runs
// through the digest contexts.)
[[nodiscard]] const Core *core_for(const EVP_MD *md) noexcept;

// The hash of the empty message on c (c.size bytes into out).
void empty_hash(const Core &c, uint8_t *out) noexcept;

// True when mac is the default provider's HMAC, whose tags a Keyed over
// the digest's core gives unchanged (another provider's HMAC may not).
[[nodiscard]] bool is_own_mac(const EVP_MAC *mac) noexcept;

// True when kdf is the default provider's TLS 1.3 KDF, whose HKDF steps
// (with the default provider's HMAC) a Keyed over the digest's core gives
// unchanged.
[[nodiscard]] bool is_own_tls13_kdf(const EVP_KDF *kdf) noexcept;

// HMAC under one key: the core's states after the inner and the outer
// pad.  Copied by value; the owner wipes it (wipe()).
struct Keyed {
    const Core *core = nullptr;  // null: no key set
    CoreState inner;
    CoreState outer;

    // Keys with key (len bytes; longer than a block: its hash).  CT: only
    // the key's length decides anything.
    void set(const Core &c, const void *key, size_t len) noexcept;
    // A message under the key, in work.
    void start(CoreState &work) const noexcept;
    void update(CoreState &work, const void *data, size_t len) const noexcept { core->update(work, data, len); }
    // The tag of the message in work (core->size bytes); work then holds
    // nothing but the tag.
    void finish(CoreState &work, uint8_t *out) const noexcept { core->finish(*this, work, out); }
    // Wipes the states and forgets the key.
    void wipe() noexcept;
};

}  // namespace kvrl::hmac

struct HMAC_CTX {
    const EVP_MD *md;    // borrowed; null until the first keyed init
    EVP_MD_CTX *md_ctx;  // the message
    EVP_MD_CTX *i_ctx;   // the state after the inner pad
    EVP_MD_CTX *o_ctx;   // the state after the outer pad
};

// Each returns 1 / 0 (null for the constructor) and raises nothing of its
// own; the digest layer's errors stay on the queue.
HMAC_CTX *kvrl_hmac_ctx_new(void);
int kvrl_hmac_ctx_reset(HMAC_CTX *ctx);
void kvrl_hmac_ctx_free(HMAC_CTX *ctx);
// A null key restarts the message under the key already set (same or null
// digest); reserved must be null.
int kvrl_hmac_init(HMAC_CTX *ctx, const void *key, int len, const EVP_MD *md, void *reserved);
int kvrl_hmac_init_with_reset(HMAC_CTX *ctx, const void *key, int len, const EVP_MD *md);
int kvrl_hmac_update(HMAC_CTX *ctx, const unsigned char *data, size_t len);
int kvrl_hmac_final(HMAC_CTX *ctx, unsigned char *md, unsigned int *len);
size_t kvrl_hmac_size(const HMAC_CTX *ctx);
int kvrl_hmac_ctx_copy(HMAC_CTX *dctx, HMAC_CTX *sctx);
void kvrl_hmac_ctx_set_flags(HMAC_CTX *ctx, unsigned long flags);
const EVP_MD *kvrl_hmac_ctx_get_md(const HMAC_CTX *ctx);
