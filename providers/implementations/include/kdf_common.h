// What the KDF implementations of the built-in providers share: the byte
// strings a context owns (copied in, wiped whenever they go), working
// memory wiped on every exit, the digest and cipher holders as members,
// the locating of a set call's entries through the shared parameter
// decoder, the digest loading that refuses extendable output, the "size"
// answer, the descriptors of the static parameter lists and the dispatch
// functions every KDF has in the same form.
//
// A context is a C++ record made by kvrl::create from the provider
// context; its members own what they hold, so free is destroy and reset is
// destroy and construct again (a record whose reset keeps more says so with
// a reset() of its own).
#pragma once

#include <kovrel/core.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/hmac.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/providers.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvrl::kdf {

// "size" for a KDF that derives any length: the largest size value.
inline constexpr size_t kUnbounded = SIZE_MAX;

// Whether a size fits 32 bits (always, where sizes are 32 bits wide).
constexpr bool fits_u32(size_t n) noexcept {
    if constexpr (sizeof(size_t) > 4) {
        return n <= UINT32_MAX;
    } else {
        return true;
    }
}

// A byte string owned by a KDF context.  Every value is wiped before it is
// freed, also when a new value replaces it: the contexts hold keys,
// secrets and the material derived from them, and wiping the rest costs
// nothing worth keeping apart.  An empty value counts as set (length 0).
// Values of up to kInline bytes (keys, secrets, labels, hashes) live in
// the record itself, so that setting one in every derive allocates
// nothing; longer ones in a block of their own.
class Octets {
  public:
    Octets() = default;
    ~Octets() { clear(); }
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;

    void clear() noexcept;
    // A copy of the entry's octets; an empty value is stored as set with
    // length 0.  False for an entry that is no octet string (the value
    // stays as it was) or a failed allocation (nothing stored).
    [[nodiscard]] bool set(const KVRL_PARAM &p) noexcept;
    // The same, but an empty value (no data or length 0) leaves nothing.
    [[nodiscard]] bool take(const KVRL_PARAM &p) noexcept;
    // The octets of n entries joined in order (all empty: set, length 0).
    [[nodiscard]] bool join(const KVRL_PARAM *const *ps, size_t n) noexcept;
    [[nodiscard]] bool assign(const void *data, size_t len) noexcept;
    [[nodiscard]] bool copy_from(const Octets &src) noexcept;
    // len zero bytes.
    [[nodiscard]] bool zeroed(size_t len) noexcept;
    // Wipes the bytes and keeps the block with length 0 (still set).
    void wipe_keep() noexcept;

    [[nodiscard]] bool present() const noexcept { return data_ != nullptr; }
    // Absent, or of length 0.
    [[nodiscard]] bool empty() const noexcept { return data_ == nullptr || len_ == 0; }
    [[nodiscard]] const unsigned char *data() const noexcept { return data_; }
    [[nodiscard]] unsigned char *data() noexcept { return data_; }
    [[nodiscard]] size_t size() const noexcept { return len_; }

    static constexpr size_t kInline = 64;

  private:
    // Room for len bytes (data_ set; nothing copied), false when the
    // allocation fails.  The value held before is cleared first.
    [[nodiscard]] bool room(size_t len, bool zero) noexcept;

    unsigned char *data_ = nullptr;  // null, inline_ or a block of the allocator
    size_t len_ = 0;
    unsigned char inline_[kInline];
};

// A working block from the library's allocator (or its secure heap), wiped
// and freed on every exit.
class WipedBlock {
  public:
    explicit WipedBlock(size_t n, bool secure = false) noexcept;
    ~WipedBlock();
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
    explicit operator bool() const noexcept { return p_ != nullptr; }
    [[nodiscard]] unsigned char *get() const noexcept { return p_; }

  private:
    unsigned char *p_;
    size_t n_;
    bool secure_;
};

// A provider digest or cipher holder (PROV_DIGEST, PROV_CIPHER), released
// with its owner.
template <class H, void (*Reset)(H *), int (*Copy)(H *, const H *),
          int (*Load)(H *, const KVRL_PARAM *, const KVRL_PARAM *, KVRL_LIB_CTX *)>
