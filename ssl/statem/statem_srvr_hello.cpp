// The server's reading of a ClientHello: the message split into the parsed
// record without deciding anything, then, in two resumable stages, the
// choices taken from it (version, cookie, suites, session, compression,
// extensions, server random, certificate) with the ClientHello, status and
// ALPN callbacks.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_srvr"

#include "statem_srvr_local.h"

#include "../d1_lib.h"
#include "statem_dtls.h"

#include "../ech/ech_local.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>
#include <vector>

namespace kvrl::srvr {

namespace {

bool first_handshake(const SSL_CONNECTION *s) {
    return s->tls_state.own_finished_value_len == 0 || s->tls_state.peer_finished_value_len == 0;
}

constexpr uint16_t kRenegotiationScsv = 0x00FF;
constexpr uint16_t kFallbackScsv = 0x5600;
// I/O wait reasons the callbacks set.
constexpr int32_t kWaitNothing = 1;
constexpr int32_t kWaitCertificateLookup = 4;
constexpr int32_t kWaitClientHelloCallback = 7;
// Results of the status and ALPN callbacks.
constexpr int kCallbackOk = 0;
constexpr int kCallbackNoAck = 3;

}  // namespace

void free_client_hello(SSL_CONNECTION *s) {
    SSL_CLIENT_HELLO_RECORD *ch = s->clienthello;
    if (ch == nullptr) {
        return;
    }
    KVRL_FREE(ch->collected_extensions);
    KVRL_FREE(ch);
    s->clienthello = nullptr;
}

// Reads the ClientHello's fields up to the DTLS cookie (legacy_version,
// random, session id, cookie) into `out`: 0 when they are well formed,
// else the decode_error reason.  No field is trusted further than its own
// length prefix: every vector is taken as a bounded sub-reader.
int parse_client_hello_head(SSL_CONNECTION *s, PacketReader &body, SSL_CLIENT_HELLO_RECORD *out) {
    uint16_t legacy_version = 0;
    if (!body.get_u16(legacy_version)) {
        return SSL_R_LENGTH_TOO_SHORT;
    }
    out->legacy_version = legacy_version;
    PacketReader sid, cookie;
    if (!body.copy(std::span<uint8_t>(out->random, sizeof out->random)) || !body.get_prefixed(1, sid) ||
        sid.remaining() > sizeof out->legacy_session_id) {
        return SSL_R_LENGTH_MISMATCH;
    }
    out->legacy_session_id_len = static_cast<uint32_t>(sid.remaining());
    std::memcpy(out->legacy_session_id, sid.data(), sid.remaining());
    if (dtls(s)) {
        if (!body.get_prefixed(1, cookie)) {
            return SSL_R_LENGTH_MISMATCH;
        }
        out->cookie_len = static_cast<uint32_t>(cookie.remaining());
        std::memcpy(out->cookie, cookie.data(), cookie.remaining());
    }
    return 0;
}

// Reads the rest (cipher suites, compression methods and the optional
// extensions block, after which nothing may follow): 0 or the reason.
int parse_client_hello_tail(PacketReader &body, SSL_CLIENT_HELLO_RECORD *out) {
    PacketReader suites, comp;
    if (!body.get_prefixed(2, suites) || !body.get_prefixed(1, comp)) {
        return SSL_R_LENGTH_MISMATCH;
    }
    out->cipher_suites = suites.c();
    out->legacy_compression_methods_len = static_cast<uint32_t>(comp.remaining());
    std::memcpy(out->legacy_compression_methods, comp.data(), comp.remaining());
    PacketReader exts;
    if (!body.empty() && (!body.get_prefixed(2, exts) || !body.empty())) {
        return SSL_R_LENGTH_MISMATCH;
    }
    out->extensions = exts.c();
    return 0;
}

}  // namespace kvrl::srvr

using namespace kvrl::srvr;

