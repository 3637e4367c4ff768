// What the password-based KDFs of this directory share (PBKDF1, PBKDF2,
// PVKKDF, PKCS12KDF, SNMPKDF, SRTPKDF, scrypt, Argon2): owned byte strings
// that wipe themselves, holders of a fetched digest or cipher, the location
// of a parameter array's entries through the shared decoder, and the
// standard dispatch functions over a context record.
//
// A context is a C++ record made by kvrl::create from the provider context;
// its members own what they hold, so free is destroy and reset is destroy
// and construct again (a record whose reset keeps more says so with a
// reset() of its own).
#pragma once

#include <kovrel/core.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/providers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kvrl::kdfs {

// A byte string the context owns, wiped before it is freed or replaced.
// An empty value is a one-byte block of length 0, so that it counts as set.
class Bytes {
  public:
    Bytes() = default;
    ~Bytes() { clear(); }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;

    [[nodiscard]] bool present() const noexcept { return data_ != nullptr; }
    [[nodiscard]] const unsigned char *data() const noexcept { return data_; }
    [[nodiscard]] unsigned char *data() noexcept { return data_; }
    [[nodiscard]] size_t size() const noexcept { return len_; }

    void clear() noexcept {
        if (data_ != nullptr) {
            KVRL_CLEAR_FREE(data_, len_ == 0 ? 1 : len_);
        }
        data_ = nullptr;
        len_ = 0;
    }
    // Wipes the bytes and keeps the block with length 0 (still set).
    void wipe_keep() noexcept {
        if (data_ != nullptr) {
            KOVREL_mem_wipe(data_, len_);
        }
        len_ = 0;
    }
    // A copy of len bytes of src replaces the value (the old one wiped);
    // false (and no value) when the copy cannot be made.
    [[nodiscard]] bool assign(const void *src, size_t len) noexcept {
        clear();
        data_ = static_cast<unsigned char *>(KVRL_MALLOC(len == 0 ? 1 : len));
        if (data_ == nullptr) {
            return false;
        }
        if (len != 0) {
            std::memcpy(data_, src, len);
        }
        len_ = len;
        return true;
    }
    // The entry's octet string replaces the value; false for an entry that
    // is no octet string (the value then stays) or a failed copy.
    [[nodiscard]] bool assign(const KVRL_PARAM &p) noexcept {
        const void *v = nullptr;
        size_t n = 0;
        if (KVRL_PARAM_get_octet_string_ptr(&p, &v, &n) == 0) {
            return false;
        }
        return assign(v, n);
    }
    [[nodiscard]] bool copy_from(const Bytes &o) noexcept { return !o.present() || assign(o.data_, o.len_); }

  private:
    unsigned char *data_ = nullptr;
    size_t len_ = 0;
};

// A working block from the library's allocator (or its secure heap), wiped
// and freed on every exit.
class WipedBlock {
  public:
    explicit WipedBlock(size_t n, bool secure = false) noexcept
        : p_(static_cast<unsigned char *>(
              secure ? CRYPTO_secure_mem_alloc_array_zero(n == 0 ? 1 : n, 1, __FILE__, __LINE__)
                     : KVRL_ZALLOC_ARRAY(n == 0 ? 1 : n, 1))),
          n_(n),
          secure_(secure) {}
    ~WipedBlock() {
        if (p_ == nullptr) {
            return;
        }
        if (secure_) {
            CRYPTO_secure_mem_wipe_release(p_, n_ == 0 ? 1 : n_, __FILE__, __LINE__);
        } else {
            KVRL_CLEAR_FREE(p_, n_ == 0 ? 1 : n_);
        }
    }
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
    explicit operator bool() const noexcept { return p_ != nullptr; }
    [[nodiscard]] unsigned char *get() const noexcept { return p_; }

  private:
    unsigned char *p_;
    size_t n_;
    bool secure_;
};

// The provider digest holder, released with its owner.
struct Digest {
    PROV_DIGEST pd{};
    Digest() = default;
    ~Digest() { kvrl_prov_digest_reset(&pd); }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    [[nodiscard]] const EVP_MD *md() const noexcept { return kvrl_prov_digest_md(&pd); }
    // Nothing changes without a name entry.
    [[nodiscard]] bool load(const KVRL_PARAM *name, const KVRL_PARAM *propq, KVRL_LIB_CTX *libctx) noexcept {
        return name == nullptr || kvrl_prov_digest_load_from_params(&pd, name, propq, libctx) != 0;
    }
    // The holder's own digest (a default fetched at creation) is released
    // first: the copy overwrites the holder.
    [[nodiscard]] bool copy_from(const Digest &o) noexcept {
        kvrl_prov_digest_reset(&pd);
        return kvrl_prov_digest_copy(&pd, &o.pd) != 0;
    }
};

// The provider cipher holder, released with its owner.
struct Cipher {
    PROV_CIPHER pc{};
    Cipher() = default;
    ~Cipher() { kvrl_prov_cipher_reset(&pc); }
    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;

