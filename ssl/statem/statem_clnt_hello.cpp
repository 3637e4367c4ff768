// The client's hellos: the ClientHello it writes (RFC 8446 section 4.1.2,
// RFC 5246 section 7.4.1.2) and the ServerHello or HelloRetryRequest it
// reads back (RFC 8446 sections 4.1.3 and 4.1.4), with the suite check
// between them.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_clnt"

#include "../ech/ech_local.h"
#include "statem_clnt_local.h"

#include "statem_dtls.h"

#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "../record/recordmethod.h"
#include "../ssl_cert.h"
#include "../ssl_choose.h"
#include "../ssl_ciph.h"
#include "../ssl_kex.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

using kvrl::clnt::is_dtls;
using kvrl::clnt::is_quic;
using kvrl::clnt::is_tls13;
using kvrl::clnt::middlebox;

// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest"
// (RFC 8446 section 4.1.3).
constexpr unsigned char kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                          0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                          0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The failure helpers record the function that called them, so that an
// error names the step that found the fault, not the helper.
int fail(SSL_CONNECTION *s, int alert, int reason, const char *func = __builtin_FUNCTION(),
         const char *file = KVRL_SOURCE_FILE, int line = __builtin_LINE()) {
    kvrl_statem_fatal_error_at(s, alert, reason, file, line, func);
    return 0;
}

STATEM_MSG_RESULT msg_fail(SSL_CONNECTION *s, int alert, int reason, const char *func = __builtin_FUNCTION(),
                           const char *file = KVRL_SOURCE_FILE, int line = __builtin_LINE()) {
    kvrl_statem_fatal_error_at(s, alert, reason, file, line, func);
    return MSG_RESULT_ERROR;
}

// The ServerHello's own steps that live in helpers below raise their
// failures under the message's processor.
constexpr const char *kServerHello = "tls_process_server_hello";

int write_suites(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    // The suites offered are those the connection could use, by the same
    // rule SSL_get1_usable_ciphers reports: enabled versions, key kinds
    // this client can serve (no PSK suites without a PSK callback) and the
    // security level.
    kvrl::PacketWriterRef w(pkt);
    auto list = w.prefixed(2);
    if (!w.ok()) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (ssl_cipher_list_to_bytes(s, ssl_get_cipher_list_stack(&s->base), pkt) == 0) {
        return 0;  // the handshake has failed with the writer's reason
    }
    if (!list.close()) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

bool all_zero(const unsigned char *p, size_t n) {
    unsigned char acc = 0;
    for (size_t i = 0; i < n; ++i) {
        acc |= p[i];
    }
    return acc == 0;
}

// True when the ClientHello's session id is a new random one.  RFC 8446
// appendix D.4: in compatibility mode a TLS 1.3 client sends a random
// 32-byte id (DTLS 1.3 never does); the answer to a HelloRetryRequest
// keeps the first one, and the outer hello of an ECH offer keeps the
// inner one's (the server rebuilds the inner hello with it).
bool draws_legacy_session_id(const SSL_CONNECTION *s) {
    const SSL_SESSION *sess = s->session;
    const bool tls13_session = s->new_session != 0 || sess->ssl_version == kvrl::clnt::tls13_version_of_family(s);
    const bool ech_outer = kvrl::ech::offering(s) && !kvrl::ech::building_inner(s);
    return tls13_session && s->version == TLS1_3_VERSION && middlebox(s) && s->hrr_state == HRR_NOT_SEEN && !ech_outer;
}

// Where the session id of the ClientHello comes from; drawn holds the 32
// random bytes of a new id exactly when draws_legacy_session_id says one
// is due (else the id the first or the inner hello sent is kept).
void choose_legacy_session_id(SSL_CONNECTION *s, const unsigned char *drawn, const unsigned char *&id, size_t &len) {
    const SSL_SESSION *sess = s->session;
    const int tls13 = kvrl::clnt::tls13_version_of_family(s);
    if (s->new_session != 0 || sess->ssl_version == tls13) {
        if (s->version == TLS1_3_VERSION && middlebox(s)) {
            // The drawn id stays here and is not written into the session:
            // an offered session may be shared and cached under its own id,
            // which must not change while it is held there.
            if (drawn != nullptr) {
                std::memcpy(s->sent_session_id, drawn, sizeof s->sent_session_id);
            }
            s->sent_session_id_len = sizeof s->sent_session_id;
            id = s->sent_session_id;
            len = s->sent_session_id_len;
        } else {
            s->sent_session_id_len = 0;
            id = nullptr;
            len = 0;
        }
        return;
    }
    id = sess->session_id;
    len = sess->session_id_length;
    if (s->version == tls13 && len <= sizeof s->sent_session_id) {
        std::memcpy(s->sent_session_id, sess->session_id, len);
        s->sent_session_id_len = len;
    }
}

}  // namespace

