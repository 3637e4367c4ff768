// The GCM engine: initialisation, the data path with IV handling, the TLS
// 1.2 record mode and the context parameters.
#include "ciphercommon_gcm.h"

#include <kovrel/params.h>

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/modes.h"
#include "internal/providers.h"

#include <cstring>

using kvrl::ciphers::kUnset;

namespace {

using kvrl::params::locate;

// Sizes in bytes. A record on the wire is its payload plus 8 bytes of explicit nonce and 16 of
// tag, so a 100-byte payload travels as 124 bytes.
constexpr size_t kTlsAadLen = 13;
constexpr size_t kTlsExplicitIv = 8;
constexpr size_t kTlsTag = 16;
constexpr size_t kTlsFixedIvMin = 4;

struct GetEntries {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *taglen = nullptr, *iv = nullptr, *updated_iv = nullptr,
               *tag = nullptr, *tlsaadpad = nullptr, *tlsivgen = nullptr, *iv_generated = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::taglen>("taglen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::iv>("iv", KVRL_PARAM_OCTETS),
    locate<&GetEntries::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
    locate<&GetEntries::tag>("tag", KVRL_PARAM_OCTETS),
    locate<&GetEntries::tlsaadpad>("tlsaadpad", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::tlsivgen>("tlsivgen", KVRL_PARAM_OCTETS),
    locate<&GetEntries::iv_generated>("iv-generated", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kGettableCtx = kvrl::params::describe(kGetFields);

struct SetEntries {
    const KVRL_PARAM *ivlen = nullptr, *tag = nullptr, *tlsaad = nullptr, *tlsivfixed = nullptr, *tlsivinv = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    locate<&SetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::tag>("tag", KVRL_PARAM_OCTETS),
    locate<&SetEntries::tlsaad>("tlsaad", KVRL_PARAM_OCTETS),
    locate<&SetEntries::tlsivfixed>("tlsivfixed", KVRL_PARAM_OCTETS),
    locate<&SetEntries::tlsivinv>("tlsivinv", KVRL_PARAM_OCTETS),
};
constexpr auto kSettableCtx = kvrl::params::describe(kSetFields);

PROV_GCM_CTX *as_gcm(void *vctx) { return static_cast<PROV_GCM_CTX *>(vctx); }

// Its constant false lets a failure be reported inside a condition, as in "ok || raise(...)".
bool raise(int reason) {
    KVRL_RAISE(ERR_LIB_PROV, reason);
    return false;
}

// A random IV for an encryption that was given none: only for IVs of at
// least 96 bits, where a random choice is allowed (SP 800-38D 8.2.2).
bool generate_iv(PROV_GCM_CTX *ctx) {
    // 12 bytes are the 96 bits named above. A decryption is refused, since its IV has to be the
    // one the sender used.
    if (!ctx->encrypting || ctx->iv_len < 12) {
        return false;
    }
    if (!kvrl::ciphers::random_bytes(ctx->libctx, ctx->iv, ctx->iv_len)) {
        return false;
    }
    // Reported to the caller as "iv-generated". The buffered state makes the next cipher_internal
    // load the IV into the GCM state.
    ctx->iv_gen_rand = 1;
    ctx->iv_state = kIvBuffered;
    return true;
}

// The invocation field (the last 8 bytes of the IV) as a 64-bit counter.
void increment_invocation(unsigned char *iv, size_t ivlen) {
    // Only the last 8 bytes change and the sum wraps at 2^64 without a carry into the bytes before
    // them. With a 12-byte IV, bytes 0 to 3 stay fixed, and a tail ending 00 ff becomes 01 00.
    uint64_t v = kvrl::load_be64(iv + ivlen - 8);
    kvrl::store_be64(iv + ivlen - 8, v + 1);
}

// The sending side of nonce handling. The current IV is loaded first, then its last n bytes go to
// the caller, and only then does the counter advance. This order leaves ctx->iv holding the IV of
// the next record, while the one just handed out is in use.
bool getivgen(PROV_GCM_CTX *ctx, unsigned char *out, size_t n) {
    if (!ctx->iv_gen || !ctx->key_set) {
        return false;
    }
    if (ctx->hw->setiv(ctx, ctx->iv, ctx->iv_len) == 0) {
        return false;
    }
    // Zero or an oversized n means the whole IV. For a 12-byte IV and n = 8, bytes 4 to 11 are
    // written.
    if (n == 0 || n > ctx->iv_len) {
        n = ctx->iv_len;
    }
    std::memcpy(out, ctx->iv + ctx->iv_len - n, n);
    increment_invocation(ctx->iv, ctx->iv_len);
    // Marked as loaded, so that cipher_internal does not call setiv again with the IV that has
    // already moved on.
    ctx->iv_state = kIvCopied;
    return true;
}

// The receiving side: the nonce read from the record replaces the last n bytes of the IV, and the
// fixed bytes in front stay. Nothing is incremented, because each record brings its own value. It
// is refused when encrypting, where the nonce comes from getivgen.
bool setivinv(PROV_GCM_CTX *ctx, const unsigned char *in, size_t n) {
    if (!ctx->iv_gen || !ctx->key_set || ctx->encrypting || n == 0 || n > ctx->iv_len) {
        return false;
    }
    std::memcpy(ctx->iv + ctx->iv_len - n, in, n);
    if (ctx->hw->setiv(ctx, ctx->iv, ctx->iv_len) == 0) {
        return false;
    }
    ctx->iv_state = kIvCopied;
    return true;
}

// One TLS record in place: explicit nonce, payload, tag.
bool tls_cipher(PROV_GCM_CTX *ctx, unsigned char *out, size_t *padlen, const unsigned char *in, size_t len) {
    bool ok = false;
    size_t plen = 0;
    unsigned char *buf = out;
    // The record must be processed in place, since the nonce is written to or read from the front
    // of the same buffer. The smallest record taken is 24 bytes, which is an empty payload.
    if (kvrl_prov_is_running() != 0 && ctx->key_set && in == out && len >= kTlsExplicitIv + kTlsTag) {
        bool ready;
        if (ctx->encrypting) {
            // The counter is raised before the record is made, and a wrap to zero refuses it.
            // gcm_init restarts the count when a key is set.
            ready = ++ctx->tls_enc_records != 0 || raise(PROV_R_TOO_MANY_RECORDS);
            ready = ready && getivgen(ctx, buf, kTlsExplicitIv);
        } else {
            ready = setivinv(ctx, buf, kTlsExplicitIv);
        }
        if (ready) {
            // For len = 60 the payload is 36 bytes, starting at offset 8, and the tag starts at
            // offset 44.
            const size_t payload = len - kTlsExplicitIv - kTlsTag;
            unsigned char *data = buf + kTlsExplicitIv;
            // ctx->buf holds the header that tls_init stored, with its length already corrected,
            // and serves as the additional data. The tag after the payload is written when
            // encrypting and compared when decrypting.
            ok = ctx->hw->oneshot(ctx, ctx->buf, ctx->tls_aad_len, data, payload, data, data + payload, kTlsTag) != 0;
            // Decryption overwrites the ciphertext before the tag has been checked, so a failed
            // record is wiped to keep unauthenticated plaintext from the caller.
            if (!ok && !ctx->encrypting) {
                KOVREL_mem_wipe(data, payload);
            }
            // Encryption reports the whole record. Decryption reports the payload alone, which
            // begins 8 bytes into the buffer.
            plen = ctx->encrypting ? len : payload;
        }
    }
    // Every record needs a fresh header, and its IV is spent either way.
    ctx->iv_state = kIvFinished;
    // With no header pending, a further call takes the ordinary path of cipher_internal, where the
    // finished IV refuses it.
    ctx->tls_aad_len = kUnset;
    *padlen = ok ? plen : 0;
    return ok;
}

// The arguments select the step: a null in finishes the message, a null out adds additional data,
// and otherwise data is ciphered. The IV state moves from uninit to buffered to copied to
// finished, and each call picks up from where the last one left it.
bool cipher_internal(PROV_GCM_CTX *ctx, unsigned char *out, size_t *padlen, const unsigned char *in, size_t len) {
    *padlen = 0;
    // A pending TLS header turns the next call into one complete record.
    if (ctx->tls_aad_len != kUnset) {
        return tls_cipher(ctx, out, padlen, in, len);
    }
    // A finished IV is refused until a new one is supplied, because a second message under the
    // same key and IV would reuse the keystream.
    if (!ctx->key_set || ctx->iv_state == kIvFinished) {
        return false;
    }
    if (ctx->iv_state == kIvUninit && !generate_iv(ctx)) {
        return false;
    }
    // The IV is loaded once per message. Loading it again on a later update would restart the
    // counter and drop the hash gathered so far.
    if (ctx->iv_state == kIvBuffered) {
        if (ctx->hw->setiv(ctx, ctx->iv, ctx->iv_len) == 0) {
            return false;
        }
        ctx->iv_state = kIvCopied;
    }
    if (in != nullptr) {
        const bool ok =
            out == nullptr ? ctx->hw->aadupdate(ctx, in, len) != 0 : ctx->hw->cipherupdate(ctx, in, len, out) != 0;
        if (!ok) {
            return false;
        }
        *padlen = len;
        return true;
    }
    // The expected tag has to be set before the final call, and tag_len doubles as the sign that
    // it was.
    if (!ctx->encrypting && ctx->tag_len == kUnset) {
        return raise(PROV_R_TAG_NOT_SET);
    }
    // ctx->buf is used in both directions: encryption leaves the tag there for
    // kvrl_gcm_get_ctx_params, and decryption compares against the tag that
    // kvrl_gcm_set_ctx_params put there.
    if (ctx->hw->cipherfinal(ctx, ctx->buf) == 0) {
        return ctx->encrypting ? false : raise(PROV_R_BAD_DECRYPT);
    }
    ctx->iv_state = kIvFinished;
    return true;
}

// Key and IV are each optional, so they may arrive in separate calls, and a part left null keeps
// its earlier value.
int gcm_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
             const KVRL_PARAM params[], bool enc) {
    PROV_GCM_CTX *ctx = as_gcm(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // Set before the parameters are applied, since a tag is accepted only when decrypting.
    ctx->encrypting = enc ? 1 : 0;
    if (iv != nullptr) {
        if (ivlen == 0 || ivlen > kGcmIvMax) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        ctx->iv_len = ivlen;
        ctx->iv_gen_rand = 0;
        std::memcpy(ctx->iv, iv, ivlen);
        // The IV is only stored here, because the key may still be to come. The first
        // cipher_internal call loads it.
        ctx->iv_state = kIvBuffered;
    }
    if (key != nullptr) {
        if (keylen != ctx->key_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        if (ctx->hw->setkey(ctx, key, ctx->key_len) == 0) {
            return 0;
        }
        ctx->tls_enc_records = 0;
    }
    // Parameters come last so that they act on the new direction, key and IV. An "ivlen" that
    // differs from the length of the IV just given marks that IV as finished.
    return kvrl_gcm_set_ctx_params(ctx, params);
}

// The 13-byte TLS header: its length field loses the explicit nonce and,
// when decrypting, the tag.  The header is stored before its length field
// is checked: one refused for its length stays stored, and the next update
// is taken as a record under it.
bool tls_init(PROV_GCM_CTX *ctx, const unsigned char *aad, size_t aad_len) {
    if (kvrl_prov_is_running() == 0 || aad_len != kTlsAadLen) {
        return false;
    }
    std::memcpy(ctx->buf, aad, aad_len);
    ctx->tls_aad_len = aad_len;
    // The length is the last two header bytes, big-endian. The authenticated header must carry the
    // payload length: 108 becomes 100 when encrypting (less 8), and 124 becomes 100 when
    // decrypting (less 8 and 16).
    size_t len = kvrl::load_be16(ctx->buf + aad_len - 2);
    if (len < kTlsExplicitIv) {
        return false;
    }
    len -= kTlsExplicitIv;
    if (!ctx->encrypting) {
        if (len < kTlsTag) {
            return false;
        }
        len -= kTlsTag;
    }
    kvrl::store_be16(ctx->buf + aad_len - 2, static_cast<uint16_t>(len));
    // Returned as "tlsaadpad", the room the tag takes up after the payload.
    ctx->tls_aad_pad_sz = kTlsTag;
    return true;
}

// Sets the IV that getivgen and setivinv then work on, and allows both through iv_gen. A length of
// kUnset means that iv holds all ctx->iv_len bytes; any other length gives only the fixed front
// part.
bool tls_iv_set_fixed(PROV_GCM_CTX *ctx, const unsigned char *iv, size_t len) {
    if (len == kUnset) {
        std::memcpy(ctx->iv, iv, ctx->iv_len);
        ctx->iv_gen = 1;
        ctx->iv_gen_rand = 0;
        ctx->iv_state = kIvBuffered;
        return true;
    }
    // The fixed part needs at least 4 bytes and must leave 8 for the invocation field, so a
    // 12-byte IV admits exactly 4.
    if (len < kTlsFixedIvMin || ctx->iv_len < len + kTlsExplicitIv) {
        return false;
    }
    if (len > 0) {
        std::memcpy(ctx->iv, iv, len);
    }
    // The sender starts its counter at a random value. The receiver leaves these bytes alone, as
    // setivinv fills them from each record.
    if (ctx->encrypting) {
        if (!kvrl::ciphers::random_bytes(ctx->libctx, ctx->iv + len, ctx->iv_len - len)) {
            return false;
        }
        ctx->iv_gen_rand = 1;
    }
    ctx->iv_gen = 1;
    ctx->iv_state = kIvBuffered;
    return true;
}

}  // namespace

extern "C" {

// tls_aad_len must start as kUnset, not zero, because cipher_internal takes any other value for a
// pending TLS header. keybits is in bits: 256 gives a 32-byte key.
void kvrl_gcm_initctx(void *provctx, PROV_GCM_CTX *ctx, size_t keybits, const PROV_GCM_HW *hw) {
    ctx->mode = kvrl::ciphers::kGcm;
    ctx->key_len = keybits / 8;
    ctx->iv_len = 12;
    ctx->tag_len = kUnset;
    ctx->tls_aad_len = kUnset;
    ctx->hw = hw;
    ctx->libctx = provctx != nullptr ? kvrl_prov_ctx_get0_libctx(static_cast<const PROV_CTX *>(provctx)) : nullptr;
}

int kvrl_gcm_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]) {
    return gcm_init(vctx, key, keylen, iv, ivlen, params, true);
}

int kvrl_gcm_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]) {
    return gcm_init(vctx, key, keylen, iv, ivlen, params, false);
}

int kvrl_gcm_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                           size_t inl) {
    PROV_GCM_CTX *ctx = as_gcm(vctx);
    // Answered here, because cipher_internal would read a null in as the final step. No IV is
    // generated or loaded by an empty update.
    if (inl == 0) {
        *outl = 0;
        return 1;
    }
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    if (!cipher_internal(ctx, out, outl, in, inl)) {
        return KVRL_PROV_FAIL(PROV_R_CIPHER_OPERATION_FAILED);
    }
    return 1;
}

// GCM has no bytes left to emit at the end, so the reported length is zero. The caller fetches the
// tag through the "tag" parameter, and on failure *outl is left as it was.
int kvrl_gcm_stream_final(void *vctx, unsigned char *out, size_t *outl, size_t) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    size_t n = 0;
    if (!cipher_internal(as_gcm(vctx), out, &n, nullptr, 0)) {
        return 0;
    }
    *outl = 0;
    return 1;
}