STATEM_MSG_RESULT tls_process_client_hello(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    // Encrypted Client Hello comes before everything else: an inner
    // ClientHello relayed by a client-facing server is kept for the
    // acceptance signal, and an outer one that one of our keys opens is
    // replaced by its inner hello.  Only a TLS connection's first handshake
    // carries either.
    if (!dtls(s) && first_handshake(s) && pkt->remaining != 0) {
        SSL_ECH_STATE &e = s->ech;
        // The answer to a HelloRetryRequest goes on with the ECH transcript
        // of the first ClientHello; any other starts anew.
        const bool hrr_pending = s->hrr_state == HRR_RECEIVED;
        if (!hrr_pending) {
            kvrl::ech::free_bytes(e.ech_transcript, e.ech_transcript_len);
        }
        // The offsets kept are the previous ClientHello's: this one is
        // scanned anew.
        e.ech_ch_offsets.valid = 0;
        size_t sessid = 0;
        size_t exts_at = 0;
        size_t echoffset = 0;
        uint16_t echtype = 0;
        int inner = 0;
        size_t snioffset = 0;
        if (kvrl_ech_get_ch_offsets(s, pkt, &sessid, &exts_at, &echoffset, &echtype, &inner, &snioffset) != 1) {
            return MSG_RESULT_ERROR;
        }
        const bool inner_hello = echoffset != 0 && echtype == KVRL_ECH_CURRENT_VERSION && inner == 1;
        // The second ClientHello must come as the first did: a relayed
        // inner hello again, or an outer one with the offer again.
        const bool backend_before = e.ech_backend == 1;
        if (hrr_pending && backend_before && !inner_hello) {
            kvrl_statem_fatal_error(s, echoffset == 0 ? AD_MISSING_EXTENSION : AD_ILLEGAL_PARAMETER,
                                    echoffset == 0 ? SSL_R_TLSV13_ALERT_MISSING_EXTENSION : SSL_R_BAD_EXTENSION);
            return MSG_RESULT_ERROR;
        }
        if (hrr_pending && inner_hello && !backend_before) {
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
            return MSG_RESULT_ERROR;
        }
        if (inner_hello) {
            // An inner ClientHello that a client-facing server opened and
            // relayed to us (split mode): it is the transcript as it
            // stands, and our ServerHello carries the acceptance signal
            // over it.  The keys are the front end's: a back end needs
            // none of its own.  The marker's own form is checked by its
            // handler when we hold a store.
            e.ech_backend = 1;
            e.ech_attempted = 1;
            e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
            e.ech_done = 1;
            e.ech_grease = 0;
            kvrl::ech::free_bytes(e.ech_inner_hello, e.ech_inner_hello_len);
            const size_t copy_len = 4 + pkt->remaining;
            auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(copy_len));
            kvrl::PacketWriter w;
            if (copy == nullptr || !w.init_fixed({copy, copy_len}) || !w.put_u8(MT_CLIENT_HELLO) ||
                !w.put_u24(static_cast<uint32_t>(pkt->remaining)) || !w.put({pkt->curr, pkt->remaining}) ||
                !w.finish()) {
                KVRL_FREE(copy);
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return MSG_RESULT_ERROR;
            }
            e.ech_inner_hello = copy;
            e.ech_inner_hello_len = static_cast<uint32_t>(copy_len);
            if (ech_append_transcript(s, e.ech_inner_hello, e.ech_inner_hello_len, 0) != 1) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return MSG_RESULT_ERROR;
            }
        } else if (kvrl::ech::server_keys(s)) {
            // Accepted on the first ClientHello: the second must carry the
            // offer, and it must open.
            const bool accepted_before = hrr_pending && e.ech_success == 1;
            if (accepted_before && echoffset == 0) {
                kvrl_statem_fatal_error(s, AD_MISSING_EXTENSION, SSL_R_TLSV13_ALERT_MISSING_EXTENSION);
                return MSG_RESULT_ERROR;
            }
            if (kvrl_ech_early_decrypt(s, pkt, pkt) != 1) {
                return MSG_RESULT_ERROR;
            }
            if (accepted_before && e.ech_success != 1) {
                kvrl_statem_fatal_error(s, AD_DECRYPT_ERROR, ERR_R_INTERNAL_ERROR);
                return MSG_RESULT_ERROR;
            }
        }
    }

    // A failure from here on keeps nothing of this ClientHello: neither
    // the record nor the copy of an inner ClientHello made for it.
    SSL_CLIENT_HELLO_RECORD *ch = nullptr;
    auto fail = [&]() {
        if (ch != nullptr) {
            KVRL_FREE(ch->collected_extensions);
            KVRL_FREE(ch);
        }
        s->clienthello = nullptr;
        kvrl::ech::free_bytes(s->ech.ech_inner_hello, s->ech.ech_inner_hello_len);
        return MSG_RESULT_ERROR;
    };

    // Renegotiation gate.
    if (s->renegotiate == 0 && !first_handshake(s)) {
        if (tls13(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return fail();
        }
        if ((s->options & opt_no_renegotiation) != 0 || (s->options & opt_client_renegotiation) == 0 ||
            (s->tls_state.secure_renegotiation == 0 && (s->options & opt_legacy_renegotiation) == 0)) {
            ssl3_emit_alert(s, ALERT_LEVEL_WARNING, AD_NO_RENEGOTIATION);
            return MSG_RESULT_FINISHED_READING;
        }
        s->renegotiate = 1;
        s->new_session = 1;
    }

    free_client_hello(s);
    ch = static_cast<SSL_CLIENT_HELLO_RECORD *>(KVRL_ZALLOC(sizeof(SSL_CLIENT_HELLO_RECORD)));
    if (ch == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return fail();
    }
    kvrl::PacketReader body(*pkt);
    if (const int reason = parse_client_hello_head(s, body, ch); reason != 0) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, reason);
        return fail();
    }

    // A DTLS 1.0/1.2 ClientHello without the cookie we require is answered
    // by a HelloVerifyRequest; nothing of it is kept, and nothing after
    // the cookie is read.  With DTLS 1.3 enabled the cookie comes in an
    // extension instead.
    if (dtls(s) && (s->options & opt_cookie_exchange) != 0 && ch->cookie_len == 0) {
        int lo = 0, hi = 0;
        if (ssl_compute_enabled_version_range(s, &lo, &hi, nullptr) == 0 &&
            ssl_compare_versions(s, hi, DTLS1_3_VERSION) < 0) {
            KVRL_FREE(ch);
            return MSG_RESULT_FINISHED_READING;
        }
    }

    if (const int reason = parse_client_hello_tail(body, ch); reason != 0) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, reason);
        return fail();
    }
    KVRL_PKT_READER exts = ch->extensions;
    size_t count = 0;
    if (tls_collect_extensions(s, &exts, EXT_CTX_CLIENT_HELLO, &ch->collected_extensions, &count, 1) == 0) {
        return fail();
    }
    ch->collected_extensions_count = static_cast<uint32_t>(count);
    s->clienthello = ch;
    return MSG_RESULT_CONTINUE_PROCESSING;
}