namespace kvrl::clnt {

int start_new_session(SSL_CONNECTION *s) {
    SSL_SESSION *ss = SSL_SESSION_create();
    if (ss == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib);
    }
    const SSL_CTX *sctx = s->cache_context != nullptr ? s->cache_context : s->base.ctx;
    ss->timeout = sctx->session_timeout != 0 ? sctx->session_timeout : s->base.method->default_timeout();
    kvrl::ssl::ssl_session_compute_expiry(ss);
    if (s->session_id_context_length > sizeof ss->session_id_context) {
        SSL_SESSION_release(ss);
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    std::memcpy(ss->session_id_context, s->session_id_context, s->session_id_context_length);
    ss->session_id_context_length = static_cast<uint32_t>(s->session_id_context_length);
    ss->verify_result = 0;
    ss->ssl_version = s->version;
    SSL_SESSION_release(s->session);
    s->session = ss;
    return 1;
}

}  // namespace kvrl::clnt

// ---- ClientHello ----

namespace {

// The inner ClientHello's extensions collected as a server reads them, in
// the connection's ClientHello record: the outer hello's constructors copy
// from there the values it repeats.
bool reread_inner_hello(SSL_CONNECTION *s) {
    const SSL_ECH_STATE &e = s->ech;
    if (e.ech_inner_hello == nullptr || e.ech_inner_hello_len < 4) {
        return false;
    }
    kvrl::PacketReader r(e.ech_inner_hello + 4, e.ech_inner_hello_len - 4);
    std::span<const uint8_t> head;
    kvrl::PacketReader skip;
    kvrl::PacketReader exts;
    if (!r.get_bytes(34, head) || !r.get_prefixed(1, skip) || !r.get_prefixed(2, skip) || !r.get_prefixed(1, skip) ||
        !r.get_prefixed(2, exts)) {
        return false;
    }
    kvrl::srvr::free_client_hello(s);
    auto *ch = static_cast<SSL_CLIENT_HELLO_RECORD *>(KVRL_ZALLOC(sizeof(SSL_CLIENT_HELLO_RECORD)));
    if (ch == nullptr) {
        return false;
    }
    s->clienthello = ch;
    ch->extensions = exts.c();
    KVRL_PKT_READER list = exts.c();
    // Our own hello read again: the application's debug callback has seen
    // these extensions go out already.
    const auto debug_cb = s->extension_state.debug_cb;
    s->extension_state.debug_cb = nullptr;
    s->ech_ch_depth = 1;
    size_t n = 0;
    const int ok = tls_collect_extensions(s, &list, EXT_CTX_CLIENT_HELLO, &ch->collected_extensions, &n, 0);
    s->ech_ch_depth = 0;
    s->extension_state.debug_cb = debug_cb;
    ch->collected_extensions_count = static_cast<uint32_t>(n);
    return ok == 1;
}

// Encrypted Client Hello: the inner ClientHello is written first into a
// buffer of its own (with its own random), then the outer one into the
// message, whose ECH payload is sealed last over the outer hello as
// written.  Both carry the same key shares.
bool construct_ech_client_hellos(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    SSL_ECH_STATE &e = s->ech;
    if (s->version != TLS1_3_VERSION) {
        return fail(s, AD_PROTOCOL_VERSION, SSL_R_UNSUPPORTED_SSL_VERSION) != 0;
    }
    // The configuration to offer ECH to.  None usable: nothing went wrong
    // here, the offer cannot be made.
    KVRL_ECHSTORE_ENTRY *picked = nullptr;
    KVRL_HPKE_SUITE_IDS suite{};
    if (ech_pick_config(s, &picked, &suite) != 1 || picked->version != KVRL_ECH_CURRENT_VERSION) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_UNSUPPORTED) != 0;
    }
    e.ech_attempted = 1;
    e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
    // The second ClientHello keeps the config id the first one sent (its
    // ECH constructor draws a random one only for the first).
    if (s->hrr_state == HRR_NOT_SEEN) {
        e.ech_attempted_cid = picked->config_id;
    }
    // Without a name of its own the outer hello goes by the configuration's
    // public name, which the state then holds as its outer name.
    if (e.ech_outer_name == nullptr && e.ech_no_outer == 0) {
        const char *public_name = picked->public_name;
        if (public_name != nullptr && public_name[0] != '\0' && !kvrl::ech::set_string(e.ech_outer_name, public_name)) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR) != 0;
        }
    }
    // A real offer is judged as one: a GREASE setting left over from the
    // application would make a refused offer pass for success.
    if (e.ech_grease == 1 && e.ech_attempted == 1) {
        e.ech_grease = 0;
    }
    // The inner hello is written with its handshake header, as the server
    // will rebuild it: a PSK binder in it covers that header too.
    BUF_MEM *buf = BUF_MEM_create();
    kvrl::PacketWriter inner;
    bool ok = buf != nullptr && inner.init_buffer(buf) && inner.put_u8(MT_CLIENT_HELLO) && inner.begin_prefixed(3);
    e.ech_building_inner = 1;
    e.ech_psk_index = 0;
    e.inner_early_data = 0;
    s->ech_ch_depth = 1;
    e.ech_outer_only_count = 0;
    ok = ok && tls_construct_client_hello_aux(s, inner.raw()) && inner.end_prefixed() && inner.finish();
    s->ech_ch_depth = 0;
    e.ech_building_inner = 0;
    const size_t inner_len = inner.total();
    ok = ok && inner_len > 4;
    if (!ok) {
        inner.discard();
        BUF_MEM_release(buf);
        return kvrl_statem_has_failed(s) ? false : fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR) != 0;
    }
    // The inner hello is kept whole; its encoding goes into the outer
    // hello's payload, and the acceptance signal covers the inner hello.
    const auto *inner_bytes = reinterpret_cast<const uint8_t *>(buf->data);
    ok = kvrl::ech::set_bytes(e.ech_inner_hello, e.ech_inner_hello_len, inner_bytes, inner_len);
    BUF_MEM_release(buf);
    if (!ok) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR) != 0;
    }
    if (ech_append_transcript(s, e.ech_inner_hello, e.ech_inner_hello_len, 0) != 1 || !reread_inner_hello(s)) {
        kvrl::srvr::free_client_hello(s);
        return kvrl_statem_has_failed(s) ? false : fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR) != 0;
    }
    ok = tls_construct_client_hello_aux(s, pkt) && kvrl_ech_aad_and_encrypt(s, pkt) == 1;
    kvrl::srvr::free_client_hello(s);
    return ok;
}

}  // namespace