// Unlike the stream update, an empty input is passed on, so a null in finishes the message through
// this call too.
int kvrl_gcm_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    size_t n = 0;
    if (!cipher_internal(as_gcm(vctx), out, &n, in, inl)) {
        return 0;
    }
    *outl = inl;
    return 1;
}

int kvrl_gcm_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_GCM_CTX *ctx = as_gcm(vctx);
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e, "kvrl_cipher_gcm_get_ctx_params_decoder")) {
        return 0;
    }
    // An entry the caller did not ask for counts as success, which lets the calls be chained.
    auto set_size = [](KVRL_PARAM *p, size_t v) {
        return p == nullptr || KVRL_PARAM_set_size_t(p, v) != 0 || raise(PROV_R_FAILED_TO_SET_PARAMETER);
    };
    if (!set_size(e.ivlen, ctx->iv_len) || !set_size(e.keylen, ctx->key_len) ||
        !set_size(e.taglen, ctx->tag_len == kUnset ? kGcmTagMax : ctx->tag_len)) {
        return 0;
    }
    for (KVRL_PARAM *p : {e.iv, e.updated_iv}) {
        if (p == nullptr) {
            continue;
        }
        // Asking for the IV before one exists creates it now, so the caller learns the IV that the
        // message will use. This fails when decrypting, for IVs under 12 bytes and while a TLS
        // header is pending.
        if (ctx->iv_state == kIvUninit) {
            if (ctx->tls_aad_len != kUnset || !generate_iv(ctx)) {
                return 0;
            }
        }
        if (p->data != nullptr && p->data_type == KVRL_PARAM_OCTETS && p->data_size < ctx->iv_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        if (KVRL_PARAM_set_octet_string_or_ptr(p, ctx->iv, ctx->iv_len) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    if (!set_size(e.tlsaadpad, ctx->tls_aad_pad_sz)) {
        return 0;
    }
    if (KVRL_PARAM *p = e.tag; p != nullptr) {
        // Without a buffer the size falls back to tag_len. A buffer shorter than the full tag
        // receives its leading bytes, provided gcm_tag_length_ok accepts that length.
        const size_t sz = p->data != nullptr ? p->data_size : ctx->tag_len;
        if (!ctx->encrypting || ctx->tag_len == kUnset) {
            return KVRL_PROV_FAIL(PROV_R_TAG_NOT_SET);
        }
        if (!kvrl::ciphers::gcm_tag_length_ok(sz)) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_TAG);
        }
        if (KVRL_PARAM_set_octet_string(p, ctx->buf, sz) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    // Reading this entry changes the context: getivgen loads the IV and advances the counter, so
    // two reads give two different nonces.
    if (KVRL_PARAM *p = e.tlsivgen; p != nullptr) {
        if (p->data == nullptr || p->data_type != KVRL_PARAM_OCTETS ||
            !getivgen(ctx, static_cast<unsigned char *>(p->data), p->data_size)) {
            return 0;
        }
    }
    // Answered last, so that it also covers an IV generated earlier in this same call.
    if (!set_size(e.iv_generated, ctx->iv_gen_rand)) {
        return 0;
    }
    return 1;
}

// Entries are applied in the order below, whatever their order in the array. When one fails, those
// before it stay applied.
int kvrl_gcm_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_GCM_CTX *ctx = as_gcm(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    if (params == nullptr) {
        return 1;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "kvrl_cipher_gcm_set_ctx_params_decoder")) {
        return 0;
    }
    if (const KVRL_PARAM *p = e.tag; p != nullptr) {
        // The expected tag is copied straight into ctx->buf, where the final step compares it.
        // tls_init stores the record header in the same buffer.
        void *vp = ctx->buf;
        size_t sz = 0;
        if (KVRL_PARAM_get_octet_string(p, &vp, sizeof ctx->buf, &sz) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (ctx->encrypting) {
            return KVRL_PROV_FAIL(PROV_R_TAG_NOT_NEEDED);
        }
        if (!kvrl::ciphers::gcm_tag_length_ok(sz)) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_TAG);
        }
        ctx->tag_len = sz;
    }
    if (const KVRL_PARAM *p = e.ivlen; p != nullptr) {
        size_t sz = 0;
        if (KVRL_PARAM_get_size_t(p, &sz) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (sz == 0 || sz > kGcmIvMax) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        // An IV of the old length cannot serve under the new one, so a fresh IV is required. An
        // uninit state is kept, which still lets an encryption generate its own.
        if (sz != ctx->iv_len && ctx->iv_state != kIvUninit) {
            ctx->iv_state = kIvFinished;
        }
        ctx->iv_len = sz;
    }
    if (const KVRL_PARAM *p = e.tlsaad; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (!tls_init(ctx, static_cast<const unsigned char *>(p->data), p->data_size)) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_AAD);
        }
    }
    if (const KVRL_PARAM *p = e.tlsivfixed; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS || p->data == nullptr ||
            !tls_iv_set_fixed(ctx, static_cast<const unsigned char *>(p->data),
                              p->data_size == KVRL_PARAM_UNSET ? kUnset : p->data_size)) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
    }
    if (const KVRL_PARAM *p = e.tlsivinv; p != nullptr) {
        if (p->data == nullptr || p->data_type != KVRL_PARAM_OCTETS ||
            !setivinv(ctx, static_cast<const unsigned char *>(p->data), p->data_size)) {
            return 0;
        }
    }
    return 1;
}

