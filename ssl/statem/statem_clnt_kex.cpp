// The client's own flight of a full handshake: the choice of its
// certificate when the server asked for one (through the certificate
// callbacks), its Certificate message in every version (RFC 5246 section
// 7.4.6, RFC 8446 section 4.4.2), and the TLS 1.0-1.2 ClientKeyExchange
// (RFC 5246 section 7.4.7, RFC 8422 section 5.7, RFC 4279) with the master
// secret made from it.
//
// Secrets: the pre-master secret lives only in the connection's
// key-exchange record, which is wiped and freed on every failure and
// consumed (wiped) when the master secret is made; the PSK and identity the
// application hands over pass through wiped buffers.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_clnt"

#include "statem_clnt_local.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "../ssl_cert.h"
#include "../ssl_choose.h"
#include "../ssl_ciph.h"
#include "../ssl_sigalgs.h"

#include <cstring>

namespace {

using kvrl::clnt::is_quic;
using kvrl::clnt::is_tls13;
namespace ciph = kvrl::ciph;

constexpr int32_t kWaitNothing = 1;
constexpr int32_t kWaitCertificateLookup = 4;
constexpr size_t kMaxPskIdentity = 256;
constexpr size_t kMaxPsk = 512;
constexpr size_t kRsaPremasterLen = 48;
constexpr uint64_t kOptNoTxCertCompression = 1ULL << 32;

SSL *app_ssl(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

uint32_t suite_kx(const SSL_CONNECTION *s) {
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    return c != nullptr ? c->kx_bits : 0;
}

// Raises a failure under the name of the function it is written in, and
// gives 0 for `return FAIL(...)`.
#define FAIL(s, alert, reason) (kvrl_statem_fatal_error((s), (alert), (reason)), 0)

void drop_pending_secrets(SSL_CONNECTION *s) {
    SSL_TLS_STATE &ts = s->tls_state;
    if (ts.premaster_secret != nullptr) {
        KVRL_CLEAR_FREE(ts.premaster_secret, ts.premaster_secret_len);
    }
    ts.premaster_secret = nullptr;
    ts.premaster_secret_len = 0;
    if (ts.psk_secret != nullptr) {
        KVRL_CLEAR_FREE(ts.psk_secret, ts.psk_secret_len);
    }
    ts.psk_secret = nullptr;
    ts.psk_secret_len = 0;
}

// Whether the current key slot can answer the request: a signature
// algorithm fits it and, in the strict and Suite B modes, its chain passes
// those modes' checks.
bool current_cert_usable(SSL_CONNECTION *s) {
    if (!tls_choose_sigalg(s, 0) || s->tls_state.own_sigalg_record == nullptr) {
        return false;
    }
    const SSL_CERT *c = s->cert;
    if (c != nullptr && (c->cert_flags & (kvrl::ssl::cert_flag_strict | kvrl::ssl::cert_flag_suiteb_mask)) != 0) {
        const uint32_t v = kvrl::ssl::tls1_evaluate_chain(s, nullptr, nullptr, nullptr, kvrl::ssl::evaluate_current);
        return (v & kvrl::ssl::slot_valid) != 0;
    }
    return true;
}

STATEM_WORK_RESULT prepared(const SSL_CONNECTION *s) {
    return s->pha_state == PHA_REQUESTED ? WORK_RESULT_FINISHED_STOP : WORK_RESULT_FINISHED_CONTINUE;
}

// The PSK identity and key of a PSK suite (RFC 4279 section 2) from the
// application; the identity is written behind a 2-byte length.
int tls_construct_cke_psk_preamble(SSL_CONNECTION *s, kvrl::PacketWriterRef &w) {
    if (s->psk_client_cb == nullptr) {
        return FAIL(s, AD_INTERNAL_ERROR, SSL_R_PSK_NO_CLIENT_CB);
    }
    kvrl::Wiped<char[kMaxPskIdentity + 1]> identity;
    kvrl::Wiped<unsigned char[kMaxPsk]> psk;
    std::memset(identity.v, 0, sizeof identity.v);
    const char *hint = s->session != nullptr ? s->session->psk_identity_hint : nullptr;
    const unsigned int n =
        kvrl::call_app(s->psk_client_cb, app_ssl(s), hint, &identity.v[0], static_cast<unsigned int>(kMaxPskIdentity),
                       &psk.v[0], static_cast<unsigned int>(kMaxPsk));
    if (n > kMaxPsk) {
        return FAIL(s, AD_HANDSHAKE_FAILURE, ERR_R_INTERNAL_ERROR);
    }
    if (n == 0) {
        return FAIL(s, AD_HANDSHAKE_FAILURE, SSL_R_PSK_IDENTITY_NOT_FOUND);
    }
    const size_t id_len = strnlen(identity.v, sizeof identity.v);
    if (id_len > kMaxPskIdentity || s->session == nullptr) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    auto *psk_copy = static_cast<unsigned char *>(KVRL_MALLOC(n));
    auto *id_copy = static_cast<char *>(KVRL_MALLOC(id_len + 1));
    if (psk_copy == nullptr || id_copy == nullptr) {
        if (psk_copy != nullptr) {
            KVRL_CLEAR_FREE(psk_copy, n);
        }
        KVRL_FREE(id_copy);
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    std::memcpy(psk_copy, psk.v, n);
    std::memcpy(id_copy, identity.v, id_len + 1);
    if (s->tls_state.psk_secret != nullptr) {
        KVRL_CLEAR_FREE(s->tls_state.psk_secret, s->tls_state.psk_secret_len);
    }
    s->tls_state.psk_secret = psk_copy;
    s->tls_state.psk_secret_len = n;
    KVRL_FREE(s->session->psk_identity);
    s->session->psk_identity = id_copy;
    {
        auto id = w.prefixed(2);
        w.put({reinterpret_cast<const uint8_t *>(id_copy), id_len});
    }
    if (!w.ok()) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

// RSA key transport (RFC 5246 section 7.4.7.1): 48 bytes led by the
// version the ClientHello offered, encrypted to the server's key.
int tls_construct_cke_rsa(SSL_CONNECTION *s, kvrl::PacketWriterRef &w) {
    const SSL_SESSION *ss = s->session;
    EVP_PKEY *pkey = ss != nullptr && (ss->peer != nullptr || ss->peer_rpk != nullptr) ? tls_get_peer_pkey(s) : nullptr;
    if (pkey == nullptr || EVP_PKEY_has_type_name(pkey, "RSA") != 1) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    auto *pms = static_cast<unsigned char *>(KVRL_MALLOC(kRsaPremasterLen));
    if (pms == nullptr) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    // Owned by the key-exchange record from here: every failure wipes it.
    if (s->tls_state.premaster_secret != nullptr) {
        KVRL_CLEAR_FREE(s->tls_state.premaster_secret, s->tls_state.premaster_secret_len);
    }
    s->tls_state.premaster_secret = pms;
    s->tls_state.premaster_secret_len = kRsaPremasterLen;
    pms[0] = static_cast<unsigned char>(s->client_version >> 8);
    pms[1] = static_cast<unsigned char>(s->client_version & 0xFF);
    const SSL_CTX *ctx = s->base.ctx;
    if (RAND_bytes_ex(ctx->libctx, pms + 2, kRsaPremasterLen - 2, 0) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_LIB_RAND | ERR_REASON_COMMON);
    }
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, pkey, ctx->propq));
    size_t enc_len = 0;
    if (pctx == nullptr || EVP_PKEY_init_encrypt(pctx.get()) <= 0 ||
        EVP_PKEY_encrypt(pctx.get(), nullptr, &enc_len, pms, kRsaPremasterLen) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    unsigned char *enc = nullptr;
    if (!w.reserve_prefixed(enc_len, &enc, 2)) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    size_t made = enc_len;
    unsigned char *claimed = nullptr;
    if (EVP_PKEY_encrypt(pctx.get(), enc, &made, pms, kRsaPremasterLen) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, SSL_R_BAD_RSA_ENCRYPT);
    }
    if (!w.claim_prefixed(made, &claimed, 2) || claimed != enc) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return ssl_log_rsa_client_key_exchange(s, claimed, made, pms, kRsaPremasterLen) != 0 ? 1 : 0;
}

// A fresh key in the group of the server's ephemeral key, the shared
// secret into the key-exchange record, and the own public value.
int derive_against_server(SSL_CONNECTION *s, unsigned char **pub, size_t *pub_len, bool dhe) {
    EVP_PKEY *peer = s->tls_state.peer_ephemeral_key;
    if (peer == nullptr) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    kvrl::own::Pkey own(ssl_generate_key_from_params(s, peer));
    if (own == nullptr) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, dhe ? ERR_R_INTERNAL_ERROR : kvrl::ssl::kErrSslLib);
        }
        return 0;
    }
    if (ssl_derive(s, own.get(), peer, 0) == 0) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    *pub_len = EVP_PKEY_get1_encoded_pubkey(own.get(), pub);
    if (*pub_len == 0) {
        KVRL_FREE(*pub);
        *pub = nullptr;
        return FAIL(s, AD_INTERNAL_ERROR, dhe ? ERR_R_INTERNAL_ERROR : ERR_R_EC_LIB);
    }
    return 1;
}

