// The handshake messages both roles share: Finished, ChangeCipherSpec and
// KeyUpdate; and the set-up and completion of a handshake with the saving
// of the transcript digest for post-handshake authentication.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_lib"

#include "statem_local.h"

#include "statem_dtls.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/ct.h"
#include "../record/recordmethod.h"
#include "../ssl_cert.h"
#include "../ssl_ciph.h"
#include "../ssl_choose.h"
#include "../ssl_groups.h"
#include "../ssl_kex.h"
#include "../ssl_session.h"

#include <atomic>
#include <cstring>

// Owned by the client's flight processing, which may be linked without
// this file's callers.

namespace {

constexpr uint64_t kOptMiddleboxCompat = 0x100000;
constexpr uint64_t kOptNoCompression = 0x20000;
constexpr size_t kMaxFinished = 64;
// The MD5-SHA1 row of the context's digest table, which TLS 1.1 and older
// need for their PRF and signatures.
constexpr size_t kMd5Sha1Index = 9;
// SSL_control's command that sets the lowest version a connection allows.
constexpr int kCtrlSetMinProtoVersion = 123;

void count(int32_t &counter) { std::atomic_ref<int32_t>(counter).fetch_add(1, std::memory_order_relaxed); }

SSL *obj(SSL_CONNECTION *s) { return &s->base; }

const KVRL_RECORD_LAYER_METHOD *read_method(SSL_CONNECTION *s) {
    return s->record_front.read_layer != nullptr ? s->record_front.read_method : nullptr;
}

// Whether decrypted bytes wait behind the message, in the rest of its
// record the front end holds or in records the record layer holds: a
// message that changes keys must end its record (RFC 8446 section 5.1).
bool input_pending(SSL_CONNECTION *s) { return ssl_rlayer_has_processed_input(&s->record_front) != 0; }

bool install_keys(SSL_CONNECTION *s, int selector) {
    return s->base.method->enc->install_direction_keys(s, selector) != 0;
}

// Whether the security callback lets the group be used (RFC 8446 section
// 4.2.8's key shares are only taken from groups that pass it).
bool group_passes_security(SSL_CONNECTION *s, uint16_t group_id) {
    return tls1_group_passes_security(s, group_id, kvrl::ssl::secop_curve_check) != 0;
}

SSL_INFO_CB info_callback(const SSL_CONNECTION *s) { return s->info_cb != nullptr ? s->info_cb : s->base.ctx->info_cb; }

}  // namespace

// ---- Finished ----

STATEM_CONSTRUCT_RESULT tls_construct_finished(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    const bool tls13 = kvrl_statem_is_tls13(s);
    if (!s->server && s->pha_state != PHA_REQUESTED) {
        s->handshake_machine.cleanup_on_finish = 1;
    }
    // With early data or middlebox compatibility the client's post-work has
    // not installed its handshake write keys yet.
    if (!s->server && tls13 && (s->tls_state.state_flags & S3FLAG_QUIC) == 0 &&
        (s->early_data_state != EARLY_PROGRESS_NONE ||
         (!kvrl::ssl::is_dtls(s) && (s->options & kOptMiddleboxCompat) != 0)) &&
        s->cert_request_state == CERT_REQ_NONE &&
        !install_keys(s, kvrl::ssl::cs_client | kvrl::ssl::cs_write | kvrl::ssl::cs_handshake)) {
        return CONSTRUCT_ERROR;
    }
    const SSL_ENC_METHOD *enc = s->base.method->enc;
    const char *label = s->server ? enc->server_label : enc->client_label;
    const size_t label_len = s->server ? enc->server_label_length : enc->client_label_length;
    SSL_TLS_STATE &ts = s->tls_state;
    const size_t len = enc->compute_finished_mac(s, label, label_len, ts.own_finished_value);
    if (len == 0 || len > kMaxFinished) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return CONSTRUCT_ERROR;
    }
    ts.own_finished_value_len = len;
    if (!kvrl::PacketWriterRef(pkt).put({ts.own_finished_value, len})) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    if (!tls13 && s->session != nullptr &&
        !ssl_log_labelled_secret(s, "CLIENT_RANDOM", s->session->master_key, s->session->master_key_length)) {
        return CONSTRUCT_ERROR;
    }
    unsigned char *prev = s->server ? s->previous_server_finished : s->previous_client_finished;
    std::memcpy(prev, ts.own_finished_value, len);
    (s->server ? s->previous_server_finished_len : s->previous_client_finished_len) = len;
    return CONSTRUCT_SUCCESS;
}