namespace {

// The parts of the first stage that keep suite lists; freed on every exit.
struct EarlyLists {
    KOVREL_SK *ciphers = nullptr;
    KOVREL_SK *scsvs = nullptr;
    ~EarlyLists() {
        KOVREL_sk_release(ciphers);
        KOVREL_sk_release(scsvs);
    }
};

STATEM_WORK_RESULT early_fail(SSL_CONNECTION *s) {
    free_client_hello(s);
    return WORK_RESULT_ERROR;
}

bool has_suite_code(const KOVREL_SK *list, uint16_t code) {
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        if ((ssl_suite_at(list, i)->id & 0xFFFF) == code) {
            return true;
        }
    }
    return false;
}

// The fixed extensions block that Safari (OS X 10.8 to 10.8.3) sends
// after its first extension: elliptic curves, point formats and, for TLS
// 1.2, signature algorithms.
bool looks_like_safari(SSL_CONNECTION *s, const SSL_CLIENT_HELLO_RECORD *ch) {
    static constexpr uint8_t kSafari[34] = {0x00, 0x0A, 0x00, 0x08, 0x00, 0x06, 0x00, 0x17, 0x00, 0x18, 0x00, 0x19,
                                            0x00, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0D, 0x00, 0x0C, 0x00, 0x0A,
                                            0x05, 0x01, 0x04, 0x01, 0x02, 0x01, 0x04, 0x03, 0x02, 0x03};
    // The first extension is server_name (type 0), whatever its body; the
    // rest must be the fixed block.  The record's block starts at the first
    // extension's type (its own length prefix is not part of it).
    kvrl::PacketReader r(ch->extensions);
    uint16_t type = 0;
    kvrl::PacketReader server_name;
    if (!r.get_u16(type) || type != 0 || !r.get_prefixed(2, server_name)) {
        return false;
    }
    const size_t want = s->client_version >= TLS1_2_VERSION ? sizeof kSafari : 18;
    return r.remaining() == want && CRYPTO_mem_differ(r.data(), kSafari, want) == 0;
}

