// Test support: a provider "wrapped-digests" whose digests WRAPPED-SHA1,
// WRAPPED-SHA2-224, WRAPPED-SHA2-256, WRAPPED-SHA2-384, WRAPPED-SHA2-512,
// WRAPPED-SHA2-512/224 and WRAPPED-SHA2-512/256 compute SHA-1 and SHA-2
// on the library's cores through operations of their own, so that HMAC
// and the KDFs over them take the path of any provider's digest (the
// digest contexts), whose answers the direct path over the cores must
// give.  WrappedDigests adds and activates it in a library context of its
// own, beside the default provider.
#pragma once

#include <kovrel/core.h>
#include <kovrel/evp.h>
#include <kovrel/provider.h>

#include "internal/mem.h"
#include "internal/sha.h"

#include <cstring>

namespace kvrl_test {
namespace wrapped {

using Fn = void (*)(void);

// Adapts one SHA core to the provider's digest calls. The core functions are template arguments,
// so an instance has its own plain function addresses to put in kTable. Sha224 and Sha256 differ
// only in Init and Size, so Init must leave in Ctx whatever makes the shared Update and Final give
// different digests.
template <class Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t), int (*Final)(uint8_t *, Ctx *),
          size_t Block, size_t Size>
struct Digest {
    static void *newctx(void *) { return new Ctx{}; }
    static void freectx(void *c) { delete static_cast<Ctx *>(c); }
    // Copies the context member by member, so a digest can be continued from the same point twice,
    // as HMAC does with its keyed state. The source must not be null.
    static void *dupctx(void *c) { return new Ctx(*static_cast<Ctx *>(c)); }
    static int init(void *c, const KVRL_PARAM *) { return Init(static_cast<Ctx *>(c)); }
    static int update(void *c, const unsigned char *p, size_t n) { return Update(static_cast<Ctx *>(c), p, n); }
    static int final(void *c, unsigned char *out, size_t *outl, size_t outsize) {
        // The size test comes first, so a short buffer fails before Final touches the context:
        // Sha384 with outsize 32 returns 0. *outl is written on success alone.
        if (outsize < Size || !Final(out, static_cast<Ctx *>(c))) {
            return 0;
        }
        *outl = Size;
        return 1;
    }
    static int get_params(KVRL_PARAM params[]) {
        // The array ends at an entry with a null key, and a null array is taken as empty. Unknown
        // keys are passed over without an error.
        for (KVRL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
            if (std::strcmp(p->key, "size") == 0) {
                KVRL_PARAM_set_size_t(p, Size);
            } else if (std::strcmp(p->key, "blocksize") == 0) {
                // This is the block of the hash function, not of its output, and HMAC pads its key
                // to it: Sha512_224 reports size 28 but blocksize 128.
                KVRL_PARAM_set_size_t(p, Block);
            }
        }
        return 1;
    }
    // Entries hold a generic function pointer, so the number beside it must name the operation
    // whose signature the function really has. The zero entry ends the table.
    static inline const KVRL_DISPATCH kTable[] = {
        {KVRL_FUNC_DIGEST_NEWCTX, reinterpret_cast<Fn>(&newctx)},
        {KVRL_FUNC_DIGEST_INIT, reinterpret_cast<Fn>(&init)},
        {KVRL_FUNC_DIGEST_UPDATE, reinterpret_cast<Fn>(&update)},
        {KVRL_FUNC_DIGEST_FINAL, reinterpret_cast<Fn>(&final)},
        {KVRL_FUNC_DIGEST_FREECTX, reinterpret_cast<Fn>(&freectx)},
        {KVRL_FUNC_DIGEST_DUPCTX, reinterpret_cast<Fn>(&dupctx)},
        {KVRL_FUNC_DIGEST_GET_PARAMS, reinterpret_cast<Fn>(&get_params)},
        {0, nullptr},
    };
};

using Sha1 = Digest<SHA_CTX, kvrl_sha1_init, kvrl_sha1_update, kvrl_sha1_final, 64, 20>;
using Sha224 = Digest<SHA256_CTX, kvrl_sha224_init, kvrl_sha256_update, kvrl_sha256_final, 64, 28>;
using Sha256 = Digest<SHA256_CTX, kvrl_sha256_init, kvrl_sha256_update, kvrl_sha256_final, 64, 32>;
using Sha384 = Digest<SHA512_CTX, kvrl_sha384_init, kvrl_sha512_update, kvrl_sha512_final, 128, 48>;
using Sha512 = Digest<SHA512_CTX, kvrl_sha512_init, kvrl_sha512_update, kvrl_sha512_final, 128, 64>;
using Sha512_224 = Digest<SHA512_CTX, kvrl_sha512_224_init, kvrl_sha512_update, kvrl_sha512_final, 128, 28>;
using Sha512_256 = Digest<SHA512_CTX, kvrl_sha512_256_init, kvrl_sha512_update, kvrl_sha512_final, 128, 32>;

// The value matches the name under which WrappedDigests adds the provider; the two must change
// together.
inline constexpr const char *kProps = "provider=wrapped-digests";
inline const KVRL_ALGORITHM kDigests[] = {
    {"WRAPPED-SHA1", kProps, Sha1::kTable, nullptr},
    {"WRAPPED-SHA2-224", kProps, Sha224::kTable, nullptr},
    {"WRAPPED-SHA2-256", kProps, Sha256::kTable, nullptr},
    {"WRAPPED-SHA2-384", kProps, Sha384::kTable, nullptr},
    {"WRAPPED-SHA2-512", kProps, Sha512::kTable, nullptr},
    {"WRAPPED-SHA2-512/224", kProps, Sha512_224::kTable, nullptr},
    {"WRAPPED-SHA2-512/256", kProps, Sha512_256::kTable, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

inline const KVRL_ALGORITHM *query(void *, int operation, int *no_store) {
    *no_store = 0;
    // Operations other than digests get null, so this provider offers nothing else. The table is
    // static and stays valid after the call.
    return operation == KVRL_OP_DIGEST ? kDigests : nullptr;
}
inline const KVRL_DISPATCH kProvider[] = {{KVRL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(&query)},
                                          {0, nullptr}};
// A null provider context is enough because newctx and query ignore theirs.
inline int init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    *out = kProvider;
    *provctx = nullptr;
    return 1;
}

}  // namespace wrapped

// A library context with the default provider and the wrapped digests.
class WrappedDigests {
  public:
    WrappedDigests() : lib_(KVRL_LIB_CTX_new()) {
        // The provider must be added to this context before it can be activated by name. A failure
        // here leaves both handles null, which ok() reports, since the constructor returns
        // nothing.
        if (lib_ != nullptr && KVRL_PROVIDER_add_builtin(lib_.get(), "wrapped-digests", wrapped::init) == 1) {
            wrapped_.reset(KVRL_PROVIDER_activate_by_name(lib_.get(), "wrapped-digests"));
            default_.reset(KVRL_PROVIDER_activate_by_name(lib_.get(), "default"));
        }
    }
    [[nodiscard]] bool ok() const noexcept { return wrapped_ != nullptr && default_ != nullptr; }
    [[nodiscard]] KVRL_LIB_CTX *lib() const noexcept { return lib_.get(); }

  private:
    // Members are destroyed in reverse order, so both providers are released before the context
    // they were activated in is freed. Keep lib_ first.
    kvrl::Owned<KVRL_LIB_CTX, KVRL_LIB_CTX_free> lib_;
    kvrl::Owned<KVRL_PROVIDER, KVRL_PROVIDER_release> wrapped_;
    kvrl::Owned<KVRL_PROVIDER, KVRL_PROVIDER_release> default_;
};

}  // namespace kvrl_test
