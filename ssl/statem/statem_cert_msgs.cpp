// The certificate messages both roles share: CertificateVerify (signing
// and checking, with the check of the peer's signature scheme), the
// certificate chain and raw public key (RFC 7250) of a Certificate message,
// the CA-name lists of CertificateRequest and certificate_authorities, and
// the alert that reports a verification failure.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_lib"

#include "statem_local.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rsa.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/mem.h"
#include "../ssl_cert.h"
#include "../ssl_groups.h"
#include "../ssl_kex.h"
#include "../ssl_session.h"
#include "../ssl_sigalgs.h"

#include <cstring>
#include <optional>

// The extension framework, which may be linked without this file's
// callers.

namespace {

// Tested against s->mode in ssl_add_cert_chain. When the bit is set no chain is built from a
// store, so the peer gets the end-entity certificate plus the explicitly configured extras, if
// there are any.
constexpr uint32_t kModeNoAutoChain = 0x8;
// Tested against s->options in construct_ca_names, which then writes an empty list rather than
// leaving the field out.
constexpr uint64_t kOptNoCaNames = 0x200;

// RFC 8446 section 4.4.3: the context strings, each with its zero byte.
constexpr char kServerContext[] = "TLS 1.3, server CertificateVerify";
constexpr char kClientContext[] = "TLS 1.3, client CertificateVerify";
// sizeof counts the terminating zero, which is the separator byte the signed content needs: 33
// characters plus the zero make 34 bytes. get_cert_verify_tbs_data copies sizeof kServerContext
// bytes for either string, so both must have the same length, and the transcript hash is placed
// right behind at TLS13_TBS_PREAMBLE_SIZE.
static_assert(sizeof kServerContext == TLS13_TBS_PREAMBLE_SIZE - TLS13_TBS_START_SIZE);
static_assert(sizeof kClientContext == sizeof kServerContext);

// Tells whether the negotiated version names a signature scheme in the message. The answer decides
// whether CertificateVerify starts with a two-byte code point and, when it does not, lets the
// verifier accept a GOST signature without a length.
bool uses_sigalgs(const SSL_CONNECTION *s) {
    return (s->base.method->enc->version_flags & kvrl::ssl::enc_flag_sigalgs) != 0;
}

// Slots 4 to 6 hold the GOST keys whose signatures are byte-reversed on the wire. Callers cast a
// signed slot to size_t, so a negative slot becomes a huge number and does not match.
bool is_gost_slot(size_t slot) { return slot >= 4 && slot <= 6; }

// Maps a key to its certificate slot, or to -1 when no slot takes this kind of key. idx means
// something only if the lookup succeeded, hence the test on the returned pointer.
int slot_of(const SSL_CONNECTION *s, const EVP_PKEY *pk) {
    size_t idx = 0;
    return kvrl::ssl::ssl_cert_find_slot_for_key(pk, &idx, s->base.ctx) != nullptr ? static_cast<int>(idx) : -1;
}

// Writes the extensions of one certificate entry (TLS 1.3 and compression).
bool write_entry_extensions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x, size_t idx) {
    return tls_construct_extensions(s, pkt, context, x, idx) != 0;
}

void release_name(void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); }
// The stack hands its comparator pointers to the elements, not the elements themselves, so there
// is one more dereference here than in release_name.
int name_compare_indirect(const void *a, const void *b) {
    return ca_name_compare(*static_cast<const X509_NAME *const *>(a), *static_cast<const X509_NAME *const *>(b));
}

// Raises a failure of the certificate-message writers: fatal inside a
// handshake, silent while a CompressedCertificate body is built.
int cert_fail(SSL_CONNECTION *s, int for_comp, int alert, int reason, const char *func) {
    if (!for_comp) {
        // __LINE__ is the line of this helper whoever calls it, so func is what identifies the
        // failing caller in the error record.
        kvrl_statem_fatal_error_at(s, alert, reason, KVRL_SOURCE_FILE, __LINE__, func);
    }
    return 0;
}

}  // namespace

// ---- CertificateVerify (RFC 8446 section 4.4.3, RFC 5246 section 7.4.8) ----

