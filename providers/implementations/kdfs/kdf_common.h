// What the KDF implementations of the built-in providers share: the byte
// strings a context owns (copied in, wiped whenever they go), the digest
// holder as a member, the locating of a set call's entries through the
// shared parameter decoder, the digest loading that refuses extendable
// output, the "size" answer and the context operations every KDF has in
// the same form.
#pragma once

#include <kovrel/core.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/providers.h"

#include <cstddef>
#include <cstdint>

namespace kvrl::kdf {

// "size" for a KDF that derives any length.
inline constexpr size_t kUnbounded = SIZE_MAX;

// A byte string owned by a KDF context.  Every value is wiped before it is
// freed, also when a new value replaces it: the contexts hold keys,
// secrets and the material derived from them, and wiping the rest costs
// nothing worth keeping apart.
class Octets {
  public:
    Octets() = default;
    ~Octets() { clear(); }
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;

    void clear() noexcept;
    // A copy of the entry's octets; an empty value is stored as set with
    // length 0.  False for an entry that is no octet string or a failed
    // allocation, leaving nothing stored.
    [[nodiscard]] bool set(const KVRL_PARAM &p) noexcept;
    // The same, but an empty value (no data or length 0) leaves nothing.
    [[nodiscard]] bool take(const KVRL_PARAM &p) noexcept;
    // The octets of n entries joined in order (all empty: set, length 0).
    [[nodiscard]] bool join(const KVRL_PARAM *const *ps, size_t n) noexcept;
    [[nodiscard]] bool assign(const void *data, size_t len) noexcept;
    [[nodiscard]] bool copy_from(const Octets &src) noexcept;
    // len zero bytes.
    [[nodiscard]] bool zeroed(size_t len) noexcept;

    [[nodiscard]] bool present() const noexcept { return data_ != nullptr; }
    // Absent, or of length 0.
    [[nodiscard]] bool empty() const noexcept { return data_ == nullptr || len_ == 0; }
    [[nodiscard]] const unsigned char *data() const noexcept { return data_; }
    [[nodiscard]] unsigned char *data() noexcept { return data_; }
    [[nodiscard]] size_t size() const noexcept { return len_; }

