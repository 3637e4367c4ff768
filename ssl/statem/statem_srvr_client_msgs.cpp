// The client's key exchange and smaller messages as the server reads them:
// ClientKeyExchange (RFC 5246 section 7.4.7, RFC 4279 and RFC 5489 for the
// PSK suites) with its post-processing, NextProtocol, EndOfEarlyData (RFC
// 8446 section 4.5) and the body of the DTLS HelloVerifyRequest (RFC 6347
// section 4.2.1).
//
// Secrets: the PSK the application hands over lives in a wiped buffer and
// then in the connection's key-exchange record, which is wiped and freed on
// every failure; the RSA pre-master secret lives in a wiped buffer until
// the master secret is made from it (which wipes it again).
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_srvr"

#include "statem_local.h"

#include "statem_dtls.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/packet.h"
#include "../record/recordmethod.h"
#include "../ssl_cert.h"
#include "../ssl_ciph.h"
#include "../ssl_kex.h"
#include "../ssl_session.h"

#include <cstring>

namespace {

constexpr size_t kMaxPskIdentity = 256;
constexpr size_t kMaxPsk = 512;
constexpr size_t kRsaPremasterLen = 48;
// The RSA implementation's TLS-aware PKCS #1 v1.5 decryption: it checks the
// padding and the version in the secret without branching on them and
// answers 48 random bytes when either is wrong.
constexpr int kRsaPadTlsPremaster = 7;
constexpr uint64_t kOptRollbackWorkaround = 0x800000;
constexpr int32_t kPreStandardDtlsVersion = 0x0100;
constexpr uint16_t kHelloVerifyVersion = 0xFEFF;
constexpr size_t kMaxCookie = 255;
constexpr size_t kRsaSlot = 0;

// Records a refusal under the name of the function it is written in, and
// gives 0 for `return REFUSE(...)`.
#define REFUSE(s, alert, reason) (kvrl_statem_fatal_error((s), (alert), (reason)), 0)

SSL *app_ssl(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

void drop_psk(SSL_CONNECTION *s) {
    if (s->tls_state.psk_secret != nullptr) {
        KVRL_CLEAR_FREE(s->tls_state.psk_secret, s->tls_state.psk_secret_len);
    }
    s->tls_state.psk_secret = nullptr;
    s->tls_state.psk_secret_len = 0;
}

// The identity as a text: the bytes up to the first zero, at most all of
// them.
char *identity_text(const kvrl::PacketReader &id) {
    const size_t n = strnlen(reinterpret_cast<const char *>(id.data()), id.remaining());
    auto *t = static_cast<char *>(KVRL_MALLOC(n + 1));
    if (t != nullptr) {
        std::memcpy(t, id.data(), n);
        t[n] = '\0';
    }
    return t;
}

// psk_identity (RFC 4279 section 2) and the PSK the application knows for
// it, into the connection's key-exchange record.
int tls_process_cke_psk_preamble(SSL_CONNECTION *s, kvrl::PacketReader &body) {
    kvrl::PacketReader id;
    if (!body.get_prefixed(2, id)) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (id.remaining() > kMaxPskIdentity) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_DATA_LENGTH_TOO_LONG);
    }
    if (s->psk_server_cb == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, SSL_R_PSK_NO_SERVER_CB);
    }
    if (s->session == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    char *identity = identity_text(id);
    if (identity == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    KVRL_FREE(s->session->psk_identity);
    s->session->psk_identity = identity;

    kvrl::Wiped<unsigned char[kMaxPsk]> psk;
    const unsigned int n = kvrl::call_app(s->psk_server_cb, app_ssl(s), static_cast<const char *>(identity), &psk.v[0],
                                          static_cast<unsigned int>(kMaxPsk));
    if (n > kMaxPsk) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (n == 0) {
        return REFUSE(s, AD_UNKNOWN_PSK_IDENTITY, SSL_R_PSK_IDENTITY_NOT_FOUND);
    }
    drop_psk(s);
    s->tls_state.psk_secret = static_cast<unsigned char *>(KVRL_MALLOC(n));
    if (s->tls_state.psk_secret == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    std::memcpy(s->tls_state.psk_secret, psk.v, n);
    s->tls_state.psk_secret_len = n;
    return 1;
}

// RSA key transport (RFC 5246 section 7.4.7.1).  CT: the decryption takes
// the same path for every ciphertext of the key's size, and a wrong padding
// or version gives 48 random bytes rather than a failure (the
// Bleichenbacher countermeasure of RFC 5246); only the ciphertext's length
// decides a refusal here.  A forged secret shows as a Finished mismatch.
int tls_process_cke_rsa(SSL_CONNECTION *s, kvrl::PacketReader &body) {
    const SSL_CERT *c = s->cert;
    EVP_PKEY *rsa = c != nullptr && c->key_slot_count > kRsaSlot ? c->key_slots[kRsaSlot].private_key : nullptr;
    if (rsa == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, SSL_R_MISSING_RSA_CERTIFICATE);
    }
    kvrl::PacketReader enc = body;
    if (s->version != kPreStandardDtlsVersion && !body.whole_prefixed(2, enc)) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    const SSL_CTX *ctx = s->base.ctx;
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, rsa, ctx->propq));
    if (pctx == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    if (EVP_PKEY_init_decrypt(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_choose_rsa_padding(pctx.get(), kRsaPadTlsPremaster) <= 0) {
        return REFUSE(s, AD_DECRYPT_ERROR, SSL_R_DECRYPTION_FAILED);
    }
    unsigned int client_version = static_cast<unsigned int>(s->client_version);
    unsigned int negotiated = static_cast<unsigned int>(s->version);
    KVRL_PARAM params[3];
    size_t n = 0;
    params[n++] = KVRL_PARAM_make_uint("tls-client-version", &client_version);
    if ((s->options & kOptRollbackWorkaround) != 0) {
        params[n++] = KVRL_PARAM_make_uint("tls-negotiated-version", &negotiated);
    }
    params[n] = KVRL_PARAM_make_end();

    kvrl::Wiped<unsigned char[kRsaPremasterLen]> pms;
    size_t outlen = sizeof pms.v;
    if (EVP_PKEY_CTX_apply_params(pctx.get(), params) <= 0 ||
        EVP_PKEY_decrypt(pctx.get(), pms.v, &outlen, enc.data(), enc.remaining()) <= 0) {
        return REFUSE(s, AD_DECRYPT_ERROR, SSL_R_DECRYPTION_FAILED);
    }
    if (outlen != kRsaPremasterLen) {
        return REFUSE(s, AD_DECRYPT_ERROR, SSL_R_DECRYPTION_FAILED);
    }
    return ssl_generate_master_secret(s, pms.v, outlen, 0);
}

// The shared secret against the server's ephemeral key (the key of its
// ServerKeyExchange), the client's public value taking its parameters.
// The server's key is spent once the master secret is made.
int derive_against_ephemeral(SSL_CONNECTION *s, const kvrl::PacketReader &pub, const char *func) {
    kvrl::own::Pkey peer(EVP_PKEY_new());
    if (peer == nullptr || EVP_PKEY_copy_parameters(peer.get(), s->tls_state.own_ephemeral_key) <= 0) {
        kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, SSL_R_COPY_PARAMETERS_FAILED, KVRL_SOURCE_FILE, __LINE__,
                                   func);
        return 0;
    }
    if (EVP_PKEY_set1_encoded_pubkey(peer.get(), pub.data(), pub.remaining()) <= 0) {
        kvrl_statem_fatal_error_at(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE, KVRL_SOURCE_FILE, __LINE__, func);
        return 0;
    }
    if (ssl_derive(s, s->tls_state.own_ephemeral_key, peer.get(), 1) == 0) {
        return 0;
    }
    EVP_PKEY_release(s->tls_state.own_ephemeral_key);
    s->tls_state.own_ephemeral_key = nullptr;
    return 1;
}

