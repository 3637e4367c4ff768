// The KMAC provider: KMAC128 and KMAC256 of SP 800-185, and their XOF
// forms, over a digest context of the cSHAKE-Keccak digests (which supply
// the cSHAKE padding and the extendable output).  The provider builds the
// prefix, the key block and the length suffix itself.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/prov_common.h"
#include "internal/providers.h"
#include "internal/sha3.h"
#include "mac_common.h"
#include "mac_tables.h"

#include <cstring>

namespace {

// Key length bounds in bytes, enforced by kmac_setkey for a key from either the init call or the
// "key" parameter. A zero-length key is refused, so a stored key block is never empty and key_len
// == 0 can stand for "no key".
constexpr size_t kMinKey = 4;
constexpr size_t kMaxKey = 512;
constexpr size_t kMaxCustom = 512;
// For a 512-byte key, encode_string puts 3 length bytes in front (4096 bits), giving 515. bytepad
// adds 2 bytes for w, giving 517, and pads to the next multiple of w: 672 for w = 168, or 544 for
// w = 136.
constexpr size_t kMaxKeyBlock = 4 * 168;  // bytepad(encode_string(K), w) for the largest key
// The largest real use is 3 + 512 = 515 bytes. Raising kMaxKey or kMaxCustom means raising this
// and, for the key, kMaxKeyBlock.
constexpr size_t kMaxEncoded = 512 + 4;   // encode_string of a 512-byte string, with room
// 8 x 0x1FFFFF is 0xFFFFF8, which takes 3 bytes plus the count byte, exactly the 4-byte suffix in
// kmac_final. One byte of output more would be 0x1000000 bits and need a fifth.
constexpr size_t kMaxOutput = 0x1FFFFF;   // 8 x the length fits right_encode's 3 bytes
// encode_string("KMAC"): the function name of every KMAC.
constexpr uint8_t kKmacName[] = {0x01, 0x20, 0x4B, 0x4D, 0x41, 0x43};

// The key and the customisation are kept in encoded form, apart from the digest state, so that
// kmac_init can absorb them again for each new MAC without the caller passing them again.
struct KmacCtx {
    PROV_CTX *provctx;  // borrowed
    EVP_MD_CTX *ctx;
    PROV_DIGEST digest;
    // In bytes. It starts as the digest's own size and is replaced by the "size" parameter.
    size_t out_len;
    size_t key_len;     // of the key block; 0 while no key is set
    // An empty customisation that was set still encodes to 2 bytes (01 00), so 0 is never the
    // length of a real one.
    size_t custom_len;  // of the encoded customisation; 0 while none is set
    // Zero for the fixed-length form, any other value for the XOF form; read only in kmac_final.
    int xof_mode;
    unsigned char key[kMaxKeyBlock];
    unsigned char custom[kMaxEncoded];
};

[[nodiscard]] bool copy(KmacCtx &dst, const KmacCtx &src) {
    if (!EVP_MD_CTX_copy(dst.ctx, src.ctx) || !kvrl_prov_digest_copy(&dst.digest, &src.digest)) {
        return false;
    }
    dst.out_len = src.out_len;
    dst.key_len = src.key_len;
    dst.custom_len = src.custom_len;
    dst.xof_mode = src.xof_mode;
    // Only the first key_len and custom_len bytes of the arrays hold data; the rest is never read,
    // so it need not be copied.
    std::memcpy(dst.key, src.key, src.key_len);
    std::memcpy(dst.custom, src.custom, src.custom_len);
    return true;
}

using Lifecycle =
    kvrl::macs::OverContext<KmacCtx, EVP_MD_CTX_new, EVP_MD_CTX_free, &KmacCtx::digest, kvrl_prov_digest_reset, copy>;

// The entries of a row's own parameter array: its digest (and, were one
// given, a property query).
struct NewLocated {
    const KVRL_PARAM *digest = nullptr;
    const KVRL_PARAM *properties = nullptr;
};

constexpr kvrl::params::Field<NewLocated> kNew[] = {
    kvrl::params::locate<&NewLocated::digest>("digest"),
    kvrl::params::locate<&NewLocated::properties>("properties"),
};

// Each row fixes its digest through a parameter array of its own.
template <const char *Digest>
void *kmac_new(void *provctx) {
    // From here on a failure after make must go through freectx, which releases the context
    // together with its digest.
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    KmacCtx *m = Lifecycle::make(provctx);
    if (m == nullptr) {
        return nullptr;
    }
    const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(Digest), 0),
                                 KVRL_PARAM_make_end()};
    NewLocated l;
    if (!kvrl::params::decode(params, kNew, l, "kmac_new_decoder") ||
        !kvrl_prov_digest_load_from_params(&m->digest, l.digest, l.properties, kvrl_prov_ctx_get0_libctx(m->provctx))) {
        Lifecycle::freectx(m);
        return nullptr;
    }
    const EVP_MD *md = kvrl_prov_digest_md(&m->digest);
    // A missing digest and one that reports no usable size both end up as 0 or less and fail here,
    // so a context that is handed out has a non-zero default output length.
    const int size = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (size <= 0) {
        Lifecycle::freectx(m);
        return nullptr;
    }
    m->out_len = static_cast<size_t>(size);
    return m;
}

