// What the provider digests share: the operations of a context that is one
// plain record, the fixed-output family over an algorithm's state record,
// and the dispatch entries of that family.
#pragma once

#include <kovrel/evp.h>

#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"
#include "internal/sha3.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvrl::digests {

// New, free, duplicate and copy of a context that is one record without
// pointers: zeroed at creation, wiped when freed, copied byte for byte.
template <class Ctx>
struct Record {
    static Ctx *cast(void *vctx) { return static_cast<Ctx *>(vctx); }
    static void *newctx(void *) { return kvrl_prov_is_running() ? KVRL_ZALLOC(sizeof(Ctx)) : nullptr; }
    static void freectx(void *vctx) { KVRL_CLEAR_FREE(vctx, sizeof(Ctx)); }
    static void *dupctx(void *vctx) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        void *dup = KVRL_MALLOC(sizeof(Ctx));
        if (dup != nullptr) {
            std::memcpy(dup, vctx, sizeof(Ctx));
        }
        return dup;
    }
    static void copyctx(void *dst, void *src) { std::memcpy(dst, src, sizeof(Ctx)); }
};

// One member of the fixed-output family: the provider context is the
// algorithm's state record, and a final writes exactly Size bytes into a
// capacity of at least Size.
template <class Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t), int (*Final)(uint8_t *, Ctx *),
          size_t Block, size_t Size, unsigned long Flags>
struct Fixed : Record<Ctx> {
    using Record<Ctx>::cast;
    static int init(void *vctx, const KVRL_PARAM[]) { return kvrl_prov_is_running() ? Init(cast(vctx)) : 0; }
    static int update(void *vctx, const unsigned char *in, size_t inl) { return Update(cast(vctx), in, inl); }
    static int final(void *vctx, unsigned char *outp, size_t *outl, size_t outsz) {
        if (!kvrl_prov_is_running() || outsz < Size || !Final(outp, cast(vctx))) {
            return 0;
        }
        *outl = Size;
        return 1;
    }
    static int get_params(KVRL_PARAM params[]) { return kvrl_digest_default_get_params(params, Block, Size, Flags); }
};

// The entries of a parameter array under each key, collected by a decoder
// table of note<&Found::member> fields (which checks the repeats) and then
// applied in the order the operation gives, whatever the array's order.
template <class Found, const KVRL_PARAM *Found::*Slot>
bool note(const KVRL_PARAM &p, Found &f) noexcept {
    f.*Slot = &p;
    return true;
}

// A field that records where its entry stands (kvrl::params::locate),
// listed as type and size, and counted with the other keys of its group.
template <auto Member>
constexpr auto located(const char *key, uint32_t type, uint32_t size, const char *group) noexcept {
    auto f = kvrl::params::locate<Member>(key, group);
    f.type = type;
    f.size = size;
    return f;
}

// The "xoflen" and "size" entries of a get-parameters call of an
// extendable digest, listed in that order.
struct LengthAnswers {
    KVRL_PARAM *xoflen = nullptr;
    KVRL_PARAM *size = nullptr;
};
inline constexpr kvrl::params::Field<LengthAnswers> kLengthAnswers[] = {
    kvrl::params::locate<&LengthAnswers::xoflen>("xoflen", KVRL_PARAM_UNSIGNED_INTEGER, 4),
    kvrl::params::locate<&LengthAnswers::size>("size", KVRL_PARAM_UNSIGNED_INTEGER, 4),
};

// Writes len into the located entries first and then second (either may
// be null) as a size; false when one cannot take it.
inline bool answer_length(KVRL_PARAM *first, KVRL_PARAM *second, size_t len) noexcept {
    return (first == nullptr || KVRL_PARAM_set_size_t(first, len) != 0) &&
           (second == nullptr || KVRL_PARAM_set_size_t(second, len) != 0);
}

// The inner digest of a context that runs its work through the envelope:
// the method it fetched, the envelope context over it and the property
// query of the fetch, each owned (any may be null).
struct Inner {
    EVP_MD *md;
    EVP_MD_CTX *ctx;
    char *propq;
};
void inner_free(Inner &in) noexcept;
// dst's own references and copies of src's (dst's fields are overwritten,
// not freed); on a failure what dst took is freed and false returned.
[[nodiscard]] bool inner_dup(Inner &dst, const Inner &src) noexcept;
// Free and duplicate of a context record with an Inner member `in`: the
// record wiped when freed, a duplicate a byte copy with its own inner
// digest.
template <class Ctx>
struct WithInner {
    static void freectx(void *vctx) {
        auto *c = static_cast<Ctx *>(vctx);
        if (c != nullptr) {
            inner_free(c->in);
            KVRL_CLEAR_FREE(c, sizeof *c);
        }
    }
    static void *dupctx(void *vctx) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        const auto *src = static_cast<const Ctx *>(vctx);
        auto *c = static_cast<Ctx *>(KVRL_MALLOC(sizeof(Ctx)));
        if (c == nullptr) {
            return nullptr;
        }
        std::memcpy(c, src, sizeof *c);
        if (!inner_dup(c->in, src->in)) {
            KVRL_CLEAR_FREE(c, sizeof *c);
            return nullptr;
        }
        return c;
    }
};
// A "properties" entry: text, else false; the old query freed, a copy of
// the new one (null clears) kept.
[[nodiscard]] bool set_propq(Inner &in, const KVRL_PARAM &p) noexcept;

// The serialised states (dispatch identifiers 16 and 17): with a null
// output a size query (the format's length through outlen, 0 without it);
// a capacity in *outlen below the length writes nothing and gives 0.  A
// deserialisation checks every field first and changes nothing when one is
// refused.
int sha256_serialize(void *vctx, unsigned char *out, size_t *outlen);
int sha256_deserialize(void *vctx, const unsigned char *in, size_t inlen);
int sha512_serialize(void *vctx, unsigned char *out, size_t *outlen);
int sha512_deserialize(void *vctx, const unsigned char *in, size_t inlen);
int keccak_serialize(const KECCAK1600_CTX *ctx, uint32_t tag, unsigned char *out, size_t *outlen);
int keccak_deserialize(KECCAK1600_CTX *ctx, uint32_t tag, const unsigned char *in, size_t inlen);

}  // namespace kvrl::digests

// The rows every fixed-output member offers, with the member's init, for
// KVRL_DISPATCH_TABLE (internal/handout.h).
#define KVRL_DIGEST_FIXED_ROWS_INIT(M, Init)                                                                      \
    (KVRL_FUNC_DIGEST_NEWCTX, &M::newctx), (KVRL_FUNC_DIGEST_INIT, &Init), (KVRL_FUNC_DIGEST_UPDATE, &M::update), \
        (KVRL_FUNC_DIGEST_FINAL, &M::final), (KVRL_FUNC_DIGEST_FREECTX, &M::freectx),                             \
        (KVRL_FUNC_DIGEST_DUPCTX, &M::dupctx), (KVRL_FUNC_DIGEST_COPYCTX, &M::copyctx),                           \
        (KVRL_FUNC_DIGEST_GET_PARAMS, &M::get_params),                                                            \
        (KVRL_FUNC_DIGEST_GETTABLE_PARAMS, &kvrl_digest_default_gettable_params)
#define KVRL_DIGEST_FIXED_ROWS(M) KVRL_DIGEST_FIXED_ROWS_INIT(M, M::init)

// The table of a member with nothing more.
#define KVRL_DIGEST_FIXED_TABLE(name, M) KVRL_DISPATCH_TABLE(name, KVRL_DIGEST_FIXED_ROWS(M))