// ClientDiffieHellmanPublic (RFC 5246 section 7.4.7.2): the value at the
// prime's length, zeros in front when it is shorter.
int tls_construct_cke_dhe(SSL_CONNECTION *s, kvrl::PacketWriterRef &w) {
    unsigned char *pub = nullptr;
    size_t pub_len = 0;
    if (!derive_against_server(s, &pub, &pub_len, true)) {
        return 0;
    }
    kvrl::OwnedBlock<> owner(pub);
    const int size = EVP_PKEY_get_size(s->tls_state.peer_ephemeral_key);
    const size_t prime_len = size > 0 ? static_cast<size_t>(size) : pub_len;
    if (pub_len > prime_len) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    {
        auto v = w.prefixed(2);
        for (size_t i = pub_len; i < prime_len; ++i) {
            w.put_u8(0);
        }
        w.put({pub, pub_len});
    }
    return w.ok() ? 1 : FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

// ClientECDiffieHellmanPublic (RFC 8422 section 5.7).
int tls_construct_cke_ecdhe(SSL_CONNECTION *s, kvrl::PacketWriterRef &w) {
    unsigned char *pub = nullptr;
    size_t pub_len = 0;
    if (!derive_against_server(s, &pub, &pub_len, false)) {
        return 0;
    }
    kvrl::OwnedBlock<> owner(pub);
    {
        auto v = w.prefixed(1);
        w.put({pub, pub_len});
    }
    return w.ok() ? 1 : FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

int tls_construct_cke_srp(SSL_CONNECTION *s) {
    // SRP is not built; the suite cannot have been chosen.
    return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

int tls_construct_client_key_exchange(SSL_CONNECTION *s) { return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR); }

int write_key_exchange(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    kvrl::PacketWriterRef w(pkt);
    const uint32_t kx = suite_kx(s);
    if ((kx & ciph::kKxPSKFamily) != 0 && !tls_construct_cke_psk_preamble(s, w)) {
        return 0;
    }
    if ((kx & (ciph::kKxRSA | ciph::kKxRSAPSK)) != 0) {
        return tls_construct_cke_rsa(s, w);
    }
    if ((kx & ciph::kKxDHEFamily) != 0) {
        return tls_construct_cke_dhe(s, w);
    }
    if ((kx & ciph::kKxECDHEFamily) != 0) {
        return tls_construct_cke_ecdhe(s, w);
    }
    if ((kx & ciph::kKxGOST) != 0) {
        return tls_construct_cke_gost(s, pkt);
    }
    if ((kx & ciph::kKxGOST18) != 0) {
        return tls_construct_cke_gost18(s, pkt);
    }
    if ((kx & ciph::kKxSRP) != 0) {
        return tls_construct_cke_srp(s);
    }
    if (kx == ciph::kKxPSK) {
        return 1;
    }
    return tls_construct_client_key_exchange(s);
}

}  // namespace

// ---- The client certificate ----

int ssl_call_client_cert_cb(SSL_CONNECTION *s, X509 **px509, EVP_PKEY **ppkey) {
    SSL_CTX *ctx = s->base.ctx;
    if (ctx == nullptr || ctx->client_cert_cb == nullptr) {
        return 0;
    }
    return kvrl::call_app(ctx->client_cert_cb, app_ssl(s), px509, ppkey);
}

STATEM_WORK_RESULT tls_prepare_client_certificate(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    if (wst == WORK_RESULT_MORE_A) {
        const SSL_CERT *c = s->cert;
        if (c != nullptr && c->cert_cb != nullptr) {
            const int r = kvrl::call_app(c->cert_cb, app_ssl(s), c->cert_cb_arg);
            if (r < 0) {
                s->io_wait_reason = kWaitCertificateLookup;
                return WORK_RESULT_MORE_A;
            }
            if (r == 0) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_CALLBACK_FAILED);
                return WORK_RESULT_ERROR;
            }
            s->io_wait_reason = kWaitNothing;
        }
        if (current_cert_usable(s)) {
            return prepared(s);
        }
        wst = WORK_RESULT_MORE_B;
    }
    if (wst != WORK_RESULT_MORE_B) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return WORK_RESULT_ERROR;
    }
    X509 *x509 = nullptr;
    EVP_PKEY *pkey = nullptr;
    int answer = ssl_call_client_cert_cb(s, &x509, &pkey);
    if (answer < 0) {
        s->io_wait_reason = kWaitCertificateLookup;
        return WORK_RESULT_MORE_B;
    }
    s->io_wait_reason = kWaitNothing;
    if (answer == 1) {
        if (x509 != nullptr && pkey != nullptr) {
            if (SSL_use_certificate(app_ssl(s), x509) != 1 || SSL_use_PrivateKey(app_ssl(s), pkey) != 1) {
                answer = 0;
            }
        } else {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_DATA_RETURNED_BY_CALLBACK);
            answer = 0;
        }
    }
    X509_free(x509);
    EVP_PKEY_release(pkey);
    if (answer != 0 && !current_cert_usable(s)) {
        answer = 0;
    }
    if (answer == 0) {
        // An empty Certificate answers, and no CertificateVerify follows:
        // the running digest is made now (the buffer goes with the
        // handshake's other buffers).
        s->cert_request_state = CERT_REQ_EMPTY;
        s->cert_comp_alg = 0;
        if (!ssl3_digest_cached_records(s, 1)) {
            return WORK_RESULT_ERROR;
        }
    }
    if (!is_tls13(s) || (s->options & kOptNoTxCertCompression) != 0) {
        s->cert_comp_alg = 0;
    }
    return prepared(s);
}