STATEM_CONSTRUCT_RESULT tls_construct_client_hello(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (const int reason = ssl_set_client_hello_version(s); reason != 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, reason);
        return CONSTRUCT_ERROR;
    }
    if (kvrl::ech::offering(s)) {
        return construct_ech_client_hellos(s, pkt) ? CONSTRUCT_SUCCESS : CONSTRUCT_ERROR;
    }
    return tls_construct_client_hello_aux(s, pkt) ? CONSTRUCT_SUCCESS : CONSTRUCT_ERROR;
}

int tls_construct_client_hello_aux(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (const int reason = ssl_set_client_hello_version(s); reason != 0) {
        return fail(s, AD_INTERNAL_ERROR, reason);
    }
    // Offer the current session when it can be resumed at a version we
    // still speak; the answer to a HelloRetryRequest keeps the first one.
    const SSL_SESSION *sess = s->session;
    const bool offer = sess != nullptr && ssl_version_supported(s, sess->ssl_version, nullptr) != 0 &&
                       SSL_SESSION_can_resume(sess) != 0;
    if (!offer && (s->hrr_state == HRR_NOT_SEEN || s->session == nullptr) && !kvrl::clnt::start_new_session(s)) {
        return 0;
    }

    // The inner ClientHello of an ECH offer has a random of its own.
    unsigned char *random = s->ech.ech_building_inner == 1 ? s->ech.ech_client_random : s->tls_state.client_random;
    const bool fresh = s->hrr_state == HRR_NOT_SEEN && (!is_dtls(s) || all_zero(random, 32));
    if (fresh && ssl_make_hello_random(s, 0, random, 32, DOWNGRADE_NONE) <= 0) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    unsigned char drawn[32];
    static_assert(sizeof s->sent_session_id == sizeof drawn);
    const bool draw_id = draws_legacy_session_id(s);
    if (draw_id && RAND_bytes_ex(s->base.ctx->libctx, drawn, sizeof drawn, 0) <= 0) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }

    const unsigned char *sid = nullptr;
    size_t sid_len = 0;
    choose_legacy_session_id(s, draw_id ? drawn : nullptr, sid, sid_len);

    kvrl::PacketWriterRef w(pkt);
    w.put_u16(static_cast<uint16_t>(s->client_version));
    w.put({random, 32});
    {
        auto id = w.prefixed(1);
        w.put({sid, sid_len});
    }
    if (is_dtls(s)) {
        // The cookie of the last HelloVerifyRequest, or none.
        const DTLS_CONN_STATE *d = kvrl::dtls::state_of(s);
        if (d == nullptr || d->cookie_len > sizeof d->cookie) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        auto c = w.prefixed(1);
        w.put({d->cookie, d->cookie_len});
    }
    if (!w.ok()) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (!write_suites(s, pkt)) {
        return 0;
    }
    // RFC 8446 section 4.1.2: exactly one compression method, null.
    w.put_u8(1);
    w.put_u8(0);
    if (!w.ok()) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (!tls_construct_extensions(s, pkt, EXT_CTX_CLIENT_HELLO, nullptr, 0)) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    return 1;
}