// ClientDiffieHellmanPublic (RFC 5246 section 7.4.7.2).
int tls_process_cke_dhe(SSL_CONNECTION *s, kvrl::PacketReader &body) {
    kvrl::PacketReader yc;
    if (!body.whole_prefixed(2, yc)) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_DH_PUBLIC_VALUE_LENGTH_IS_WRONG);
    }
    if (s->tls_state.own_ephemeral_key == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, SSL_R_MISSING_TMP_DH_KEY);
    }
    if (yc.empty()) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_MISSING_TMP_DH_KEY);
    }
    return derive_against_ephemeral(s, yc, __func__);
}

// ClientECDiffieHellmanPublic (RFC 8422 section 5.7).
int tls_process_cke_ecdhe(SSL_CONNECTION *s, kvrl::PacketReader &body) {
    if (body.empty()) {
        return REFUSE(s, AD_HANDSHAKE_FAILURE, SSL_R_MISSING_TMP_ECDH_KEY);
    }
    kvrl::PacketReader point;
    if (!body.whole_prefixed(1, point) || point.empty()) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (s->tls_state.own_ephemeral_key == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, SSL_R_MISSING_TMP_ECDH_KEY);
    }
    return derive_against_ephemeral(s, point, __func__);
}

int tls_process_cke_srp(SSL_CONNECTION *s) {
    // SRP is not built; the suite cannot have been chosen.
    return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

// The key exchange after the PSK preamble.  What it finds itself is
// raised under the message's processor.
#define REFUSE_AS_CKE(s, alert, reason)                                             \
    (kvrl_statem_fatal_error_at((s), (alert), (reason), KVRL_SOURCE_FILE, __LINE__, \
                                "tls_process_client_key_exchange"),                 \
     0)
int process_key_exchange(SSL_CONNECTION *s, uint32_t kx, kvrl::PacketReader &body) {
    using namespace kvrl::ciph;
    if (kx == kKxPSK) {
        if (!body.empty()) {
            return REFUSE_AS_CKE(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        }
        // The PSK alone: the pre-master secret's other half is zeros.
        return ssl_generate_master_secret(s, nullptr, 0, 0);
    }
    if ((kx & (kKxRSA | kKxRSAPSK)) != 0) {
        return tls_process_cke_rsa(s, body);
    }
    if ((kx & kKxDHEFamily) != 0) {
        return tls_process_cke_dhe(s, body);
    }
    if ((kx & kKxECDHEFamily) != 0) {
        return tls_process_cke_ecdhe(s, body);
    }
    if ((kx & kKxSRP) != 0) {
        return tls_process_cke_srp(s);
    }
    if ((kx & kKxGOST) != 0) {
        return tls_process_cke_gost(s, body.raw());
    }
    if ((kx & kKxGOST18) != 0) {
        return tls_process_cke_gost18(s, body.raw());
    }
    return REFUSE_AS_CKE(s, AD_INTERNAL_ERROR, SSL_R_UNKNOWN_CIPHER_TYPE);
}

}  // namespace

// ---- ClientKeyExchange ----

STATEM_MSG_RESULT tls_process_client_key_exchange(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    kvrl::PacketReader body(*pkt);
    const uint32_t kx = s->tls_state.new_suite != nullptr ? s->tls_state.new_suite->kx_bits : 0;
    const bool ok = ((kx & kvrl::ciph::kKxPSKFamily) == 0 || tls_process_cke_psk_preamble(s, body) != 0) &&
                    process_key_exchange(s, kx, body) != 0;
    if (!ok) {
        drop_psk(s);
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return MSG_RESULT_ERROR;
    }
    return MSG_RESULT_CONTINUE_PROCESSING;
}

// ---- GOST key transports (RFC 9189) ----
//
// They need a provider with the GOST key types, digests and transport
// ciphers, which the library does not carry: without one no GOST key can
// be installed, and these steps end where the key or the digest is asked
// for.

namespace {

constexpr size_t kGostPremasterLen = 32;
constexpr size_t kGost01Slot = 4, kGost12_256Slot = 5, kGost12_512Slot = 6;
// The key-transport context's legacy controls: the peer key (argument 2
// asks whether it was used), the IV (the keying material) and the cipher.
constexpr int kGostCtrlPeerKey = 2, kGostCtrlSetIv = 8, kGostCtrlCipher = 12;

EVP_PKEY *slot_key(const SSL_CONNECTION *s, size_t slot) {
    const SSL_CERT *c = s->cert;
    return c != nullptr && c->key_slot_count > slot ? c->key_slots[slot].private_key : nullptr;
}

constexpr ASN1_TEMPLATE kGostKxMessageFields[] = {
    KVRL_ASN1_FIELD(GOST_KX_MESSAGE, kxBlob, ASN1_ANY),
};
constexpr ASN1_ITEM kGostKxMessage =
    kvrl::asn1::tpl::sequence(kGostKxMessageFields, sizeof(GOST_KX_MESSAGE), "GOST_KX_MESSAGE");

}  // namespace

GOST_KX_MESSAGE *GOST_KX_MESSAGE_new() { return reinterpret_cast<GOST_KX_MESSAGE *>(ASN1_item_new(&kGostKxMessage)); }

void GOST_KX_MESSAGE_free(GOST_KX_MESSAGE *m) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(m), &kGostKxMessage); }

