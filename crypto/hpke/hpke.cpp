// The HPKE context of RFC 9180: creation, the setters, the key schedule
// (KeySchedule, section 5.1), sealing and opening with the running sequence
// number (section 5.2), secret export (section 5.3), and the suite-level
// key generation and GREASE values.
#include "internal/hpke.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rand.h"
#include "internal/strings.h"

#include <climits>
#include <cstring>

namespace {

// ready_for_message refuses this value, so the increment after a message cannot wrap to 0 and
// bring old nonces back. The last number a message can use is UINT64_MAX - 1.
constexpr uint64_t kSeqLimit = UINT64_MAX;  // never used as a sequence number
constexpr size_t kNonceLen = 12;
// Size of the stack buffers for the tag; both AEAD steps refuse a longer taglen before they touch
// them.
constexpr size_t kMaxTag = 16;
constexpr size_t kSuiteIdLen = 10;  // "HPKE" and three 2-byte identifiers
constexpr char kProtocol[] = "HPKE";

}  // namespace

namespace {

bool is_psk_mode(int mode) { return mode == KVRL_HPKE_MODE_PSK || mode == KVRL_HPKE_MODE_PSKAUTH; }
bool is_auth_mode(int mode) { return mode == KVRL_HPKE_MODE_AUTH || mode == KVRL_HPKE_MODE_PSKAUTH; }

// "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2).
void suite_id(const KVRL_HPKE_SUITE_IDS &s, unsigned char out[kSuiteIdLen]) {
    // Four characters are copied, without the terminating null of kProtocol.
    std::memcpy(out, kProtocol, 4);
    const uint16_t ids[3] = {s.kem_id, s.kdf_id, s.aead_id};
    // High byte first: a kem_id of 0x0020 gives out[4] = 0x00 and out[5] = 0x20, and the last
    // identifier ends at out[9].
    for (int i = 0; i < 3; i++) {
        out[4 + 2 * i] = static_cast<unsigned char>(ids[i] >> 8);
        out[5 + 2 * i] = static_cast<unsigned char>(ids[i]);
    }
}

// A block of 512 bytes wiped when its scope ends.
using Block512 = kvrl::Wiped<unsigned char[512]>;

}  // namespace