// ---- The suite the server chose ----

int set_client_ciphersuite(SSL_CONNECTION *s, const unsigned char *cipherchars) {
    const SSL_CIPHER_SUITE *c = ssl3_cipher_by_code(cipherchars);
    if (c == nullptr || c->valid == 0) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_UNKNOWN_CIPHER_RETURNED);
    }
    // The same rule that left suites out of our offer: the version range
    // of the handshake, the disabled key-exchange and authentication kinds
    // (a PSK suite without a PSK callback, say) and the security level.
    if (kvrl::ssl::ssl_cipher_is_disabled(s, c, SSL_SECOP_CIPHER_CHECK) != 0) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CIPHER_RETURNED);
    }
    // The suite must also serve the version settled so far: a
    // HelloRetryRequest fixes TLS 1.3 before the handshake's range is
    // narrowed, and a suite of an earlier version there is refused at once.
    const bool dtls = is_dtls(s);
    const int lo = dtls ? c->min_dtls_version : c->min_tls_version;
    const int hi = dtls ? c->max_dtls_version : c->max_tls_version;
    if (lo == 0 || hi == 0 || ssl_version_older(s->version, lo, dtls) || ssl_version_older(hi, s->version, dtls)) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CIPHER_RETURNED);
    }
    // Only a suite we offered may come back.
    const KOVREL_SK *offered = ssl_get_cipher_list_by_id(s);
    bool found = false;
    for (int i = 0; offered != nullptr && i < KOVREL_sk_count(offered); ++i) {
        if (ssl_suite_at(offered, i)->id == c->id) {
            found = true;
            break;
        }
    }
    if (!found) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CIPHER_RETURNED);
    }
    // RFC 8446 section 4.1.4: the ServerHello repeats the suite of the
    // HelloRetryRequest.
    if (is_tls13(s) && s->tls_state.new_suite != nullptr && s->tls_state.new_suite->id != c->id) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CIPHER_RETURNED);
    }
    // The session's suite id as its suite gives it (the session may be
    // shared: only read).
    const SSL_SESSION *sess = s->session;
    const uint32_t sess_code = sess == nullptr ? 0 : sess->cipher != nullptr ? sess->cipher->id : sess->cipher_code;
    if (s->session_reused != 0 && sess != nullptr && sess_code != c->id) {
        if (!is_tls13(s)) {
            return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_OLD_SESSION_CIPHER_NOT_RETURNED);
        }
        if (sess->cipher == nullptr) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        // A TLS 1.3 resumption may change the suite as long as the PSK's
        // hash stays the same (RFC 8446 section 4.2.11).
        const int di = static_cast<int>(c->digest_and_flags & 0xFF);
        const int si = static_cast<int>(sess->cipher->digest_and_flags & 0xFF);
        const SSL_CTX *ctx = s->base.ctx;
        if (di < 0 || static_cast<size_t>(di) >= std::size(ctx->digest_impls) || ctx->digest_impls[di] == nullptr ||
            di != si) {
            return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_CIPHERSUITE_DIGEST_HAS_CHANGED);
        }
    }
    s->tls_state.new_suite = c;
    return 1;
}