struct Holder {
    H held{};
    Holder() = default;
    ~Holder() { Reset(&held); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    // Nothing changes without a name entry.
    [[nodiscard]] bool load(const KVRL_PARAM *name, const KVRL_PARAM *propq, KVRL_LIB_CTX *libctx) noexcept {
        return name == nullptr || Load(&held, name, propq, libctx) != 0;
    }
    // The holder's own method (a default fetched at creation) is released
    // first: the copy overwrites the holder.
    [[nodiscard]] bool copy_from(const Holder &src) noexcept {
        Reset(&held);
        return Copy(&held, &src.held) != 0;
    }
};

struct Digest : Holder<PROV_DIGEST, kvrl_prov_digest_reset, kvrl_prov_digest_copy, kvrl_prov_digest_load_from_params> {
    [[nodiscard]] const EVP_MD *md() const noexcept { return kvrl_prov_digest_md(&held); }
};

struct Cipher : Holder<PROV_CIPHER, kvrl_prov_cipher_reset, kvrl_prov_cipher_copy, kvrl_prov_cipher_load_from_params> {
    [[nodiscard]] const EVP_CIPHER *cipher() const noexcept { return kvrl_prov_cipher_cipher(&held); }
};

using own::MacCtx;
using own::MdCtx;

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

// The HMAC of a KDF over its digest.  "HMAC" is fetched with the
// context's property query, so that a digest runs only where an HMAC is
// offered for it; when that HMAC is the default provider's and the digest
// one of the library's cores, the MACs run on the core (kvrl::hmac), with
// nothing allocated or fetched per MAC.  Otherwise on keyed duplicates of
// the fetched MAC context.
class Hmac {
  public:
    // Fetches the MAC for md unless one is bound; false when it cannot.
    [[nodiscard]] bool bind(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md) noexcept;
    void reset() noexcept;
    [[nodiscard]] bool copy_from(const Hmac &src) noexcept;
    [[nodiscard]] bool bound() const noexcept { return static_cast<bool>(mac_); }
    // The core the MACs run on, or null.
    [[nodiscard]] const hmac::Core *core() const noexcept { return core_; }
    [[nodiscard]] EVP_MAC_CTX *mac() const noexcept { return mac_.get(); }

  private:
    MacCtx mac_;  // unkeyed, the digest named
    const hmac::Core *core_ = nullptr;
};

// HMAC under one key of a bound Hmac, for as many MACs as needed: the
// keyed states on the core, or a keyed duplicate of the MAC context.
// Both are wiped or freed with the object.
class HmacKey {
  public:
    HmacKey() = default;
    ~HmacKey() { raw_.wipe(); }
    HmacKey(const HmacKey &) = delete;
    HmacKey &operator=(const HmacKey &) = delete;
    // An absent key (null) is the empty one.
    [[nodiscard]] bool set(const Hmac &h, const void *key, size_t len) noexcept;
    // The MAC of the n pieces in order into out (cap bytes); its length in
    // *outl.
    [[nodiscard]] bool mac(const Piece *pieces, size_t n, unsigned char *out, size_t cap, size_t *outl) const noexcept;