GOST_KX_MESSAGE *d2i_GOST_KX_MESSAGE(GOST_KX_MESSAGE **m, const unsigned char **in, long len) {
    return reinterpret_cast<GOST_KX_MESSAGE *>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(m), in, len, &kGostKxMessage));
}

int i2d_GOST_KX_MESSAGE(const GOST_KX_MESSAGE *m, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(m), out, &kGostKxMessage);
}

// GOST R 34.10-2001/2012 key transport (RFC 9189 section 8.2.4.1): the
// message is a GOST_KX_MESSAGE around the encrypted pre-master secret,
// decrypted with the server's GOST key.
int tls_process_cke_gost(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    using namespace kvrl::ciph;
    const uint32_t auth = s->tls_state.new_suite != nullptr ? s->tls_state.new_suite->auth_bits : 0;
    EVP_PKEY *key = nullptr;
    if ((auth & kAuthGOST12) != 0) {
        key = slot_key(s, kGost12_512Slot);
        if (key == nullptr) {
            key = slot_key(s, kGost12_256Slot);
        }
        if (key == nullptr) {
            key = slot_key(s, kGost01Slot);
        }
    } else if ((auth & kAuthGOST01) != 0) {
        key = slot_key(s, kGost01Slot);
    }
    const SSL_CTX *ctx = s->base.ctx;
    kvrl::own::PkeyCtx pctx(key != nullptr ? EVP_PKEY_CTX_new_for_key(ctx->libctx, key, ctx->propq) : nullptr);
    if (pctx == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    if (EVP_PKEY_init_decrypt(pctx.get()) <= 0) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // The client's own key, when it sent one, lets the transport agree on
    // the key with it; a context that cannot take it goes on without.
    const SSL_SESSION *ss = s->session;
    EVP_PKEY *client_key = ss == nullptr             ? nullptr
                           : ss->peer_rpk != nullptr ? ss->peer_rpk
                           : ss->peer != nullptr     ? X509_get0_pkey(ss->peer)
                                                     : nullptr;
    if (client_key != nullptr) {
        kvrl::err::Mark mark;
        (void)EVP_PKEY_derive_set_peer_ex(pctx.get(), client_key, 0);
    }

    const kvrl::PacketReader body(*pkt);
    const unsigned char *p = body.data();
    const unsigned char *const start = p;
    const long len = static_cast<long>(body.remaining());
    kvrl::Owned<GOST_KX_MESSAGE, GOST_KX_MESSAGE_free> kx(d2i_GOST_KX_MESSAGE(nullptr, &p, len));
    if (kx == nullptr || ASN1_TYPE_get(kx->kxBlob) != V_ASN1_SEQUENCE || p - start != len) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_DECRYPTION_FAILED);
    }
    const ASN1_STRING *blob = kx->kxBlob->value.sequence;
    kvrl::Wiped<unsigned char[kGostPremasterLen]> pms;
    size_t outlen = sizeof pms.v;
    if (EVP_PKEY_decrypt(pctx.get(), pms.v, &outlen, blob->data, static_cast<size_t>(blob->length)) <= 0 ||
        outlen != kGostPremasterLen) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_DECRYPTION_FAILED);
    }
    if (ssl_generate_master_secret(s, pms.v, sizeof pms.v, 0) == 0) {
        return 0;
    }
    // A transport that used the client's key proved that the client holds
    // it: no CertificateVerify follows.  A context that does not know the
    // question answers no (its complaint is dropped).
    kvrl::err::Mark mark;
    if (EVP_PKEY_CTX_ctrl(pctx.get(), -1, -1, kGostCtrlPeerKey, 2, nullptr) > 0) {
        s->handshake_machine.cert_verify_skipped = 1;
    }
    return 1;
}