int get_cert_verify_tbs_data(SSL_CONNECTION *s, unsigned char *tls13tbs, void **hdata, size_t *hdatalen) {
    // Produces the exact bytes that get signed. For TLS 1.3 they are assembled in the caller's
    // buffer, which must hold CERT_VERIFY_TBS_BUFFER bytes and outlive the use of *hdata; for
    // earlier versions *hdata points into the transcript buffer instead and tls13tbs stays
    // untouched. In neither case does the caller free *hdata.
    if (kvrl_statem_is_tls13(s)) {
        const SSL_HANDSHAKE_STATE st = s->handshake_machine.hand_state;
        std::memset(tls13tbs, 0x20, TLS13_TBS_START_SIZE);
        // The string names the signer, not the side running this code: a client verifying (CR)
        // needs the same text as the server that signed (SW). The remaining two states concern the
        // client's signature and take the client string.
        const bool server_string = st == HS_CR_CERT_VERIFY || st == HS_SW_CERT_VERIFY;
        std::memcpy(tls13tbs + TLS13_TBS_START_SIZE, server_string ? kServerContext : kClientContext,
                    sizeof kServerContext);
        size_t hashlen = 0;
        if (st == HS_CR_CERT_VERIFY || st == HS_SR_CERT_VERIFY) {
            // The peer signed the transcript before its CertificateVerify.
            hashlen = s->cert_verify_hash_len;
            // A length of zero means no hash was saved before the peer's message was taken in. The
            // upper bound keeps the copy below from reading past the saved array.
            if (hashlen == 0 || hashlen > sizeof s->cert_verify_hash) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return 0;
            }
            std::memcpy(tls13tbs + TLS13_TBS_PREAMBLE_SIZE, s->cert_verify_hash, hashlen);
        } else if (!kvrl::ssl::transcript_start(s, true) ||
                   !kvrl::ssl::transcript_hash(s, tls13tbs + TLS13_TBS_PREAMBLE_SIZE,
                                               CERT_VERIFY_TBS_BUFFER - TLS13_TBS_PREAMBLE_SIZE, &hashlen)) {
            return 0;
        }
        *hdata = tls13tbs;
        *hdatalen = TLS13_TBS_PREAMBLE_SIZE + hashlen;
        return 1;
    }
    // Before TLS 1.3 the signature covers the handshake messages themselves, so the raw transcript
    // must still be buffered at this point. BIO_ctrl only lends the pointer: it is valid until the
    // buffer is released, which is why both users of this function drop the transcript last.
    char *data = nullptr;
    const long n = s->transcript_buffer != nullptr ? BIO_ctrl(s->transcript_buffer, BIO_C_INFO, 0, &data) : 0;
    // A missing buffer is given length 0 above, so it fails here in the same way as an empty one.
    if (n <= 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    *hdata = data;
    *hdatalen = static_cast<size_t>(n);
    return 1;
}

// Signing and verifying share the parameters handed to the provider.
namespace {

// The list is built from pointers to version and digest, so keep the object alive and in place,
// and do not copy it, while the list is in use. Three entries are the maximum: version, digest and
// the end marker.
struct SigParams {
    int version;
    char digest[64];
    KVRL_PARAM list[3];
};

void make_params(SigParams &p, const SSL_CONNECTION *s, const EVP_MD *md) {
    p.version = s->version;
    size_t n = 0;
    p.list[n++] = KVRL_PARAM_make_int("tls-version", &p.version);
    // Schemes without a separate digest, such as Ed25519, come with a null md. The list is then
    // just the version and the end marker.
    if (md != nullptr) {
        // strncpy leaves no terminator when the name fills the 63 bytes it may write, so the last
        // byte is set by hand.
        std::strncpy(p.digest, EVP_MD_get0_name(md), sizeof p.digest - 1);
        p.digest[sizeof p.digest - 1] = '\0';
        p.list[n++] = KVRL_PARAM_make_utf8_string("digest", p.digest, 0);
    }
    p.list[n] = KVRL_PARAM_make_end();
}

// Selects PSS padding with a salt as long as the digest, for example 32 bytes with SHA-256. It
// needs the key context inside mctx, so call it after the sign or verify init and before any data
// is processed.
bool set_pss(EVP_MD_CTX *mctx) {
    EVP_PKEY_CTX *pctx = EVP_MD_CTX_get_pkey_ctx(mctx);
    return pctx != nullptr && EVP_PKEY_CTX_choose_rsa_padding(pctx, KVRL_RSA_PAD_PSS) > 0 &&
           EVP_PKEY_CTX_choose_rsa_pss_saltlen(pctx, KVRL_RSA_PSS_SALTLEN_DIGEST) > 0;
}

}  // namespace