    [[nodiscard]] const EVP_CIPHER *cipher() const noexcept { return kvrl_prov_cipher_cipher(&pc); }
    [[nodiscard]] bool load(const KVRL_PARAM *name, const KVRL_PARAM *propq, KVRL_LIB_CTX *libctx) noexcept {
        return name == nullptr || kvrl_prov_cipher_load_from_params(&pc, name, propq, libctx) != 0;
    }
    [[nodiscard]] bool copy_from(const Cipher &o) noexcept {
        kvrl_prov_cipher_reset(&pc);
        return kvrl_prov_cipher_copy(&pc, &o.pc) != 0;
    }
};

// A decoder field that only keeps where its entry stands, so that the
// entries can be applied in the KDF's own order rather than the array's.
template <auto Member>
constexpr auto locate(const char *key) noexcept {
    using E = typename kvrl::params::detail::member_of<decltype(Member)>::owner;
    return kvrl::params::Field<E>{key, [](const KVRL_PARAM &p, E &e) {
                                      e.*Member = &p;
                                      return true;
                                  }};
}

// The entry's integer of type V, or false.
template <class V>
[[nodiscard]] bool read(const KVRL_PARAM *p, V &out) noexcept {
    return kvrl::params::detail::read(*p, out);
}

// Answers a get-parameters array's "size" with what size_of gives (a
// functor bool(size_t &)); 1 without a "size" entry, 0 when size_of fails
// or the entry cannot take the value.
template <class F>
int answer_size(const KVRL_PARAM params[], F &&size_of) noexcept {
    struct Entries {
        const KVRL_PARAM *size = nullptr;
    } e;
    static constexpr kvrl::params::Field<Entries> kFields[] = {locate<&Entries::size>("size")};
    if (!kvrl::params::decode(params, kFields, e)) {
        return 0;
    }
    if (e.size == nullptr) {
        return 1;
    }
    size_t v = 0;
    if (!size_of(v)) {
        return 0;
    }
    // The decoder's entries are the caller's own array: a get writes there.
    return KVRL_PARAM_set_size_t(const_cast<KVRL_PARAM *>(e.size), v) != 0 ? 1 : 0;
}

// Whether a size fits 32 bits (always, where sizes are 32 bits wide).
constexpr bool fits_u32(size_t n) noexcept {
    if constexpr (sizeof(size_t) > 4) {
        return n <= UINT32_MAX;
    } else {
        return true;
    }
}

// The largest size value: the "size" of a KDF that derives any length.
constexpr size_t kAnyLength = static_cast<size_t>(UINT32_MAX);

// The provider context's library context (null provider context: the
// default one).
inline KVRL_LIB_CTX *libctx_of(const PROV_CTX *provctx) noexcept {
    return provctx != nullptr ? kvrl_prov_ctx_get0_libctx(provctx) : nullptr;
}

// The standard dispatch functions over a context record Ctx, which offers:
//   explicit Ctx(PROV_CTX *)          the defaults
//   PROV_CTX *provctx                 kept across reset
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
        auto *dst = kvrl::create<Ctx>(src->provctx);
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

// The entries of the standard functions (with duplicate unless the table
// leaves it out), for a table ended by {0, nullptr}:
//     const KVRL_DISPATCH kvrl_x_functions[] = {KVRL_KDF_ENTRIES(XCtx), {0, nullptr}};
#define KVRL_KDF_FN(f) reinterpret_cast<void (*)(void)>(f)
#define KVRL_KDF_ENTRIES_NO_DUP(Ctx)                                                               \
    {KVRL_FUNC_KDF_NEWCTX, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::newctx)},                      \
        {KVRL_FUNC_KDF_FREECTX, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::freectx)},                \
        {KVRL_FUNC_KDF_RESET, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::reset)},                    \
        {KVRL_FUNC_KDF_DERIVE, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::derive)},                  \
        {KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::settable)},   \
        {KVRL_FUNC_KDF_SET_CTX_PARAMS, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::set_ctx_params)},  \
        {KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::gettable)}, { \
        KVRL_FUNC_KDF_GET_CTX_PARAMS, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::get_ctx_params)     \
    }
#define KVRL_KDF_ENTRIES(Ctx) \
    KVRL_KDF_ENTRIES_NO_DUP(Ctx), { KVRL_FUNC_KDF_DUPCTX, KVRL_KDF_FN(&kvrl::kdfs::Functions<Ctx>::dupctx) }

// Parameter descriptors of the static lists.
constexpr KVRL_PARAM octets(const char *key) noexcept { return {key, KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET}; }
constexpr KVRL_PARAM text(const char *key) noexcept {
    return {key, KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET};
}
constexpr KVRL_PARAM uint_of(const char *key, uint32_t width) noexcept {
    return {key, KVRL_PARAM_UNSIGNED_INTEGER, nullptr, width, KVRL_PARAM_UNSET};
}
constexpr KVRL_PARAM int_of(const char *key) noexcept {
    return {key, KVRL_PARAM_SIGNED_INTEGER, nullptr, sizeof(int), KVRL_PARAM_UNSET};
}
constexpr KVRL_PARAM kListEnd = {nullptr, 0, nullptr, 0, 0};
// The gettable list of the KDFs that answer only "size".
constexpr KVRL_PARAM kSizeOnly[] = {uint_of("size", sizeof(size_t)), kListEnd};

// Raised and false, for the refusals of the derive and set paths.
#define KVRL_KDF_FAIL(reason) (KVRL_RAISE(ERR_LIB_PROV, (reason)), false)

}  // namespace kvrl::kdfs