STATEM_CONSTRUCT_RESULT tls_construct_client_certificate(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (is_tls13(s)) {
        // The request's context, empty during the handshake (RFC 8446
        // section 4.4.2).
        kvrl::PacketWriterRef w(pkt);
        const bool ok = s->post_handshake_auth_context != nullptr
                            ? w.put_prefixed({s->post_handshake_auth_context, s->post_handshake_auth_context_len}, 1)
                            : w.put_u8(0);
        if (!ok) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return CONSTRUCT_ERROR;
        }
    }
    SSL_CERT_KEY_SLOT *slot = nullptr;
    if (s->cert_request_state != CERT_REQ_EMPTY && s->cert != nullptr) {
        slot = s->cert->current_key;
    }
    int written = 0;
    switch (s->extension_state.client_cert_type) {
    case kvrl::clnt::kCertTypeRpk:
        written = tls_output_rpk(s, pkt, slot);
        break;
    case kvrl::clnt::kCertTypeX509:
        written = ssl3_output_cert_chain(s, pkt, slot, 0);
        break;
    default:
        break;
    }
    if (written == 0) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return CONSTRUCT_ERROR;
    }
    // The handshake write keys were held back at ServerHello while early
    // data or the compatibility ChangeCipherSpec could still go out; this
    // message is the first under them (Finished installs them otherwise).
    const bool first_handshake = s->tls_state.own_finished_value_len == 0 || s->tls_state.peer_finished_value_len == 0;
    if (is_tls13(s) && !is_quic(s) && first_handshake &&
        (s->early_data_state != EARLY_PROGRESS_NONE || (kvrl::clnt::middlebox(s) && !kvrl::clnt::is_dtls(s))) &&
        !tls13_change_cipher_state(s, kvrl::ssl::cs_handshake | kvrl::ssl::cs_client | kvrl::ssl::cs_write)) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, -1, SSL_R_CANNOT_CHANGE_CIPHER);
        }
        return CONSTRUCT_ERROR;
    }
    return CONSTRUCT_SUCCESS;
}

