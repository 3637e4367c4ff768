// What the public-key implementations of the built-in providers share:
// the provider context's library context, handing a parameter builder's
// array to an export callback, taking a key over by reference (the
// decoders' hand-over) and the guard of the provider's running state.
//
// Key-management functions follow one contract (selection bits 1 private,
// 2 public, 4 domain parameters, 0x80 other parameters; 0 full and 1 quick
// check); each key type's file says only where it differs.
#pragma once

#include <kovrel/core.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/packet.h"
#include "internal/prov_common.h"
#include "internal/providers.h"
#include "internal/strings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct ECX_KEY;
struct kvrl_ml_dsa_key_st;
struct ec_key_st;
struct bignum_st;

// The private key of an X25519 or X448 key from DHKEM input keying
// material (RFC 9180 section 7.1.3, DeriveKeyPair), the kind's key length
// into privout; at least that many bytes of input are needed ("invalid
// input length").  1 or 0.
int kvrl_ecx_dhkem_derive_private(ECX_KEY *ecx, uint8_t *privout, const uint8_t *ikm, size_t ikmlen);

// An ML-DSA key without material for the parameter set's NID (1457, 1458
// or 1459), of the provider context's library context and the property
// query (or none), with the seed flags taken from the provider settings
// "ml-dsa.retain_seed" and "ml-dsa.prefer_seed" (both yes by default);
// null for another NID or when the key's digests cannot be fetched.  The
// key management's new and gen make their keys with it, and a key decoder
// that stages a seed or private key for load does too.
kvrl_ml_dsa_key_st *kvrl_prov_ml_dsa_new(const PROV_CTX *provctx, const char *propq, int nid);
struct kvrl_ml_kem_key_st;
// A new ML-KEM key of the variant (its object id number: 1454, 1455,
// 1456) for the provider context's library context, its flags taken from
// the provider settings "ml-kem.retain_seed", "ml-kem.prefer_seed" and
// "ml-kem.import_pct_type"; null on failure.
kvrl_ml_kem_key_st *kvrl_prov_ml_kem_new(void *provctx, const char *propq, int evp_type);
// The private scalar of an EC key on P-256, P-384 or P-521 from DHKEM input
// keying material (RFC 9180 section 7.1.3, DeriveKeyPair) into priv; at
// least Nsk bytes of input are needed ("invalid input length").  1, 0, or
// -2 for a curve that has no DHKEM (no error then).
int kvrl_ec_dhkem_derive_private(ec_key_st *ec, bignum_st *priv, const unsigned char *ikm, size_t ikmlen);
// The key pair of an EC key that has its group (P-256, P-384 or P-521)
// from DHKEM input keying material: the scalar as above and its public
// point.  1 or 0.
int kvrl_ec_key_generate_from_ikm(ec_key_st *key, const unsigned char *ikm, size_t ikmlen);

namespace kvrl::pkey {

constexpr int kSelectPrivate = KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
constexpr int kSelectPublic = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kSelectKeypair = KVRL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kSelectDomain = KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;

// The SLH-DSA parameter sets of the key-management and signature rows, in
// the order of the algorithm tables; each row's new, gen and newctx take
// their set by its index here.
inline constexpr const char *kSlhDsaSets[] = {
    "SLH-DSA-SHA2-128s",  "SLH-DSA-SHA2-128f",  "SLH-DSA-SHA2-192s",  "SLH-DSA-SHA2-192f",
    "SLH-DSA-SHA2-256s",  "SLH-DSA-SHA2-256f",  "SLH-DSA-SHAKE-128s", "SLH-DSA-SHAKE-128f",
    "SLH-DSA-SHAKE-192s", "SLH-DSA-SHAKE-192f", "SLH-DSA-SHAKE-256s", "SLH-DSA-SHAKE-256f",
};

// The provider context's library context (null provider context: the
// default one).
inline KVRL_LIB_CTX *libctx_of(const void *provctx) noexcept {
    return provctx != nullptr ? kvrl_prov_ctx_get0_libctx(static_cast<const PROV_CTX *>(provctx)) : nullptr;
}

// A new operation context of an implementation (Ctx has libctx-first
// construction and an owned `propq`): made only while the provider runs,
// bound to the provider context's library context, holding a copy of the
// property query.  Null on failure, with nothing left behind.
template <class Ctx, class... Args>
Ctx *new_op_ctx(void *provctx, const char *propq, Args &&...args) noexcept {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    Ctx *c = kvrl::create<Ctx>(libctx_of(provctx), static_cast<Args &&>(args)...);
    if (c != nullptr && propq != nullptr && (c->propq = KVRL_STRDUP(propq)) == nullptr) {
        kvrl::destroy(c);
        return nullptr;
    }
    return c;
}

using own::ParamBld;

// The builder's array handed to an export callback (through the callback
// bridge: the callback may be an application's 68k code), then wiped and
// freed; the callback's answer, or 0 when the array cannot be built (the
// callback is then not called).
inline int export_built(KVRL_PARAM_BLD *bld, KVRL_CALLBACK cb, void *arg) noexcept {
    KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld);
    if (params == nullptr) {
        return 0;
    }
    const int ret = call_app(cb, static_cast<const KVRL_PARAM *>(params), arg);
    KVRL_PARAM_wipe_release(params);
    return ret;
}