// Named arrays rather than literals, because a string literal cannot be the argument of a const
// char * template parameter.
constexpr char kKeccak128[] = "KECCAK-KMAC-128";
constexpr char kKeccak256[] = "KECCAK-KMAC-256";

// The w of bytepad: the digest's block size in bytes, or 0 when there is no digest or no positive
// size. Callers that pad must refuse 0.
size_t block_size(const KmacCtx &m) {
    const EVP_MD *md = kvrl_prov_digest_md(&m.digest);
    const int w = md != nullptr ? EVP_MD_get_block_size(md) : 0;
    return w > 0 ? static_cast<size_t>(w) : 0;
}

// The key block: bytepad(encode_string(K), w).
[[nodiscard]] bool kmac_setkey(KmacCtx *m, const unsigned char *key, size_t keylen) {
    if (key == nullptr || keylen < kMinKey || keylen > kMaxKey) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
        return false;
    }
    const size_t w = block_size(*m);
    if (w == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_LENGTH);
        return false;
    }
    kvrl::Wiped<uint8_t[kMaxEncoded]> encoded;
    size_t encoded_len = 0;
    size_t block_len = 0;
    // The first bytepad call has no output buffer and only yields the padded length, which is
    // checked against the array before the second call writes to it. A 32-byte key encodes to 3 +
    // 32 = 35 bytes, and with the 2 bytes for w = 168 makes 37, padded to a block of 168.
    if (!kvrl_sp800_185_encode_string(encoded.v, sizeof encoded.v, &encoded_len, key, keylen) ||
        !kvrl_sp800_185_bytepad(nullptr, 0, &block_len, encoded.v, encoded_len, nullptr, 0, w) ||
        block_len > kMaxKeyBlock ||
        !kvrl_sp800_185_bytepad(m->key, kMaxKeyBlock, &block_len, encoded.v, encoded_len, nullptr, 0, w)) {
        return false;
    }
    // Set last, so a context without a key still counts as having none after a failed attempt.
    m->key_len = block_len;
    return true;
}

// encode_string(S) into the customisation; a null string records none.
[[nodiscard]] bool set_custom(KmacCtx *m, const unsigned char *custom, size_t len) {
    if (custom == nullptr) {
        m->custom_len = 0;
        return true;
    }
    return kvrl_sp800_185_encode_string(m->custom, sizeof m->custom, &m->custom_len, custom, len) != 0;
}