// CT: the comparison of the received value with the expected one takes the
// same time wherever they differ; only the lengths (public) steer branches.
STATEM_MSG_RESULT tls_process_finished(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    const bool was_first = kvrl_statem_first_handshake(s);
    const bool tls13 = kvrl_statem_is_tls13(s);
    const KVRL_RECORD_LAYER_METHOD *rm = read_method(s);
    if (tls13 && kvrl::ssl::is_dtls(s)) {
        // DTLS 1.3 Finished comes under handshake keys, epoch 2 or later.
        uint64_t epoch = 0;
        if (rm == nullptr || rm->get_epoch == nullptr || !rm->get_epoch(s->record_front.read_layer, &epoch) ||
            epoch < 2) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
            return MSG_RESULT_ERROR;
        }
    }
    if (s->server) {
        if (rm != nullptr && rm->set_plain_alerts != nullptr) {
            kvrl::call_app(rm->set_plain_alerts, s->record_front.read_layer, 0);
        }
        if (s->pha_state != PHA_REQUESTED) {
            s->handshake_machine.cleanup_on_finish = 1;
        }
        if (tls13 && !tls13_save_handshake_digest_for_pha(s)) {
            return MSG_RESULT_ERROR;
        }
    }
    if (tls13) {
        if (input_pending(s)) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_NOT_ON_RECORD_BOUNDARY);
            return MSG_RESULT_ERROR;
        }
    } else if (!s->ccs_received) {
        kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_GOT_A_FIN_BEFORE_A_CCS);
        return MSG_RESULT_ERROR;
    }
    s->ccs_received = 0;
    SSL_TLS_STATE &ts = s->tls_state;
    const size_t len = ts.peer_finished_value_len;
    const kvrl::PacketReader mac(*pkt);
    if (mac.remaining() != len) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_DIGEST_LENGTH);
        return MSG_RESULT_ERROR;
    }
    // Whether the values match is what the peer learns from our answer.
    if (kvrl::ct::declassify(CRYPTO_mem_differ(mac.data(), ts.peer_finished_value, len)) != 0) {
        kvrl_statem_fatal_error(s, AD_DECRYPT_ERROR, SSL_R_DIGEST_CHECK_FAILED);
        return MSG_RESULT_ERROR;
    }
    if (len > kMaxFinished) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return MSG_RESULT_ERROR;
    }
    std::memcpy(s->server ? s->previous_client_finished : s->previous_server_finished, ts.peer_finished_value, len);
    (s->server ? s->previous_client_finished_len : s->previous_server_finished_len) = len;

    if (tls13 && !s->server) {
        size_t master_len = 0;
        if (!s->base.method->enc->derive_master_secret(s, kvrl::ssl::tls13_secret(s, kvrl::ssl::ts_master),
                                                       kvrl::ssl::tls13_secret(s, kvrl::ssl::ts_handshake), 0,
                                                       &master_len) ||
            !tls13_save_server_finished_transcript(s)) {
            return MSG_RESULT_ERROR;
        }
        if ((ts.state_flags & S3FLAG_QUIC) == 0 &&
            !install_keys(s, kvrl::ssl::cs_client | kvrl::ssl::cs_read | kvrl::ssl::cs_application)) {
            return MSG_RESULT_ERROR;
        }
        if (!tls_process_initial_server_flight(s)) {
            return MSG_RESULT_ERROR;
        }
    } else if (tls13 && s->pha_state != PHA_REQUESTED &&
               !install_keys(s, kvrl::ssl::cs_server | kvrl::ssl::cs_read | kvrl::ssl::cs_application)) {
        return MSG_RESULT_ERROR;
    }
    if (was_first && !kvrl_statem_first_handshake(s) && rm != nullptr && rm->set_first_handshake != nullptr) {
        rm->set_first_handshake(s->record_front.read_layer, 0);
    }
    return MSG_RESULT_FINISHED_READING;
}