// Below TLS 1.3 a session-secret callback may supply the master secret
// itself (EAP-FAST style): the handshake then resumes with it, without a
// session of our own.  0 when it went on (resumed or not), else the reason
// of the fatal error the caller raises: "no shared cipher" (alert
// handshake_failure) or "internal error".
int secret_from_callback(SSL_CONNECTION *s, const SSL_CLIENT_HELLO_RECORD *ch, EarlyLists &lists) {
    SSL_SESSION *ss = s->session;
    int len = static_cast<int>(sizeof ss->master_key);
    const SSL_CIPHER_SUITE *pref = nullptr;
    SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
    if (kvrl::call_app(s->session_secret_cb, app, static_cast<void *>(ss->master_key), &len, lists.ciphers, &pref,
                       s->session_secret_cb_arg) == 0 ||
        len <= 0) {
        return 0;
    }
    // A length beyond the buffer would make the key schedule read past it.
    if (static_cast<size_t>(len) > sizeof ss->master_key || lists.ciphers == nullptr) {
        return ERR_R_INTERNAL_ERROR;
    }
    ss->master_key_length = static_cast<uint32_t>(len);
    s->session_reused = 1;
    ss->verify_result = X509_V_OK;
    KOVREL_sk_release(s->peer_ciphers);
    s->peer_ciphers = lists.ciphers;
    lists.ciphers = nullptr;
    if (ch->legacy_session_id_len != 0) {
        std::memcpy(ss->session_id, ch->legacy_session_id, ch->legacy_session_id_len);
        ss->session_id_length = ch->legacy_session_id_len;
    }
    const SSL_CIPHER_SUITE *c =
        pref != nullptr ? pref : ssl3_select_cipher(s, s->peer_ciphers, ssl_get_cipher_list_stack(&s->base));
    if (c == nullptr) {
        return SSL_R_NO_SHARED_CIPHER;
    }
    ss->cipher = c;
    ss->cipher_code = c->id;
    // From here on the connection offers what the client offered.
    KOVREL_SK *copy = KOVREL_sk_copy(s->peer_ciphers);
    if (copy == nullptr || !ssl_rebuild_sorted_suite_list(&s->cipher_list_sorted, copy)) {
        KOVREL_sk_release(copy);
        return ERR_R_INTERNAL_ERROR;
    }
    KOVREL_sk_release(s->cipher_list);
    s->cipher_list = copy;
    return 0;
}