// GOST 2018 key transport (RFC 9189 section 8.2.4.2): the ciphertext
// alone, decrypted with the server's GOST 2012 key under the suite's
// transport cipher and the keying material of both randoms.
int tls_process_cke_gost18(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    const int cipher_nid = gost18_transport_cipher_id(s);
    if (cipher_nid == 0) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    unsigned char ukm[32];
    if (gost_keying_material(s, ukm) == 0) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    EVP_PKEY *key = slot_key(s, kGost12_512Slot);
    if (key == nullptr) {
        key = slot_key(s, kGost12_256Slot);
    }
    if (key == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, SSL_R_BAD_HANDSHAKE_STATE);
    }
    const SSL_CTX *ctx = s->base.ctx;
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, key, ctx->propq));
    if (pctx == nullptr) {
        return REFUSE(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    if (EVP_PKEY_init_decrypt(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_ctrl(pctx.get(), -1, EVP_PKEY_OP_DECRYPT, kGostCtrlSetIv, sizeof ukm, ukm) <= 0 ||
        EVP_PKEY_CTX_ctrl(pctx.get(), -1, EVP_PKEY_OP_DECRYPT, kGostCtrlCipher, cipher_nid, nullptr) <= 0) {
        return REFUSE(s, AD_INTERNAL_ERROR, SSL_R_LIBRARY_BUG);
    }
    const kvrl::PacketReader body(*pkt);
    kvrl::Wiped<unsigned char[kGostPremasterLen]> pms;
    size_t outlen = sizeof pms.v;
    if (EVP_PKEY_decrypt(pctx.get(), pms.v, &outlen, body.data(), body.remaining()) <= 0 ||
        outlen != kGostPremasterLen) {
        return REFUSE(s, AD_DECODE_ERROR, SSL_R_DECRYPTION_FAILED);
    }
    return ssl_generate_master_secret(s, pms.v, sizeof pms.v, 0);
}

STATEM_WORK_RESULT tls_post_process_client_key_exchange(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    (void)wst;
    const SSL_SESSION *ss = s->session;
    const bool client_key = ss != nullptr && (ss->peer != nullptr || ss->peer_rpk != nullptr);
    if (s->handshake_machine.cert_verify_skipped != 0 || !client_key) {
        // No CertificateVerify will need the messages themselves.
        return ssl3_digest_cached_records(s, 0) != 0 ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_ERROR;
    }
    if (s->transcript_buffer == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return WORK_RESULT_ERROR;
    }
    // The CertificateVerify of a TLS 1.0-1.2 client signs the messages
    // themselves: they are kept beside the running digest.
    return ssl3_digest_cached_records(s, 1) != 0 ? WORK_RESULT_FINISHED_CONTINUE : WORK_RESULT_ERROR;
}

// ---- NextProtocol, EndOfEarlyData ----

STATEM_MSG_RESULT tls_process_next_proto(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    kvrl::PacketReader body(*pkt), proto, padding;
    if (!body.get_prefixed(1, proto) || !body.get_prefixed(1, padding) || !body.empty()) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return MSG_RESULT_ERROR;
    }
    KVRL_FREE(s->next_proto);
    s->next_proto = nullptr;
    s->next_proto_len = 0;
    if (!proto.empty()) {
        auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(proto.remaining()));
        if (copy == nullptr) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return MSG_RESULT_ERROR;
        }
        std::memcpy(copy, proto.data(), proto.remaining());
        s->next_proto = copy;
        s->next_proto_len = proto.remaining();
    }
    // The client's Finished follows.
    return MSG_RESULT_CONTINUE_READING;
}