// Writes the optional scheme code point followed by the signature with a two-byte length. The
// signature scheme and the key slot must have been chosen beforehand; if either is missing, or the
// slot has no private key, the handshake fails before anything is written.
STATEM_CONSTRUCT_RESULT tls_construct_cert_verify(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    const TLS_SIGALG_RECORD *row = s->tls_state.own_sigalg_record;
    const EVP_MD *md = nullptr;
    if (row == nullptr || s->tls_state.handshake_key_slot == nullptr ||
        s->tls_state.handshake_key_slot->private_key == nullptr || !tls1_lookup_sigalg_md(s->base.ctx, row, &md)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    EVP_PKEY *pkey = s->tls_state.handshake_key_slot->private_key;
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return CONSTRUCT_ERROR;
    }
    // In TLS 1.3 hdata points into this array, so it has to stay in scope until the second
    // EVP_DigestSign has run.
    unsigned char tls13tbs[CERT_VERIFY_TBS_BUFFER];
    void *hdata = nullptr;
    size_t hdatalen = 0;
    if (!get_cert_verify_tbs_data(s, tls13tbs, &hdata, &hdatalen)) {
        return CONSTRUCT_ERROR;
    }
    kvrl::PacketWriterRef w(pkt);
    // The code point comes first on the wire. Versions without it leave the peer to derive the
    // scheme from the key type, as the else branch of process_cert_verify does.
    if (uses_sigalgs(s) && !w.put_u16(row->code_point)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    SigParams params;
    make_params(params, s, md);
    const SSL_CTX *ctx = s->base.ctx;
    // The short-circuit keeps the order: set_pss runs only after the init has succeeded, and only
    // for RSA-PSS schemes. Signer and verifier must be given the same digest and padding, or the
    // signature will not match.
    if (EVP_DigestSignInit_by_name(mctx.get(), nullptr, md != nullptr ? EVP_MD_get0_name(md) : nullptr, ctx->libctx,
                                   ctx->propq, pkey, params.list) <= 0 ||
        (row->sig_nid == NID_RSASSA_PSS && !set_pss(mctx.get()))) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return CONSTRUCT_ERROR;
    }
    // One shot: Ed25519 and Ed448 cannot sign a stream.
    const auto *tbs = static_cast<const unsigned char *>(hdata);
    // siglen is set twice. The call with a null buffer reports the largest size, and the real
    // signing call replaces it with the actual one. A P-256 ECDSA signature may be estimated at 72
    // bytes and come out at 70 or 71, so the code below must use the second value.
    size_t siglen = 0;
    if (EVP_DigestSign(mctx.get(), nullptr, &siglen, tbs, hdatalen) <= 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return CONSTRUCT_ERROR;
    }
    // At least one byte is requested, so that a null result can only mean that the allocation
    // failed.
    kvrl::OwnedBlock<> sig(static_cast<unsigned char *>(KVRL_MALLOC(siglen > 0 ? siglen : 1)));
    if (sig == nullptr || EVP_DigestSign(mctx.get(), sig.get(), &siglen, tbs, hdatalen) <= 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return CONSTRUCT_ERROR;
    }
    // GOST signatures travel little-endian.
    if (is_gost_slot(static_cast<size_t>(row->key_slot))) {
        // A null source reverses the buffer in place. This must happen after signing, when siglen
        // is final, and before the bytes are copied into the packet.
        BUF_copy_reversed(sig.get(), nullptr, siglen);
    }
    if (!w.put_prefixed({sig.get(), siglen}, 2)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    // The raw transcript was kept only for this signature.
    if (!kvrl::ssl::transcript_start(s, false)) {
        return CONSTRUCT_ERROR;
    }
    return CONSTRUCT_SUCCESS;
}

namespace {

// Checks the peer's signature in the order of the wire format: scheme, signature bytes, then the
// bytes that were signed. The peer's certificate or raw key must already be in the session. Early
// returns leave the raw transcript in place, because the wrapper below releases it.
STATEM_MSG_RESULT process_cert_verify(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return MSG_RESULT_ERROR;
    }
    // The key is borrowed from the session and must not be freed here.
    EVP_PKEY *pkey = tls_get_peer_pkey(s);
    if (pkey == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return MSG_RESULT_ERROR;
    }
    const int slot = slot_of(s, pkey);
    // A key that fits no certificate slot cannot have made this signature, so the peer is at fault
    // and gets illegal_parameter rather than an internal error.
    if (slot < 0) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_SIGNATURE_FOR_NON_SIGNING_CERTIFICATE);
        return MSG_RESULT_ERROR;
    }
    kvrl::PacketReader body(*pkt);
    // Both branches have to leave tls_state.peer_sigalg_record set, since the digest lookup and
    // the PSS test further down read it. The first takes the scheme the peer named and checks it
    // against the key; the second falls back to the default for the key type.
    if (uses_sigalgs(s)) {
        uint16_t scheme = 0;
        if (!body.get_u16(scheme)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_PACKET);
            return MSG_RESULT_ERROR;
        }
        if (tls12_check_peer_sigalg(s, scheme, pkey) <= 0) {
            return MSG_RESULT_ERROR;
        }
    } else if (!tls1_set_peer_default_sigalg(s, pkey)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED);
        return MSG_RESULT_ERROR;
    }
    const EVP_MD *md = nullptr;
    if (!tls1_lookup_sigalg_md(s->base.ctx, s->tls_state.peer_sigalg_record, &md)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return MSG_RESULT_ERROR;
    }
    // Before signature_algorithms a GOST signature may come without its
    // length: exactly 64 bytes (2001, 2012-256) or 128 (2012-512).
    std::span<const uint8_t> signature;
    // The total size tells the two GOST forms apart. With slot 4, 64 remaining bytes are a bare
    // signature, while 66 are a two-byte length followed by 64 bytes and take the ordinary path.
    const size_t rem = body.remaining();
    const bool bare_gost = !uses_sigalgs(s) && ((rem == 64 && (slot == 4 || slot == 5)) || (rem == 128 && slot == 6));
    if (bare_gost) {
        (void)body.get_bytes(rem, signature);
    } else {
        kvrl::PacketReader sigp;
        // Bytes left over after the signature are refused as well as a length that runs past the
        // message.
        if (!body.get_prefixed(2, sigp) || !body.empty()) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
            return MSG_RESULT_ERROR;
        }
        signature = sigp.rest();
    }
    // As on the signing side, this array backs hdata in TLS 1.3 and must live until
    // EVP_DigestVerify returns.
    unsigned char tls13tbs[CERT_VERIFY_TBS_BUFFER];
    void *hdata = nullptr;
    size_t hdatalen = 0;
    if (!get_cert_verify_tbs_data(s, tls13tbs, &hdata, &hdatalen)) {
        return MSG_RESULT_ERROR;
    }
    SigParams params;
    make_params(params, s, md);
    const SSL_CTX *ctx = s->base.ctx;
    if (EVP_DigestVerifyInit_by_name(mctx.get(), nullptr, md != nullptr ? EVP_MD_get0_name(md) : nullptr, ctx->libctx,
                                     ctx->propq, pkey, params.list) <= 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return MSG_RESULT_ERROR;
    }
    kvrl::OwnedBlock<> reversed;
    const unsigned char *sigbytes = signature.data();
    // The signature lies in the received message, which is read-only here, so the reversal goes
    // into a separate block. That block is declared outside the if because sigbytes points into it
    // until the verification is done.
    if (is_gost_slot(static_cast<size_t>(slot))) {
        reversed.reset(static_cast<unsigned char *>(KVRL_MALLOC(signature.size() > 0 ? signature.size() : 1)));
        if (reversed == nullptr) {
            return MSG_RESULT_ERROR;
        }
        BUF_copy_reversed(reversed.get(), signature.data(), signature.size());
        sigbytes = reversed.get();
    }
    // PSS is set after the init, as in the signer, because the key context comes from it.
    if (s->tls_state.peer_sigalg_record->sig_nid == NID_RSASSA_PSS && !set_pss(mctx.get())) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return MSG_RESULT_ERROR;
    }
    // Zero means the signature does not match and a negative value means the operation failed.
    // Testing for <= 0 rejects both; testing for zero alone would accept an error as a good
    // signature.
    if (EVP_DigestVerify(mctx.get(), sigbytes, signature.size(), static_cast<const unsigned char *>(hdata), hdatalen) <=
        0) {
        kvrl_statem_fatal_error(s, AD_DECRYPT_ERROR, SSL_R_BAD_SIGNATURE);
        return MSG_RESULT_ERROR;
    }
    // A TLS 1.3 client prepares its own certificate only once the server
    // has proved its identity.
    if (!s->server && kvrl_statem_is_tls13(s) && s->cert_request_state == CERT_REQ_SEND) {
        return MSG_RESULT_CONTINUE_PROCESSING;
    }
    // All other cases go on to the peer's next message: servers, clients before TLS 1.3, and TLS
    // 1.3 clients with no certificate request to answer.
    return MSG_RESULT_CONTINUE_READING;
}

}  // namespace