// Stage A: everything that the ClientHello alone decides.
STATEM_WORK_RESULT tls_early_post_process_client_hello(SSL_CONNECTION *s) {
    SSL_CLIENT_HELLO_RECORD *ch = s->clienthello;
    SSL_CTX *ctx = s->base.ctx;
    if (ch == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return early_fail(s);
    }

    // 1. The application's early look at the ClientHello.
    if (ctx->client_hello_cb != nullptr) {
        int alert = AD_INTERNAL_ERROR;
        const int r = kvrl::call_app(ctx->client_hello_cb, app_ssl(s), &alert, ctx->client_hello_cb_arg);
        if (r == -1) {
            s->io_wait_reason = kWaitClientHelloCallback;
            return WORK_RESULT_MORE_A;
        }
        if (r != 1) {
            kvrl_statem_fatal_error(s, alert, SSL_R_CALLBACK_FAILED);
            return early_fail(s);
        }
    }

    // 2. A callback may have switched the context: with custom extensions,
    // or a table of another shape, collect again.
    const SSL_CUSTOM_EXT_LIST *custom_list = kvrl::ssl::custom_exts(s);
    const size_t custom = custom_list != nullptr ? custom_list->count : 0;
    if (ch->collected_extensions_count != EXT_IDX_COUNT || custom != 0) {
        KVRL_FREE(ch->collected_extensions);
        ch->collected_extensions = nullptr;
        auto saved_cb = s->extension_state.debug_cb;
        s->extension_state.debug_cb = nullptr;
        KVRL_PKT_READER exts = ch->extensions;
        size_t count = 0;
        const int ok = tls_collect_extensions(s, &exts, EXT_CTX_CLIENT_HELLO, &ch->collected_extensions, &count, 1);
        s->extension_state.debug_cb = saved_cb;
        if (!ok) {
            return early_fail(s);
        }
        ch->collected_extensions_count = static_cast<uint32_t>(count);
    }

    // 3, 4. The random and the version.
    std::memcpy(s->tls_state.client_random, ch->random, sizeof ch->random);
    int downgrade = DOWNGRADE_NONE;
    if (const int reason = ssl_choose_server_version(s, ch, &downgrade); reason != 0) {
        // The inner hello of an accepted ECH offer is the client's own
        // choice, not a version mismatch of the outer connection.
        if (s->ech.ech_success == 1) {
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, reason);
            return early_fail(s);
        }
        if (first_handshake(s)) {
            s->version = static_cast<int32_t>(ch->legacy_version);
            s->client_version = static_cast<int32_t>(ch->legacy_version);
        }
        kvrl_statem_fatal_error(s, AD_PROTOCOL_VERSION, reason);
        return early_fail(s);
    }

    // 5. A TLS 1.3 ClientHello must end its record: what follows it would
    // be read under keys it has not yet agreed.  The rest of the record
    // may still be with the front end.
    if (tls13(s)) {
        if (ssl_rlayer_has_processed_input(&s->record_front) != 0) {
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_NOT_ON_RECORD_BOUNDARY);
            return early_fail(s);
        }
    }

    // 6. The DTLS cookie.
    if (dtls(s) && (s->options & opt_cookie_exchange) != 0 && ch->cookie_len != 0) {
        bool match = false;
        if (ctx->cookie_verify_cb != nullptr) {
            match = kvrl::call_app(ctx->cookie_verify_cb, app_ssl(s), static_cast<const unsigned char *>(ch->cookie),
                                   static_cast<unsigned int>(ch->cookie_len)) != 0;
        }
        // Without a callback, a connection of a validating listener checks
        // the listener's own cookie (bound to the peer's address and fresh
        // for a minute); any other connection wants back the cookie it sent.
        if (ctx->cookie_verify_cb == nullptr) {
            if (dtls_listener_issues_cookies(s, true)) {
                match = dtls_listener_check_hvr_cookie(s, ch->cookie, ch->cookie_len) != 0;
            } else if (DTLS_CONN_STATE *d = kvrl::dtls::state_of(s); d != nullptr && d->cookie_len != 0) {
                match = d->cookie_len == ch->cookie_len && CRYPTO_mem_differ(d->cookie, ch->cookie, d->cookie_len) == 0;
            }
        }
        if (!match) {
            kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_COOKIE_MISMATCH);
            return early_fail(s);
        }
        s->extension_state.cookie_ok = 1;
        if (DTLS_CONN_STATE *ds = dtls1_state_of(s)) {
            ds->cookie_verified = 1;
        }
    }

    // 7. The suites.
    s->session_reused = 0;
    EarlyLists lists;
    KVRL_PKT_READER suites = ch->cipher_suites;
    if (ssl_cache_cipherlist(s, &suites) == 0 ||
        kvrl_bytes_to_cipher_list(s, &suites, &lists.ciphers, &lists.scsvs, 1) == 0) {
        return early_fail(s);
    }

    // 8. Signalling suites (RFC 5746 section 3.6, RFC 7507 section 3).
    s->tls_state.secure_renegotiation = 0;
    if (has_suite_code(lists.scsvs, kRenegotiationScsv)) {
        if (s->renegotiate != 0) {
            kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_SCSV_RECEIVED_WHEN_RENEGOTIATING);
            return early_fail(s);
        }
        s->tls_state.secure_renegotiation = 1;
        // The signal asks for an empty renegotiation_info in the answer,
        // as the extension would (RFC 5746 section 3.6).
        s->send_connection_binding = 1;
    }
    if (has_suite_code(lists.scsvs, kFallbackScsv)) {
        if (ssl_check_version_downgrade(s) == 0) {
            kvrl_statem_fatal_error(s, AD_INAPPROPRIATE_FALLBACK, SSL_R_INAPPROPRIATE_FALLBACK);
            return early_fail(s);
        }
    }

    // 9. TLS 1.3 chooses its suite now, and keeps it across a
    // HelloRetryRequest (RFC 8446 section 4.1.4).
    if (tls13(s)) {
        const SSL_CIPHER_SUITE *c = ssl3_select_cipher(s, lists.ciphers, ssl_get_cipher_list_stack(&s->base));
        if (c == nullptr) {
            kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_SHARED_CIPHER);
            return early_fail(s);
        }
        if (s->hrr_state == HRR_RECEIVED &&
            (s->tls_state.new_suite == nullptr || s->tls_state.new_suite->id != c->id)) {
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_CIPHER);
            return early_fail(s);
        }
        s->tls_state.new_suite = c;
    }

    // 10. Extensions the session lookup needs.
    if (tls_parse_raw_extension(s, EXT_IDX_EXTENDED_MASTER_SECRET, EXT_CTX_CLIENT_HELLO, ch->collected_extensions,
                                nullptr, 0) == 0) {
        return early_fail(s);
    }
    if (tls13(s)) {
        std::memcpy(s->sent_session_id, ch->legacy_session_id, ch->legacy_session_id_len);
        s->sent_session_id_len = ch->legacy_session_id_len;
        if (tls_parse_raw_extension(s, EXT_IDX_COOKIE, EXT_CTX_CLIENT_HELLO, ch->collected_extensions, nullptr, 0) ==
            0) {
            return early_fail(s);
        }
    }

    // 11. The session.
    if (s->renegotiate != 0 && s->new_session != 0 && (s->options & opt_no_resumption_on_renegotiation) != 0) {
        if (ssl_get_new_session(s, 1) == 0) {
            return early_fail(s);
        }
    } else {
        const int r = ssl_get_prev_session(s, ch);
        if (r == 1) {
            s->session_reused = 1;
        } else if (r == -1) {
            return early_fail(s);
        } else if (ssl_get_new_session(s, 1) == 0) {
            return early_fail(s);
        }
    }

    // 12. A resumed TLS 1.2 session keeps its suite, which the client must
    // offer again (RFC 5246 section 7.4.1.2).
    if (!tls13(s) && s->session_reused != 0) {
        const uint32_t id = s->session->cipher != nullptr ? s->session->cipher->id : s->session->cipher_code;
        if (!has_suite_code(lists.ciphers, static_cast<uint16_t>(id & 0xFFFF))) {
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_REQUIRED_CIPHER_MISSING);
            return early_fail(s);
        }
    }

    // 13. Compression: the list must hold the null method.
    if (ch->legacy_compression_methods_len == 0) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_NO_COMPRESSION_SPECIFIED);
        return early_fail(s);
    }
    if (std::memchr(ch->legacy_compression_methods, 0, ch->legacy_compression_methods_len) == nullptr) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_REQUIRED_COMPRESSION_ALGORITHM_MISSING);
        return early_fail(s);
    }

    // 14. Safari detection (it steers only the TLS 1.2 suite choice).
    if ((s->options & opt_ecdsa_client_workaround) != 0) {
        s->tls_state.ecdsa_mishandling_client = looks_like_safari(s, ch) ? 1 : 0;
    }

    // 15. Every ClientHello extension; for TLS 1.3 this decides the key
    // share, PSK, early data and whether a HelloRetryRequest follows.
    if (tls_parse_raw_extensions(s, EXT_CTX_CLIENT_HELLO, ch->collected_extensions, nullptr, 0, 1) == 0) {
        return early_fail(s);
    }

    // 16. The server random, with the downgrade sentinel (RFC 8446
    // section 4.1.3).
    if (ssl_make_hello_random(s, 1, s->tls_state.server_random, sizeof s->tls_state.server_random, downgrade) <= 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return early_fail(s);
    }

    // 17. Signature algorithms and usable certificates for a new session.
    if (s->session_reused == 0) {
        if (tls1_set_server_sigalgs(s) == 0) {
            return early_fail(s);
        }
    }

    if (s->session_reused == 0 && !tls13(s) && !dtls(s) && s->version >= TLS1_VERSION &&
        s->session_secret_cb != nullptr && (!kvrl::ech::server_keys(s) || s->ech.ech_success != 0)) {
        if (const int reason = secret_from_callback(s, ch, lists); reason != 0) {
            kvrl_statem_fatal_error(s, reason == SSL_R_NO_SHARED_CIPHER ? AD_HANDSHAKE_FAILURE : AD_INTERNAL_ERROR,
                                    reason);
            return early_fail(s);
        }
    }

    // 19, 20. No compression, and TLS 1.3 allows only the null method.
    if (tls13(s) && ch->legacy_compression_methods_len != 1) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_INVALID_COMPRESSION_ALGORITHM);
        return early_fail(s);
    }
    if (s->session->compression_id != 0) {
        kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_INCONSISTENT_COMPRESSION);
        return early_fail(s);
    }

    // 21. The client's suites become the peer list.
    if (s->session_reused == 0 || tls13(s)) {
        if (lists.ciphers == nullptr) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return early_fail(s);
        }
        KOVREL_sk_release(s->peer_ciphers);
        s->peer_ciphers = lists.ciphers;
        lists.ciphers = nullptr;
        if (s->session_reused == 0) {
            s->session->compression_id = 0;
        }
    }

    // 22. The record has served its purpose.
    free_client_hello(s);
    return WORK_RESULT_MORE_B;
}