// Turns the shared secret left by the KEM step into the base nonce, the AEAD key and the exporter
// secret. It runs once per context, after encapsulation or decapsulation, and both sides must pass
// the same info to reach the same keys.
int hpke_do_middle(KVRL_HPKE_CTX *ctx, const unsigned char *info, size_t infolen) {
    // The exporter secret is the last value stored, so its presence marks a completed schedule.
    if (ctx->exporter.p != nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    const KVRL_HPKE_KEM_INFO *kem = kvrl_HPKE_KEM_INFO_find_id(ctx->suite.kem_id);
    const KVRL_HPKE_AEAD_INFO *aead = kvrl_HPKE_AEAD_INFO_find_id(ctx->suite.aead_id);
    const KVRL_HPKE_KDF_INFO *kdf = kvrl_HPKE_KDF_INFO_find_id(ctx->suite.kdf_id);
    if (kem == nullptr || aead == nullptr || kdf == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    Block512 context, secret;
    const size_t Nh = kdf->Nh;
    // Keeps the mode byte and two hashes within the 512-byte context block. The same bound covers
    // the secret and the exporter secret, each of Nh bytes.
    if (2 * Nh > sizeof context.v - 1) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    context.v[0] = static_cast<unsigned char>(ctx->mode);
    // The mode was fixed at creation but the PSK comes through a separate setter, so this is the
    // first point where a forgotten one shows.
    if (is_psk_mode(ctx->mode) && (ctx->psk.p == nullptr || ctx->psk.n == 0 || ctx->pskid == nullptr)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kvrl_kdf_ctx_create("HKDF", kdf->mdname, ctx->libctx, ctx->propq));
    if (kctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    unsigned char sid[kSuiteIdLen];
    suite_id(ctx->suite, sid);
    // The suite identifier after "HPKE" is passed as the protocol label's
    // companion; the labelled derivations prefix "HPKE-v1" themselves.
    const unsigned char *ids = sid + 4;
    const size_t idslen = kSuiteIdLen - 4;
    const size_t pskidlen = ctx->psk.p != nullptr && ctx->pskid != nullptr ? std::strlen(ctx->pskid) : 0;
    const auto *pskid = reinterpret_cast<const unsigned char *>(ctx->pskid != nullptr ? ctx->pskid : "");
    // With Nh = 32 the context is 65 bytes: the mode at 0, the hash of the PSK identifier at 1 to
    // 32 and the hash of the info at 33 to 64.
    const size_t ctxlen = 1 + 2 * Nh;
    // The first two extractions fill the context block and take no salt. The third uses the shared
    // secret as salt and the PSK as input, which is empty outside the PSK modes. Each has its own
    // label, so equal inputs still give unrelated outputs.
    if (kvrl_hpke_labeled_extract(kctx.get(), context.v + 1, Nh, nullptr, 0, kProtocol, ids, idslen, "psk_id_hash",
                                  pskid, pskidlen) == 0 ||
        kvrl_hpke_labeled_extract(kctx.get(), context.v + 1 + Nh, Nh, nullptr, 0, kProtocol, ids, idslen, "info_hash",
                                  info, infolen) == 0 ||
        kvrl_hpke_labeled_extract(kctx.get(), secret.v, Nh, ctx->shared_secret.p, ctx->shared_secret.n, kProtocol, ids,
                                  idslen, "secret", ctx->psk.p, ctx->psk.n) == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // One buffer serves all the expansions in turn; each result is copied into the context before
    // the next overwrites it.
    Block512 out;
    // An export-only suite gets neither nonce nor key, and ready_for_message later refuses to seal
    // or open for want of them.
    if (aead->aead_id != KVRL_HPKE_AEAD_ID_EXPORTONLY) {
        if (kvrl_hpke_labeled_expand(kctx.get(), out.v, aead->Nn, secret.v, Nh, kProtocol, ids, idslen, "base_nonce",
                                     context.v, ctxlen) == 0) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        if (!ctx->nonce.set(out.v, aead->Nn)) {
            return 0;
        }
        if (kvrl_hpke_labeled_expand(kctx.get(), out.v, aead->Nk, secret.v, Nh, kProtocol, ids, idslen, "key",
                                     context.v, ctxlen) == 0) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        if (!ctx->key.set(out.v, aead->Nk)) {
            return 0;
        }
    }
    if (kvrl_hpke_labeled_expand(kctx.get(), out.v, Nh, secret.v, Nh, kProtocol, ids, idslen, "exp", context.v,
                                 ctxlen) == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // Stored last: from here on KVRL_HPKE_export works and a second run of the schedule is
    // refused.
    return ctx->exporter.set(out.v, Nh) ? 1 : 0;
}

namespace {

// The nonce of the current sequence number: base_nonce xor I2OSP(seq, 12).
void seq_nonce(const KVRL_HPKE_CTX *ctx, unsigned char nonce[kNonceLen]) {
    std::memset(nonce, 0, kNonceLen);
    // The 8-byte number fills the tail of the 12 bytes, lowest byte last: seq 0x0102 gives
    // nonce[11] = 0x02 and nonce[10] = 0x01. The first four bytes stay zero, so there the result
    // equals the base nonce.
    for (int i = 0; i < 8; i++) {
        nonce[kNonceLen - 1 - i] = static_cast<unsigned char>(ctx->seq >> (8 * i));
    }
    for (size_t i = 0; i < kNonceLen; i++) {
        nonce[i] ^= ctx->nonce.p[i];
    }
}

// Initialises ctx for the direction with the key and the 12-byte nonce and
// feeds the additional data.
bool aead_start(const KVRL_HPKE_CTX *hctx, EVP_CIPHER_CTX *c, int enc, const unsigned char *nonce,
                const unsigned char *aad, size_t aadlen) {
    // Two initialisations are needed: the first selects the cipher and the direction so that the
    // nonce length can be set, and only then are the key and the nonce given.
    if (EVP_CipherInit_ex(c, hctx->cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_CipherInit_ex(c, nullptr, nullptr, hctx->key.p, nonce, enc) != 1) {
        return false;
    }
    int len = 0;
    // A null output buffer marks the input as additional data. Empty additional data is skipped,
    // not passed as an empty update.
    return aad == nullptr || aadlen == 0 || EVP_CipherUpdate(c, nullptr, &len, aad, static_cast<int>(aadlen)) == 1;
}

// Writes the ciphertext followed by the tag. *ctlen is the room in ct on entry and the bytes
// written on success.
int hpke_aead_enc(const KVRL_HPKE_CTX *ctx, const unsigned char *nonce, const unsigned char *aad, size_t aadlen,
                  const unsigned char *pt, size_t ptlen, unsigned char *ct, size_t *ctlen) {
    const size_t taglen = ctx->aead->taglen;
    // Testing *ctlen against taglen first keeps the subtraction from wrapping. With a 16-byte tag
    // and 5 bytes of plaintext, 21 bytes of room pass and 20 do not. The INT_MAX bounds protect
    // the casts to int below.
    if (*ctlen < taglen || *ctlen - taglen < ptlen || aadlen > INT_MAX || ptlen > INT_MAX || taglen > kMaxTag) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::own::CipherCtx c(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    unsigned char tag[kMaxTag];
    // The tag exists only after the final call, hence this order. An empty plaintext skips the
    // update and yields the tag alone.
    if (c == nullptr || !aead_start(ctx, c.get(), 1, nonce, aad, aadlen) ||
        (ptlen != 0 && EVP_CipherUpdate(c.get(), ct, &len, pt, static_cast<int>(ptlen)) != 1) ||
        EVP_CipherFinal_ex(c.get(), ct + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(taglen), tag) != 1) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        // Wipes the whole room the caller gave, so no partial ciphertext is left behind.
        KOVREL_mem_wipe(ct, *ctlen);
        return 0;
    }
    const size_t body = static_cast<size_t>(len) + static_cast<size_t>(fin);
    std::memcpy(ct + body, tag, taglen);
    *ctlen = body + taglen;
    return 1;
}

// Reverse of hpke_aead_enc: the last taglen bytes of ct are the tag, the rest is the body. *ptlen
// is the room in pt on entry and is changed only on success.
int hpke_aead_dec(const KVRL_HPKE_CTX *ctx, const unsigned char *nonce, const unsigned char *aad, size_t aadlen,
                  const unsigned char *ct, size_t ctlen, unsigned char *pt, size_t *ptlen) {
    const size_t taglen = ctx->aead->taglen;
    // The room must cover the body, not the whole input: 21 bytes with a 16-byte tag need room for
    // 5.
    if (ctlen < taglen || *ptlen < ctlen - taglen || aadlen > INT_MAX || ctlen > INT_MAX || taglen > kMaxTag) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const size_t body = ctlen - taglen;
    kvrl::own::CipherCtx c(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    unsigned char tag[kMaxTag];
    std::memcpy(tag, ct + body, taglen);
    // The expected tag has to be set before the final call, which is what verifies it. By then the
    // update has already written plaintext to pt.
    if (c == nullptr || !aead_start(ctx, c.get(), 0, nonce, aad, aadlen) ||
        (body != 0 && EVP_CipherUpdate(c.get(), pt, &len, ct, static_cast<int>(body)) != 1) ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(taglen), tag) != 1 ||
        EVP_CipherFinal_ex(c.get(), pt + len, &fin) != 1) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        // A wrong tag ends here too, so the plaintext that failed to authenticate is erased over
        // the whole room given. pt may be null when the message has no body.
        if (pt != nullptr) {
            KOVREL_mem_wipe(pt, *ptlen);
        }
        return 0;
    }
    *ptlen = static_cast<size_t>(len) + static_cast<size_t>(fin);
    return 1;
}

// The checks that seal and open share after their argument checks, and
// the AEAD step; their errors are recorded under the exported call's name
// (func), the step's own before it.
bool ready_for_message(const KVRL_HPKE_CTX *ctx, const char *func) {
    if (ctx->seq == kSeqLimit) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, __FILE__, __LINE__, func, nullptr);
        return false;
    }
    // These are null before encapsulation or decapsulation has run, and stay null in an
    // export-only suite.
    if (ctx->key.p == nullptr || ctx->nonce.p == nullptr || ctx->cipher == nullptr) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, __FILE__, __LINE__, func, nullptr);
        return false;
    }
    // seq_nonce reads exactly kNonceLen bytes of the base nonce, so a shorter one would be read
    // past its end.
    if (ctx->nonce.n != kNonceLen) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__, func, nullptr);
        return false;
    }
    return true;
}