// ---- ServerHello and HelloRetryRequest ----

namespace {

// The rest of a HelloRetryRequest, after the checks it shares with a
// ServerHello.
STATEM_MSG_RESULT tls_process_as_hello_retry_request(SSL_CONNECTION *s, const unsigned char *suite,
                                                     SSL_RAW_EXTENSION *exts, const unsigned char *body,
                                                     size_t body_len) {
    if (!set_client_ciphersuite(s, suite)) {
        return MSG_RESULT_ERROR;
    }
    if (s->early_data_state == EARLY_PROGRESS_DONE_WRITING) {
        // A server that asks for another ClientHello has refused the early
        // data: the alerts and the second ClientHello go out unprotected,
        // not under the early-data keys.
        namespace rec = kvrl::record;
        const int any = is_dtls(s) ? rec::kDtlsAnyVersion : rec::kTlsAnyVersion;
        if (ssl_set_new_record_layer(s, any, rec::kWrite, rec::kLevelNone, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                                     nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr) == 0) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return MSG_RESULT_ERROR;
        }
    }
    // The unprotected write instance made above has no version yet.
    if (ssl_rlayer_set_protocol_version(s, kvrl::clnt::tls13_version_of_family(s)) == 0) {
        return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (!tls_parse_raw_extensions(s, EXT_CTX_HELLO_RETRY_REQUEST, exts, nullptr, 0, 1)) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return MSG_RESULT_ERROR;
    }
    // RFC 8446 section 4.1.4: a HelloRetryRequest that would not change
    // the ClientHello is refused.
    if (s->ext_cookie_len == 0 && s->tls_state.key_share_count > 0 && s->tls_state.key_share_keys[0] != nullptr) {
        return msg_fail(s, AD_ILLEGAL_PARAMETER, SSL_R_NO_CHANGE_FOLLOWING_HRR);
    }
    // The transcript starts again from message_hash(ClientHello1)
    // (RFC 8446 section 4.4.1), then the HelloRetryRequest as received,
    // once: the synthetic hash is asked for alone (given HelloRetryRequest
    // bytes it would add them and the message being read, the same bytes
    // again), and the message follows it here.
    const size_t header = is_dtls(s) ? DTLS1_HM_HEADER_LENGTH : SSL3_HM_HEADER_LENGTH;
    if (!create_synthetic_message_hash(s, nullptr, 0, nullptr, 0) ||
        !ssl3_finish_mac(s, body - header, body_len + header)) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return MSG_RESULT_ERROR;
    }
    // An ECH offer's verdict, given here too; accepted, the transcript
    // goes on from the inner hello.
    if (kvrl::ech::offering(s) && s->ech.ech_attempted_type == KVRL_ECH_CURRENT_VERSION &&
        kvrl::ech::client_hrr(s, body - header, body_len + header) < 0) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return MSG_RESULT_ERROR;
    }
    return MSG_RESULT_FINISHED_READING;
}

