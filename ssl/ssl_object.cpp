// Contexts and connections: creation with their defaults, reference
// counts, reset for reuse, release, and moving a connection to another
// context.
#include "d1_lib.h"
#include "d1_listener.h"
#include "ssl_cert.h"
#include "ssl_ciph.h"
#include "ssl_ciph_impl.h"
#include "ssl_conf.h"
#include "ssl_groups_ctx.h"
#include "ssl_kex.h"
#include "ssl_methods.h"
#include "ssl_session.h"
#include "quic/quic_obj_local.h"
#include "quic/quic_tls_api.h"
#include "quic/quic_token_store.h"
#include "statem/statem_dtls.h"
#include "statem/statem_local.h"

#include <kovrel/ct.h>
#include <kovrel/err.h>
#include <kovrel/ocsp.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <atomic>
#include <cstring>

namespace {

using kvrl::ssl::connection_of;

constexpr size_t kSessionCacheSize = 20480;
constexpr size_t kMaxCertList = 102400;
constexpr size_t kMaxFragment = 16384;
constexpr uint32_t kRecvMaxEarlyData = 16384;
constexpr size_t kNumTickets = 2;
constexpr size_t kTicketKeysLen = 64;

int32_t atomic_add(int32_t &word, int32_t amount) {
    return std::atomic_ref<int32_t>(word).fetch_add(amount, std::memory_order_acq_rel) + amount;
}

// A copy of n elements with room for at least one, so that an empty list
// still gives a buffer.
template <class T>
T *copy_list(const T *src, size_t n) {
    auto *dst = static_cast<T *>(KVRL_MALLOC_ARRAY(n > 0 ? n : 1, sizeof(T)));
    if (dst != nullptr && n > 0) {
        std::memcpy(dst, src, n * sizeof(T));
    }
    return dst;
}

unsigned char *copy_bytes(const unsigned char *src, size_t n) {
    auto *dst = static_cast<unsigned char *>(KVRL_MALLOC(n > 0 ? n : 1));
    if (dst != nullptr && n > 0) {
        std::memcpy(dst, src, n);
    }
    return dst;
}

void free_names(KOVREL_SK *names) {
    KOVREL_sk_release_all(names, [](void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); });
}

void free_certs(KOVREL_SK *certs) {
    KOVREL_sk_release_all(certs, [](void *x) { X509_free(static_cast<X509 *>(x)); });
}

// Frees a block the connection owns and forgets it.  Most of these are
// null on a connection that has not run a handshake, and each is released
// at creation (the reset) and again at release: the check keeps those
// calls out of the allocator, which a connection's creation feels.
template <class T>
void drop(T *&p) {
    if (p != nullptr) {
        KVRL_FREE(p);
        p = nullptr;
    }
}

}  // namespace

// What a handshake leaves on the connection: the keys and lists the hello
// messages and their extensions produced.  A connection freed or reset in
// the middle of a handshake must not keep them.
void kvrl::ssl::release_handshake_data(SSL_CONNECTION *sc) {
    drop(sc->tls_state.alpn_chosen);
    sc->tls_state.alpn_chosen_len = 0;
    drop(sc->tls_state.alpn_offered);
    sc->tls_state.alpn_offered_len = 0;
    drop(sc->next_proto);
    sc->next_proto_len = 0;
    drop(sc->ext_peer_point_formats);
    sc->ext_peer_point_formats_len = 0;
    drop(sc->ext_cookie);
    sc->ext_cookie_len = 0;
    drop(sc->tls_state.received_cert_types);
    sc->tls_state.received_cert_types_len = 0;
    for (EVP_PKEY *&k : sc->tls_state.key_share_keys) {
        // The client's chosen share is also its own ephemeral key.
        if (k == sc->tls_state.own_ephemeral_key) {
            sc->tls_state.own_ephemeral_key = nullptr;
        }
        EVP_PKEY_release(k);
        k = nullptr;
    }
    sc->tls_state.key_share_count = 0;
    EVP_PKEY_release(sc->tls_state.own_ephemeral_key);
    sc->tls_state.own_ephemeral_key = nullptr;
    EVP_PKEY_release(sc->tls_state.peer_ephemeral_key);
    sc->tls_state.peer_ephemeral_key = nullptr;
    EVP_PKEY_release(sc->received_rpk);
    sc->received_rpk = nullptr;
    free_certs(sc->received_chain);
    sc->received_chain = nullptr;
    kvrl::srvr::free_client_hello(sc);
}