const KVRL_PARAM *kvrl_gcm_gettable_ctx_params(void *, void *) { return kGettableCtx.data(); }
const KVRL_PARAM *kvrl_gcm_settable_ctx_params(void *, void *) { return kSettableCtx.data(); }

// The CRYPTO_gcm128 calls return zero for success, while the routine table expects 1, so the
// result is inverted here and in the routines below.
int kvrl_gcm_setiv(PROV_GCM_CTX *ctx, const unsigned char *iv, size_t ivlen) {
    return CRYPTO_gcm128_setiv(&ctx->gcm, iv, ivlen) == 0 ? 1 : 0;
}

int kvrl_gcm_aad_update(PROV_GCM_CTX *ctx, const unsigned char *aad, size_t aadlen) {
    return CRYPTO_gcm128_aad(&ctx->gcm, aad, aadlen) == 0 ? 1 : 0;
}

int kvrl_gcm_cipher_update(PROV_GCM_CTX *ctx, const unsigned char *in, size_t len, unsigned char *out) {
    const int r = ctx->encrypting ? CRYPTO_gcm128_encrypt(&ctx->gcm, in, out, len)
                                  : CRYPTO_gcm128_decrypt(&ctx->gcm, in, out, len);
    return r == 0 ? 1 : 0;
}