// Below TLS 1.3 a session-secret callback may supply the master secret of
// the session whose ticket we offered (EAP-FAST style): the server then
// resumes without opening a ticket of its own.
int secret_from_callback(SSL_CONNECTION *s, const unsigned char *suite) {
    SSL_SESSION *sess = kvrl::ssl::session_to_write(s);
    if (sess == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, kServerHello);
    }
    int len = static_cast<int>(sizeof sess->master_key);
    const SSL_CIPHER_SUITE *pref = nullptr;
    SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
    const int ok = kvrl::call_app(s->session_secret_cb, app, static_cast<void *>(sess->master_key), &len,
                                  static_cast<KOVREL_SK *>(nullptr), &pref, s->session_secret_cb_arg);
    // A length beyond the buffer would make the key schedule read past it.
    if (ok == 0 || len <= 0 || static_cast<size_t>(len) > sizeof sess->master_key) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, kServerHello);
    }
    sess->master_key_length = static_cast<uint32_t>(len);
    // The suite is checked against our offer afterwards, as any other.
    const SSL_CIPHER_SUITE *c = pref != nullptr ? pref : ssl3_cipher_by_code(suite);
    if (c != nullptr) {
        sess->cipher = c;
        sess->cipher_code = c->id;
    }
    return 1;
}

// Resumption checks and the session the handshake goes on with.
int settle_session(SSL_CONNECTION *s, const kvrl::PacketReader &sid) {
    SSL_SESSION *sess = s->session;
    if (s->session_reused != 0) {
        if (sess->session_id_context_length != s->session_id_context_length ||
            std::memcmp(sess->session_id_context, s->session_id_context, s->session_id_context_length) != 0) {
            return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_ATTEMPT_TO_REUSE_SESSION_IN_DIFFERENT_CONTEXT, kServerHello);
        }
    } else {
        if (sess != nullptr && sess->session_id_length > 0) {
            SSL_CTX *sctx = s->cache_context != nullptr ? s->cache_context : s->base.ctx;
            std::atomic_ref<int32_t>(sctx->stat_miss).fetch_add(1, std::memory_order_relaxed);
            if (!ssl_get_new_session(s, 0)) {
                return 0;
            }
        } else if (sess == nullptr && !ssl_get_new_session(s, 0)) {
            return 0;
        }
        sess = kvrl::ssl::session_to_write(s);
        if (sess == nullptr) {
            return fail(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib, kServerHello);
        }
        sess->ssl_version = s->version;
        if (!is_tls13(s)) {
            // Below TLS 1.3 the echoed id names the new session.
            std::memcpy(sess->session_id, sid.data(), sid.remaining());
            sess->session_id_length = static_cast<uint32_t>(sid.remaining());
        }
    }
    if (s->version != sess->ssl_version) {
        return fail(s, AD_PROTOCOL_VERSION, SSL_R_SSL_SESSION_VERSION_MISMATCH, kServerHello);
    }
    return 1;
}

// TLS 1.3: the handshake secrets are known once the key share is parsed.
int install_handshake_keys(SSL_CONNECTION *s) {
    using kvrl::ssl::cs_client;
    using kvrl::ssl::cs_handshake;
    using kvrl::ssl::cs_read;
    using kvrl::ssl::cs_write;
    if (!s->base.method->enc->derive_key_block(s) || !tls13_save_handshake_traffic_transcript(s)) {
        if (!kvrl_statem_has_failed(s)) {
            fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, kServerHello);
        }
        return 0;
    }
    // With early data or the compatibility ChangeCipherSpec still to be
    // sent, the write keys wait.
    if (is_quic(s) || (s->early_data_state == EARLY_PROGRESS_NONE && (!middlebox(s) || is_dtls(s)))) {
        if (!tls13_change_cipher_state(s, cs_handshake | cs_client | cs_write)) {
            return 0;
        }
    }
    // DTLS 1.3 too: the server's flight after its ServerHello comes in
    // epoch 2 (RFC 9147 section 6.1).
    if (!tls13_change_cipher_state(s, cs_handshake | cs_client | cs_read)) {
        return 0;
    }
    if (is_dtls(s)) {
        dtls13_after_handshake_keys(s);
    }
    return 1;
}

}  // namespace