struct Located {
    const KVRL_PARAM *custom = nullptr;
    const KVRL_PARAM *key = nullptr;
    const KVRL_PARAM *size = nullptr;
    const KVRL_PARAM *xof = nullptr;
};

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::params::locate<&Located::xof>("xof", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&Located::size>("size", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    kvrl::params::locate<&Located::key>("key", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Located::custom>("custom", KVRL_PARAM_OCTETS),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

// Fits kmac_setkey, which takes a pointer, to the reference form handed to apply_key.
bool key_entry(KmacCtx &m, const unsigned char *key, size_t len) { return kmac_setkey(&m, key, len); }

// The form and length of the output, then the key and the customisation.
int kmac_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    // Entries take effect one after another, so a failure leaves the earlier ones in place. The
    // form and length are read at the end of a MAC and may still change after kmac_init; the key
    // and customisation are absorbed by kmac_init, so a change to them counts from the next one.
    auto *m = static_cast<KmacCtx *>(vctx);
    Located l;
    if (m == nullptr || !kvrl::params::decode(params, kSet, l, "kmac_set_ctx_params_decoder")) {
        return 0;
    }
    if (l.xof != nullptr && !KVRL_PARAM_get_int(l.xof, &m->xof_mode)) {
        return 0;
    }
    if (l.size != nullptr) {
        size_t size = 0;
        if (!KVRL_PARAM_get_size_t(l.size, &size)) {
            return 0;
        }
        // The limit holds for the XOF form as well, although its suffix does not encode the
        // length.
        if (size > kMaxOutput) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_OUTPUT_LENGTH);
            return 0;
        }
        m->out_len = size;
    }
    if (!kvrl::macs::apply_key(*m, l.key, key_entry)) {
        return 0;
    }
    if (l.custom != nullptr) {
        const unsigned char *data = nullptr;
        size_t len = 0;
        if (!kvrl::macs::octets(*l.custom, &data, &len)) {
            return 0;
        }
        // Checked before encoding: 512 bytes become 515, which fits the 516 of the custom array.
        if (len > kMaxCustom) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_CUSTOM_LENGTH);
            return 0;
        }
        if (!set_custom(m, data, len)) {
            return 0;
        }
    }
    return 1;
}

// Without a customisation of its own a KMAC runs with the empty one.
constexpr unsigned char kNoCustom[1] = {0};

int kmac_init(void *vctx, const unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *m = static_cast<KmacCtx *>(vctx);
    // Parameters come first so that a key among them satisfies the check for a stored key below. A
    // key passed as an argument is set afterwards and replaces it.
    if (!kvrl_prov_is_running() || !kmac_set_ctx_params(m, params)) {
        return 0;
    }
    if (key != nullptr) {
        if (!kmac_setkey(m, key, keylen)) {
            return 0;
        }
    } else if (m->key_len == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    // Starts the digest afresh, dropping whatever an earlier MAC absorbed; the prefix and key
    // block must follow before any message data.
    if (!EVP_DigestInit_ex(m->ctx, kvrl_prov_digest_md(&m->digest), nullptr)) {
        return 0;
    }
    const size_t w = block_size(*m);
    if (w == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_LENGTH);
        return 0;
    }
    // The empty string must still be encoded into the prefix. The pointer passed is non-null with
    // length 0, because set_custom takes a null pointer as "none" and would leave custom_len at 0.
    // The encoding then stays in the context for later MACs.
    if (m->custom_len == 0) {
        const KVRL_PARAM empty[] = {
            KVRL_PARAM_make_octet_string("custom", const_cast<unsigned char *>(kNoCustom), 0),
            KVRL_PARAM_make_end(),
        };
        if (!kmac_set_ctx_params(m, empty)) {
            return 0;
        }
    }
    // bytepad(encode_string("KMAC") || encode_string(S), w), then the key block.
    size_t prefix_len = 0;
    // Measures the prefix first, since its length depends on the customisation. With the empty one
    // it is 2 + 6 + 2 = 10 bytes, padded to 168 for w = 168.
    if (!kvrl_sp800_185_bytepad(nullptr, 0, &prefix_len, kKmacName, sizeof kKmacName, m->custom, m->custom_len, w)) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    kvrl::OwnedBlock<unsigned char> prefix(static_cast<unsigned char *>(KVRL_MALLOC(prefix_len)));
    if (prefix == nullptr) {
        return 0;
    }
    return kvrl_sp800_185_bytepad(prefix.get(), prefix_len, &prefix_len, kKmacName, sizeof kKmacName, m->custom,
                                  m->custom_len, w) &&
                   EVP_DigestUpdate(m->ctx, prefix.get(), prefix_len) && EVP_DigestUpdate(m->ctx, m->key, m->key_len)
               ? 1
               : 0;
}