namespace {

// The first thing a reset does, even one that a pending renegotiation then
// refuses: the sessions of the last handshake it does not keep go, and the
// marks that handshake set on the connection are cleared.
void clear_session_marks(SSL_CONNECTION *sc) {
    // A session of a connection that ended without a shutdown is not
    // resumed; the connection starts over without one.  Any other session
    // (one installed for resumption) stays for the next handshake.
    if (kvrl::ssl::ssl_evict_bad_session(sc) != 0) {
        SSL_SESSION_release(sc->session);
        sc->session = nullptr;
    }
    SSL_SESSION_release(sc->psk_session);
    sc->psk_session = nullptr;
    drop(sc->psk_session_id);
    sc->psk_session_id_len = 0;
    sc->hrr_state = 0;
    sc->sent_tickets = 0;
    sc->dtls13_hs_keys_installed = 0;
    // A reused connection starts from epoch 0: a record of its last
    // handshake would make the first hello look like one of a later epoch.
    sc->last_hs_epoch = 0;
    sc->last_hs_seq = 0;
    sc->error = 0;
    sc->session_reused = 0;
    sc->shutdown = 0;
    sc->extension_state.early_data = 0;
    sc->extension_state.early_data_ok = 0;
    sc->extension_state.cookie_ok = 0;
    SSL_SESSION_release(sc->early_data_session);
    sc->early_data_session = nullptr;
}

// What else the last handshake left on a connection, released (and every
// secret wiped) so that it can start over.
void release_connection_state(SSL_CONNECTION *sc) {
    BUF_MEM_release(sc->message_buffer);
    sc->message_buffer = nullptr;
    EVP_MD_CTX_free(sc->post_handshake_auth_digest);
    sc->post_handshake_auth_digest = nullptr;
    X509_free(sc->dane.matched_cert);
    sc->dane.matched_cert = nullptr;
    sc->dane.matched_record = nullptr;
    // The peer's SCTs belong to the handshake that brought them.
    SCT_LIST_free(sc->scts);
    sc->scts = nullptr;
    sc->scts_collected = 0;
    drop(sc->extension_state.scts);
    sc->extension_state.scts_len = 0;
    X509_VERIFY_PARAM_move_peername(sc->param, nullptr);
    ssl_connection_clear_peer_lists(sc);
    drop(sc->shared_sigalgs);
    sc->shared_sigalgs_len = 0;
    // Every secret of the last handshake goes; the key installation hook
    // stays with the connection.
    kvrl::ssl::kex_state_release(&sc->tls_state);
    ssl3_free_transcript_buffer(sc);
    kvrl::ssl::release_handshake_data(sc);
    KOVREL_mem_wipe(sc->tls13_secrets, sizeof sc->tls13_secrets);
}

// The fields a connection starts a handshake with: those of a new
// connection, and of one reset after its release.
void set_starting_state(SSL_CONNECTION *sc) {
    sc->early_data_outcome = 0;
    sc->early_data_unavailable = 0;
    kvrl_statem_reset(sc);
    sc->version = sc->base.method->version;
    sc->client_version = sc->version;
    sc->io_wait_reason = SSL_NOTHING;
    sc->first_packet = 0;
    sc->key_update = -1;
    sc->dane.match_depth = -1;
    sc->dane.pkix_depth = -1;
    sc->cert_comp_alg = 0;
}

SSL_CTX *ctx_fail(SSL_CTX *ctx) {
    SSL_CTX_release(ctx);
    return nullptr;
}

}  // namespace