  private:
    hmac::Keyed raw_;  // raw_.core null: keyed_ runs the MACs
    MacCtx keyed_;
};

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
// order, so that nothing is applied when the array is refused.  (A KDF
// with a record of named entries uses kvrl::params::locate instead.)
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
// The same, described as type (and size) in the list derived from the
// table (kvrl::params::describe).
template <size_t S>
constexpr params::Field<Located> one(const char *key, uint32_t type, uint32_t size,
                                     const char *group = nullptr) noexcept {
    auto f = one<S>(key, group);
    f.type = type;
    f.size = size;
    return f;
}
constexpr params::Field<Located> many(const char *key, unsigned max, uint32_t type) noexcept {
    auto f = many(key, max);
    f.type = type;
    return f;
}

// Locates params against table; false (with the decoder's error) when a
// key stands too often.  A KDF's named decoder gives its name, which the
// error then carries as its function.
template <size_t N>
[[nodiscard]] bool locate(const KVRL_PARAM *params, const params::Field<Located> (&table)[N], Located &l,
                          const char *decoder = nullptr) noexcept {
    return params::decode(params, table, l, decoder);
}

// The digest size of a loaded digest, 0 when it has none worth using.
[[nodiscard]] size_t md_size(const EVP_MD *md) noexcept;

// The entry's integer of type V, or false.
template <class V>
[[nodiscard]] bool read(const KVRL_PARAM *p, V &out) noexcept {
    return params::detail::read(*p, out);
}

// Answers a get-parameters entry with a size; false when it cannot take it.
[[nodiscard]] bool answer_size(const KVRL_PARAM &p, size_t value) noexcept;

// Answers "size" (the only entry a KDF of this kind answers) with what
// size_of (a functor bool(size_t &)) gives; size_of runs only when "size"
// is asked and may refuse (raising its reason).  1 without a "size"
// entry, 0 when size_of refuses or the entry cannot take the value.
// A KDF's named get decoder gives its name for the repeat's error.
template <class F>
int get_size(const KVRL_PARAM params[], F &&size_of, const char *decoder = nullptr) noexcept {
    struct Entries {
        const KVRL_PARAM *size = nullptr;
    } e;
    static constexpr params::Field<Entries> kFields[] = {params::locate<&Entries::size>("size")};
    if (!params::decode(params, kFields, e, decoder)) {
        return 0;
    }
    if (e.size == nullptr) {
        return 1;
    }
    size_t v = 0;
    return size_of(v) && answer_size(*e.size, v) ? 1 : 0;
}
// The same for a fixed answer.
int get_size_only(const KVRL_PARAM params[], size_t value) noexcept;

// The gettable list of the KDFs that answer only "size".
constexpr KVRL_PARAM kSizeOnly[] = {
    {"size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, sizeof(size_t), KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};
// The same as a dispatch function.
inline const KVRL_PARAM *size_gettable(void *, void *) noexcept { return kSizeOnly; }

// The provider context's library context (null provider context: the
// default one).
inline KVRL_LIB_CTX *libctx_of(const PROV_CTX *provctx) noexcept {
    return provctx != nullptr ? kvrl_prov_ctx_get0_libctx(provctx) : nullptr;
}

// Raised and false, for the refusals of the derive and set paths.
#define KVRL_KDF_FAIL(reason) (KVRL_RAISE(ERR_LIB_PROV, (reason)), false)

// The standard dispatch functions over a context record Ctx, which offers:
//   explicit Ctx(PROV_CTX *)          the defaults
//   PROV_CTX *provctx                 kept across reset; a record without one
//                                     (and with its own reset) has
//                                     KVRL_LIB_CTX *libctx and
//                                     explicit Ctx(KVRL_LIB_CTX *) for the
//                                     duplicate instead
//   bool copy_from(const Ctx &)       duplicate (for tables that have one)
//   void reset()                      optional: a reset that keeps more
//   bool set(const KVRL_PARAM *)      set context parameters (non-null array)
//   bool derive(unsigned char *, size_t)   after the derive's parameters,
//                                     or derive(out, len, params) to apply them itself
//   int get(const KVRL_PARAM *)       get context parameters (non-null array)
//   kSettable, kGettable              the static lists
template <class Ctx>
struct Functions {
    static void *newctx(void *provctx) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        return kvrl::create<Ctx>(static_cast<PROV_CTX *>(provctx));
    }
    static void freectx(void *vctx) { kvrl::destroy(static_cast<Ctx *>(vctx)); }
    static void *dupctx(void *vctx) {
        if (!kvrl_prov_is_running() || vctx == nullptr) {
            return nullptr;
        }
        const auto *src = static_cast<const Ctx *>(vctx);
        Ctx *dst = nullptr;
        if constexpr (requires { src->provctx; }) {
            dst = kvrl::create<Ctx>(src->provctx);
        } else {
            dst = kvrl::create<Ctx>(src->libctx);
        }
        if (dst != nullptr && !dst->copy_from(*src)) {
            kvrl::destroy(dst);
            return nullptr;
        }
        return dst;
    }
    static void reset(void *vctx) {
        auto *c = static_cast<Ctx *>(vctx);
        if (c == nullptr) {
            return;
        }
        if constexpr (requires { c->reset(); }) {
            c->reset();
        } else {
            PROV_CTX *provctx = c->provctx;
            std::destroy_at(c);
            std::construct_at(c, provctx);
        }
    }
    static int set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
        if (vctx == nullptr) {
            return 0;
        }
        return params == nullptr || static_cast<Ctx *>(vctx)->set(params) ? 1 : 0;
    }
    static int derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
        if (!kvrl_prov_is_running() || vctx == nullptr) {
            return 0;
        }
        auto *c = static_cast<Ctx *>(vctx);
        if constexpr (requires { c->derive(out, len, params); }) {
            return c->derive(out, len, params) ? 1 : 0;
        } else {
            return set_ctx_params(vctx, params) != 0 && c->derive(out, len) ? 1 : 0;
        }
    }
    static int get_ctx_params(void *vctx, KVRL_PARAM params[]) {
        if (vctx == nullptr) {
            return 0;
        }
        return params == nullptr ? 1 : static_cast<Ctx *>(vctx)->get(params);
    }
    static const KVRL_PARAM *settable(void *, void *) { return Ctx::kSettable; }
    static const KVRL_PARAM *gettable(void *, void *) { return Ctx::kGettable; }
};

// The rows of the standard functions (with duplicate unless the table
// leaves it out), for KVRL_DISPATCH_TABLE (internal/handout.h):
//     KVRL_DISPATCH_TABLE(kvrl_x_functions, KVRL_KDF_ROWS(XCtx));
#define KVRL_KDF_ROWS_NO_DUP(Ctx)                                                   \
    (KVRL_FUNC_KDF_NEWCTX, &kvrl::kdf::Functions<Ctx>::newctx),                     \
        (KVRL_FUNC_KDF_FREECTX, &kvrl::kdf::Functions<Ctx>::freectx),               \
        (KVRL_FUNC_KDF_RESET, &kvrl::kdf::Functions<Ctx>::reset),                   \
        (KVRL_FUNC_KDF_DERIVE, &kvrl::kdf::Functions<Ctx>::derive),                 \
        (KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS, &kvrl::kdf::Functions<Ctx>::settable),  \
        (KVRL_FUNC_KDF_SET_CTX_PARAMS, &kvrl::kdf::Functions<Ctx>::set_ctx_params), \
        (KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS, &kvrl::kdf::Functions<Ctx>::gettable),  \
        (KVRL_FUNC_KDF_GET_CTX_PARAMS, &kvrl::kdf::Functions<Ctx>::get_ctx_params)