STATEM_MSG_RESULT tls_process_cert_verify(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    // The checks live in an inner function so that each of its many early returns still reaches
    // the release below. The release has to come afterwards, because before TLS 1.3 the signed
    // bytes lie inside the buffer being released.
    const STATEM_MSG_RESULT r = process_cert_verify(s, pkt);
    // The raw transcript is no longer needed, whatever the outcome; the
    // running digest was started beside it when the peer's certificate
    // was taken.
    ssl3_release_transcript_buffer(s);
    return r;
}

// Builds the bytes signed in a pre-1.3 ServerKeyExchange: client random, server random, then the
// key exchange parameters. It returns the total length, or 0 on failure with *ptbs left alone.
// With 32-byte randoms and the 36 bytes of X25519 parameters the result is 100. On success the
// caller owns the block in *ptbs.
size_t construct_key_exchange_tbs(SSL_CONNECTION *s, unsigned char **ptbs, const void *param, size_t paramlen) {
    constexpr size_t kRandoms = 2 * sizeof s->tls_state.client_random;
    auto *tbs = static_cast<unsigned char *>(KVRL_MALLOC(paramlen + kRandoms));
    if (tbs == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return 0;
    }
    std::memcpy(tbs, s->tls_state.client_random, sizeof s->tls_state.client_random);
    // The offset 32 is the size of client_random, which the TLS standard fixes; it has to agree
    // with kRandoms above.
    std::memcpy(tbs + 32, s->tls_state.server_random, sizeof s->tls_state.server_random);
    // With no parameters param may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (paramlen > 0) {
        std::memcpy(tbs + kRandoms, param, paramlen);
    }
    *ptbs = tbs;
    return paramlen + kRandoms;
}

