// The Keccak family of the default provider: SHA-3, the pre-standard
// Keccak padding, SHAKE and KECCAK-KMAC, all on the one sponge whose state
// record is the provider context itself.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"
#include "internal/sha3.h"

#include "digestcommon.h"

#include <cstring>

namespace {

// The kind picks the sponge's method table and initialiser in newctx, and decides whether init
// looks at parameters. Shake differs from Kmac in starting without an output length.
enum class Kind { Fixed, Shake, Kmac };

// One row: how its context is made and what it reports.
struct KeccakRow {
    Kind kind;
    // Handed to the sponge's initialiser. Among the fixed rows it is also the only thing that
    // tells SHA-3 from the older Keccak padding, which tag_of relies on.
    unsigned char pad;
    size_t bits;     // capacity / 2: the digest length or the security strength
    // Zero in the rows of the other kinds: the fixed initialiser does not take it, and SHAKE has
    // its length overwritten right after the initialiser ran.
    size_t outbits;  // the KECCAK-KMAC default output length
    // The sponge's rate in bytes, the 1600-bit state less twice bits: for bits 224 it is (1600 -
    // 448) / 8 = 144, for bits 128 it is (1600 - 256) / 8 = 168. A new row must keep the two in
    // step.
    size_t block;
    // In bytes: bits / 8 for the fixed rows (224 gives 28), outbits / 8 for KECCAK-KMAC (512 gives
    // 64), and 0 for SHAKE, which has no length of its own.
    size_t size;  // the "size" constant
    unsigned long flags;
};

// clang-format off
constexpr KeccakRow kSha3_224{Kind::Fixed, 0x06, 224, 0, 144, 28, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
constexpr KeccakRow kSha3_256{Kind::Fixed, 0x06, 256, 0, 136, 32, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
constexpr KeccakRow kSha3_384{Kind::Fixed, 0x06, 384, 0, 104, 48, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
constexpr KeccakRow kSha3_512{Kind::Fixed, 0x06, 512, 0, 72, 64, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
// The Keccak rows repeat the SHA-3 rows in everything but the padding byte.
constexpr KeccakRow kKeccak224{Kind::Fixed, 0x01, 224, 0, 144, 28, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
constexpr KeccakRow kKeccak256{Kind::Fixed, 0x01, 256, 0, 136, 32, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
constexpr KeccakRow kKeccak384{Kind::Fixed, 0x01, 384, 0, 104, 48, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
constexpr KeccakRow kKeccak512{Kind::Fixed, 0x01, 512, 0, 72, 64, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
constexpr KeccakRow kShake128{Kind::Shake, 0x1f, 128, 0, 168, 0,
                              KVRL_PROV_DIGEST_FLAG_XOF | KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
constexpr KeccakRow kShake256{Kind::Shake, 0x1f, 256, 0, 136, 0,
                              KVRL_PROV_DIGEST_FLAG_XOF | KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT};
// Bits and block match the SHAKE row of the same strength; the padding, the default output length
// and the missing algid-absent flag set these rows apart.
constexpr KeccakRow kKmac128{Kind::Kmac, 0x04, 128, 256, 168, 32, KVRL_PROV_DIGEST_FLAG_XOF};
constexpr KeccakRow kKmac256{Kind::Kmac, 0x04, 256, 512, 136, 64, KVRL_PROV_DIGEST_FLAG_XOF};
// clang-format on

// The entry of a set-parameters call: "xoflen" and "size" name one
// setting, so the two together are a repeat.
struct Length {
    // Null when neither key was given, in which case the length in the context is left as it was.
    const KVRL_PARAM *set = nullptr;
};

// Both entries fill the same pointer and carry the same "length" label, which is what makes them
// one setting.
constexpr kvrl::params::Field<Length> kSetFields[] = {
    kvrl::digests::located<&Length::set>("xoflen", KVRL_PARAM_UNSIGNED_INTEGER, 4, "length"),
    kvrl::digests::located<&Length::set>("size", KVRL_PARAM_UNSIGNED_INTEGER, 4, "length"),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);
constexpr auto kGettable = kvrl::params::describe(kvrl::digests::kLengthAnswers);

// Serves both as the set-parameters operation and as the second half of init for the extendable
// rows.
int shake_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    Length l;
    if (!kvrl::params::decode(params, kSetFields, l, "shake_set_ctx_params_decoder")) {
        return 0;
    }
    if (l.set != nullptr) {
        // The length is a size, which holds 32 bits.
        size_t v = 0;
        // The bound keeps the narrowing to 32 bits below from losing anything. A value equal to
        // KVRL_KECCAK_XOF_LEN passes and puts the context back in the state where no length is
        // set, which keccak_final refuses.
        if (KVRL_PARAM_get_size_t(l.set, &v) == 0 || v > KVRL_KECCAK_XOF_LEN) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
            return 0;
        }
        static_cast<KECCAK1600_CTX *>(vctx)->out_len = static_cast<uint32_t>(v);
    }
    return 1;
}

// Both keys answer the output length, "xoflen" first.
int shake_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    kvrl::digests::LengthAnswers l;
    if (!kvrl::params::decode(params, kvrl::digests::kLengthAnswers, l, "shake_get_ctx_params_decoder")) {
        return 0;
    }
    // The field is read as it stands, so a SHAKE context whose length was not set passes on the
    // marker KVRL_KECCAK_XOF_LEN and not 0.
    const size_t len = static_cast<KECCAK1600_CTX *>(vctx)->out_len;
    if (!kvrl::digests::answer_length(l.xoflen, l.size, len)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
        return 0;
    }
    return 1;
}

const KVRL_PARAM *settable_length(void *, void *) { return kSettable.data(); }
const KVRL_PARAM *gettable_length(void *, void *) { return kGettable.data(); }

// The tag of a row's serialised state: the kind in bits 16 and up, the
// digest length or security strength in bits below.
constexpr uint32_t tag_of(const KeccakRow &r) {
    // The kind has to be in the tag because bits alone is ambiguous: at 256, Keccak gives 0x10100,
    // SHAKE 0x20100, SHA-3 0x40100 and KECCAK-KMAC 0x80100. A fixed row counts as SHA-3 by its
    // padding byte 0x06.
    const uint32_t kind = r.kind == Kind::Shake ? 2 : r.kind == Kind::Kmac ? 8 : r.pad == 0x06 ? 4 : 1;
    return kind << 16 | static_cast<uint32_t>(r.bits);
}

// The envelope hands the size it was told as the capacity; a length set
// after that (or a caller of the table) must not make us write past it.
int keccak_final(KECCAK1600_CTX *ctx, unsigned char *out, size_t *outl, size_t outsz) {
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    // The marker means that no output length was chosen, as in a new SHAKE context. It is tested
    // first so that the caller gets this specific error and not the silent capacity failure below.
    if (ctx->out_len == KVRL_KECCAK_XOF_LEN) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_LENGTH);
        return 0;
    }
    // A larger buffer is fine, since exactly out_len bytes are asked of the sponge; a smaller one
    // fails before the sponge is finalised.
    if (outsz < ctx->out_len) {
        return 0;
    }
    const int ok = kvrl_sha3_final(ctx, out, ctx->out_len);
    *outl = ctx->out_len;
    return ok;
}

// The row is a template argument, so every row gets its own set of plain functions that fit a
// dispatch table, and the context needs no pointer back to its row.
template <const KeccakRow &R>
struct Keccak : kvrl::digests::Record<KECCAK1600_CTX> {
    // The row's tag goes along with the state, and deserialize passes the same tag, so the two
    // agree on which row a saved state belongs to.
    static int serialize(void *vctx, unsigned char *out, size_t *outlen) {
        return kvrl::digests::keccak_serialize(cast(vctx), tag_of(R), out, outlen);
    }
    static int deserialize(void *vctx, const unsigned char *in, size_t inlen) {
        return kvrl::digests::keccak_deserialize(cast(vctx), tag_of(R), in, inlen);
    }
    static void *newctx(void *) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        auto *ctx = static_cast<KECCAK1600_CTX *>(KVRL_ZALLOC(sizeof(KECCAK1600_CTX)));
        if (ctx == nullptr) {
            return nullptr;
        }
        // R is a constant, so each row has just one of these branches in effect. The method table
        // is copied into the context by value, and later calls reach the sponge through that copy.
        if (R.kind == Kind::Fixed) {
            (void)kvrl_sha3_init(ctx, R.pad, R.bits);
            ctx->meth = *kvrl_keccak_digest_method();
        } else {
            (void)kvrl_keccak_init(ctx, R.pad, R.bits, R.outbits);
            // SHAKE replaces the length left by the initialiser with the marker for no length;
            // KECCAK-KMAC keeps the default that came from outbits. The assignment has to follow
            // kvrl_keccak_init, which works on the same record.
            if (R.kind == Kind::Shake) {
                ctx->out_len = KVRL_KECCAK_XOF_LEN;
            }
            ctx->meth = *kvrl_keccak_xof_method();
        }
        return ctx;
    }
    static int init(void *vctx, const KVRL_PARAM params[]) {
        if (!kvrl_prov_is_running()) {
            return 0;
        }
        // Only a reset is needed here, because padding, rate and methods were fixed in newctx.
        kvrl_sha3_reset(cast(vctx));
        // Fixed rows ignore the parameters altogether, so an output length passed to a SHA-3 init
        // is neither applied nor reported as an error.
        return R.kind == Kind::Fixed ? 1 : shake_set_ctx_params(vctx, params);
    }
    static int update(void *vctx, const unsigned char *in, size_t inl) { return kvrl_sha3_update(cast(vctx), in, inl); }
    static int final(void *vctx, unsigned char *out, size_t *outl, size_t outsz) {
        return keccak_final(cast(vctx), out, outl, outsz);
    }
    // The length comes from the caller and out_len is not consulted, so a SHAKE context that
    // keccak_final would refuse for want of a length can still be squeezed.
    static int squeeze(void *vctx, unsigned char *out, size_t *outl, size_t outlen) {
        if (!kvrl_prov_is_running()) {
            return 0;
        }
        KECCAK1600_CTX *ctx = cast(vctx);
        // A method table may lack a squeeze function; the call then fails before the output is
        // touched.
        if (ctx->meth.squeeze == nullptr) {
            return 0;
        }
        // A request for no bytes succeeds without calling the sponge.
        const int ok = outlen == 0 ? 1 : kvrl_sha3_squeeze(ctx, out, outlen);
        if (outl != nullptr) {
            *outl = outlen;
        }
        return ok;
    }
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_digest_default_get_params(params, R.block, R.size, R.flags);
    }
};

}  // namespace

// Every row serialises its state; extendable rows add the length
// parameters and the squeeze.
#define KVRL_KECCAK_FIXED_TABLE(name, row)                                     \
    KVRL_DISPATCH_TABLE(name, KVRL_DIGEST_FIXED_ROWS(Keccak<row>),             \
                        (KVRL_FUNC_DIGEST_SERIALIZE, &Keccak<row>::serialize), \
                        (KVRL_FUNC_DIGEST_DESERIALIZE, &Keccak<row>::deserialize))

// KECCAK-KMAC uses this table as well as SHAKE, since its output length can be set too.
#define KVRL_KECCAK_XOF_TABLE(name, row)                                                                              \
    KVRL_DISPATCH_TABLE(                                                                                              \
        name, KVRL_DIGEST_FIXED_ROWS(Keccak<row>), (KVRL_FUNC_DIGEST_SERIALIZE, &Keccak<row>::serialize),             \
        (KVRL_FUNC_DIGEST_DESERIALIZE, &Keccak<row>::deserialize), (KVRL_FUNC_DIGEST_SQUEEZE, &Keccak<row>::squeeze), \
        (KVRL_FUNC_DIGEST_SET_CTX_PARAMS, &shake_set_ctx_params),                                                     \
        (KVRL_FUNC_DIGEST_GET_CTX_PARAMS, &shake_get_ctx_params),                                                     \
        (KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, &settable_length),                                                     \
        (KVRL_FUNC_DIGEST_GETTABLE_CTX_PARAMS, &gettable_length))

// The fixed rows have no context parameters, which agrees with their init ignoring the array it is
// given.
KVRL_KECCAK_FIXED_TABLE(kvrl_sha3_224_functions, kSha3_224);
KVRL_KECCAK_FIXED_TABLE(kvrl_sha3_256_functions, kSha3_256);
KVRL_KECCAK_FIXED_TABLE(kvrl_sha3_384_functions, kSha3_384);
KVRL_KECCAK_FIXED_TABLE(kvrl_sha3_512_functions, kSha3_512);
KVRL_KECCAK_FIXED_TABLE(kvrl_keccak_224_functions, kKeccak224);
KVRL_KECCAK_FIXED_TABLE(kvrl_keccak_256_functions, kKeccak256);
KVRL_KECCAK_FIXED_TABLE(kvrl_keccak_384_functions, kKeccak384);
KVRL_KECCAK_FIXED_TABLE(kvrl_keccak_512_functions, kKeccak512);
KVRL_KECCAK_XOF_TABLE(kvrl_keccak_kmac_128_functions, kKmac128);
KVRL_KECCAK_XOF_TABLE(kvrl_keccak_kmac_256_functions, kKmac256);
KVRL_KECCAK_XOF_TABLE(kvrl_shake_128_functions, kShake128);
KVRL_KECCAK_XOF_TABLE(kvrl_shake_256_functions, kShake256);