  private:
    unsigned char *data_ = nullptr;
    size_t len_ = 0;
};

// A provider digest holder that releases its digest with its owner.
struct Digest {
    PROV_DIGEST pd{};
    Digest() = default;
    ~Digest() { kvrl_prov_digest_reset(&pd); }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;
    [[nodiscard]] const EVP_MD *md() const noexcept { return kvrl_prov_digest_md(&pd); }
    [[nodiscard]] bool copy_from(const Digest &src) noexcept {
        kvrl_prov_digest_reset(&pd);
        return kvrl_prov_digest_copy(&pd, &src.pd) != 0;
    }
};

// The same for a cipher.
struct Cipher {
    PROV_CIPHER pc{};
    Cipher() = default;
    ~Cipher() { kvrl_prov_cipher_reset(&pc); }
    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;
    [[nodiscard]] const EVP_CIPHER *cipher() const noexcept { return kvrl_prov_cipher_cipher(&pc); }
    [[nodiscard]] bool copy_from(const Cipher &src) noexcept {
        kvrl_prov_cipher_reset(&pc);
        return kvrl_prov_cipher_copy(&pc, &src.pc) != 0;
    }
};

using MacCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// A duplicate of a MAC context, or null for null; false when the copy
// failed.
[[nodiscard]] bool dup_mac(MacCtx &dst, const MacCtx &src) noexcept;

// An HMAC context over md, the MAC fetched from libctx with propq (null:
// none) and the digest named to it; null on failure.
[[nodiscard]] MacCtx hmac_new(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md) noexcept;

// One MAC: a duplicate of the keyed context fed the n pieces in order and
// finished into out, which holds cap bytes; the MAC's length in *outl.
struct Piece {
    const void *data;
    size_t len;
};
[[nodiscard]] bool mac_pieces(EVP_MAC_CTX *keyed, const Piece *pieces, size_t n, unsigned char *out, size_t cap,
                              size_t *outl) noexcept;

// The blocks of a hash counter KDF: out = H(pieces(1)) || H(pieces(2)) ||
// ..., the last block cut to what len leaves.  pieces fills at most four
// pieces for a counter (given also as 4 bytes big-endian, cnt) and gives
// how many.
using CounterPieces = size_t (*)(void *arg, const unsigned char *cnt, Piece *pieces);
[[nodiscard]] bool digest_counter_blocks(const EVP_MD *md, CounterPieces pieces, void *arg, unsigned char *out,
                                         size_t len) noexcept;

// A failed derive leaves no part of a key behind: wipes out (len bytes)
// unless ok.  1 or 0.
int finish(bool ok, unsigned char *out, size_t len) noexcept;

// The entries of one set call, found by the shared decoder (each key of a
// KDF's table stands for a slot) and applied afterwards in the KDF's own
// order, so that nothing is applied when the array is refused.
struct Located {
    static constexpr size_t kSlots = 16;
    static constexpr size_t kMany = 6;
    const KVRL_PARAM *at[kSlots] = {};
    const KVRL_PARAM *many[kMany] = {};
    size_t nmany = 0;
};

// A key found at most once into slot S; keys with the same group share
// their count (aliases of one setting).
template <size_t S>
constexpr params::Field<Located> one(const char *key, const char *group = nullptr) noexcept {
    static_assert(S < Located::kSlots);
    return {key,
            [](const KVRL_PARAM &p, Located &l) {
                l.at[S] = &p;
                return true;
            },
            1, group};
}
// A key that may stand up to max times; its entries in array order.
constexpr params::Field<Located> many(const char *key, unsigned max) noexcept {
    return {key,
            [](const KVRL_PARAM &p, Located &l) {
                l.many[l.nmany++] = &p;
                return true;
            },
            max, nullptr};
}

// Locates params against table; false (with the decoder's error) when a
// key stands too often.
template <size_t N>
[[nodiscard]] bool locate(const KVRL_PARAM *params, const params::Field<Located> (&table)[N], Located &l) noexcept {
    return params::decode(params, table, l);
}

// Loads "digest" (with "properties") into the holder; an extendable-output
// digest is refused with "xof digests not allowed" (it stays loaded).
[[nodiscard]] bool load_digest(Digest &d, const KVRL_PARAM *name, const KVRL_PARAM *propq,
                               KVRL_LIB_CTX *libctx) noexcept;

// The digest size of a loaded digest, 0 when it has none worth using.
[[nodiscard]] size_t md_size(const EVP_MD *md) noexcept;

// Raises a reason of the provider library; false.
[[nodiscard]] bool fail(int reason) noexcept;

// Answers a get-parameters entry with a size; false when it cannot take it.
[[nodiscard]] bool answer_size(const KVRL_PARAM &p, size_t value) noexcept;

// Answers "size" (the only entry a KDF of this kind answers) with what
// compute gives for ctx; compute runs only when "size" is asked and may
// refuse (raising its reason).  1 or 0.
int get_size(const KVRL_PARAM params[], bool (*compute)(const void *ctx, size_t *value), const void *ctx) noexcept;
// The same for a fixed answer.
int get_size_only(const KVRL_PARAM params[], size_t value) noexcept;

// The gettable list of a KDF whose one answer is "size".
const KVRL_PARAM *size_gettable(void *, void *) noexcept;

KVRL_LIB_CTX *libctx_of(const PROV_CTX *provctx) noexcept;

// A function as a dispatch entry holds it.  The cast stands in the
// initialiser itself, so that a table is initialised statically (read-only
// data, no code at start-up), which a call to a helper would not allow.
#define KVRL_KDF_FN(f) reinterpret_cast<void (*)(void)>(f)

// The dispatch table of a KDF whose context type has kvrl::kdf::Life's
// duplicate, free and reset, with its own new-context, derive and
// parameter operations.
#define KVRL_KDF_TABLE(name, Ctx, newctx, derive, settable, set, gettable, get) \
    extern const KVRL_DISPATCH name[] = {                                       \
        {KVRL_FUNC_KDF_NEWCTX, KVRL_KDF_FN(newctx)},                            \
        {KVRL_FUNC_KDF_DUPCTX, KVRL_KDF_FN(kvrl::kdf::Life<Ctx>::dupctx)},      \
        {KVRL_FUNC_KDF_FREECTX, KVRL_KDF_FN(kvrl::kdf::Life<Ctx>::freectx)},    \
        {KVRL_FUNC_KDF_RESET, KVRL_KDF_FN(kvrl::kdf::Life<Ctx>::reset)},        \
        {KVRL_FUNC_KDF_DERIVE, KVRL_KDF_FN(derive)},                            \
        {KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS, KVRL_KDF_FN(settable)},             \
        {KVRL_FUNC_KDF_SET_CTX_PARAMS, KVRL_KDF_FN(set)},                       \
        {KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS, KVRL_KDF_FN(gettable)},             \
        {KVRL_FUNC_KDF_GET_CTX_PARAMS, KVRL_KDF_FN(get)},                       \
        {0, nullptr},                                                           \
    }

// New, free, reset and duplicate for a context type Ctx that is built
// from the provider context and offers reset() and copy_from(src).
template <class Ctx>
struct Life {
    static void *newctx(void *provctx) {
        return kvrl_prov_is_running() ? create<Ctx>(static_cast<PROV_CTX *>(provctx)) : nullptr;
    }
    static void freectx(void *vctx) { destroy(static_cast<Ctx *>(vctx)); }
    static void reset(void *vctx) { static_cast<Ctx *>(vctx)->reset(); }
    static void *dupctx(void *vsrc) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        const auto *src = static_cast<const Ctx *>(vsrc);
        Ctx *dst = create<Ctx>(src->provctx);
        if (dst != nullptr && !dst->copy_from(*src)) {
            destroy(dst);
            dst = nullptr;
        }
        return dst;
    }
};

}  // namespace kvrl::kdf