extern "C" {

SSL_CTX *SSL_CTX_new_ex(KVRL_LIB_CTX *libctx, const char *propq, const SSL_PROTOCOL_METHOD *method) {
    if (method == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NULL_SSL_METHOD_PASSED);
        return nullptr;
    }
    if (KOVREL_init_ssl(KOVREL_INITOPT_TLS_STRINGS, nullptr) == 0) {
        return nullptr;
    }
    if (kvrl::ssl::verify_ctx_ex_index() < 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_X509_VERIFICATION_SETUP_PROBLEMS);
        return nullptr;
    }
    auto *ctx = static_cast<SSL_CTX *>(KVRL_ZALLOC(sizeof(SSL_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->references = 1;
    ctx->lock = CRYPTO_lock_create();
    if (ctx->lock == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        KVRL_FREE(ctx);
        return nullptr;
    }
    ctx->libctx = libctx;
    // From here on the release path takes the partly built context apart.
    if (propq != nullptr) {
        ctx->propq = KOVREL_str_clone(propq, __FILE__, __LINE__);
        if (ctx->propq == nullptr) {
            return ctx_fail(ctx);
        }
    }
    ctx->ticket_mac = EVP_MAC_fetch(libctx, "HMAC", propq);
    ctx->ticket_digest = EVP_MD_fetch(libctx, "SHA2-256", propq);
    ctx->ticket_cipher = EVP_CIPHER_fetch(libctx, "AES-256-CBC", propq);
    ctx->prf_kdf = EVP_KDF_fetch(libctx, "TLS1-PRF", propq);
    if (ctx->ticket_mac == nullptr || ctx->ticket_digest == nullptr || ctx->ticket_cipher == nullptr ||
        ctx->prf_kdf == nullptr) {
        return ctx_fail(ctx);
    }
    ctx->mode = SSL_MODE_RETRY_TRANSPARENTLY;
    ctx->session_cache_size = kSessionCacheSize;
    ctx->max_proto_version = 0;
    ctx->session_cache_mode = SSL_SESS_CACHE_SERVER;
    ctx->method = method;
    ctx->min_proto_version = 0;
    ctx->session_timeout = method->default_timeout();
    ctx->max_cert_list = kMaxCertList;
    ctx->verify_mode = SSL_VERIFY_NONE;

    ctx->sessions = KOVREL_lhash_create(kvrl::ssl::ssl_session_hash, kvrl::ssl::ssl_session_compare);
    if (ctx->sessions == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return ctx_fail(ctx);
    }
    ctx->cert_store = X509_STORE_new();
    if (ctx->cert_store == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
        return ctx_fail(ctx);
    }
    ctx->ctlog_store = CTLOG_STORE_new_ex(libctx, propq);
    if (ctx->ctlog_store == nullptr) {
        // The CT library failed underneath (a common reason without a text).
        KVRL_RAISE(ERR_LIB_SSL, ERR_LIB_CT | ERR_REASON_COMMON);
        return ctx_fail(ctx);
    }

    // The provider-dependent tables (suite implementations, groups,
    // signature algorithms, the TLS 1.3 suite list and the compiled cipher
    // list) are built by their modules at this point.
    if (ssl_load_cipher_implementations(ctx) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, kvrl::ssl::kErrSslLib);
        return ctx_fail(ctx);
    }
    if (!ssl_load_groups(ctx) || !ssl_load_provider_sigalgs(ctx) || !ssl_build_sigalg_table(ctx)) {
        KVRL_RAISE(ERR_LIB_SSL, kvrl::ssl::kErrSslLib);
        return ctx_fail(ctx);
    }
    if (set_ciphersuites(&ctx->tls13_suite_list, SSL_default_tls13_suites()) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, kvrl::ssl::kErrSslLib);
        return ctx_fail(ctx);
    }
    ctx->cert = kvrl::ssl::ssl_cert_create(kvrl::ssl::builtin_key_slots + static_cast<uint32_t>(ctx->sigalg_list_len));
    if (ctx->cert == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, kvrl::ssl::kErrSslLib);
        return ctx_fail(ctx);
    }

    if (ssl_ctx_compile_default_cipher_list(ctx) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_LIBRARY_HAS_NO_CIPHERS);
        return ctx_fail(ctx);
    }

    ctx->param = X509_VERIFY_PARAM_new();
    if (ctx->param == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
        return ctx_fail(ctx);
    }
    ctx->ca_names = KOVREL_sk_create();
    ctx->client_ca_names = KOVREL_sk_create();
    if (ctx->ca_names == nullptr || ctx->client_ca_names == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return ctx_fail(ctx);
    }
    // The application's callbacks see a context whose tables and lists
    // are built.  A context given up before this point has null extra
    // data, which the release path hands to the free callbacks as any
    // unset slot.
    if (CRYPTO_ex_data_create(CRYPTO_EX_INDEX_SSL_CTX, ctx, &ctx->ex_data) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return ctx_fail(ctx);
    }
    ctx->ticket_keys = static_cast<unsigned char *>(CRYPTO_secure_mem_alloc_zero(kTicketKeysLen, __FILE__, __LINE__));
    if (ctx->ticket_keys == nullptr) {
        return ctx_fail(ctx);
    }
    if (method->enc == nullptr || !kvrl::ssl::is_dtls(method)) {
        ctx->compression_methods = SSL_compression_methods_get();
    }
    ctx->split_send_fragment = kMaxFragment;
    ctx->max_send_fragment = kMaxFragment;

    if (RAND_bytes_ex(libctx, ctx->ticket_key_name, sizeof ctx->ticket_key_name, 0) <= 0 ||
        RAND_priv_bytes_ex(libctx, ctx->ticket_keys, kTicketKeysLen / 2, 0) <= 0 ||
        RAND_priv_bytes_ex(libctx, ctx->ticket_keys + kTicketKeysLen / 2, kTicketKeysLen / 2, 0) <= 0) {
        ctx->options |= SSL_OPTION_NO_TICKET;
    }
    if (RAND_priv_bytes_ex(libctx, ctx->cookie_hmac_key, sizeof ctx->cookie_hmac_key, 0) <= 0) {
        KVRL_RAISE(ERR_LIB_SSL, kvrl::ssl::kErrRandLib);
        return ctx_fail(ctx);
    }
    ctx->status_type = -1;
    ctx->max_early_data = 0;
    ctx->options |= SSL_OPTION_NO_COMPRESSION | SSL_OPTION_MIDDLEBOX_COMPAT;
    ctx->recv_max_early_data = kRecvMaxEarlyData;
    ctx->num_tickets = kNumTickets;
    // QUIC contexts start with their record's domain flags; the first
    // client record's connections keep address tokens from the start.
    // Every other context keeps domain flags 0.
    if (kvrl::ssl::is_quic_method(method)) {
        ctx->domain_flags = kvrl::ssl::quic_default_domain_flags(method);
        if (kvrl::ssl::quic_record_has_token_store(method)) {
            ctx->token_store = kvrl_quic_token_store_new();
            if (ctx->token_store == nullptr) {
                return ctx_fail(ctx);
            }
        }
    }

    // Last, so that the configured commands override every default above.
    if (ssl_ctx_apply_system_section(ctx) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_ERROR_IN_SYSTEM_DEFAULT_CONFIG);
        return ctx_fail(ctx);
    }
    return ctx;
}