// ---- ChangeCipherSpec ----

STATEM_CONSTRUCT_RESULT tls_construct_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (!kvrl::PacketWriterRef(pkt).put_u8(1)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    return CONSTRUCT_SUCCESS;
}

STATEM_MSG_RESULT tls_process_change_cipher_spec(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    const bool dtls = kvrl::ssl::is_dtls(s);
    // The TLS header reader took the one 0x01 byte; the pre-standard DTLS
    // version carries a 2-byte sequence number behind it.
    const size_t want = dtls && s->version == DTLS1_BAD_VER ? 2 : 0;
    if (kvrl::PacketReader(*pkt).remaining() != want) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_CHANGE_CIPHER_SPEC);
        return MSG_RESULT_ERROR;
    }
    if (s->tls_state.new_suite == nullptr) {
        kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_CCS_RECEIVED_EARLY);
        return MSG_RESULT_ERROR;
    }
    s->ccs_received = 1;
    if (!ssl3_do_change_cipher_spec(s)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return MSG_RESULT_ERROR;
    }
    // The pre-standard DTLS version counts the ChangeCipherSpec as a
    // handshake message: the Finished behind it has the next number.
    if (dtls && s->version == DTLS1_BAD_VER && s->dtls_state != nullptr) {
        ++s->dtls_state->hs_read_seq;
    }
    return MSG_RESULT_CONTINUE_READING;
}

// ---- KeyUpdate (RFC 8446 section 4.6.3) ----

STATEM_CONSTRUCT_RESULT tls_construct_key_update(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (s->key_update < 0 || !kvrl::PacketWriterRef(pkt).put_uint(static_cast<uint64_t>(s->key_update), 1)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return CONSTRUCT_ERROR;
    }
    s->key_update = -1;
    return CONSTRUCT_SUCCESS;
}

STATEM_MSG_RESULT tls_process_key_update(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    if (input_pending(s)) {
        kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_NOT_ON_RECORD_BOUNDARY);
        return MSG_RESULT_ERROR;
    }
    kvrl::PacketReader r(*pkt);
    uint8_t value = 0;
    if (r.remaining() != 1 || !r.get_u8(value)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_KEY_UPDATE);
        return MSG_RESULT_ERROR;
    }
    if (value > 1) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_UPDATE);
        return MSG_RESULT_ERROR;
    }
    if (value == 1) {
        // The answer never requests an update in turn, so two peers cannot
        // make each other update forever.
        s->key_update = 0;
        if (kvrl::ssl::is_dtls(s) && kvrl_statem_is_tls13(s)) {
            kvrl_statem_set_handshaking(s, 1);
        }
    }
    return tls13_update_key(s, 0) ? MSG_RESULT_FINISHED_READING : MSG_RESULT_ERROR;
}

// ---- Set-up and completion ----