// Returns the peer's key without passing ownership, or null when there is no session or the peer
// presented neither form. A raw public key takes precedence over a certificate. The const_cast
// only fits the return type, so callers should not modify the key.
EVP_PKEY *tls_get_peer_pkey(const SSL_CONNECTION *s) {
    const SSL_SESSION *ss = s->session;
    if (ss == nullptr) {
        return nullptr;
    }
    if (ss->peer_rpk != nullptr) {
        return ss->peer_rpk;
    }
    return ss->peer != nullptr ? const_cast<EVP_PKEY *>(X509_get0_pkey(ss->peer)) : nullptr;
}

// ---- Certificate chains (RFC 8446 section 4.4.2, RFC 5246 section 7.4.2) ----

int ssl_add_cert_to_wpacket(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, X509 *x, size_t chain, int for_comp) {
    // The first encoding only measures, so that the three-byte length and the space for the
    // certificate can be claimed at once and the second encoding can write straight into the
    // packet.
    const int len = i2d_X509(x, nullptr);
    if (len < 0) {
        return cert_fail(s, for_comp, AD_INTERNAL_ERROR, ERR_R_BUF_LIB, __func__);
    }
    unsigned char *out = nullptr;
    if (!kvrl::PacketWriterRef(pkt).claim_prefixed(static_cast<size_t>(len), &out, 3)) {
        return cert_fail(s, for_comp, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, __func__);
    }
    // The claim can succeed without giving a pointer, and then there is nothing to fill in.
    // Otherwise the second pass must produce exactly len bytes, because the length prefix is
    // already fixed.
    if (out != nullptr && i2d_X509(x, &out) != len) {
        return cert_fail(s, for_comp, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, __func__);
    }
    // Extensions per certificate exist only in the TLS 1.3 form of the message. A compressed body
    // always uses that form, whatever version the connection reports at the time. chain is the
    // position in the list, with 0 for the end-entity certificate.
    if (kvrl_statem_is_tls13(s) || for_comp) {
        const unsigned int context = EXT_CTX_TLS1_3_CERTIFICATE | (for_comp ? EXT_CTX_CERTIFICATE_COMPRESSION : 0u);
        if (!write_entry_extensions(s, pkt, context, x, chain)) {
            return 0;
        }
    }
    return 1;
}