// The data goes straight after the key block, so kmac_init must have run first.
int kmac_update(void *vctx, const unsigned char *data, size_t len) {
    return EVP_DigestUpdate(static_cast<KmacCtx *>(vctx)->ctx, data, len);
}

int kmac_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
    auto *m = static_cast<KmacCtx *>(vctx);
    // The capacity is checked here too, not only by the envelope: a caller
    // of the dispatch table may give less room than the MAC takes.
    if (!kvrl_prov_is_running() || out == nullptr || outsize < m->out_len) {
        return 0;
    }
    // right_encode of the output's bit length, or of 0 for the XOF form.
    uint8_t suffix[4];
    size_t suffix_len = 0;
    // For a 32-byte output the value is 256 and the suffix 01 00 02; for the XOF form it is 0 and
    // the suffix 00 01. The same key and message therefore give unrelated outputs in the two
    // forms. The cast cannot lose bits for a "size" within kMaxOutput.
    const uint32_t bits = m->xof_mode != 0 ? 0 : static_cast<uint32_t>(8 * m->out_len);
    const int ok = kvrl_sp800_185_right_encode(suffix, sizeof suffix, &suffix_len, bits) &&
                   EVP_DigestUpdate(m->ctx, suffix, suffix_len) && EVP_DigestFinalXOF(m->ctx, out, m->out_len);
    if (outl != nullptr) {
        *outl = m->out_len;
    }
    return ok ? 1 : 0;
}

// "size" is the configured output length, not the digest's, and is written as size_t, while
// "block-size" is written as int and is 0 without a digest.
constexpr kvrl::params::Field<const KmacCtx> kGet[] = {
    {"size",
     [](const KVRL_PARAM &p, const KmacCtx &m) {
         return KVRL_PARAM_set_size_t(kvrl::macs::out_entry(p), m.out_len) != 0;
     },
     1, nullptr, KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)},
    {"block-size",
     [](const KVRL_PARAM &p, const KmacCtx &m) {
         return KVRL_PARAM_set_int(kvrl::macs::out_entry(p), static_cast<int>(block_size(m))) != 0;
     },
     1, nullptr, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)},
};
constexpr auto kGetList = kvrl::params::describe(kGet);

int kmac_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto *m = static_cast<const KmacCtx *>(vctx);
    return m != nullptr && kvrl::params::decode(params, kGet, *m, "kmac_get_ctx_params_decoder") ? 1 : 0;
}

const KVRL_PARAM *kmac_gettable_ctx_params(void *, void *) { return kGetList.data(); }
const KVRL_PARAM *kmac_settable_ctx_params(void *, void *) { return kSetList.data(); }

}  // namespace

// The two tables differ only in the newctx entry. Every other function works from the digest held
// in the context, so it serves both strengths.
#define KVRL_KMAC_TABLE(name, digest)                                                                                \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_MAC_NEWCTX, &kmac_new<digest>), (KVRL_FUNC_MAC_DUPCTX, &Lifecycle::dupctx), \
                        (KVRL_FUNC_MAC_FREECTX, &Lifecycle::freectx), (KVRL_FUNC_MAC_INIT, &kmac_init),              \
                        (KVRL_FUNC_MAC_UPDATE, &kmac_update), (KVRL_FUNC_MAC_FINAL, &kmac_final),                    \
                        (KVRL_FUNC_MAC_GETTABLE_CTX_PARAMS, &kmac_gettable_ctx_params),                              \
                        (KVRL_FUNC_MAC_GET_CTX_PARAMS, &kmac_get_ctx_params),                                        \
                        (KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, &kmac_settable_ctx_params),                              \
                        (KVRL_FUNC_MAC_SET_CTX_PARAMS, &kmac_set_ctx_params))

KVRL_KMAC_TABLE(kvrl_kmac128_functions, kKeccak128);
KVRL_KMAC_TABLE(kvrl_kmac256_functions, kKeccak256);