// One message at the current sequence number through the AEAD step; the
// number advances only when the step succeeds.
using AeadStep = int (*)(const KVRL_HPKE_CTX *, const unsigned char *, const unsigned char *, size_t,
                         const unsigned char *, size_t, unsigned char *, size_t *);

int hpke_message(KVRL_HPKE_CTX *ctx, AeadStep step, const unsigned char *aad, size_t aadlen, const unsigned char *in,
                 size_t inlen, unsigned char *out, size_t *outlen, const char *func) {
    if (!ready_for_message(ctx, func)) {
        return 0;
    }
    // Derived anew for each message from the base nonce and seq; the context keeps only those two.
    kvrl::Wiped<unsigned char[kNonceLen]> nonce;
    seq_nonce(ctx, nonce.v);
    if (step(ctx, nonce.v, aad, aadlen, in, inlen, out, outlen) == 0) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__, func, nullptr);
        return 0;
    }
    // A ciphertext that fails to open leaves the number alone, so the receiver can still open the
    // genuine message with that number. On the sending side the increment is what keeps two
    // messages from sharing a nonce.
    ctx->seq++;
    return 1;
}

// The encapsulation and decapsulation checks on the info.
bool info_ok(const unsigned char *info, size_t infolen) {
    return infolen <= KVRL_HPKE_MAX_INFOLEN && (info != nullptr || infolen == 0);
}

