// The server's first flight: ServerHello (and HelloRetryRequest),
// EncryptedExtensions, Certificate, CertificateStatus, ServerKeyExchange,
// CertificateRequest and ServerHelloDone.  They write what the ClientHello
// processing and the extension handlers decided.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_srvr"

#include "statem_srvr_local.h"

#include "../ech/ech_local.h"
#include "../ssl_kex.h"
#include "../ssl_ctrl.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/rsa.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <algorithm>
#include <cstring>

namespace {

// The fixed random of a HelloRetryRequest (RFC 8446 section 4.1.3).
constexpr unsigned char kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                 0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Raised under the constructor that meets the fault: `return
// INTERNAL_ERROR(s);`.
#define INTERNAL_ERROR(s) (kvrl_statem_fatal_error((s), AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR), CONSTRUCT_ERROR)

// The helpers of ServerKeyExchange raise under its name.
#define SKE_FATAL(s, alert, reason) \
    kvrl_statem_fatal_error_at((s), (alert), (reason), KVRL_SOURCE_FILE, __LINE__, "tls_construct_server_key_exchange")

bool extensions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context) {
    return tls_construct_extensions(s, pkt, context, nullptr, 0) != 0;
}

// Signs the ServerKeyExchange parameters written from `params_start`
// (RFC 5246 section 7.4.3): the scheme's digest over client random, server
// random and the parameters, written behind a 2-byte length.
bool sign_key_exchange(SSL_CONNECTION *s, kvrl::PacketWriterRef &w, size_t params_start) {
    const TLS_SIGALG_RECORD *lu = s->tls_state.own_sigalg_record;
    // No scheme was chosen for the parameters: decode_error, with the
    // reason saying it is ours.
    if (lu == nullptr) {
        SKE_FATAL(s, AD_DECODE_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    if (s->tls_state.handshake_key_slot == nullptr || s->tls_state.handshake_key_slot->private_key == nullptr) {
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    const size_t total = w.total();
    if (w.counting() || total < params_start) {
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    const size_t params_len = total - params_start;
    // The signed data is built before anything more is written: a write
    // may move the buffer the parameters lie in.
    unsigned char *tbs = nullptr;
    const size_t tbs_len = construct_key_exchange_tbs(s, &tbs, w.cursor() - params_len, params_len);
    if (tbs_len == 0) {
        KVRL_FREE(tbs);
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    if (kvrl::ssl::enc_flag_sigalgs & s->base.method->enc->version_flags) {
        if (!w.put_u16(lu->code_point)) {
            KVRL_FREE(tbs);
            SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return false;
        }
    }
    const char *md_name = lu->hash_nid != 0 ? OBJ_nid2sn(lu->hash_nid) : nullptr;
    EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    bool ok = false;
    size_t sig_len = 0;
    unsigned char *sig = nullptr;
    if (md_ctx == nullptr) {
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    } else if (EVP_DigestSignInit_by_name(md_ctx, &pctx, md_name, s->base.ctx->libctx, s->base.ctx->propq,
                                          s->tls_state.handshake_key_slot->private_key, nullptr) <= 0 ||
               (lu->sig_nid == EVP_PKEY_RSA_PSS &&
                (EVP_PKEY_CTX_choose_rsa_padding(pctx, KVRL_RSA_PAD_PSS) <= 0 ||
                 EVP_PKEY_CTX_choose_rsa_pss_saltlen(pctx, KVRL_RSA_PSS_SALTLEN_DIGEST) <= 0))) {
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
    } else if (EVP_DigestSign(md_ctx, nullptr, &sig_len, tbs, tbs_len) <= 0) {
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    } else {
        unsigned char *reserved = nullptr;
        size_t made = sig_len;
        if (!w.reserve_prefixed(sig_len, &reserved, 2) || EVP_DigestSign(md_ctx, reserved, &made, tbs, tbs_len) <= 0 ||
            !w.claim_prefixed(made, &sig, 2) || sig != reserved) {
            SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        } else {
            ok = true;
        }
    }
    KVRL_FREE(tbs);
    EVP_MD_CTX_free(md_ctx);
    return ok;
}

// One number with a 2-byte length, left-padded with zeros to `width`
// bytes when that is longer than the number (RFC 5246 section 7.4.3 asks
// dh_Ys to have the length of dh_p).
bool put_number(KVRL_PKT_WRITER *pkt, const BIGNUM *n, size_t width) {
    const size_t bytes = (size_t(BN_num_bits(n)) + 7) / 8;
    const size_t len = std::max(width, bytes);
    unsigned char *out = nullptr;
    kvrl::PacketWriterRef w(pkt);
    if (!w.reserve_prefixed(len, &out, 2)) {
        return false;
    }
    if (out != nullptr) {
        std::memset(out, 0, len - bytes);
        if (BN_bn2bin(n, out + (len - bytes)) != int(bytes)) {
            return false;
        }
    }
    return w.claim_prefixed(len, &out, 2);
}

// The ephemeral finite-field key of a DHE ServerKeyExchange and its
// ServerDHParams: a named ffdhe group both sides support (RFC 7919), else
// the automatic or the configured parameters.
bool write_dhe_params(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (s->session == nullptr || s->cert == nullptr) {
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    const int group = tls1_find_shared_group(s, -2, kGroupsFiniteField);
    if (group != 0) {
        // A key made earlier would be lost under the new one.
        if (s->tls_state.own_ephemeral_key != nullptr) {
            SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return false;
        }
        s->session->kex_group = static_cast<uint32_t>(group);
        s->tls_state.own_ephemeral_key = ssl_generate_pkey_group(s, static_cast<uint16_t>(group));
        if (s->tls_state.own_ephemeral_key == nullptr) {
            if (!kvrl_statem_has_failed(s)) {
                SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return false;
        }
    } else {
        kvrl::own::Pkey automatic;
        EVP_PKEY *params = nullptr;
        if (s->cert->dh_params_auto != 0) {
            automatic.reset(kvrl::ssl::ssl_pick_dh_params(s));
            params = automatic.get();
        } else {
            params = s->cert->dh_params;
        }
        if (params == nullptr) {
            SKE_FATAL(s, AD_INTERNAL_ERROR, SSL_R_MISSING_TMP_DH_KEY);
            return false;
        }
        if (kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_tmp_dh, EVP_PKEY_get_security_bits(params), 0,
                                                 params) == 0) {
            SKE_FATAL(s, AD_HANDSHAKE_FAILURE, SSL_R_DH_KEY_TOO_SMALL);
            return false;
        }
        if (s->tls_state.own_ephemeral_key != nullptr) {
            SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return false;
        }
        s->tls_state.own_ephemeral_key = ssl_generate_key_from_params(s, params);
        if (s->tls_state.own_ephemeral_key == nullptr) {
            SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
            return false;
        }
    }
    BIGNUM *p = nullptr, *g = nullptr, *pub = nullptr;
    bool ok = EVP_PKEY_get_bignum_param(s->tls_state.own_ephemeral_key, "p", &p) == 1 &&
              EVP_PKEY_get_bignum_param(s->tls_state.own_ephemeral_key, "g", &g) == 1 &&
              EVP_PKEY_get_bignum_param(s->tls_state.own_ephemeral_key, "pub", &pub) == 1;
    if (!ok) {
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    } else if (!put_number(pkt, p, 0) || !put_number(pkt, g, 0) || !put_number(pkt, pub, size_t(BN_num_bytes(p)))) {
        ok = false;
        SKE_FATAL(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    BN_free(p);
    BN_free(g);
    BN_free(pub);
    return ok;
}

// The certificate_types of a TLS 1.0-1.2 CertificateRequest, behind their
// one-byte length: the configured list, else the kinds this side accepts.
bool write_cert_types(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    kvrl::PacketWriterRef w(pkt);
    auto types = w.prefixed(1);
    return w.ok() && ssl3_write_certificate_types(s, pkt) != 0 && types.close();
}
}  // namespace

using namespace kvrl::srvr;

STATEM_CONSTRUCT_RESULT tls_construct_server_hello(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    kvrl::PacketWriterRef w(pkt);
    const bool hrr = s->hrr_state == HRR_RECEIVED;
    const bool d = dtls(s);
    const bool v13 = tls13(s);
    // 1, 2. legacy_version and random (RFC 8446 section 4.1.3).
    int version = s->version;
    if (v13 || hrr) {
        version = d ? DTLS1_2_VERSION : TLS1_2_VERSION;
    }
    if (!w.put_u16(static_cast<uint16_t>(version)) ||
        !w.put(hrr ? std::span<const uint8_t>(kHelloRetryRandom)
                   : std::span<const uint8_t>(s->tls_state.server_random, sizeof s->tls_state.server_random))) {
        return INTERNAL_ERROR(s);
    }
    // 3. A new session that will not be cached gets no id.
    if ((session_ctx(s)->session_cache_mode & SSL_SESS_CACHE_SERVER) == 0 && s->session_reused == 0 &&
        s->session != nullptr) {
        s->session->session_id_length = 0;
    }
    // 4. legacy_session_id_echo.
    const unsigned char *sid = nullptr;
    size_t sid_len = 0;
    if (v13 || hrr) {
        if (!d) {
            sid = s->sent_session_id;
            sid_len = s->sent_session_id_len;
        }
    } else if (s->session != nullptr) {
        sid = s->session->session_id;
        sid_len = s->session->session_id_length;
    }
    if (sid_len > 32) {
        return INTERNAL_ERROR(s);
    }
    size_t code_len = 0;
    if (!w.put_u8(static_cast<uint8_t>(sid_len)) || !w.put(std::span<const uint8_t>(sid, sid_len)) ||
        s->tls_state.new_suite == nullptr || ssl3_write_cipher_code(s->tls_state.new_suite, pkt, &code_len) == 0 ||
        !w.put_u8(0)) {
        return INTERNAL_ERROR(s);
    }
    // 6. Extensions.
    const unsigned int context = hrr   ? EXT_CTX_HELLO_RETRY_REQUEST
                                 : v13 ? EXT_CTX_TLS1_3_SERVER_HELLO
                                       : EXT_CTX_TLS1_2_SERVER_HELLO;
    if (!extensions(s, pkt, context)) {
        return CONSTRUCT_ERROR;
    }
    if (hrr) {
        // 7. The second ClientHello starts over, with the first one kept in
        // the transcript only as its hash (RFC 8446 section 4.4.1).
        SSL_SESSION_release(s->session);
        s->session = nullptr;
        s->session_reused = 0;
        if ((s->ech.ech_success == 1 || s->ech.ech_backend == 1) && !kvrl::ech::server_write_hrr_signal(s, pkt)) {
            return INTERNAL_ERROR(s);
        }
        if (create_synthetic_message_hash(s, nullptr, 0, nullptr, 0) == 0) {
            return CONSTRUCT_ERROR;
        }
        return CONSTRUCT_SUCCESS;
    }
    // The acceptance signal of an ECH offer we opened ends the random.
    if (v13 && (s->ech.ech_success == 1 || s->ech.ech_backend == 1) && !kvrl::ech::server_write_signal(s, pkt)) {
        return INTERNAL_ERROR(s);
    }
    // A server with ECH keys tells the application how each hello went,
    // accepted or not.
    if (!kvrl::ech::run_callback(s)) {
        return INTERNAL_ERROR(s);
    }
    // 8. Without a CertificateVerify to check, the buffered transcript is
    // no longer needed.
    if ((s->verify_mode & SSL_VERIFY_PEER) == 0) {
        if (ssl3_digest_cached_records(s, 0) == 0) {
            return CONSTRUCT_ERROR;
        }
    }
    return CONSTRUCT_SUCCESS;
}

STATEM_CONSTRUCT_RESULT tls_construct_encrypted_extensions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    return extensions(s, pkt, EXT_CTX_ENCRYPTED_EXTENSIONS) ? CONSTRUCT_SUCCESS : CONSTRUCT_ERROR;
}

STATEM_CONSTRUCT_RESULT tls_construct_server_certificate(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    SSL_CERT_KEY_SLOT *slot = s->tls_state.handshake_key_slot;
    if (slot == nullptr) {
        return INTERNAL_ERROR(s);
    }
    // An empty certificate_request_context (RFC 8446 section 4.4.2).
    if (tls13(s) && !kvrl::PacketWriterRef(pkt).put_u8(0)) {
        return INTERNAL_ERROR(s);
    }
    switch (s->extension_state.server_cert_type) {
    case 0:
        return ssl3_output_cert_chain(s, pkt, slot, 0) != 0 ? CONSTRUCT_SUCCESS : CONSTRUCT_ERROR;
    case 2:
        return tls_output_rpk(s, pkt, slot) != 0 ? CONSTRUCT_SUCCESS : CONSTRUCT_ERROR;
    default:
        return INTERNAL_ERROR(s);
    }
}

namespace {

// Whether a successful response speaks for `cert`: one of its single
// responses names the certificate's serial number and the hash of its
// issuer's name (the hash algorithm of the first one, SHA-1 when it names
// none). A response of another status goes out as it is. Nothing found
// here leaves an error behind.
bool response_is_for(SSL_CONNECTION *s, const OCSP_RESPONSE *resp, X509 *cert) {
    if (OCSP_RESPONSE_get_status(resp) != 0) {
        return true;
    }
    ERR_place_mark();
    bool match = false;
    OCSP_BASICRESP *bs = OCSP_response_get1_basic(resp);
    const int count = bs != nullptr ? OCSP_BASICRESP_count(bs) : 0;
    EVP_MD *md = nullptr;
    unsigned char name_hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    if (count > 0) {
        ASN1_OBJECT *md_oid = nullptr;
        auto *first = const_cast<OCSP_CERTID *>(OCSP_SINGLERESP_get0_certid(OCSP_BASICRESP_get0_response(bs, 0)));
        char name[50] = "SHA1";
        if (first != nullptr && OCSP_cert_id_get0_info(nullptr, &md_oid, nullptr, nullptr, first) == 1 &&
            md_oid != nullptr && OBJ_obj2txt(name, sizeof name, md_oid, 0) <= 0) {
            std::strcpy(name, "SHA1");
        }
        md = EVP_MD_fetch(s->base.ctx->libctx, name, s->base.ctx->propq);
        if (md == nullptr || X509_NAME_digest(X509_get0_issuer(cert), md, name_hash, &hash_len) != 1) {
            hash_len = 0;
        }
    }
    ASN1_OCTET_STRING *want = hash_len != 0 ? ASN1_OCTET_STRING_new() : nullptr;
    if (want != nullptr && ASN1_OCTET_STRING_set(want, name_hash, static_cast<int>(hash_len)) != 1) {
        ASN1_OCTET_STRING_free(want);
        want = nullptr;
    }
    for (int i = 0; want != nullptr && !match && i < count; ++i) {
        auto *id = const_cast<OCSP_CERTID *>(OCSP_SINGLERESP_get0_certid(OCSP_BASICRESP_get0_response(bs, i)));
        ASN1_OCTET_STRING *hash = nullptr;
        ASN1_INTEGER *serial = nullptr;
        match = id != nullptr && OCSP_cert_id_get0_info(&hash, nullptr, nullptr, &serial, id) == 1 && hash != nullptr &&
                serial != nullptr && ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert)) == 0 &&
                ASN1_OCTET_STRING_cmp(hash, want) == 0;
    }
    ASN1_OCTET_STRING_free(want);
    EVP_MD_free(md);
    OCSP_BASICRESP_free(bs);
    ERR_unwind_to_mark();
    return match;
}

}  // namespace

const OCSP_RESPONSE *get_ocsp_response_for_cert(SSL_CONNECTION *s, size_t chainidx) {
    // Position 0 is the leaf, position i the chain's certificate i - 1; a
    // self-signed one is its own authority and gets no response.
    const SSL_CERT_KEY_SLOT *slot = s->tls_state.handshake_key_slot;
    X509 *cert = nullptr;
    if (slot != nullptr) {
        cert = chainidx == 0 ? slot->certificate
               : chainidx - 1 < size_t(KOVREL_sk_count(slot->chain))
                   ? static_cast<X509 *>(KOVREL_sk_get(slot->chain, int(chainidx - 1)))
                   : nullptr;
    }
    if (cert == nullptr || X509_self_signed(cert, 0) == 1 || chainidx >= size_t(KOVREL_sk_count(s->ocsp_responses))) {
        return nullptr;
    }
    // A response for another certificate would only make the client
    // refuse ours.
    const auto *resp = static_cast<const OCSP_RESPONSE *>(KOVREL_sk_get(s->ocsp_responses, int(chainidx)));
    return resp != nullptr && response_is_for(s, resp, cert) ? resp : nullptr;
}

int tls_construct_cert_status_body(SSL_CONNECTION *s, const OCSP_RESPONSE *resp, KVRL_PKT_WRITER *pkt) {
    kvrl::PacketWriterRef w(pkt);
    const int len = i2d_OCSP_RESPONSE(resp, nullptr);
    unsigned char *out = nullptr;
    if (len <= 0 || !w.put_u8(static_cast<uint8_t>(s->extension_state.status_type)) ||
        !w.claim_prefixed(static_cast<size_t>(len), &out, 3) ||
        (out != nullptr && i2d_OCSP_RESPONSE(resp, &out) != len)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

STATEM_CONSTRUCT_RESULT tls_construct_cert_status(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    const OCSP_RESPONSE *resp = get_ocsp_response_for_cert(s, 0);
    if (resp == nullptr) {
        return CONSTRUCT_DONT_SEND;
    }
    return tls_construct_cert_status_body(s, resp, pkt) != 0 ? CONSTRUCT_SUCCESS : CONSTRUCT_ERROR;
}

STATEM_CONSTRUCT_RESULT tls_construct_server_key_exchange(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    using namespace kvrl::ciph;
    kvrl::PacketWriterRef w(pkt);
    const size_t params_start = w.total();
    const uint32_t kx = suite_kx(s);
    const uint32_t auth = suite_auth(s);
    if ((kx & kKxPSKFamily) != 0) {
        const char *hint = s->cert != nullptr ? s->cert->psk_identity_hint : nullptr;
        const size_t hint_len = hint != nullptr ? std::strlen(hint) : 0;
        if (hint_len > 256 || !w.put_prefixed({reinterpret_cast<const uint8_t *>(hint), hint_len}, 2)) {
            return INTERNAL_ERROR(s);
        }
    }
    if ((kx & (kKxPSK | kKxRSAPSK)) != 0) {
        // No parameters.
    } else if ((kx & kKxECDHEFamily) != 0) {
        if (s->tls_state.own_ephemeral_key != nullptr) {
            return INTERNAL_ERROR(s);
        }
        const int group = tls1_find_shared_group(s, -2, kGroupsCurves);
        if (group == 0) {
            kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_UNSUPPORTED_ELLIPTIC_CURVE);
            return CONSTRUCT_ERROR;
        }
        s->session->kex_group = static_cast<uint32_t>(group);
        s->tls_state.own_ephemeral_key = ssl_generate_pkey_group(s, static_cast<uint16_t>(group));
        if (s->tls_state.own_ephemeral_key == nullptr) {
            return CONSTRUCT_ERROR;
        }
        unsigned char *point = nullptr;
        const size_t point_len = EVP_PKEY_get1_encoded_pubkey(s->tls_state.own_ephemeral_key, &point);
        if (point_len == 0) {
            KVRL_FREE(point);
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EC_LIB);
            return CONSTRUCT_ERROR;
        }
        // ECParameters of a named curve (RFC 8422 section 5.4).
        const bool wrote =
            w.put_u8(3) && w.put_u16(static_cast<uint16_t>(group)) && w.put_prefixed({point, point_len}, 1);
        KVRL_FREE(point);
        if (!wrote) {
            return INTERNAL_ERROR(s);
        }
    } else if ((kx & kKxDHEFamily) != 0) {
        if (!write_dhe_params(s, pkt)) {
            return CONSTRUCT_ERROR;
        }
    } else {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_UNKNOWN_KEY_EXCHANGE_TYPE);
        return CONSTRUCT_ERROR;
    }
    const bool signed_params = (auth & (kAuthNULL | kAuthSRP)) == 0 && (kx & kKxPSKFamily) == 0;
    if (signed_params && !sign_key_exchange(s, w, params_start)) {
        return CONSTRUCT_ERROR;
    }
    return CONSTRUCT_SUCCESS;
}

STATEM_CONSTRUCT_RESULT tls_construct_certificate_request(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    kvrl::PacketWriterRef w(pkt);
    if (tls13(s)) {
        if (s->pha_state == PHA_REQUEST_PENDING) {
            // A fresh context names this post-handshake request (RFC 8446
            // section 4.3.2).
            KVRL_FREE(s->post_handshake_auth_context);
            s->post_handshake_auth_context_len = 0;
            s->post_handshake_auth_context = static_cast<unsigned char *>(KVRL_MALLOC(32));
            if (s->post_handshake_auth_context == nullptr) {
                return INTERNAL_ERROR(s);
            }
            if (RAND_bytes_ex(s->base.ctx->libctx, s->post_handshake_auth_context, 32, 0) <= 0) {
                return INTERNAL_ERROR(s);
            }
            s->post_handshake_auth_context_len = 32;
            if (!w.put_prefixed({s->post_handshake_auth_context, 32}, 1)) {
                return INTERNAL_ERROR(s);
            }
            if (tls13_restore_handshake_digest_for_pha(s) == 0) {
                return CONSTRUCT_ERROR;
            }
        } else if (!w.put_u8(0)) {
            return INTERNAL_ERROR(s);
        }
        if (!extensions(s, pkt, EXT_CTX_CERTIFICATE_REQUEST)) {
            return CONSTRUCT_ERROR;
        }
    } else {
        // RFC 5246 section 7.4.4: certificate types, with TLS 1.2 the
        // signature algorithms, then the CA names.
        if (!write_cert_types(s, pkt)) {
            return INTERNAL_ERROR(s);
        }
        if (kvrl::ssl::enc_flag_sigalgs & s->base.method->enc->version_flags) {
            const uint16_t *list = nullptr;
            const size_t count = tls12_sigalg_list_in_force(s, 1, &list);
            if (count == 0) {
                return INTERNAL_ERROR(s);
            }
            auto algs = w.prefixed(2);
            if (!w.ok() || tls12_copy_sigalgs(s, pkt, list, count) == 0 || !algs.close()) {
                return INTERNAL_ERROR(s);
            }
        }
        if (construct_ca_names(s, get_ca_names(s), pkt) == 0) {
            return CONSTRUCT_ERROR;
        }
    }
    s->tls_state.certificate_requested = 1;
    s->cert_request_count++;
    return CONSTRUCT_SUCCESS;
}

STATEM_CONSTRUCT_RESULT tls_construct_server_done(SSL_CONNECTION *s, KVRL_PKT_WRITER * /*pkt*/) {
    if (s->tls_state.certificate_requested == 0) {
        if (ssl3_digest_cached_records(s, 0) == 0) {
            return CONSTRUCT_ERROR;
        }
    }
    return CONSTRUCT_SUCCESS;
}