int tls_setup_handshake(SSL_CONNECTION *s) {
    // A transcript that cannot be started has reported why.
    if (ssl3_init_finished_mac(s) == 0) {
        return 0;
    }
    std::memset(s->ext_sent_flags, 0, sizeof s->ext_sent_flags);
    int lo = 0;
    int hi = 0;
    if (ssl_compute_enabled_version_range(s, &lo, &hi, nullptr) != 0) {
        kvrl_statem_fatal_error(s, AD_PROTOCOL_VERSION, SSL_R_NO_PROTOCOLS_AVAILABLE);
        return 0;
    }
    const bool dtls = kvrl::ssl::is_dtls(s);
    const int v12 = dtls ? DTLS1_2_VERSION : TLS1_2_VERSION;
    SSL_CTX *ctx = s->base.ctx;
    if (ctx->digest_impls[kMd5Sha1Index] == nullptr) {
        if (ssl_compare_versions(s, hi, v12) < 0) {
            kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_SUITABLE_DIGEST_ALGORITHM,
                                    "The max supported SSL/TLS version needs the MD5-SHA1 digest but it is not "
                                    "available in the loaded providers. Use (D)TLSv1.2 or above, or load different "
                                    "providers");
            return 0;
        }
        if (ssl_compare_versions(s, lo, v12) < 0 && SSL_control(obj(s), kCtrlSetMinProtoVersion, v12, nullptr) == 0) {
            kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, ERR_R_INTERNAL_ERROR);
            return 0;
        }
    }
    const bool first = kvrl_statem_first_handshake(s);
    SSL_CTX *sctx = s->cache_context != nullptr ? s->cache_context : ctx;
    if (s->server) {
        KOVREL_SK *suites = ssl_get_cipher_list_stack(obj(s));
        const int n = suites != nullptr ? KOVREL_sk_count(suites) : 0;
        for (int i = 0; i < n; ++i) {
            const auto *c = static_cast<const SSL_CIPHER_SUITE *>(KOVREL_sk_get(suites, i));
            const int cmin = dtls ? c->min_dtls_version : c->min_tls_version;
            const int cmax = dtls ? c->max_dtls_version : c->max_tls_version;
            if (cmin <= 0 || cmax <= 0) {
                continue;
            }
            if (ssl_compare_versions(s, cmin, hi) <= 0 && ssl_compare_versions(s, hi, cmax) <= 0) {
                if (first) {
                    count(sctx->stat_accept);
                } else {
                    count(ctx->stat_accept_renegotiate);
                    s->tls_state.certificate_requested = 0;
                }
                return 1;
            }
        }
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_CIPHERS_AVAILABLE,
                                "No ciphers enabled for max supported SSL/TLS version");
        return 0;
    }
    count(first ? sctx->stat_connect : sctx->stat_connect_renegotiate);
    // A zero random makes the ClientHello draw a new one.
    std::memset(s->tls_state.client_random, 0, sizeof s->tls_state.client_random);
    s->session_reused = 0;
    s->cert_request_state = CERT_REQ_NONE;
    if (dtls) {
        s->handshake_machine.use_timer = 1;
    }
    return 1;
}