// Stage B: the certificate and what depends on it.
STATEM_WORK_RESULT late_post_process(SSL_CONNECTION *s) {
    if (s->session_reused == 0) {
        const SSL_CERT *cert = s->cert;
        if (cert != nullptr && cert->cert_cb != nullptr) {
            const int r = kvrl::call_app(cert->cert_cb, app_ssl(s), cert->cert_cb_arg);
            if (r == 0) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_CERT_CB_ERROR);
                return WORK_RESULT_ERROR;
            }
            if (r < 0) {
                s->io_wait_reason = kWaitCertificateLookup;
                return WORK_RESULT_MORE_B;
            }
            s->io_wait_reason = kWaitNothing;
        }
        if (!tls13(s)) {
            const SSL_CIPHER_SUITE *c = ssl3_select_cipher(s, s->peer_ciphers, ssl_get_cipher_list_stack(&s->base));
            if (c == nullptr) {
                kvrl_statem_fatal_error(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_SHARED_CIPHER);
                return WORK_RESULT_ERROR;
            }
            s->tls_state.new_suite = c;
        }
        if (tls_choose_sigalg(s, 1) == 0) {
            return WORK_RESULT_ERROR;
        }
        if (s->not_resumable_cb != nullptr) {
            const int fs = (suite_kx(s) & (kvrl::ciph::kKxDHE | kvrl::ciph::kKxECDHE)) != 0 ? 1 : 0;
            s->session->unresumable = kvrl::call_app(s->not_resumable_cb, app_ssl(s), fs) != 0 ? 1 : 0;
        }
        if (s->session->unresumable != 0) {
            s->extension_state.ticket_expected = 0;
        }
    } else if (!tls13(s)) {
        s->tls_state.new_suite = s->session->cipher;
    }
    if (tls_handle_status_request(s) == 0) {
        return WORK_RESULT_ERROR;
    }
    if (!tls13(s) && tls_handle_alpn(s) == 0) {
        return WORK_RESULT_ERROR;
    }
    return WORK_RESULT_FINISHED_STOP;
}

}  // namespace