// ---- ClientKeyExchange ----

STATEM_CONSTRUCT_RESULT tls_write_client_key_exchange(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (write_key_exchange(s, pkt) == 0) {
        drop_pending_secrets(s);
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return CONSTRUCT_ERROR;
    }
    return CONSTRUCT_SUCCESS;
}

// The GOST key transports (RFC 9189) take the GOST key types, digests and
// transport ciphers from a provider that offers them; the built-in ones do
// not, so their suites are never usable without such a provider.

namespace {

constexpr size_t kGostPremasterLen = 32;
constexpr int kGostCtrlSetIv = 8;
constexpr int kGostCtrlCipher = 12;

// The digest of client random then server random (the user keying
// material), with the digest fetched by name.
bool gost_ukm(SSL_CONNECTION *s, const char *md_name, unsigned char *out, unsigned int *out_len) {
    const SSL_CTX *ctx = s->base.ctx;
    kvrl::Owned<EVP_MD, EVP_MD_free> md(md_name != nullptr ? EVP_MD_fetch(ctx->libctx, md_name, ctx->propq) : nullptr);
    kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
    return md != nullptr && mctx != nullptr && EVP_DigestInit_ex(mctx.get(), md.get(), nullptr) > 0 &&
           EVP_DigestUpdate(mctx.get(), s->tls_state.client_random, 32) > 0 &&
           EVP_DigestUpdate(mctx.get(), s->tls_state.server_random, 32) > 0 &&
           EVP_DigestFinal_ex(mctx.get(), out, out_len) > 0;
}

// A fresh 32-byte pre-master secret, owned by the key-exchange record from
// here on (every failure wipes it).
unsigned char *new_gost_premaster(SSL_CONNECTION *s) {
    auto *pms = static_cast<unsigned char *>(KVRL_MALLOC(kGostPremasterLen));
    if (pms == nullptr) {
        FAIL(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    if (s->tls_state.premaster_secret != nullptr) {
        KVRL_CLEAR_FREE(s->tls_state.premaster_secret, s->tls_state.premaster_secret_len);
    }
    s->tls_state.premaster_secret = pms;
    s->tls_state.premaster_secret_len = kGostPremasterLen;
    return pms;
}

}  // namespace

int tls_construct_cke_gost(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    EVP_PKEY *peer = tls_get_peer_pkey(s);
    if (peer == nullptr) {
        return FAIL(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_GOST_CERTIFICATE_SENT_BY_PEER);
    }
    const SSL_CTX *ctx = s->base.ctx;
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, peer, ctx->propq));
    if (pctx == nullptr) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    unsigned char *pms = new_gost_premaster(s);
    if (pms == nullptr) {
        return 0;
    }
    if (EVP_PKEY_init_encrypt(pctx.get()) <= 0 || RAND_bytes_ex(ctx->libctx, pms, kGostPremasterLen, 0) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // GOST R 34.11-2012 (256 bit) with GOST 2012 authentication, else
    // GOST R 34.11-94.
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    const int md_nid = c != nullptr && (c->auth_bits & ciph::kAuthGOST12) != 0 ? NID_md_gost12_256 : NID_md_gost94;
    unsigned char ukm[EVP_MAX_MD_SIZE];
    unsigned int ukm_len = 0;
    if (!gost_ukm(s, OBJ_nid2sn(md_nid), ukm, &ukm_len)) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (EVP_PKEY_CTX_ctrl(pctx.get(), -1, EVP_PKEY_OP_ENCRYPT, kGostCtrlSetIv, 8, ukm) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, SSL_R_LIBRARY_BUG);
    }
    unsigned char blob[255];
    size_t blob_len = sizeof blob;
    if (EVP_PKEY_encrypt(pctx.get(), blob, &blob_len, pms, kGostPremasterLen) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, SSL_R_LIBRARY_BUG);
    }
    // The start of a DER SEQUENCE around the transport blob.
    kvrl::PacketWriterRef w(pkt);
    w.put_u8(0x30);
    if (blob_len >= 0x80) {
        w.put_u8(0x81);
    }
    w.put_prefixed({blob, blob_len}, 1);
    return w.ok() ? 1 : FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