SSL_CTX *SSL_CTX_create(const SSL_PROTOCOL_METHOD *method) { return SSL_CTX_new_ex(nullptr, nullptr, method); }

int SSL_CTX_add_ref(SSL_CTX *ctx) { return atomic_add(ctx->references, 1) > 1 ? 1 : 0; }

void SSL_CTX_release(SSL_CTX *ctx) {
    if (ctx == nullptr || atomic_add(ctx->references, -1) > 0) {
        return;
    }
    X509_VERIFY_PARAM_free(ctx->param);
    KVRL_FREE(ctx->dane_digests);
    KVRL_FREE(ctx->dane_digest_order);
    ctx->dane_max_matching_type = 0;
    // The cache empties with each session through the removal callback,
    // while the context is still whole.
    SSL_CTX_purge_sessions(ctx, 0);
    EVP_MAC_free(ctx->ticket_mac);
    EVP_MD_free(ctx->ticket_digest);
    EVP_CIPHER_free(ctx->ticket_cipher);
    EVP_KDF_free(ctx->prf_kdf);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_SSL_CTX, ctx, &ctx->ex_data);
    KOVREL_lhash_release(ctx->sessions);
    X509_STORE_free(ctx->cert_store);
    CTLOG_STORE_free(ctx->ctlog_store);
    KOVREL_sk_release(ctx->cipher_list);
    KOVREL_sk_release(ctx->cipher_list_sorted);
    KOVREL_sk_release(ctx->tls13_suite_list);
    kvrl::ssl::ssl_cert_release(ctx->cert);
    free_names(ctx->ca_names);
    free_names(ctx->client_ca_names);
    free_certs(ctx->extra_certs);
    ctx->compression_methods = nullptr;
    KOVREL_sk_release(ctx->srtp_profiles);
    ssl_ctx_release_groups_and_sigalgs(ctx);
    KVRL_FREE(ctx->supported_groups);
    KVRL_FREE(ctx->key_shares);
    KVRL_FREE(ctx->group_tuples);
    KVRL_FREE(ctx->alpn);
    if (ctx->ticket_keys != nullptr) {
        CRYPTO_secure_mem_wipe_release(ctx->ticket_keys, kTicketKeysLen, __FILE__, __LINE__);
    }
    KOVREL_mem_wipe(ctx->cookie_hmac_key, sizeof ctx->cookie_hmac_key);
    ssl_ctx_release_cipher_implementations(ctx);
    KVRL_FREE(ctx->provider_key_kinds);
    KVRL_FREE(ctx->default_sigalg_codes);
    KVRL_FREE(ctx->client_cert_type);
    KVRL_FREE(ctx->server_cert_type);
    CRYPTO_lock_destroy(ctx->lock);
    KVRL_FREE(ctx->propq);
    // The context holds one reference to its QUIC token store.
    kvrl_quic_token_store_free(ctx->token_store);
    ctx->token_store = nullptr;
    ech_ctx_settings_free(ctx);
    KVRL_FREE(ctx);
}

}  // extern "C"

int kvrl_ssl_base_init(SSL *s, SSL_CTX *ctx, const SSL_PROTOCOL_METHOD *method, int32_t kind) {
    if (SSL_CTX_add_ref(ctx) == 0) {
        return 0;
    }
    s->lock = CRYPTO_lock_create();
    if (s->lock == nullptr) {
        SSL_CTX_release(ctx);
        return 0;
    }
    s->references = 1;
    if (CRYPTO_ex_data_create(CRYPTO_EX_INDEX_SSL, s, &s->ex_data) == 0) {
        CRYPTO_lock_destroy(s->lock);
        s->lock = nullptr;
        SSL_CTX_release(ctx);
        return 0;
    }
    s->default_method = method;
    s->method = method;
    s->ctx = ctx;
    s->type = kind;
    return 1;
}