STATEM_MSG_RESULT tls_process_end_of_early_data(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    if (!kvrl::PacketReader(*pkt).empty()) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        return MSG_RESULT_ERROR;
    }
    if (s->early_data_state != EARLY_PROGRESS_READ_RETRY && s->early_data_state != EARLY_PROGRESS_READING) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return MSG_RESULT_ERROR;
    }
    // RFC 8446 section 5.1: the key change falls on a record boundary,
    // also when the rest of the record is still with the front end.
    if (ssl_rlayer_has_processed_input(&s->record_front) != 0) {
        kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_NOT_ON_RECORD_BOUNDARY);
        return MSG_RESULT_ERROR;
    }
    s->early_data_state = EARLY_PROGRESS_DONE_READING;
    const SSL_ENC_METHOD *enc = s->base.method->enc;
    if (enc->install_direction_keys == nullptr ||
        enc->install_direction_keys(s, kvrl::ssl::cs_handshake | kvrl::ssl::cs_server | kvrl::ssl::cs_read) == 0) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return MSG_RESULT_ERROR;
    }
    return MSG_RESULT_CONTINUE_READING;
}

// ---- HelloVerifyRequest ----

int dtls_write_hello_verify_body(KVRL_PKT_WRITER *pkt, const unsigned char *cookie, size_t cookie_len) {
    if (cookie_len > kMaxCookie || (cookie == nullptr && cookie_len != 0)) {
        return 0;
    }
    // RFC 6347 section 4.2.1: DTLS 1.0's number whatever is negotiated.
    kvrl::PacketWriterRef w(pkt);
    w.put_u16(kHelloVerifyVersion);
    {
        auto c = w.prefixed(1);
        w.put({cookie, cookie_len});
    }
    return w.ok() ? 1 : 0;
}