int tls_construct_cke_gost18(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    const int cipher_nid = gost18_transport_cipher_id(s);
    if (cipher_nid == 0) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    unsigned char ukm[32];
    if (!gost_keying_material(s, ukm)) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    unsigned char *pms = new_gost_premaster(s);
    if (pms == nullptr) {
        return 0;
    }
    const SSL_CTX *ctx = s->base.ctx;
    if (RAND_bytes_ex(ctx->libctx, pms, kGostPremasterLen, 0) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    EVP_PKEY *peer = tls_get_peer_pkey(s);
    if (peer == nullptr) {
        return FAIL(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_GOST_CERTIFICATE_SENT_BY_PEER);
    }
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(ctx->libctx, peer, ctx->propq));
    if (pctx == nullptr) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    if (EVP_PKEY_init_encrypt(pctx.get()) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (EVP_PKEY_CTX_ctrl(pctx.get(), -1, EVP_PKEY_OP_ENCRYPT, kGostCtrlSetIv, sizeof ukm, ukm) <= 0 ||
        EVP_PKEY_CTX_ctrl(pctx.get(), -1, EVP_PKEY_OP_ENCRYPT, kGostCtrlCipher, cipher_nid, nullptr) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, SSL_R_LIBRARY_BUG);
    }
    // The ciphertext alone, without a length.
    size_t len = 0;
    unsigned char *out = nullptr;
    kvrl::PacketWriterRef w(pkt);
    if (EVP_PKEY_encrypt(pctx.get(), nullptr, &len, pms, kGostPremasterLen) <= 0 || !w.claim(len, &out) ||
        EVP_PKEY_encrypt(pctx.get(), out, &len, pms, kGostPremasterLen) <= 0) {
        return FAIL(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    }
    return 1;
}

int gost_keying_material(SSL_CONNECTION *s, unsigned char *out32) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = gost_ukm(s, "md_gost12_256", md, &len) && len == 32;
    if (ok) {
        std::memcpy(out32, md, 32);
    }
    return ok ? 1 : 0;
}

int gost18_transport_cipher_id(SSL_CONNECTION *s) {
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    if (c == nullptr) {
        return 0;
    }
    if ((c->enc_bits & ciph::kEncMagma) != 0) {
        return NID_magma_ctr;
    }
    if ((c->enc_bits & ciph::kEncKuznyechik) != 0) {
        return NID_kuznyechik_ctr;
    }
    return 0;
}

int tls_client_key_exchange_post_work(SSL_CONNECTION *s) {
    SSL_TLS_STATE &ts = s->tls_state;
    if (ts.premaster_secret == nullptr && suite_kx(s) != ciph::kKxPSK) {
        drop_pending_secrets(s);
        return FAIL(s, AD_INTERNAL_ERROR, SSL_R_PASSED_INVALID_ARGUMENT);
    }
    unsigned char *pms = ts.premaster_secret;
    const size_t pms_len = ts.premaster_secret_len;
    // The master secret takes the pre-master secret over and wipes it,
    // also when it fails.
    const int ok = ssl_generate_master_secret(s, pms, pms_len, 1);
    ts.premaster_secret = nullptr;
    ts.premaster_secret_len = 0;
    if (!ok) {
        drop_pending_secrets(s);
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    return 1;
}