SSL *kvrl_ssl_connection_new(SSL_CTX *ctx) { return kvrl_ssl_connection_new_int(ctx, nullptr, ctx->method); }

SSL *kvrl_ssl_connection_new_int(SSL_CTX *ctx, SSL *user_object, const SSL_PROTOCOL_METHOD *method) {
    auto *sc = static_cast<SSL_CONNECTION *>(KVRL_ZALLOC(sizeof(SSL_CONNECTION)));
    if (sc == nullptr) {
        return nullptr;
    }
    SSL *s = &sc->base;
    sc->user_object = user_object != nullptr ? user_object : s;
    if (kvrl_ssl_base_init(s, ctx, method, kvrl::ssl::kind_connection) == 0) {
        KVRL_FREE(sc);
        return nullptr;
    }
    // From here on a failure releases the connection through SSL_release,
    // which takes the fields set so far apart.
    auto fail = [s](unsigned long reason) -> SSL * {
        if (reason != 0) {
            KVRL_RAISE(ERR_LIB_SSL, reason);
        }
        SSL_release(s);
        return nullptr;
    };
    ssl_rlayer_init(&sc->record_front, sc);
    sc->options = ctx->options;
    sc->dane.flags = ctx->dane_flags;
    if (method->version == ctx->method->version) {
        sc->min_proto_version = ctx->min_proto_version;
        sc->max_proto_version = ctx->max_proto_version;
    }
    sc->mode = ctx->mode;
    sc->max_cert_list = ctx->max_cert_list;
    sc->max_early_data = ctx->max_early_data;
    sc->recv_max_early_data = ctx->recv_max_early_data;
    sc->num_tickets = ctx->num_tickets;
    sc->post_handshake_auth_enabled = ctx->post_handshake_auth_enabled;
    sc->dane.match_depth = -1;
    sc->dane.pkix_depth = -1;

    if (ctx->tls13_suite_list != nullptr) {
        sc->tls13_suite_list = KOVREL_sk_copy(ctx->tls13_suite_list);
        if (sc->tls13_suite_list == nullptr) {
            return fail(ERR_R_CRYPTO_LIB);
        }
    }
    sc->cert = kvrl::ssl::ssl_cert_dup(ctx->cert);
    if (sc->cert == nullptr) {
        return fail(kvrl::ssl::kErrSslLib);
    }
    sc->record_front.read_ahead = ctx->read_ahead;
    sc->msg_cb = ctx->msg_cb;
    sc->msg_cb_arg = ctx->msg_cb_arg;
    sc->verify_mode = ctx->verify_mode;
    sc->record_front.record_padding_cb = ctx->record_padding_cb;
    sc->record_front.record_padding_arg = ctx->record_padding_arg;
    sc->record_front.block_padding = ctx->block_padding;
    sc->record_front.hs_padding = ctx->hs_padding;
    sc->not_resumable_cb = ctx->not_resumable_cb;
    if (ctx->session_id_context_length > sizeof sc->session_id_context) {
        return fail(0);
    }
    sc->session_id_context_length = ctx->session_id_context_length;
    std::memcpy(sc->session_id_context, ctx->session_id_context, sizeof sc->session_id_context);
    sc->verify_cb = ctx->verify_cb;
    // SSL_CTX_set_session_id_generator may store a new one meanwhile.
    if (CRYPTO_lock_shared(ctx->lock) == 0) {
        return fail(0);
    }
    sc->generate_session_id_cb = ctx->generate_session_id_cb;
    CRYPTO_lock_leave(ctx->lock);
    sc->param = X509_VERIFY_PARAM_new();
    if (sc->param == nullptr) {
        return fail(ERR_R_ASN1_LIB);
    }
    X509_VERIFY_PARAM_inherit(sc->param, ctx->param);

    const bool quic = kvrl::ssl::is_quic_method(ctx->method);
    sc->quiet_shutdown = quic ? 0 : ctx->quiet_shutdown;
    if (!quic) {
        sc->extension_state.max_fragment_len_mode = ctx->max_fragment_len_mode;
    }
    sc->extension_state.debug_cb = nullptr;
    sc->extension_state.debug_arg = nullptr;
    sc->extension_state.status_type = ctx->status_type;
    sc->split_send_fragment = ctx->split_send_fragment;
    sc->max_send_fragment = ctx->max_send_fragment;
    sc->max_pipelines = ctx->max_pipelines;
    sc->record_front.default_read_buf_len = ctx->default_read_buf_len;
    sc->extension_state.status_expected = 0;
    sc->extension_state.ticket_expected = 0;

    if (SSL_CTX_add_ref(ctx) == 0) {
        return fail(0);
    }
    sc->cache_context = ctx;

    sc->extension_state.supported_groups = copy_list(ctx->supported_groups, ctx->supported_groups_len);
    if (sc->extension_state.supported_groups == nullptr) {
        return fail(0);
    }
    sc->extension_state.supported_groups_len = ctx->supported_groups_len;
    sc->extension_state.key_shares = copy_list(ctx->key_shares, ctx->key_shares_len);
    if (sc->extension_state.key_shares == nullptr) {
        return fail(0);
    }
    sc->extension_state.key_shares_len = ctx->key_shares_len;
    sc->extension_state.group_tuples = copy_list(ctx->group_tuples, ctx->group_tuples_len);
    if (sc->extension_state.group_tuples == nullptr) {
        return fail(0);
    }
    sc->extension_state.group_tuples_len = ctx->group_tuples_len;
    if (ctx->alpn != nullptr) {
        sc->extension_state.alpn = copy_bytes(ctx->alpn, ctx->alpn_len);
        if (sc->extension_state.alpn == nullptr) {
            return fail(0);
        }
        sc->extension_state.alpn_len = ctx->alpn_len;
    }
    sc->extension_state.npn = nullptr;

    sc->passwd_cb = ctx->passwd_cb;
    sc->passwd_cb_arg = ctx->passwd_cb_arg;
    sc->verify_result = 0;
    sc->verified_chain = nullptr;
    sc->key_update = -1;
    if (!quic) {
        sc->allow_early_data_cb = ctx->allow_early_data_cb;
        sc->allow_early_data_arg = ctx->allow_early_data_arg;
    }

    if (method->init_connection(s) == 0) {
        return fail(kvrl::ssl::kErrSslLib);
    }
    sc->server = method->accept != ssl_undefined_function ? 1 : 0;
    if (method->reset_connection(s) == 0) {
        return fail(kvrl::ssl::kErrSslLib);
    }

    sc->psk_client_cb = ctx->psk_client_cb;
    sc->psk_server_cb = ctx->psk_server_cb;
    sc->psk_find_session_cb = ctx->psk_find_session_cb;
    sc->psk_use_session_cb = ctx->psk_use_session_cb;
    sc->async_cb = ctx->async_cb;
    sc->async_cb_arg = ctx->async_cb_arg;
    sc->job = nullptr;
    if (ctx->client_cert_type != nullptr) {
        sc->client_cert_type = copy_bytes(ctx->client_cert_type, ctx->client_cert_type_len);
        if (sc->client_cert_type == nullptr) {
            return fail(kvrl::ssl::kErrSslLib);
        }
        sc->client_cert_type_len = ctx->client_cert_type_len;
    }
    if (ctx->server_cert_type != nullptr) {
        sc->server_cert_type = copy_bytes(ctx->server_cert_type, ctx->server_cert_type_len);
        if (sc->server_cert_type == nullptr) {
            return fail(kvrl::ssl::kErrSslLib);
        }
        sc->server_cert_type_len = ctx->server_cert_type_len;
    }
    // A transparency policy also asks for stapled responses, which may
    // carry SCTs.
    if (SSL_set_ct_validation_callback(s, ctx->ct_policy_cb, ctx->ct_policy_arg) == 0 ||
        kvrl_ech_conn_init(sc, ctx) == 0) {
        return fail(kvrl::ssl::kErrSslLib);
    }
    sc->dtls13_hs_keys_installed = 0;
    sc->key_slot_count = kvrl::ssl::builtin_key_slots + static_cast<uint32_t>(ctx->sigalg_list_len);
    return s;
}