namespace {

int ssl_add_cert_chain(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, SSL_CERT_KEY_SLOT *cpk, int for_comp) {
    X509 *x = cpk->certificate;
    SSL_CTX *ctx = s->base.ctx;
    // The slot's own chain hides the context's extra certificates as soon as it exists, even if it
    // is empty. In that case the next test finds no entries and may still build a chain from a
    // store.
    KOVREL_SK *extra = cpk->chain != nullptr ? cpk->chain : ctx->extra_certs;
    X509_STORE *store = nullptr;
    if ((s->mode & kModeNoAutoChain) == 0 && KOVREL_sk_count(extra) <= 0) {
        // The connection's chain store goes before the context's general store. If both are
        // missing, store stays null and the certificate is sent alone.
        store = s->cert != nullptr && s->cert->chain_store != nullptr ? s->cert->chain_store : ctx->cert_store;
    }
    if (store != nullptr) {
        kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> vctx(X509_STORE_CTX_new_ex(ctx->libctx, ctx->propq));
        if (vctx == nullptr || !X509_STORE_CTX_init(vctx.get(), store, x, nullptr)) {
            return cert_fail(s, for_comp, AD_INTERNAL_ERROR, ERR_R_X509_LIB, __func__);
        }
        // Verification only builds the chain here: the peer's trust decides,
        // and a chain that stops short of a root is still worth sending.
        (void)X509_verify_cert(vctx.get());
        // A failed verification leaves entries in the error queue that later code could take for a
        // handshake failure. Clearing empties the whole queue, including anything that was there
        // before.
        ERR_clear_all();
        // The chain is borrowed from vctx, which must therefore live until the loop is done. It
        // already begins with x, so the security check gets no separate certificate and the loop
        // numbers entries from 0.
        KOVREL_SK *built = X509_STORE_CTX_get0_chain(vctx.get());
        const int r = kvrl::ssl::ssl_chain_security_check(s, built, nullptr);
        // Only 1 means the chain is acceptable. Any other value is itself the reason code and is
        // passed on as such.
        if (r != 1) {
            return cert_fail(s, for_comp, AD_INTERNAL_ERROR, r, __func__);
        }
        const int n = KOVREL_sk_count(built);
        for (int i = 0; i < n; ++i) {
            auto *c = static_cast<X509 *>(KOVREL_sk_get(built, i));
            if (!ssl_add_cert_to_wpacket(s, pkt, c, static_cast<size_t>(i), for_comp)) {
                return 0;
            }
        }
        return 1;
    }
    // extra does not contain x, so x is passed along to be checked with it.
    const int r = kvrl::ssl::ssl_chain_security_check(s, extra, x);
    if (r != 1) {
        return cert_fail(s, for_comp, AD_INTERNAL_ERROR, r, __func__);
    }
    if (!ssl_add_cert_to_wpacket(s, pkt, x, 0, for_comp)) {
        return 0;
    }
    const int n = KOVREL_sk_count(extra);
    for (int i = 0; i < n; ++i) {
        auto *c = static_cast<X509 *>(KOVREL_sk_get(extra, i));
        // x took position 0, so the extras start at 1: two extra certificates are written as
        // entries 1 and 2.
        if (!ssl_add_cert_to_wpacket(s, pkt, c, static_cast<size_t>(i) + 1, for_comp)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

int ssl3_output_cert_chain(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, SSL_CERT_KEY_SLOT *cpk, int for_comp) {
    kvrl::PacketWriterRef w(pkt);
    // Opens the three-byte length around the whole list; its value is filled in by close(). The
    // entries are written through pkt, the same writer that w wraps, so they land inside it.
    auto list = w.prefixed(3);
    if (!w.ok()) {
        return cert_fail(s, for_comp, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, __func__);
    }
    // Without a slot or a certificate the list stays empty and the body is three zero bytes, which
    // is how a client declines to authenticate.
    if (cpk != nullptr && cpk->certificate != nullptr && !ssl_add_cert_chain(s, pkt, cpk, for_comp)) {
        return 0;
    }
    if (!list.close()) {
        return cert_fail(s, for_comp, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, __func__);
    }
    return 1;
}

// ---- Raw public keys (RFC 7250 section 3) ----

int tls_output_rpk(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, SSL_CERT_KEY_SLOT *cpk) {
    // The null der makes the encoder allocate the output, which is handed to an owner below.
    unsigned char *der = nullptr;
    int len = 0;
    X509 *x = nullptr;
    if (cpk != nullptr && cpk->certificate != nullptr) {
        // A certificate is preferred as the source of the key, and x is also passed to the
        // extension writer. If only a private key is configured, x remains null; i2d_PUBKEY then
        // encodes just the public half.
        x = cpk->certificate;
        const X509_PUBKEY *xpk = X509_get0_key(x);
        if (xpk == nullptr) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        len = i2d_X509_PUBKEY(xpk, &der);
    } else if (cpk != nullptr && cpk->private_key != nullptr) {
        len = i2d_PUBKEY(cpk->private_key, &der);
    } else if (s->server) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    } else {
        // A client without a key declines with an empty list.
        if (!kvrl::PacketWriterRef(pkt).put_u24(0)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    }
    // Ownership is taken before the length is tested, so that each return from here on frees the
    // encoding.
    kvrl::OwnedBlock<> owned(der);
    if (len <= 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const bool tls13 = kvrl_statem_is_tls13(s);
    // TLS 1.3 wraps the key in a certificate entry with its extensions.
    kvrl::PacketWriterRef w(pkt);
    // The outer list exists only in TLS 1.3, so its handle is optional. A 44-byte Ed25519 key
    // takes 3 + 44 = 47 bytes in earlier versions, and 3 + 3 + 44 + 2 = 52 in TLS 1.3 with an
    // empty extension block.
    std::optional<kvrl::PacketWriterRef::Sub> entry;
    if (tls13) {
        entry.emplace(w.prefixed(3));
    }
    bool ok = w.ok() && w.put_prefixed({der, static_cast<size_t>(len)}, 3);
    if (ok && tls13) {
        ok = write_entry_extensions(s, pkt, EXT_CTX_RAW_PUBLIC_KEY, x, 0) && entry->close();
    }
    if (!ok) {
        // The extension writer may already have raised the fatal error. Raising another would
        // report the same failure twice, so this one covers just the failures that are still
        // unreported.
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    return 1;
}

// Reads a raw public key and returns 1 on success, also when the peer sent none. An empty list
// leaves *peer_rpk as it was, so the caller must set it to null beforehand to tell the two apart.
// A key that is handed out belongs to the caller.
int tls_process_rpk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, EVP_PKEY **peer_rpk) {
    const bool tls13 = kvrl_statem_is_tls13(s);
    kvrl::PacketReader in(*pkt);
    if (tls13) {
        kvrl::PacketReader context;
        // A server that asked for post-handshake authentication expects its own context echoed; in
        // all other cases the context must be empty. The lengths are compared first, so the byte
        // comparison cannot run past either buffer.
        const bool expect_pha = s->server && s->post_handshake_auth_context != nullptr;
        if (!in.get_prefixed(1, context) ||
            (expect_pha
                 ? context.remaining() != s->post_handshake_auth_context_len ||
                       CRYPTO_mem_differ(context.data(), s->post_handshake_auth_context, context.remaining()) != 0
                 : !context.empty())) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_INVALID_CONTEXT);
            return 0;
        }
    }
    kvrl::PacketReader list;
    if (!in.whole_prefixed(3, list)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return 0;
    }
    *pkt = in.c();
    // The peer declined to send a key. Whether that is acceptable is left to the caller.
    if (list.empty()) {
        return 1;
    }
    kvrl::PacketReader entry;
    // In TLS 1.3 the list holds a three-byte key length, the key and its extensions. Before that
    // the list content is the key itself, so entry simply takes all of it.
    if (tls13) {
        uint32_t elen = 0;
        if (!list.get_u24(elen)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
            return 0;
        }
        // Tested on its own so that an empty key gets a specific reason instead of a decoding
        // failure further down.
        if (elen == 0) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_EMPTY_RAW_PUBLIC_KEY);
            return 0;
        }
        if (!list.sub(elen, entry)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
            return 0;
        }
    } else {
        entry = list;
        (void)list.skip(list.remaining());
    }
    const unsigned char *p = entry.data();
    const SSL_CTX *ctx = s->base.ctx;
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> key(
        d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(entry.remaining()), ctx->libctx, ctx->propq));
    // The decoder moves p past what it consumed. If p does not end up at the end of the entry,
    // bytes follow the key inside its declared length, and the message is refused.
    if (key == nullptr || p != entry.data() + entry.remaining()) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return 0;
    }
    // A certificate may inherit missing key parameters from its issuer, but a raw key has no
    // issuer to supply them, so it must be complete.
    if (EVP_PKEY_lacks_parameters(key.get())) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_UNABLE_TO_FIND_PUBLIC_KEY_PARAMETERS);
        return 0;
    }
    if (tls13) {
        kvrl::PacketReader exts;
        if (!list.whole_prefixed(2, exts)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
            return 0;
        }
        // The collected array is freed before the parse result is looked at, so success and
        // failure share the one release.
        SSL_RAW_EXTENSION *raw = nullptr;
        KVRL_PKT_READER er = exts.c();
        if (!tls_collect_extensions(s, &er, EXT_CTX_RAW_PUBLIC_KEY, &raw, nullptr, 1)) {
            return 0;
        }
        const int ok = tls_parse_raw_extensions(s, EXT_CTX_RAW_PUBLIC_KEY, raw, nullptr, 0, 1);
        KVRL_FREE(raw);
        if (!ok) {
            return 0;
        }
    }
    // The key is handed out last, once the extensions have been accepted, so a failed call never
    // leaves one with the caller. With a null peer_rpk the message is still fully checked and the
    // key is freed on return.
    if (peer_rpk != nullptr) {
        *peer_rpk = key.release();
    }
    return 1;
}