STATEM_WORK_RESULT tls_post_process_client_hello(SSL_CONNECTION *s, STATEM_WORK_RESULT wst) {
    if (wst == WORK_RESULT_MORE_A) {
        const STATEM_WORK_RESULT r = tls_early_post_process_client_hello(s);
        if (r != WORK_RESULT_MORE_B) {
            return r;
        }
        wst = WORK_RESULT_MORE_B;
    }
    if (wst == WORK_RESULT_MORE_B) {
        return late_post_process(s);
    }
    return WORK_RESULT_FINISHED_STOP;
}

int tls_handle_status_request(SSL_CONNECTION *s) {
    s->extension_state.status_expected = 0;
    SSL_CTX *ctx = s->base.ctx;
    if (s->extension_state.status_type == -1 || ctx->status_cb == nullptr ||
        s->tls_state.handshake_key_slot == nullptr) {
        return 1;
    }
    // The callback asks for the certificate it staples for.
    if (kvrl::ssl::ssl_cert_select_current(s, s->tls_state.handshake_key_slot) == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const int r = kvrl::call_app(ctx->status_cb, app_ssl(s), ctx->status_arg);
    if (r == kCallbackOk) {
        s->extension_state.status_expected = KOVREL_sk_count(s->ocsp_responses) > 0 ? 1 : 0;
        return 1;
    }
    if (r == kCallbackNoAck) {
        return 1;
    }
    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_CLIENTHELLO_TLSEXT);
    return 0;
}