void kvrl_ssl_connection_free(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || s->type != kvrl::ssl::kind_connection) {
        if (s->method != nullptr) {
            s->method->deinit_connection(s);
        }
        return;
    }
    // Kept messages may name the current write layer; once they no longer
    // do, clearing the front end frees it and the DTLS state's free below
    // releases only the older layers it kept for retransmission.
    if (kvrl::ssl::is_dtls(sc) && sc->record_front.write_layer != nullptr) {
        dtls1_detach_current_write_layer(sc);
    }
    ssl_remove_wbio_buffer(sc);
    ssl_rlayer_clear(&sc->record_front);
    X509_VERIFY_PARAM_free(sc->param);
    kvrl::ssl::dane_state_release(sc->dane);
    BUF_MEM_release(sc->message_buffer);
    KOVREL_sk_release(sc->peer_ciphers);
    drop(sc->tls_state.client_hello_suites);
    sc->tls_state.client_hello_suites_len = 0;
    KOVREL_sk_release_all(sc->ocsp_responses, [](void *r) { OCSP_RESPONSE_free(static_cast<OCSP_RESPONSE *>(r)); });
    sc->ocsp_responses = nullptr;
    KOVREL_sk_release(sc->cipher_list);
    KOVREL_sk_release(sc->cipher_list_sorted);
    KOVREL_sk_release(sc->tls13_suite_list);
    if (sc->session != nullptr) {
        kvrl::ssl::ssl_evict_bad_session(sc);
        SSL_SESSION_release(sc->session);
        sc->session = nullptr;
    }
    SSL_SESSION_release(sc->psk_session);
    sc->psk_session = nullptr;
    SSL_SESSION_release(sc->early_data_session);
    sc->early_data_session = nullptr;
    drop(sc->psk_session_id);
    drop(sc->ticket_ext_data);
    kvrl::ssl::release_custom_exts(sc);
    kvrl::ssl::ssl_cert_release(sc->cert);
    ssl_connection_release_groups_and_sigalgs(sc);
    drop(sc->shared_sigalgs);
    drop(sc->extension_state.hostname);
    SSL_CTX_release(sc->cache_context);
    drop(sc->extension_state.supported_groups);
    drop(sc->extension_state.key_shares);
    drop(sc->extension_state.group_tuples);
    drop(sc->extension_state.ocsp_resp);
    drop(sc->extension_state.scts);
    SCT_LIST_free(sc->scts);
    drop(sc->extension_state.alpn);
    drop(sc->extension_state.npn);
    if (sc->post_handshake_auth_context != nullptr) {
        drop(sc->post_handshake_auth_context);
    }
    EVP_MD_CTX_free(sc->post_handshake_auth_digest);
    free_names(sc->ca_names);
    free_names(sc->client_ca_names);
    free_names(sc->tls_state.received_ca_names);
    sc->tls_state.received_ca_names = nullptr;
    drop(sc->client_cert_type);
    drop(sc->server_cert_type);
    free_certs(sc->verified_chain);
    s->method->deinit_connection(s);
    ASYNC_WAIT_CTX_free(sc->wait_ctx);
    sc->wait_ctx = nullptr;
    KOVREL_sk_release(sc->srtp_profiles);
    quic_tls_release(sc->quic_tls);
    sc->quic_tls = nullptr;
    BIO_free_all(sc->wbio);
    sc->wbio = nullptr;
    BIO_free_all(sc->rbio);
    sc->rbio = nullptr;
    drop(sc->tls_state.key_slot_validity);
    kvrl::ssl::kex_state_release(&sc->tls_state);
    ssl3_free_transcript_buffer(sc);
    kvrl::ssl::release_handshake_data(sc);
    KOVREL_mem_wipe(sc->tls13_secrets, sizeof sc->tls13_secrets);
    kvrl_ech_conn_clear(&sc->ech);
}