// ---- CA names (RFC 5246 section 7.4.4, RFC 8446 section 4.2.4) ----

const KOVREL_SK *get_ca_names(SSL_CONNECTION *s) {
    // A server looks first at the names meant for client certificates, on the connection and then
    // on the context, and goes on to the general lists if both are empty. A client uses only the
    // general ones. An empty list counts as missing, so it cannot be used to suppress the names of
    // the next level. The result is borrowed and may be null or empty.
    if (s->server) {
        const KOVREL_SK *client =
            KOVREL_sk_count(s->client_ca_names) > 0 ? s->client_ca_names : s->base.ctx->client_ca_names;
        if (KOVREL_sk_count(client) > 0) {
            return client;
        }
    }
    return KOVREL_sk_count(s->ca_names) > 0 ? s->ca_names : s->base.ctx->ca_names;
}

// Writes the names as a two-byte total length around entries that each have their own two-byte
// length. With a null list or with kOptNoCaNames set, the output is just two zero bytes.
int construct_ca_names(SSL_CONNECTION *s, const KOVREL_SK *ca_sk, KVRL_PKT_WRITER *pkt) {
    kvrl::PacketWriterRef w(pkt);
    auto list = w.prefixed(2);
    if (!w.ok()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (ca_sk != nullptr && (s->options & kOptNoCaNames) == 0) {
        const int n = KOVREL_sk_count(ca_sk);
        for (int i = 0; i < n; ++i) {
            const auto *name = static_cast<const X509_NAME *>(KOVREL_sk_get(ca_sk, i));
            // A null entry is turned into length -1, so it fails the test below instead of being
            // encoded.
            const int len = name != nullptr ? i2d_X509_NAME(name, nullptr) : -1;
            unsigned char *out = nullptr;
            // The same sequence as for a certificate: measure, claim the space, encode, and insist
            // that both passes agree on the length.
            if (len < 0 || !w.claim_prefixed(static_cast<size_t>(len), &out, 2) ||
                (out != nullptr && i2d_X509_NAME(name, &out) != len)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return 0;
            }
        }
    }
    if (!list.close()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int parse_ca_names(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    KOVREL_SK *names = KOVREL_sk_create_with_cmp(name_compare_indirect);
    if (names == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // Frees the partly built list on each early return. It holds a reference to the variable, not
    // a copy of the pointer, so setting names to null at the end disarms it.
    struct Guard {
        KOVREL_SK *&names;
        ~Guard() { KOVREL_sk_release_all(names, release_name); }
    } guard{names};
    kvrl::PacketReader in(*pkt);
    kvrl::PacketReader list;
    if (!in.get_prefixed(2, list)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return 0;
    }
    // An empty list is accepted and yields an empty stack, which still replaces the names received
    // earlier.
    while (!list.empty()) {
        kvrl::PacketReader der;
        if (!list.get_prefixed(2, der)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
            return 0;
        }
        const unsigned char *p = der.data();
        X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.remaining()));
        if (name == nullptr) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, ERR_R_ASN1_LIB);
            return 0;
        }
        // The name must fill its prefix exactly: a prefix of 20 around an 18-byte name is refused.
        // The name is not on the stack yet, so the guard does not know it and it is freed by hand,
        // as it is when the append fails.
        if (p != der.data() + der.remaining()) {
            X509_NAME_free(name);
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_CA_DN_LENGTH_MISMATCH);
            return 0;
        }
        if (KOVREL_sk_append(names, name) <= 0) {
            X509_NAME_free(name);
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
            return 0;
        }
    }
    *pkt = in.c();
    // The old names are dropped only after the whole new list has been parsed, so a malformed
    // message leaves received_ca_names as it was. A later list replaces the earlier one rather
    // than adding to it.
    KOVREL_sk_release_all(s->tls_state.received_ca_names, release_name);
    s->tls_state.received_ca_names = std::exchange(names, nullptr);
    return 1;
}