int tls_handle_alpn(SSL_CONNECTION *s) {
    SSL_CTX *ctx = s->base.ctx;
    if (ctx->alpn_select_cb != nullptr && s->tls_state.alpn_offered != nullptr) {
        const unsigned char *sel = nullptr;
        unsigned char sel_len = 0;
        const int r = kvrl::call_app(ctx->alpn_select_cb, app_ssl(s), &sel, &sel_len,
                                     static_cast<const unsigned char *>(s->tls_state.alpn_offered),
                                     static_cast<unsigned int>(s->tls_state.alpn_offered_len), ctx->alpn_select_cb_arg);
        if (r == kCallbackOk) {
            KVRL_FREE(s->tls_state.alpn_chosen);
            s->tls_state.alpn_chosen = static_cast<unsigned char *>(KVRL_MEMDUP(sel, sel_len));
            if (s->tls_state.alpn_chosen == nullptr) {
                s->tls_state.alpn_chosen_len = 0;
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return 0;
            }
            s->tls_state.alpn_chosen_len = sel_len;
            // ALPN wins over NextProtocol.
            s->next_proto_seen = 0;
            SSL_SESSION *ss = s->session;
            if (ss->alpn_selected != nullptr && ss->alpn_selected_length == sel_len &&
                std::memcmp(ss->alpn_selected, sel, sel_len) == 0) {
                return 1;
            }
            // Early data was accepted for another protocol (RFC 8446
            // section 4.2.10).
            s->extension_state.early_data_ok = 0;
            if (s->session_reused == 0) {
                if (ss->alpn_selected != nullptr) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                    return 0;
                }
                ss->alpn_selected = static_cast<unsigned char *>(KVRL_MEMDUP(sel, sel_len));
                if (ss->alpn_selected == nullptr) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                    return 0;
                }
                ss->alpn_selected_length = sel_len;
            }
            return 1;
        }
        if (r != kCallbackNoAck) {
            kvrl_statem_fatal_error(s, AD_NO_APPLICATION_PROTOCOL, SSL_R_NO_APPLICATION_PROTOCOL);
            return 0;
        }
    }
    // No protocol chosen: early data made for one cannot be read.
    if (s->session != nullptr && s->session->alpn_selected != nullptr) {
        s->extension_state.early_data_ok = 0;
    }
    return 1;
}