STATEM_MSG_RESULT tls_process_server_hello(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    kvrl::PacketReader body(*pkt);
    // The whole message, for the transcript of a HelloRetryRequest (the
    // header sits in front of the body in the message buffer).
    const unsigned char *const body_start = pkt->curr;
    const size_t body_len = pkt->remaining;
    SSL_RAW_EXTENSION *exts = nullptr;
    struct Release {
        SSL_RAW_EXTENSION *&e;
        ~Release() { KVRL_FREE(e); }
    } release{exts};
    uint16_t legacy_version = 0;
    if (!body.get_u16(legacy_version)) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    bool hrr = false;
    std::span<const uint8_t> random;
    if (s->version == kvrl::clnt::tls13_version_of_family(s) &&
        legacy_version == kvrl::clnt::tls12_version_of_family(s) && body.peek_bytes(32, random) &&
        std::memcmp(random.data(), kHrrRandom, 32) == 0) {
        // RFC 8446 section 4.1.4: at most one HelloRetryRequest.
        if (s->hrr_state != HRR_NOT_SEEN) {
            return msg_fail(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE);
        }
        hrr = true;
        s->hrr_state = HRR_RECEIVED;
        // The version is fixed now as a ServerHello would fix it: the
        // transcript takes the first ClientHello under this version's rule
        // (DTLS 1.3 hashes each message with a 4-byte header), as the
        // server does when it puts that hash into its cookie.
        if (ssl_rlayer_set_protocol_version(s, s->version) == 0) {
            return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        (void)body.skip(32);
    } else if (!body.copy({s->tls_state.server_random, 32})) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }

    // The id as it stands first (a short one is a length mismatch), then
    // its length.
    kvrl::PacketReader sid;
    if (!body.get_prefixed(1, sid)) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (sid.remaining() > 32) {
        return msg_fail(s, AD_ILLEGAL_PARAMETER, SSL_R_TLS_SESSION_ID_TOO_LONG);
    }
    std::span<const uint8_t> suite;
    uint8_t compression = 0;
    if (!body.get_bytes(2, suite) || !body.get_u8(compression)) {
        return msg_fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }

    kvrl::PacketReader ext_block;
    if (!body.empty() || hrr) {
        if (!body.whole_prefixed(2, ext_block)) {
            return msg_fail(s, AD_DECODE_ERROR, SSL_R_BAD_LENGTH);
        }
    }
    if (hrr) {
        kvrl::PacketReader check = ext_block;
        if (!tls_collect_extensions(s, ext_block.raw(), EXT_CTX_HELLO_RETRY_REQUEST, &exts, nullptr, 1) ||
            !tls_validate_no_unknown_extensions(s, check.raw(), EXT_CTX_HELLO_RETRY_REQUEST)) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
            }
            return MSG_RESULT_ERROR;
        }
    } else {
        if (!tls_collect_extensions(s, ext_block.raw(), EXT_CTX_TLS1_2_SERVER_HELLO | EXT_CTX_TLS1_3_SERVER_HELLO,
                                    &exts, nullptr, 1)) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return MSG_RESULT_ERROR;
        }
        // Settles the version from supported_versions and checks the
        // downgrade sentinels (RFC 8446 section 4.1.3).
        // 1 when the version is settled; 0 after it raised the fatal error.
        if (ssl_choose_client_version(s, legacy_version, exts) != 1) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_PROTOCOL_VERSION, SSL_R_UNSUPPORTED_PROTOCOL);
            }
            return MSG_RESULT_ERROR;
        }
    }

    if (is_tls13(s) || hrr) {
        if (compression != 0) {
            return msg_fail(s, AD_ILLEGAL_PARAMETER, SSL_R_INVALID_COMPRESSION_ALGORITHM);
        }
        // The legacy id is an echo of ours (RFC 8446 section 4.1.3); DTLS
        // 1.3 sends none (RFC 9147 section 5.3).
        const bool echo = is_dtls(s) ? sid.empty()
                                     : sid.remaining() == s->sent_session_id_len &&
                                           std::memcmp(sid.data(), s->sent_session_id, sid.remaining()) == 0;
        if (!echo) {
            return msg_fail(s, AD_ILLEGAL_PARAMETER, SSL_R_INVALID_SESSION_ID);
        }
        if (hrr) {
            return tls_process_as_hello_retry_request(s, suite.data(), exts, body_start, body_len);
        }
    }

    const unsigned int context = is_tls13(s) ? EXT_CTX_TLS1_3_SERVER_HELLO : EXT_CTX_TLS1_2_SERVER_HELLO;
    if (!tls_check_extension_contexts(s, context, exts)) {
        return msg_fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
    }
    if (is_tls13(s) && !is_dtls(s)) {
        kvrl::PacketReader check = ext_block;
        if (!tls_validate_no_unknown_extensions(s, check.raw(), context)) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
            }
            return MSG_RESULT_ERROR;
        }
    }

    s->session_reused = 0;
    if (is_tls13(s)) {
        // The keys change after this message, so nothing may follow it in
        // the same record (RFC 8446 section 5.1), neither in the rest of
        // the record the front end holds nor in further records.
        if (ssl_rlayer_has_processed_input(&s->record_front) != 0) {
            return msg_fail(s, AD_UNEXPECTED_MESSAGE, SSL_R_NOT_ON_RECORD_BOUNDARY);
        }
        if (!tls_parse_raw_extension(s, EXT_IDX_PSK, EXT_CTX_TLS1_3_SERVER_HELLO, exts, nullptr, 0)) {
            if (!kvrl_statem_has_failed(s)) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return MSG_RESULT_ERROR;
        }
    } else {
        // SSL 3.0 carries no ticket; DTLS numbers lie above TLS 1.0's too.
        if (s->version >= TLS1_VERSION && s->session_secret_cb != nullptr && s->session != nullptr &&
            s->session->tlsext_tick != nullptr && !secret_from_callback(s, suite.data())) {
            return MSG_RESULT_ERROR;
        }
        // A resumption is told by the echoed id.
        const SSL_SESSION *sess = s->session;
        if (sess != nullptr && !sid.empty() && sid.remaining() == sess->session_id_length &&
            std::memcmp(sid.data(), sess->session_id, sid.remaining()) == 0) {
            s->session_reused = 1;
        }
    }

    if (!settle_session(s, sid)) {
        return MSG_RESULT_ERROR;
    }
    // From here on the handshake's version range is the one version
    // negotiated: the suite is judged against it.
    s->tls_state.handshake_min_version = s->version;
    s->tls_state.handshake_max_version = s->version;
    if (!set_client_ciphersuite(s, suite.data())) {
        return MSG_RESULT_ERROR;
    }
    // The verdict on an ECH offer is taken whatever version the server
    // chose: a server that answers with TLS 1.2 has refused the offer, and
    // its certificate is checked against the public name of the outer
    // hello as for any refusal (RFC 9849 section 6.1.6).
    if (kvrl::ech::offering(s) && s->ech.ech_attempted_type == KVRL_ECH_CURRENT_VERSION && s->ech.ech_done == 0) {
        const size_t header = SSL3_HM_HEADER_LENGTH;
        const int accepted = kvrl::ech::client_accepted(s, body_start - header, body_len + header);
        if (accepted < 0) {
            return MSG_RESULT_ERROR;
        }
        // RFC 9849, section 6.1.5: the ServerHello's verdict is the
        // HelloRetryRequest's.
        if (s->hrr_state != HRR_NOT_SEEN && s->ech.ech_success != accepted) {
            return msg_fail(s, AD_ILLEGAL_PARAMETER, SSL_R_ECH_REQUIRED);
        }
        if (accepted == 1) {
            if (kvrl_ech_swaperoo(s) != 1) {
                return MSG_RESULT_ERROR;
            }
        } else if (!kvrl::ech::client_rejected(s)) {
            return msg_fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
    }
    if (compression != 0) {
        return msg_fail(s, AD_ILLEGAL_PARAMETER, SSL_R_UNSUPPORTED_COMPRESSION_ALGORITHM);
    }
    if (s->session->compression_id != 0) {
        return msg_fail(s, AD_HANDSHAKE_FAILURE, SSL_R_INCONSISTENT_COMPRESSION);
    }
    if (!tls_parse_raw_extensions(s, context, exts, nullptr, 0, 1)) {
        if (!kvrl_statem_has_failed(s)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return MSG_RESULT_ERROR;
    }
    if (!is_tls13(s)) {
        return MSG_RESULT_CONTINUE_READING;
    }
    return install_handshake_keys(s) ? MSG_RESULT_CONTINUE_READING : MSG_RESULT_ERROR;
}