int kvrl_ssl_connection_reset(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    clear_session_marks(sc);
    // A pending renegotiation blocks the rest of the reset; the session it
    // runs in is not a bad one, and stays.
    if (sc->renegotiate != 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    release_connection_state(sc);
    set_starting_state(sc);

    if (s->method == s->default_method) {
        if (s->method->clear_connection(s) == 0) {
            return 0;
        }
    } else {
        // A connection its DTLS listener made stays the one the listener
        // routes its peer's datagrams to: its peer address, datagram queue,
        // listener, creation time and blocking mode go over to the new DTLS
        // state.  If that state cannot be made, the association ends.
        DTLS_CONN_STATE kept{};
        DTLS_CONN_STATE *old = sc->dtls_rx != nullptr ? sc->dtls_state : nullptr;
        if (old != nullptr) {
            kept.peer = old->peer;
            kept.rx = old->rx;
            kept.listener = old->listener;
            kept.created = old->created;
            kept.blocking_mode = old->blocking_mode;
            old->peer = nullptr;
            old->rx = nullptr;
            old->listener = nullptr;
        }
        s->method->deinit_connection(s);
        s->method = s->default_method;
        if (s->method->init_connection(s) == 0 || (old != nullptr && sc->dtls_state == nullptr)) {
            if (old != nullptr) {
                dtls_listener_conn_dissolve(sc, kept.listener, kept.peer, kept.rx);
                BIO_ADDR_free(kept.peer);
            }
            return 0;
        }
        if (old != nullptr) {
            DTLS_CONN_STATE *d = sc->dtls_state;
            BIO_ADDR_free(d->peer);
            d->peer = kept.peer;
            d->rx = kept.rx;
            d->listener = kept.listener;
            d->created = kept.created;
            d->blocking_mode = kept.blocking_mode;
        }
    }
    // An external QUIC stack's handshake sends its transport parameters
    // again; the record front end starts afresh with the record layer, and
    // there is nothing buffered to keep.
    quic_tls_reset(sc->quic_tls);
    return ssl_rlayer_reset(&sc->record_front);
}

extern "C" {

void SSL_release(SSL *s) {
    if (s == nullptr || atomic_add(s->references, -1) > 0) {
        return;
    }
    if (s->method != nullptr) {
        s->method->free_connection(s);
    }
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_SSL, s, &s->ex_data);
    SSL_CTX_release(s->ctx);
    CRYPTO_lock_destroy(s->lock);
    KVRL_FREE(s);
}

int SSL_add_ref(SSL *s) { return atomic_add(s->references, 1) > 1 ? 1 : 0; }

SSL *SSL_new(SSL_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NULL_SSL_CTX);
        return nullptr;
    }
    if (ctx->method == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_SSL_CTX_HAS_NO_DEFAULT_SSL_VERSION);
        return nullptr;
    }
    return ctx->method->new_connection(ctx);
}