// name_compare_indirect goes through this function, so a change here also changes how parsed name
// lists are ordered and searched.
int ca_name_compare(const X509_NAME *a, const X509_NAME *b) { return X509_NAME_compare(a, b); }

// ---- Verification result to alert (RFC 8446 section 6.2) ----

int ssl_x509_error_to_alert(int type) {
    // Pairs a certificate verification result with the alert to send. Each code appears once, so
    // the order of the rows does not affect the result.
    struct Row {
        int code;
        int alert;
    };
    // Codes not listed report certificate_unknown.
    static constexpr Row kRows[] = {
        {0, AD_CERTIFICATE_UNKNOWN},       // ok
        {1, AD_INTERNAL_ERROR},            // unspecified
        {2, AD_UNKNOWN_CA},                // unable to get issuer certificate
        {3, AD_UNKNOWN_CA},                // unable to get certificate CRL
        {4, AD_BAD_CERTIFICATE},           // unable to decrypt certificate's signature
        {5, AD_BAD_CERTIFICATE},           // unable to decrypt CRL's signature
        {6, AD_BAD_CERTIFICATE},           // unable to decode issuer public key
        {7, AD_DECRYPT_ERROR},             // certificate signature failure
        {8, AD_DECRYPT_ERROR},             // CRL signature failure
        {9, AD_BAD_CERTIFICATE},           // not yet valid
        {10, AD_CERTIFICATE_EXPIRED},      // expired
        {11, AD_BAD_CERTIFICATE},          // CRL not yet valid
        {12, AD_CERTIFICATE_EXPIRED},      // CRL expired
        {13, AD_BAD_CERTIFICATE},          // notBefore format
        {14, AD_BAD_CERTIFICATE},          // notAfter format
        {15, AD_BAD_CERTIFICATE},          // CRL lastUpdate format
        {16, AD_BAD_CERTIFICATE},          // CRL nextUpdate format
        {17, AD_INTERNAL_ERROR},           // out of memory
        {18, AD_UNKNOWN_CA},               // self-signed certificate
        {19, AD_UNKNOWN_CA},               // self-signed certificate in chain
        {20, AD_UNKNOWN_CA},               // unable to get local issuer certificate
        {21, AD_UNKNOWN_CA},               // unable to verify the first certificate
        {22, AD_UNKNOWN_CA},               // chain too long
        {23, AD_CERTIFICATE_REVOKED},      // revoked
        {25, AD_UNKNOWN_CA},               // path length exceeded
        {26, AD_UNSUPPORTED_CERTIFICATE},  // unsuitable purpose
        {27, AD_BAD_CERTIFICATE},          // not trusted
        {28, AD_BAD_CERTIFICATE},          // rejected
        {33, AD_UNKNOWN_CA},               // unable to get CRL issuer certificate
        {50, AD_HANDSHAKE_FAILURE},        // application verification failure
        {62, AD_BAD_CERTIFICATE},          // hostname mismatch
        {63, AD_BAD_CERTIFICATE},          // email address mismatch
        {64, AD_BAD_CERTIFICATE},          // IP address mismatch
        {65, AD_BAD_CERTIFICATE},          // no matching DANE TLSA records
        {66, AD_BAD_CERTIFICATE},          // EE key too weak
        {67, AD_BAD_CERTIFICATE},          // CA key too weak
        {68, AD_BAD_CERTIFICATE},          // CA signature digest too weak
        {69, AD_INTERNAL_ERROR},           // invalid verification context
        {70, AD_INTERNAL_ERROR},           // issuer lookup error
        {79, AD_UNKNOWN_CA},               // invalid CA certificate
        {94, AD_BAD_CERTIFICATE},          // explicit ECC parameters
    };
    // For example, 10 finds its row and gives certificate_expired, while 24 has no row and falls
    // through to certificate_unknown.
    for (const Row &r : kRows) {
        if (r.code == type) {
            return r.alert;
        }
    }
    return AD_CERTIFICATE_UNKNOWN;
}