#define KVRL_KDF_ROWS(Ctx) KVRL_KDF_ROWS_NO_DUP(Ctx), (KVRL_FUNC_KDF_DUPCTX, &kvrl::kdf::Functions<Ctx>::dupctx)

// The dispatch table of a KDF with its own new-context, derive and
// parameter operations, and Functions<Ctx>'s duplicate, free and reset.
#define KVRL_KDF_TABLE(name, Ctx, newctx, derive, settable, set, gettable, get)                                    \
    extern const KVRL_DISPATCH name[];                                                                             \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_KDF_NEWCTX, &newctx),                                                     \
                        (KVRL_FUNC_KDF_DUPCTX, &kvrl::kdf::Functions<Ctx>::dupctx),                                \
                        (KVRL_FUNC_KDF_FREECTX, &kvrl::kdf::Functions<Ctx>::freectx),                              \
                        (KVRL_FUNC_KDF_RESET, &kvrl::kdf::Functions<Ctx>::reset), (KVRL_FUNC_KDF_DERIVE, &derive), \
                        (KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS, &settable), (KVRL_FUNC_KDF_SET_CTX_PARAMS, &set),      \
                        (KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS, &gettable), (KVRL_FUNC_KDF_GET_CTX_PARAMS, &get))

// The state the password KDFs over one digest share (PBKDF1, PBKDF2,
// PKCS12KDF, PVKKDF): the digest, the password, the salt and the iteration
// count, and the entries of their set calls.
struct PasswordEntries {
    const KVRL_PARAM *propq = nullptr, *digest = nullptr, *pass = nullptr, *salt = nullptr, *iter = nullptr;
    const KVRL_PARAM *own = nullptr;  // the KDF's own setting ("pkcs5", "id")
};

struct Password {
    PROV_CTX *provctx;
    Digest digest;
    Octets pass;
    Octets salt;
    uint64_t iter;

    explicit Password(PROV_CTX *p, uint64_t default_iter = 0) noexcept : provctx(p), iter(default_iter) {}
    [[nodiscard]] bool copy_from(const Password &o) noexcept {
        iter = o.iter;
        return salt.copy_from(o.salt) && pass.copy_from(o.pass) && digest.copy_from(o.digest);
    }
    // "digest" with "properties", then "pass" and "salt", as the entries
    // give them.
    [[nodiscard]] bool apply(const PasswordEntries &e) noexcept {
        return digest.load(e.digest, e.propq, libctx_of(provctx)) && (e.pass == nullptr || pass.set(*e.pass)) &&
               (e.salt == nullptr || salt.set(*e.salt));
    }
    // Refuses a derive without a password ("missing pass") or a salt
    // ("missing salt").
    [[nodiscard]] bool have_inputs() const noexcept {
        if (!pass.present()) {
            return KVRL_KDF_FAIL(PROV_R_MISSING_PASS);
        }
        return salt.present() || KVRL_KDF_FAIL(PROV_R_MISSING_SALT);
    }
    // "size" of a derive of any length.
    int get(const KVRL_PARAM *params) const noexcept { return get_size_only(params, kUnbounded); }
};

// The rows of a password KDF's table.
namespace password {
inline constexpr auto kProperties = params::locate<&PasswordEntries::propq>("properties", KVRL_PARAM_UTF8_TEXT);
inline constexpr auto kDigest = params::locate<&PasswordEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT);
inline constexpr auto kPass = params::locate<&PasswordEntries::pass>("pass", KVRL_PARAM_OCTETS);
inline constexpr auto kSalt = params::locate<&PasswordEntries::salt>("salt", KVRL_PARAM_OCTETS);
inline constexpr auto kIter = params::locate<&PasswordEntries::iter>("iter", KVRL_PARAM_UNSIGNED_INTEGER, 8);

template <size_t N>
struct Rows {
    params::Field<PasswordEntries> fields[N];
};
// The table of a password KDF: "properties", "digest", "pass" and "salt",
// then its own keys (decode and describe its fields).
template <class... Own>
constexpr Rows<4 + sizeof...(Own)> table(Own... own) noexcept {
    return {{kProperties, kDigest, kPass, kSalt, own...}};
}
}  // namespace password

}  // namespace kvrl::kdf