// The tag comparison of CRYPTO_gcm128_finish is constant-time; its verdict
// is public from here, since the caller (an envelope final or a TLS
// record) acts on it at once.  The tags are not.
int kvrl_gcm_cipher_final(PROV_GCM_CTX *ctx, unsigned char *tag) {
    // Encryption writes the full kGcmTagMax bytes, so tag must have room for them. Decryption
    // compares only the first tag_len bytes.
    if (ctx->encrypting) {
        CRYPTO_gcm128_tag(&ctx->gcm, tag, kGcmTagMax);
        ctx->tag_len = kGcmTagMax;
        return 1;
    }
    return kvrl::ct::declassify(CRYPTO_gcm128_finish(&ctx->gcm, tag, ctx->tag_len)) == 0 ? 1 : 0;
}

// Ciphers a whole message except for its IV, which getivgen or setivinv has already loaded for the
// TLS path. The calls go through the routine table, so a cipher's own routines are used.
// Additional data must come first, since GCM hashes it ahead of the ciphertext.
int kvrl_gcm_one_shot(PROV_GCM_CTX *ctx, unsigned char *aad, size_t aad_len, const unsigned char *in, size_t in_len,
                      unsigned char *out, unsigned char *tag, size_t) {
    if (ctx->hw->aadupdate(ctx, aad, aad_len) == 0 || ctx->hw->cipherupdate(ctx, in, in_len, out) == 0) {
        return 0;
    }
    // The final step compares tag_len bytes when decrypting, so the length is set to the full tag
    // first.
    ctx->tag_len = kGcmTagMax;
    return ctx->hw->cipherfinal(ctx, tag);
}

}  // extern "C"