STATEM_WORK_RESULT tls_finish_handshake(SSL_CONNECTION *s, STATEM_WORK_RESULT, int clearbufs, int stop) {
    const bool cleanup = s->handshake_machine.cleanup_on_finish != 0;
    const bool tls13 = kvrl_statem_is_tls13(s);
    const bool dtls = kvrl::ssl::is_dtls(s);
    if (clearbufs) {
        if (!dtls) {
            // DTLS keeps the buffer for late retransmissions.
            BUF_MEM_release(s->message_buffer);
            s->message_buffer = nullptr;
        }
        if (!ssl_remove_wbio_buffer(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return WORK_RESULT_ERROR;
        }
        s->message_bytes = 0;
    }
    if (!s->server && tls13 && s->pha_state == PHA_REQUESTED) {
        s->pha_state = PHA_OFFERED;
    }
    if (cleanup) {
        s->extension_state.ticket_expected = 0;
        s->renegotiate = 0;
        s->new_session = 0;
        s->handshake_machine.cleanup_on_finish = 0;
        ssl3_clear_key_block(s);
        SSL_CTX *sctx = s->cache_context != nullptr ? s->cache_context : s->base.ctx;
        if (s->server) {
            // TLS 1.3 caches while it writes NewSessionTicket.
            if (!tls13) {
                ssl_cache_session_after_handshake(s, SSL_SESS_CACHE_SERVER);
            }
            count(s->base.ctx->stat_accept_good);
            s->handshake_entry = kvrl_statem_accept;
        } else {
            if (tls13) {
                // TLS 1.3 tickets are for one use (RFC 8446 section
                // 4.6.1); new ones arrive as NewSessionTicket.
                if ((sctx->session_cache_mode & SSL_SESS_CACHE_CLIENT) != 0) {
                    SSL_CTX_evict_session(sctx, s->session);
                }
            } else {
                ssl_cache_session_after_handshake(s, SSL_SESS_CACHE_CLIENT);
            }
            if (s->session_reused) {
                count(sctx->stat_hit);
            }
            s->handshake_entry = kvrl_statem_connect;
            count(sctx->stat_connect_good);
        }
        if (dtls) {
            // RFC 6347 section 4.2.2: every handshake starts its message
            // numbers at 0, so a renegotiation is numbered afresh; DTLS 1.3
            // numbers on across its post-handshake messages. Messages held
            // for later in this handshake have no place in the next one.
            const int v = s->version;
            DTLS_CONN_STATE *d = s->dtls_state;
            if (d != nullptr && (v == DTLS1_VERSION || v == DTLS1_2_VERSION || v == DTLS1_BAD_VER)) {
                d->hs_write_seq = 0;
                d->next_hs_write_seq = 0;
                d->hs_read_seq = 0;
            }
            dtls1_purge_received_messages(s);
        }
    }
    SSL_INFO_CB cb = info_callback(s);
    if (!(dtls && tls13 && s->key_update != -1)) {
        kvrl_statem_set_handshaking(s, 0);
    }
    if (cb != nullptr && (cleanup || !tls13 || kvrl_statem_first_handshake(s))) {
        kvrl::call_app(cb, static_cast<const SSL *>(s->user_object), INFO_HANDSHAKE_DONE, 1);
    }
    if (!stop) {
        kvrl_statem_set_handshaking(s, 1);
        return WORK_RESULT_FINISHED_CONTINUE;
    }
    return WORK_RESULT_FINISHED_STOP;
}

int tls13_save_handshake_digest_for_pha(SSL_CONNECTION *s) {
    if (s->post_handshake_auth_digest != nullptr) {
        return 1;
    }
    if (ssl3_digest_cached_records(s, 1) == 0) {
        return 0;
    }
    s->post_handshake_auth_digest = EVP_MD_CTX_new();
    if (s->post_handshake_auth_digest == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (!EVP_MD_CTX_copy_ex(s->post_handshake_auth_digest, s->transcript_digest)) {
        EVP_MD_CTX_free(s->post_handshake_auth_digest);
        s->post_handshake_auth_digest = nullptr;
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int tls13_restore_handshake_digest_for_pha(SSL_CONNECTION *s) {
    if (s->post_handshake_auth_digest == nullptr || s->transcript_digest == nullptr ||
        !EVP_MD_CTX_copy_ex(s->transcript_digest, s->post_handshake_auth_digest)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

void ssl3_clear_key_block(SSL_CONNECTION *s) {
    KOVREL_clear_free(s->tls_state.pending_key_block, s->tls_state.pending_key_block_len);
    s->tls_state.pending_key_block = nullptr;
    s->tls_state.pending_key_block_len = 0;
}

int ssl_group_in_list(SSL_CONNECTION *s, uint16_t group_id, const uint16_t *groups, size_t num_groups, int checkallow,
                      size_t *pos) {
    if (groups == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < num_groups; ++i) {
        if (groups[i] != group_id) {
            continue;
        }
        if (checkallow && !group_passes_security(s, group_id)) {
            continue;
        }
        if (pos != nullptr) {
            *pos = i;
        }
        return 1;
    }
    return 0;
}

int ssl_compression_allowed(SSL_CONNECTION *s) {
    if ((s->options & kOptNoCompression) != 0) {
        return 0;
    }
    return kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_compression, 0, 0, nullptr);
}