int SSL_clear(SSL *s) {
    if (s->method == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_METHOD_SPECIFIED);
        return 0;
    }
    return s->method->reset_connection(s);
}

SSL_CTX *SSL_set_context(SSL *s, SSL_CTX *ctx) {
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
    if (sc == nullptr) {
        return nullptr;
    }
    if (ctx == s->ctx) {
        return ctx;
    }
    if (ctx == nullptr) {
        ctx = sc->cache_context;
    }
    if (ctx == s->ctx) {
        return ctx;
    }
    const SSL_CERT *cert = kvrl::ssl::ssl_cert_dup(ctx->cert);
    if (cert == nullptr) {
        return nullptr;
    }
    // Extensions registered on the connection itself (QUIC's transport
    // parameters) go along, and every registration keeps what this
    // handshake has sent and received of it: the connection's own list is
    // made again from the new record's.
    SSL_CUSTOM_EXT_LIST *list = nullptr;
    const auto drop_new = [&cert, &list] {
        if (list != nullptr) {
            custom_exts_release(list);
            KVRL_FREE(list);
        }
        kvrl::ssl::ssl_cert_release(cert);
        return nullptr;
    };
    if (const SSL_CUSTOM_EXT_LIST *held = kvrl::ssl::custom_exts(sc); held != nullptr && held->count != 0) {
        list = static_cast<SSL_CUSTOM_EXT_LIST *>(KVRL_ZALLOC(sizeof(SSL_CUSTOM_EXT_LIST)));
        if (list == nullptr || custom_exts_dup(list, &cert->custom_exts) == 0 ||
            custom_exts_append_connection_level(list, held) == 0 || custom_exts_copy_marks(list, held) == 0) {
            return drop_new();
        }
    }
    if (sc->session_id_context_length > sizeof sc->session_id_context) {
        return drop_new();
    }
    uint32_t *valid = nullptr;
    if (sc->tls_state.key_slot_validity != nullptr) {
        if (cert->key_slot_count <= kvrl::ssl::builtin_key_slots - 1) {
            return drop_new();
        }
        valid = static_cast<uint32_t *>(KVRL_ZALLOC_ARRAY(cert->key_slot_count, sizeof(uint32_t)));
        if (valid == nullptr) {
            return drop_new();
        }
        std::memcpy(valid, sc->tls_state.key_slot_validity, kvrl::ssl::builtin_key_slots * sizeof(uint32_t));
    }
    if (SSL_CTX_add_ref(ctx) == 0) {
        KVRL_FREE(valid);
        return drop_new();
    }
    // A session id context the application chose for this connection
    // stays; one inherited from the old context follows the new one.
    SSL_CTX *old = s->ctx;
    if (sc->session_id_context_length == old->session_id_context_length &&
        std::memcmp(sc->session_id_context, old->session_id_context, sc->session_id_context_length) == 0) {
        sc->session_id_context_length = ctx->session_id_context_length;
        std::memcpy(sc->session_id_context, ctx->session_id_context, sizeof sc->session_id_context);
    }
    // The slot the handshake chose moves to the same slot of the new
    // record, so it never points into a released one.
    if (sc->tls_state.handshake_key_slot != nullptr) {
        const ptrdiff_t chosen = sc->tls_state.handshake_key_slot - sc->cert->key_slots;
        sc->tls_state.handshake_key_slot =
            chosen >= 0 && static_cast<uint32_t>(chosen) < cert->key_slot_count ? &cert->key_slots[chosen] : nullptr;
    }
    kvrl::ssl::release_custom_exts(sc);
    sc->custext = list;
    kvrl::ssl::ssl_cert_release(sc->cert);
    sc->cert = cert;
    sc->key_slot_count = cert->key_slot_count;
    if (valid != nullptr) {
        KVRL_FREE(sc->tls_state.key_slot_validity);
        sc->tls_state.key_slot_validity = valid;
    }
    SSL_CTX_release(old);
    s->ctx = ctx;
    return ctx;
}

}  // extern "C"