// The object a decoder hands over by reference: the reference is the
// address of the decoder's variable holding it, which is cleared, so that
// the object now belongs to the caller.  Null for a reference of another
// size than a pointer's.
template <class T>
T *take_reference(const void *reference, size_t reference_size) noexcept {
    if (reference == nullptr || reference_size != sizeof(T *)) {
        return nullptr;
    }
    T *obj = nullptr;
    std::memcpy(&obj, reference, sizeof obj);
    std::memset(const_cast<void *>(reference), 0, sizeof obj);
    return obj;
}

// The key-management entries of a key type whose record answers them
// itself (the post-quantum keys): free, dup, has, match and validate over
// the record's release, duplicate, has, equal and pairwise-check calls.
// has answers 1 without a key-pair bit; validate checks the selected parts
// are there and, with both key-pair bits, that they are a pair.
template <class K, void (*Release)(K *), K *(*Duplicate)(const K *, int), int (*Has)(const K *, int),
          int (*Equal)(const K *, const K *, int), int (*Pairwise)(const K *)>
struct KeyCalls {
    static void free(void *keydata) { Release(static_cast<K *>(keydata)); }
    static void *dup(const void *keydata, int selection) {
        const auto *key = static_cast<const K *>(keydata);
        return kvrl_prov_is_running() && key != nullptr ? Duplicate(key, selection) : nullptr;
    }
    static int has(const void *keydata, int selection) {
        const auto *key = static_cast<const K *>(keydata);
        if (key == nullptr) {
            return 0;
        }
        return (selection & kSelectKeypair) == 0 ? 1 : Has(key, selection);
    }
    static int match(const void *keydata1, const void *keydata2, int selection) {
        const auto *a = static_cast<const K *>(keydata1), *b = static_cast<const K *>(keydata2);
        return kvrl_prov_is_running() && a != nullptr && b != nullptr ? Equal(a, b, selection) : 0;
    }
    static int validate(const void *keydata, int selection, int) {
        const auto *key = static_cast<const K *>(keydata);
        if (!kvrl_prov_is_running() || key == nullptr) {
            return 0;
        }
        if ((selection & kSelectKeypair) == 0) {
            return 1;
        }
        if (Has(key, selection) == 0) {
            return 0;
        }
        return (selection & kSelectKeypair) == kSelectKeypair ? Pairwise(key) : 1;
    }
};

// An AlgorithmIdentifier rebuilt into a signature context's buffer: the
// writer (a DER writer of internal/prov_der.h on a backward packet writer)
// fills it from the end, and the encoding is moved to its start.  Its
// length, or 0 (and nothing raised) when it does not fit or cannot be
// written.
template <size_t N, class Write>
size_t rebuild_algorithm_id(unsigned char (&buf)[N], Write write) noexcept {
    KVRL_PKT_WRITER w{};
    if (kvrl_pkt_writer_init_backward(&w, buf, N) != 1) {
        return 0;
    }
    size_t len = 0;
    if (write(&w) != 1 || kvrl_pkt_writer_finish(&w) != 1 || kvrl_pkt_writer_total(&w, &len) != 1 || len > N) {
        kvrl_pkt_writer_discard(&w);
        return 0;
    }
    std::memmove(buf, buf + N - len, len);
    return len;
}

// An octet entry's bytes (a missing entry: none, empty); false for an
// entry of another type.
[[nodiscard]] inline bool octets_of(const KVRL_PARAM *p, const uint8_t *&buf, size_t &len) noexcept {
    buf = nullptr;
    len = 0;
    if (p == nullptr) {
        return true;
    }
    const void *v = nullptr;
    if (!KVRL_PARAM_get_octet_string_ptr(p, &v, &len)) {
        return false;
    }
    buf = static_cast<const uint8_t *>(v);
    return true;
}

// Replaces an owned text with a copy of a UTF-8 entry's (null: none).
[[nodiscard]] inline bool replace_text(char *&owned, const KVRL_PARAM &p) noexcept {
    const char *text = nullptr;
    if (p.data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(&p, &text)) {
        return false;
    }
    char *copy = nullptr;
    if (text != nullptr && (copy = KVRL_STRDUP(text)) == nullptr) {
        return false;
    }
    KVRL_FREE(owned);
    owned = copy;
    return true;
}

// A buffer from the secure heap, wiped when released (check it: null when
// the heap had no room).
class SecureBuf {
  public:
    explicit SecureBuf(size_t n) noexcept
        : n_(n), p_(static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(n, __FILE__, __LINE__))) {}
    ~SecureBuf() { CRYPTO_secure_mem_wipe_release(p_, n_, __FILE__, __LINE__); }
    SecureBuf(const SecureBuf &) = delete;
    SecureBuf &operator=(const SecureBuf &) = delete;
    uint8_t *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    size_t n_;
    uint8_t *p_;
};

}  // namespace kvrl::pkey