// The checks encapsulation and decapsulation share after their arguments':
// room for (or presence of) the encapsulated key, and no set-up yet.
bool may_set_up(const KVRL_HPKE_CTX *ctx, size_t enclen, const char *func) {
    const size_t nenc = KVRL_HPKE_get_encap_size(ctx->suite);
    if (nenc == 0 || enclen < nenc) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, __FILE__, __LINE__, func, nullptr);
        return false;
    }
    // One set-up per context. The shared secret is stored as soon as the KEM step succeeds, so if
    // the key schedule then fails, a new context is needed; after a failed KEM step the same one
    // can be tried again.
    if (ctx->shared_secret.p != nullptr) {
        kvrl_err_raise(ERR_LIB_CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, __FILE__, __LINE__, func, nullptr);
        return false;
    }
    return true;
}

// The settings of a KEM init: operation "DHKEM" and, for an
// encapsulation with one, the ephemeral key's input keying material.
struct KemSettings {
    // The first parameter points at this member, so the object has to stay in place and alive
    // until the KEM init has read the array.
    char op[6] = "DHKEM";
    // Room for the operation, the optional keying material and the end marker, which moves up one
    // place when there is no keying material.
    KVRL_PARAM p[3];
    KemSettings(const unsigned char *ikme, size_t ikmelen) {
        size_t n = 0;
        p[n++] = KVRL_PARAM_make_utf8_string("operation", op, 0);
        if (ikme != nullptr && ikmelen != 0) {
            p[n++] = KVRL_PARAM_make_octet_string("ikme", const_cast<unsigned char *>(ikme), ikmelen);
        }
        p[n] = KVRL_PARAM_make_end();
    }
};

// A public key of the suite's KEM from its encoding: a point of the row's
// curve in any form its key management reads, or the raw bytes of a
// Montgomery key.  The caller says what a refused encoding is to it.
kvrl::own::Pkey load_public_key(const KVRL_HPKE_CTX *ctx, const unsigned char *pub, size_t publen) {
    const KVRL_HPKE_KEM_INFO *kem = ctx->kem;
    // A row with a group name is a NIST curve and is loaded by that name; a row without one is
    // loaded by its key type from the raw bytes.
    if (kem->groupname != nullptr) {
        return kvrl::own::Pkey(evp_pkey_new_raw_nist_public_key(ctx->libctx, ctx->propq, kem->groupname, pub, publen));
    }
    return kvrl::own::Pkey(EVP_PKEY_from_raw_public_bytes(ctx->libctx, kem->keytype, ctx->propq, pub, publen));
}

// Takes the line as an argument because __LINE__ used in here would report this function for every
// caller.
void raise_in(const char *func, int reason, int line) {
    kvrl_err_raise(ERR_LIB_CRYPTO, reason, __FILE__, line, func, nullptr);
}