STATEM_CONSTRUCT_RESULT dtls_construct_hello_verify_request(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
    if (d == nullptr) {
        kvrl_statem_fatal_error(s, -1, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    SSL_CTX *ctx = s->base.ctx;
    size_t len = 0;
    bool made = false;
    if (ctx->cookie_generate_cb == nullptr && dtls_listener_issues_cookies(s, true)) {
        // A connection of a DTLS listener that issues its own cookies.
        made = dtls_listener_cookie_for_hvr(s, d->cookie, &len) != 0 && len <= kMaxCookie;
    }
    if (!made && ctx->cookie_generate_cb != nullptr) {
        unsigned int n = 0;
        made = kvrl::call_app(ctx->cookie_generate_cb, app_ssl(s), d->cookie, &n) != 0 && n <= kMaxCookie;
        len = n;
    }
    // No alert: nothing is established with the peer yet.
    if (!made) {
        kvrl_statem_fatal_error(s, -1, SSL_R_COOKIE_GEN_CALLBACK_FAILURE);
        return CONSTRUCT_ERROR;
    }
    d->cookie_len = len;
    if (dtls_write_hello_verify_body(pkt, d->cookie, d->cookie_len) == 0) {
        kvrl_statem_fatal_error(s, -1, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    d->hello_verify_state = 2;
    return CONSTRUCT_SUCCESS;
}