// Runs the KEM operation into a new buffer of the secret's size and leaves
// it in the context as the shared secret; a failure is an internal error of
// the step, a failed allocation adds none.
template <class Run>
int keep_secret(KVRL_HPKE_CTX *ctx, size_t size, const char *func, Run run) {
    // The buffer belongs to this function until run succeeds and to the context afterwards. On
    // failure it is wiped as it is freed, since run may have written part of a secret.
    auto *secret = static_cast<unsigned char *>(KVRL_MALLOC(size));
    if (secret == nullptr) {
        return 0;
    }
    // Room on entry to run, the actual length on return; the context keeps the latter.
    size_t len = size;
    if (run(secret, &len) != 1) {
        KVRL_CLEAR_FREE(secret, size);
        raise_in(func, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    ctx->shared_secret.p = secret;
    ctx->shared_secret.n = len;
    return 1;
}

// The sender's KEM step: encapsulation to the recipient's encoded public
// key into enc, the shared secret left in the context.  Errors (a key that
// does not load is one: the recipient's key is the caller's to get right)
// are internal errors of this step; a failed allocation adds none.
int hpke_encap(KVRL_HPKE_CTX *ctx, unsigned char *enc, size_t *enclen, const unsigned char *pub, size_t publen) {
    kvrl::own::Pkey recipient = load_public_key(ctx, pub, publen);
    if (!recipient) {
        raise_in(__func__, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_key(ctx->libctx, recipient.get(), ctx->propq));
    // Declared as a local so that the parameter array outlives the init call below. Without keying
    // material set on the context it holds the operation alone.
    const KemSettings s(ctx->ikme.p, ctx->ikme.n);
    size_t need_enc = 0, need_ss = 0;
    // An authenticated mode without the sender's key fails here.
    if (!c ||
        (is_auth_mode(ctx->mode) ? EVP_PKEY_init_auth_encapsulate(c.get(), ctx->authpriv, s.p)
                                 : EVP_PKEY_init_encapsulate(c.get(), s.p)) != 1 ||
        EVP_PKEY_encapsulate(c.get(), nullptr, &need_enc, nullptr, &need_ss) != 1) {
        raise_in(__func__, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    // The null-buffer call above only asked for sizes, so a short buffer is refused here before
    // anything is written to it.
    if (*enclen < need_enc) {
        raise_in(__func__, ERR_R_PASSED_INVALID_ARGUMENT, __LINE__);
        return 0;
    }
    // The second encapsulate call does the work, writing enc and the secret together and updating
    // *enclen.
    return keep_secret(ctx, need_ss, __func__, [&](unsigned char *secret, size_t *sslen) {
        return EVP_PKEY_encapsulate(c.get(), enc, enclen, secret, sslen);
    });
}

// The receiver's KEM step: decapsulation of enc with the recipient's
// private key (and, in the authenticated modes, the stored sender's public
// key), the shared secret left in the context.
int hpke_decap(KVRL_HPKE_CTX *ctx, const unsigned char *enc, size_t enclen, EVP_PKEY *recippriv) {
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_key(ctx->libctx, recippriv, ctx->propq));
    // Input keying material only shapes a sender's ephemeral key, so the receiver passes none.
    const KemSettings s(nullptr, 0);
    if (!c) {
        raise_in(__func__, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    int init = 0;
    if (is_auth_mode(ctx->mode)) {
        // The sender's key was checked when it was set; without one the
        // step fails.
        kvrl::own::Pkey sender;
        if (ctx->authpub != nullptr) {
            sender = load_public_key(ctx, ctx->authpub, ctx->authpublen);
        }
        // A missing sender's key and one that does not load both leave init at 0 and fail below
        // with the same error.
        init = sender ? EVP_PKEY_init_auth_decapsulate(c.get(), sender.get(), s.p) : 0;
    } else {
        init = EVP_PKEY_init_decapsulate(c.get(), s.p);
    }
    size_t need_ss = 0;
    // Asks only for the size of the secret; the decapsulation itself runs inside keep_secret.
    if (init != 1 || EVP_PKEY_decapsulate(c.get(), nullptr, &need_ss, enc, enclen) != 1) {
        raise_in(__func__, ERR_R_INTERNAL_ERROR, __LINE__);
        return 0;
    }
    return keep_secret(ctx, need_ss, __func__, [&](unsigned char *secret, size_t *sslen) {
        return EVP_PKEY_decapsulate(c.get(), secret, sslen, enc, enclen);
    });
}

}  // namespace

// Creates a context for one sender or one receiver; mode, suite and role are fixed here and the
// setters check against them. The caller releases it with KVRL_HPKE_CTX_release.
KVRL_HPKE_CTX *KVRL_HPKE_CTX_new(int mode, KVRL_HPKE_SUITE_IDS suite, int role, KVRL_LIB_CTX *libctx,
                                 const char *propq) {
    // The mode test is a plain range, so it relies on PSKAUTH being the highest mode and on the
    // modes leaving no gaps from 0.
    if (mode < 0 || mode > KVRL_HPKE_MODE_PSKAUTH || KVRL_HPKE_suite_is_supported(suite) == 0 ||
        (role != KVRL_HPKE_ROLE_SENDER && role != KVRL_HPKE_ROLE_RECEIVER)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    KVRL_HPKE_CTX *ctx = kvrl::create<kvrl_hpke_ctx_st>();
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->libctx = libctx;
    if (propq != nullptr && (ctx->propq = KVRL_STRDUP(propq)) == nullptr) {
        KVRL_HPKE_CTX_release(ctx);
        return nullptr;
    }
    ctx->kem = kvrl_HPKE_KEM_INFO_find_id(suite.kem_id);
    ctx->kdf = kvrl_HPKE_KDF_INFO_find_id(suite.kdf_id);
    ctx->aead = kvrl_HPKE_AEAD_INFO_find_id(suite.aead_id);
    // The export-only suite has no cipher to fetch and leaves ctx->cipher null. The row is used
    // without a null test because the suite was found supported above.
    if (ctx->aead->aead_id != KVRL_HPKE_AEAD_ID_EXPORTONLY &&
        (ctx->cipher = EVP_CIPHER_fetch(libctx, ctx->aead->name, propq)) == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_FETCH_FAILED);
        KVRL_HPKE_CTX_release(ctx);
        return nullptr;
    }
    ctx->role = role;
    ctx->mode = mode;
    ctx->suite = suite;
    return ctx;
}

// Also used on a partly built context when creation fails, so it has to cope with members that
// were never set. The libctx is borrowed and is not freed.
void KVRL_HPKE_CTX_release(KVRL_HPKE_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    EVP_CIPHER_free(ctx->cipher);
    KVRL_FREE(ctx->propq);
    ctx->exporter.reset();
    ctx->psk.reset();
    ctx->key.reset();
    ctx->nonce.reset();
    ctx->shared_secret.reset();
    ctx->ikme.reset();
    KVRL_FREE(ctx->pskid);
    EVP_PKEY_release(ctx->authpriv);
    KVRL_FREE(ctx->authpub);
    kvrl::destroy(ctx);
}

int KVRL_HPKE_CTX_set1_psk(KVRL_HPKE_CTX *ctx, const char *pskid, const unsigned char *psk, size_t psklen) {
    // strnlen looks at no more than one byte past the limit, so an identifier without a terminator
    // is not read on without bound. An empty identifier is refused along with a short PSK.
    if (ctx == nullptr || pskid == nullptr || psk == nullptr || psklen == 0 || psklen > KVRL_HPKE_MAX_PARMLEN ||
        psklen < KVRL_HPKE_MIN_PSKLEN || strnlen(pskid, KVRL_HPKE_MAX_PARMLEN + 1) > KVRL_HPKE_MAX_PARMLEN ||
        pskid[0] == '\0' || !is_psk_mode(ctx->mode)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // Both copies are made before either is stored, so that a failure
    // leaves the context as it was.
    char *id = KVRL_STRDUP(pskid);
    if (id == nullptr) {
        return 0;
    }
    // The identifier copy is still held locally here, so a failure only has to free that copy.
    if (!ctx->psk.set(psk, psklen)) {
        KVRL_FREE(id);
        return 0;
    }
    // A second call replaces the earlier PSK and identifier as a pair.
    KVRL_FREE(ctx->pskid);
    ctx->pskid = id;
    return 1;
}

int KVRL_HPKE_CTX_set1_ikme(KVRL_HPKE_CTX *ctx, const unsigned char *ikme, size_t ikmelen) {
    if (ctx == nullptr || ikme == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Only encapsulation reads this material, hence the sender role. It has to be set before
    // KVRL_HPKE_encap to have any effect.
    if (ikmelen == 0 || ikmelen > KVRL_HPKE_MAX_PARMLEN || ctx->role != KVRL_HPKE_ROLE_SENDER) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return ctx->ikme.set(ikme, ikmelen) ? 1 : 0;
}

int KVRL_HPKE_CTX_set1_authpriv(KVRL_HPKE_CTX *ctx, EVP_PKEY *priv) {
    if (ctx == nullptr || priv == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!is_auth_mode(ctx->mode) || ctx->role != KVRL_HPKE_ROLE_SENDER) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The context keeps its own duplicate, so the caller still owns priv. The old key is released
    // only once the duplicate exists, and a failure keeps it.
    EVP_PKEY *dup = EVP_PKEY_dup(priv);
    if (dup == nullptr) {
        return 0;
    }
    EVP_PKEY_release(ctx->authpriv);
    ctx->authpriv = dup;
    return 1;
}

int KVRL_HPKE_CTX_set1_authpub(KVRL_HPKE_CTX *ctx, const unsigned char *pub, size_t publen) {
    if (ctx == nullptr || pub == nullptr || publen == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Mirrors the setter for the private key: the sender authenticates with the private half and
    // the receiver holds the public one.
    if (!is_auth_mode(ctx->mode) || ctx->role != KVRL_HPKE_ROLE_RECEIVER) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // A key that does not load is a bad argument; one that loads but will
    // not give its encoding is an internal error.
    kvrl::own::Pkey key = load_public_key(ctx, pub, publen);
    if (!key) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    constexpr size_t kMaxEncoded = 512;
    kvrl::OwnedBlock<> buf(static_cast<unsigned char *>(KVRL_MALLOC(kMaxEncoded)));
    size_t len = 0;
    if (buf == nullptr) {
        return 0;
    }
    // Stores the key's own encoding rather than the caller's bytes, so a point given in another
    // form is held in the form the key management writes. hpke_decap loads it again from there.
    if (EVP_PKEY_get_octets_param(key.get(), "encoded-pub-key", buf.get(), kMaxEncoded, &len) != 1) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The old key is dropped only after the new encoding is complete, so every failure above
    // leaves the context as it was.
    KVRL_FREE(ctx->authpub);
    ctx->authpub = buf.release();
    ctx->authpublen = len;
    return 1;
}

int KVRL_HPKE_CTX_get_seq(KVRL_HPKE_CTX *ctx, uint64_t *seq) {
    if (ctx == nullptr || seq == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *seq = ctx->seq;
    return 1;
}

int KVRL_HPKE_CTX_set_seq(KVRL_HPKE_CTX *ctx, uint64_t seq) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A sender able to move the number back could encrypt two messages under one nonce. A receiver
    // may need to move it, for instance to skip a lost message: after 0 and 1, setting 3 opens the
    // fourth.
    if (ctx->role != KVRL_HPKE_ROLE_RECEIVER) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    ctx->seq = seq;
    return 1;
}

// Set-up on the sender's side: the argument and state checks, the KEM step, then the key schedule.
// *enclen is the room in enc on entry. Any PSK, keying material or sender's key must be set before
// this call.
int KVRL_HPKE_encap(KVRL_HPKE_CTX *ctx, unsigned char *enc, size_t *enclen, const unsigned char *pub, size_t publen,
                    const unsigned char *info, size_t infolen) {
    if (ctx == nullptr || enc == nullptr || enclen == nullptr || *enclen == 0 || pub == nullptr || publen == 0 ||
        ctx->role != KVRL_HPKE_ROLE_SENDER || !info_ok(info, infolen)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (!may_set_up(ctx, *enclen, __func__)) {
        return 0;
    }
    if (hpke_encap(ctx, enc, enclen, pub, publen) != 1) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return hpke_do_middle(ctx, info, infolen);
}

// Set-up on the receiver's side, with the same sequence as KVRL_HPKE_encap. The PSK or the
// sender's public key, where the mode uses one, must be set before this call.
int KVRL_HPKE_decap(KVRL_HPKE_CTX *ctx, const unsigned char *enc, size_t enclen, EVP_PKEY *recippriv,
                    const unsigned char *info, size_t infolen) {
    if (ctx == nullptr || enc == nullptr || enclen == 0 || recippriv == nullptr ||
        ctx->role != KVRL_HPKE_ROLE_RECEIVER || !info_ok(info, infolen)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (!may_set_up(ctx, enclen, __func__)) {
        return 0;
    }
    if (hpke_decap(ctx, enc, enclen, recippriv) != 1) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return hpke_do_middle(ctx, info, infolen);
}

int KVRL_HPKE_seal(KVRL_HPKE_CTX *ctx, unsigned char *ct, size_t *ctlen, const unsigned char *aad, size_t aadlen,
                   const unsigned char *pt, size_t ptlen) {
    if (ctx == nullptr || ct == nullptr || ctlen == nullptr || *ctlen == 0 || (pt == nullptr && ptlen != 0) ||
        ctx->role != KVRL_HPKE_ROLE_SENDER) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // An empty plaintext is allowed and still uses up a sequence number.
    return hpke_message(ctx, hpke_aead_enc, aad, aadlen, pt, ptlen, ct, ctlen, __func__);
}

int KVRL_HPKE_open(KVRL_HPKE_CTX *ctx, unsigned char *pt, size_t *ptlen, const unsigned char *aad, size_t aadlen,
                   const unsigned char *ct, size_t ctlen) {
    // A null pt is accepted only with no room, which suits a message made of a tag alone.
    if (ctx == nullptr || ptlen == nullptr || (pt == nullptr && *ptlen != 0) || ct == nullptr || ctlen == 0 ||
        ctx->role != KVRL_HPKE_ROLE_RECEIVER) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return hpke_message(ctx, hpke_aead_dec, aad, aadlen, ct, ctlen, pt, ptlen, __func__);
}

// Derives a secret for use outside the AEAD from the exporter secret and the label. It neither
// reads nor advances the sequence number, so it works for both roles, in any order with messages,
// and in export-only suites.
int KVRL_HPKE_export(KVRL_HPKE_CTX *ctx, unsigned char *secret, size_t secretlen, const unsigned char *label,
                     size_t labellen) {
    if (ctx == nullptr || secret == nullptr || secretlen == 0 || labellen > KVRL_HPKE_MAX_PARMLEN ||
        (label == nullptr && labellen != 0)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The exporter secret appears at the end of the key schedule, so set-up must have succeeded
    // first.
    if (ctx->exporter.p == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(
        kvrl_kdf_ctx_create("HKDF", ctx->kdf->mdname, ctx->libctx, ctx->propq));
    if (kctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    unsigned char sid[kSuiteIdLen];
    suite_id(ctx->suite, sid);
    // The label takes the place of the key schedule context in the expansion; an empty one is
    // allowed.
    if (kvrl_hpke_labeled_expand(kctx.get(), secret, secretlen, ctx->exporter.p, ctx->exporter.n, kProtocol, sid + 4,
                                 kSuiteIdLen - 4, "sec", label, labellen) == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int KVRL_HPKE_keygen(KVRL_HPKE_SUITE_IDS suite, unsigned char *pub, size_t *publen, EVP_PKEY **priv,
                     const unsigned char *ikm, size_t ikmlen, KVRL_LIB_CTX *libctx, const char *propq) {
    // Keying material is optional, but pointer and length must agree: null with 0, or non-null
    // with 1 to KVRL_HPKE_MAX_PARMLEN bytes.
    if (pub == nullptr || publen == nullptr || *publen == 0 || priv == nullptr ||
        KVRL_HPKE_suite_is_supported(suite) == 0 ||
        (ikm != nullptr && (ikmlen == 0 || ikmlen > KVRL_HPKE_MAX_PARMLEN)) || (ikm == nullptr && ikmlen != 0)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (kvrl_hpke_kem_keygen(kvrl_HPKE_KEM_INFO_find_id(suite.kem_id), pub, publen, priv, ikm, ikmlen, libctx, propq) ==
        0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// Fills enc and ct with values shaped like a real encapsulation and ciphertext that no one holds a
// key for. ctlen is the exact number of bytes written, while *enclen is the room in enc.
int KVRL_HPKE_get_grease_value(const KVRL_HPKE_SUITE_IDS *suite_in, KVRL_HPKE_SUITE_IDS *suite, unsigned char *enc,
                               size_t *enclen, unsigned char *ct, size_t ctlen, KVRL_LIB_CTX *libctx,
                               const char *propq) {
    if (enc == nullptr || enclen == nullptr || *enclen == 0 || ct == nullptr || ctlen == 0 || suite == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    KVRL_HPKE_SUITE_IDS chosen{};
    if (suite_in != nullptr) {
        chosen = *suite_in;
    } else {
        // Uniform over the rows; never the export-only AEAD, which carries
        // no ciphertext.
        int err = 0;
        // The three draws share err, and each later one is skipped once it is set, so the zeros
        // standing in for skipped draws are never used to pick a row.
        const uint32_t k = kvrl_rand_uniform_uint32(libctx, kvrl_hpke_kem_rows, &err);
        const uint32_t d = err == 0 ? kvrl_rand_uniform_uint32(libctx, kvrl_hpke_kdf_rows, &err) : 0;
        // The bound leaves out the last row, so the export-only AEAD has to stay last in its
        // table.
        const uint32_t a = err == 0 ? kvrl_rand_uniform_uint32(libctx, kvrl_hpke_aead_rows - 1, &err) : 0;
        if (err != 0) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        chosen = {kvrl_HPKE_KEM_INFO_row(k)->kem_id, kvrl_HPKE_KDF_INFO_row(d)->kdf_id,
                  kvrl_HPKE_AEAD_INFO_row(a)->aead_id};
    }
    // Also checks a suite the caller supplied, before its rows are looked up and used below.
    if (KVRL_HPKE_suite_is_supported(chosen) == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    *suite = chosen;
    const KVRL_HPKE_KEM_INFO *kem = kvrl_HPKE_KEM_INFO_find_id(chosen.kem_id);
    const KVRL_HPKE_AEAD_INFO *aead = kvrl_HPKE_AEAD_INFO_find_id(chosen.aead_id);
    // A real ciphertext of at least one byte is longer than its tag, so ctlen equal to taglen is
    // refused: with a 16-byte tag the least is 17. *suite has already been written at this point.
    if (ctlen <= aead->taglen || *enclen < kem->Npk) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    EVP_PKEY *priv = nullptr;
    // enc gets a genuine public key and not random bytes, because random bytes are in general no
    // valid point on a NIST curve and could be told apart.
    if (KVRL_HPKE_keygen(chosen, enc, enclen, &priv, nullptr, 0, libctx, propq) == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The private half is dropped at once, as only the public encoding is wanted.
    EVP_PKEY_release(priv);
    if (RAND_bytes_ex(libctx, ct, ctlen, 0) <= 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}
