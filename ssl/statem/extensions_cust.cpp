// Custom extensions: the registrations an application (or the QUIC layer)
// keeps in a certificate record's list, their writing before the built-in
// extensions of an outgoing message, the hand-over of received extensions
// that no built-in row parses, and the copies a connection takes of them.
// Every callback may be the application's, so each one is called through
// the callback bridge.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/extensions_cust"

#include "../ssl_cert.h"
#include "../ssl_ext_types.h"
#include "statem_local.h"

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>
#include <type_traits>

// The public callback types are the ones the list stores.
static_assert(std::is_same_v<custom_ext_add_cb, SSL_CUSTOM_EXT_ADD_CB>);
static_assert(std::is_same_v<custom_ext_free_cb, SSL_CUSTOM_EXT_FREE_CB>);
static_assert(std::is_same_v<custom_ext_parse_cb, SSL_CUSTOM_EXT_PARSE_CB>);
static_assert(std::is_same_v<custom_ext_legacy_add_cb, SSL_LEGACY_EXT_ADD_CB>);
static_assert(std::is_same_v<custom_ext_legacy_free_cb, SSL_LEGACY_EXT_FREE_CB>);
static_assert(std::is_same_v<custom_ext_legacy_parse_cb, SSL_LEGACY_EXT_PARSE_CB>);

namespace {

// The context bits of every older-form registration: ClientHello, TLS 1.2
// ServerHello, TLS 1.2 and below only, ignored on resumption.
constexpr unsigned int kLegacyContext =
    EXT_CTX_CLIENT_HELLO | EXT_CTX_TLS1_2_SERVER_HELLO | EXT_CTX_TLS1_2_AND_BELOW_ONLY | EXT_CTX_IGNORE_ON_RESUMPTION;
static_assert(kLegacyContext == 0x1d0);

// Messages that answer the peer's: an extension goes into one only when
// the peer sent it.
constexpr unsigned int kAnswerContexts = EXT_CTX_TLS1_2_SERVER_HELLO | EXT_CTX_TLS1_3_SERVER_HELLO |
                                         EXT_CTX_ENCRYPTED_EXTENSIONS | EXT_CTX_HELLO_RETRY_REQUEST |
                                         EXT_CTX_TLS1_3_CERTIFICATE | EXT_CTX_RAW_PUBLIC_KEY;
static_assert(kAnswerContexts == 0x11f00);

// The number of types the inner ClientHello of an ECH attempt compresses.
constexpr int kMaxCompressedTypes = sizeof(SSL_ECH_STATE::ech_outer_only) / sizeof(SSL_ECH_STATE::ech_outer_only[0]);

// The types the library handles itself, in ascending order.
constexpr uint32_t kBuiltin[] = {
    TLSEXT_TYPE_server_name,
    TLSEXT_TYPE_max_fragment_length,
    TLSEXT_TYPE_status_request,
    TLSEXT_TYPE_supported_groups,
    TLSEXT_TYPE_ec_point_formats,
    TLSEXT_TYPE_signature_algorithms,
    TLSEXT_TYPE_use_srtp,
    TLSEXT_TYPE_application_layer_protocol_negotiation,
    TLSEXT_TYPE_signed_certificate_timestamp,
    TLSEXT_TYPE_client_certificate_type,
    TLSEXT_TYPE_server_certificate_type,
    TLSEXT_TYPE_encrypt_then_mac,
    TLSEXT_TYPE_extended_master_secret,
    TLSEXT_TYPE_compress_certificate,
    TLSEXT_TYPE_session_ticket,
    TLSEXT_TYPE_pre_shared_key,
    TLSEXT_TYPE_early_data,
    TLSEXT_TYPE_supported_versions,
    TLSEXT_TYPE_cookie,
    TLSEXT_TYPE_psk_kex_modes,
    TLSEXT_TYPE_certificate_authorities,
    TLSEXT_TYPE_post_handshake_auth,
    TLSEXT_TYPE_key_share,
    TLSEXT_TYPE_next_proto_neg,
    TLSEXT_TYPE_ech_outer_extensions,
    TLSEXT_TYPE_encrypted_client_hello,
    TLSEXT_TYPE_renegotiate,
};

bool is_builtin(uint32_t type) {
    for (const uint32_t t : kBuiltin) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

bool is_legacy(const SSL_CUSTOM_EXT &e) { return e.add_cb == legacy_add_thunk; }

SSL *app_of(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

// The context's list, to register in: the record is made the context's
// own first, so connections made before keep the list they started with.
SSL_CUSTOM_EXT_LIST *list_of(SSL_CTX *ctx) {
    SSL_CERT *c = kvrl::ssl::own_cert(ctx);
    return c != nullptr ? &c->custom_exts : nullptr;
}

// Gives an older-form entry its own copies of the two wrappers; on failure
// the entry holds none.
bool dup_wrappers(SSL_CUSTOM_EXT &e) {
    void *add = KVRL_MEMDUP(e.add_arg, sizeof(SSL_CUSTOM_EXT_ADD_WRAP));
    void *parse = KVRL_MEMDUP(e.parse_arg, sizeof(SSL_CUSTOM_EXT_PARSE_WRAP));
    if (add == nullptr || parse == nullptr) {
        KVRL_FREE(add);
        KVRL_FREE(parse);
        e.add_arg = nullptr;
        e.parse_arg = nullptr;
        return false;
    }
    e.add_arg = add;
    e.parse_arg = parse;
    return true;
}

// Gives the older-form entries from index `from` on their own wrappers;
// after the first failure the remaining entries get none (so that a release
// never frees the source's).
bool dup_wrappers_from(SSL_CUSTOM_EXT_LIST *list, size_t from) {
    bool ok = true;
    for (size_t i = from; i < list->count; ++i) {
        SSL_CUSTOM_EXT &e = list->entries[i];
        if (!is_legacy(e)) {
            continue;
        }
        if (!ok) {
            e.add_arg = nullptr;
            e.parse_arg = nullptr;
            continue;
        }
        ok = dup_wrappers(e);
    }
    return ok;
}

// Whether a registered role matches one asked for.
bool role_matches(int32_t asked, int32_t held) {
    return asked == ENDPOINT_BOTH || held == asked || held == ENDPOINT_BOTH;
}

}  // namespace

// ---- Registration ----

SSL_CUSTOM_EXT *custom_ext_lookup(SSL_CUSTOM_EXT_LIST *list, int role, unsigned int ext_type, size_t *idx) {
    if (list == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < list->count; ++i) {
        SSL_CUSTOM_EXT &e = list->entries[i];
        if (e.ext_type == ext_type && role_matches(role, e.role)) {
            if (idx != nullptr) {
                *idx = i;
            }
            return &e;
        }
    }
    return nullptr;
}

int custom_ext_register(SSL_CTX *ctx, SSL_CUSTOM_EXT_LIST *list, int role, unsigned int ext_type, unsigned int context,
                        custom_ext_add_cb add_cb, custom_ext_free_cb free_cb, void *add_arg,
                        custom_ext_parse_cb parse_cb, void *parse_arg) {
    if (list == nullptr) {
        list = list_of(ctx);
    }
    if (list == nullptr || (add_cb == nullptr && free_cb != nullptr)) {
        return 0;
    }
    if (ext_type > 0xffff || (ext_type != TLSEXT_TYPE_signed_certificate_timestamp && is_builtin(ext_type))) {
        return 0;
    }
    // The certificate-transparency check of a client reads
    // signed_certificate_timestamp itself.
    if (ext_type == TLSEXT_TYPE_signed_certificate_timestamp && (context & EXT_CTX_CLIENT_HELLO) != 0 &&
        ctx != nullptr && ctx->ct_policy_cb != nullptr) {
        return 0;
    }
    if (custom_ext_lookup(list, role, ext_type, nullptr) != nullptr) {
        return 0;
    }
    auto *grown =
        static_cast<SSL_CUSTOM_EXT *>(KVRL_REALLOC(list->entries, (list->count + 1) * sizeof(SSL_CUSTOM_EXT)));
    if (grown == nullptr) {
        return 0;
    }
    list->entries = grown;
    SSL_CUSTOM_EXT &e = grown[list->count];
    std::memset(&e, 0, sizeof e);
    e.context = context;
    e.ext_type = ext_type;
    e.ext_flags = ctx == nullptr ? CUSTOM_EXT_FLAG_CONN : 0;
    e.role = role;
    e.add_cb = add_cb;
    e.free_cb = free_cb;
    e.add_arg = add_arg;
    e.parse_cb = parse_cb;
    e.parse_arg = parse_arg;
    ++list->count;
    return 1;
}

int custom_ext_register_legacy(SSL_CTX *ctx, int role, unsigned int ext_type, unsigned int context,
                               custom_ext_legacy_add_cb add_cb, custom_ext_legacy_free_cb free_cb, void *add_arg,
                               custom_ext_legacy_parse_cb parse_cb, void *parse_arg) {
    auto *add = static_cast<SSL_CUSTOM_EXT_ADD_WRAP *>(KVRL_MALLOC(sizeof(SSL_CUSTOM_EXT_ADD_WRAP)));
    auto *parse = static_cast<SSL_CUSTOM_EXT_PARSE_WRAP *>(KVRL_MALLOC(sizeof(SSL_CUSTOM_EXT_PARSE_WRAP)));
    if (add != nullptr && parse != nullptr) {
        add->add_arg = add_arg;
        add->add_cb = add_cb;
        add->free_cb = free_cb;
        parse->parse_arg = parse_arg;
        parse->parse_cb = parse_cb;
        if (custom_ext_register(ctx, nullptr, role, ext_type, context, legacy_add_thunk, legacy_free_thunk, add,
                                legacy_parse_thunk, parse) != 0) {
            return 1;
        }
    }
    KVRL_FREE(add);
    KVRL_FREE(parse);
    return 0;
}

// ---- The older form's adapters ----

int legacy_add_thunk(SSL *s, unsigned int ext_type, unsigned int /*context*/, const unsigned char **out, size_t *outlen,
                     X509 * /*x*/, size_t /*chainidx*/, int *al, void *add_arg) {
    const auto *w = static_cast<const SSL_CUSTOM_EXT_ADD_WRAP *>(add_arg);
    if (w == nullptr || w->add_cb == nullptr) {
        return 1;
    }
    return kvrl::call_app(w->add_cb, s, ext_type, out, outlen, al, w->add_arg);
}

void legacy_free_thunk(SSL *s, unsigned int ext_type, unsigned int /*context*/, const unsigned char *out,
                       void *add_arg) {
    const auto *w = static_cast<const SSL_CUSTOM_EXT_ADD_WRAP *>(add_arg);
    if (w != nullptr && w->free_cb != nullptr) {
        kvrl::call_app(w->free_cb, s, ext_type, out, w->add_arg);
    }
}

int legacy_parse_thunk(SSL *s, unsigned int ext_type, unsigned int /*context*/, const unsigned char *in, size_t inlen,
                       X509 * /*x*/, size_t /*chainidx*/, int *al, void *parse_arg) {
    const auto *w = static_cast<const SSL_CUSTOM_EXT_PARSE_WRAP *>(parse_arg);
    if (w == nullptr || w->parse_cb == nullptr) {
        return 1;
    }
    return kvrl::call_app(w->parse_cb, s, ext_type, in, inlen, al, w->parse_arg);
}

// ---- The handshake's side ----

void custom_ext_reset_flags(SSL_CUSTOM_EXT_LIST *list) {
    if (list == nullptr) {
        return;
    }
    for (size_t i = 0; i < list->count; ++i) {
        list->entries[i].ext_flags &= ~(CUSTOM_EXT_FLAG_RECEIVED | CUSTOM_EXT_FLAG_SENT);
    }
}

int custom_ext_add(SSL_CONNECTION *s, int context, KVRL_PKT_WRITER *pkt, X509 *x, size_t chainidx, int maxversion) {
    const SSL_CUSTOM_EXT_LIST *held = kvrl::ssl::custom_exts(s);
    if (held == nullptr || held->count == 0) {
        return 1;
    }
    // What is sent is marked in the list: the connection's own.
    SSL_CUSTOM_EXT_LIST *list = kvrl::ssl::own_custom_exts(s);
    if (list == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const auto m = static_cast<unsigned int>(context);
    const bool compression = (m & EXT_CTX_CERTIFICATE_COMPRESSION) != 0;
    const bool client_hello = (m & EXT_CTX_CLIENT_HELLO) != 0;
    SSL *app = app_of(s);
    for (size_t i = 0; i < list->count; ++i) {
        SSL_CUSTOM_EXT *e = &list->entries[i];
        if (tls_should_write_extension(s, e->context, m, maxversion) == 0) {
            continue;
        }
        if ((m & kAnswerContexts) != 0 && (e->ext_flags & CUSTOM_EXT_FLAG_RECEIVED) == 0) {
            continue;
        }
        const bool ech_inner = client_hello && kvrl::ech::offering(s) && s->ech_ch_depth == 1;
        if (client_hello && kvrl::ech::offering(s) && !ech_inner) {
            // The outer ClientHello of an ECH attempt repeats the inner
            // one's copy byte for byte (the inner hello names it among its
            // outer extensions): the add callback is not asked again.  An
            // extension the inner hello does not carry, because its add
            // callback declined it there, is left out here too: the
            // application chose not to send it, and the handshake goes on
            // without it rather than failing.
            const SSL_CLIENT_HELLO_RECORD *inner = s->clienthello;
            if (inner == nullptr || inner->collected_extensions == nullptr) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_EXTENSION);
                return 0;
            }
            for (size_t slot = EXT_IDX_COUNT; slot < inner->collected_extensions_count; ++slot) {
                const SSL_RAW_EXTENSION &raw = inner->collected_extensions[slot];
                if (raw.present == 0 || raw.type != e->ext_type) {
                    continue;
                }
                if (ech_copy_inner_extension(s, static_cast<uint16_t>(e->ext_type), slot, pkt) != 1) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_EXTENSION);
                    return 0;
                }
                break;
            }
            continue;
        }
        if (ech_inner && s->ech.ech_outer_only_count >= kMaxCompressedTypes) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_EXTENSION);
            return 0;
        }
        if (!client_hello && e->add_cb == nullptr) {
            continue;
        }
        const unsigned char *body = nullptr;
        size_t len = 0;
        if (e->add_cb != nullptr) {
            // A callback that fails without naming an alert fails on our side.
            int alert = AD_INTERNAL_ERROR;
            const int r = kvrl::call_app(e->add_cb, app, e->ext_type, m, &body, &len, x, chainidx, &alert, e->add_arg);
            if (r < 0) {
                if (!compression) {
                    kvrl_statem_fatal_error(s, alert, SSL_R_CALLBACK_FAILED);
                }
                return 0;
            }
            if (r == 0) {
                continue;
            }
        }
        auto release = [&] {
            if (e->free_cb != nullptr) {
                kvrl::call_app(e->free_cb, app, e->ext_type, m, body, e->add_arg);
            }
        };
        kvrl::PacketWriterRef w(pkt);
        w.put_uint(e->ext_type, 2);
        auto ext_body = w.prefixed(2);
        if (len != 0) {
            w.put({body, len});
        }
        if (!ext_body.close()) {
            release();
            if (!compression) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            return 0;
        }
        if (client_hello) {
            // One ClientHello carries a type once.
            if ((e->ext_flags & CUSTOM_EXT_FLAG_SENT) != 0) {
                release();
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return 0;
            }
            e->ext_flags |= CUSTOM_EXT_FLAG_SENT;
        }
        if (ech_inner) {
            s->ech.ech_outer_only[s->ech.ech_outer_only_count++] = static_cast<uint16_t>(e->ext_type);
        }
        release();
    }
    return 1;
}

int custom_ext_parse(SSL_CONNECTION *s, unsigned int context, unsigned int ext_type, const unsigned char *ext_data,
                     size_t ext_size, X509 *x, size_t chainidx) {
    const SSL_CUSTOM_EXT_LIST *held = kvrl::ssl::custom_exts(s);
    if (held == nullptr || held->count == 0) {
        return 1;  // nothing registered: the extension is ignored
    }
    // What is received is marked in the list: the connection's own.
    SSL_CUSTOM_EXT_LIST *list = kvrl::ssl::own_custom_exts(s);
    if (list == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const int role = (context & (EXT_CTX_CLIENT_HELLO | EXT_CTX_TLS1_2_SERVER_HELLO)) != 0
                         ? (s->server != 0 ? ENDPOINT_SERVER : ENDPOINT_CLIENT)
                         : ENDPOINT_BOTH;
    SSL_CUSTOM_EXT *e = custom_ext_lookup(list, role, ext_type, nullptr);
    if (e == nullptr) {
        return 1;
    }
    if (tls_extension_applies(s, e->context, context) == 0) {
        return 1;
    }
    // An answer to an extension we did not send.
    if ((context & (EXT_CTX_TLS1_2_SERVER_HELLO | EXT_CTX_TLS1_3_SERVER_HELLO | EXT_CTX_ENCRYPTED_EXTENSIONS)) != 0 &&
        (e->ext_flags & CUSTOM_EXT_FLAG_SENT) == 0) {
        kvrl_statem_fatal_error(s, AD_UNSUPPORTED_EXTENSION, SSL_R_BAD_EXTENSION);
        return 0;
    }
    if ((context & (EXT_CTX_CLIENT_HELLO | EXT_CTX_CERTIFICATE_REQUEST)) != 0) {
        e->ext_flags |= CUSTOM_EXT_FLAG_RECEIVED;
    }
    if (e->parse_cb == nullptr) {
        return 1;
    }
    int alert = 0;
    if (kvrl::call_app(e->parse_cb, app_of(s), ext_type, context, ext_data, ext_size, x, chainidx, &alert,
                       e->parse_arg) <= 0) {
        kvrl_statem_fatal_error(s, alert, SSL_R_BAD_EXTENSION);
        return 0;
    }
    return 1;
}

// ---- Copies ----

void custom_exts_release(SSL_CUSTOM_EXT_LIST *list) {
    if (list == nullptr) {
        return;
    }
    for (size_t i = 0; i < list->count; ++i) {
        SSL_CUSTOM_EXT &e = list->entries[i];
        if (is_legacy(e)) {
            KVRL_FREE(e.add_arg);
            KVRL_FREE(e.parse_arg);
        }
    }
    KVRL_FREE(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

int custom_exts_dup(SSL_CUSTOM_EXT_LIST *dst, const SSL_CUSTOM_EXT_LIST *src) {
    dst->entries = nullptr;
    dst->count = 0;
    if (src == nullptr || src->count == 0) {
        return 1;
    }
    dst->entries = static_cast<SSL_CUSTOM_EXT *>(KVRL_MEMDUP(src->entries, src->count * sizeof(SSL_CUSTOM_EXT)));
    if (dst->entries == nullptr) {
        return 0;
    }
    dst->count = src->count;
    if (!dup_wrappers_from(dst, 0)) {
        custom_exts_release(dst);
        return 0;
    }
    return 1;
}

int custom_exts_append_connection_level(SSL_CUSTOM_EXT_LIST *dst, const SSL_CUSTOM_EXT_LIST *src) {
    if (src == nullptr) {
        return 1;
    }
    size_t extra = 0;
    for (size_t i = 0; i < src->count; ++i) {
        extra += (src->entries[i].ext_flags & CUSTOM_EXT_FLAG_CONN) != 0 ? 1 : 0;
    }
    if (extra == 0) {
        return 1;
    }
    auto *grown =
        static_cast<SSL_CUSTOM_EXT *>(KVRL_REALLOC(dst->entries, (dst->count + extra) * sizeof(SSL_CUSTOM_EXT)));
    if (grown == nullptr) {
        custom_exts_release(dst);
        return 0;
    }
    dst->entries = grown;
    const size_t first = dst->count;
    for (size_t i = 0; i < src->count; ++i) {
        if ((src->entries[i].ext_flags & CUSTOM_EXT_FLAG_CONN) != 0) {
            grown[dst->count++] = src->entries[i];
        }
    }
    if (!dup_wrappers_from(dst, first)) {
        custom_exts_release(dst);
        return 0;
    }
    return 1;
}

int custom_exts_copy_marks(SSL_CUSTOM_EXT_LIST *dst, const SSL_CUSTOM_EXT_LIST *src) {
    if (dst == nullptr || src == nullptr) {
        return 1;
    }
    for (size_t i = 0; i < src->count; ++i) {
        const SSL_CUSTOM_EXT &from = src->entries[i];
        SSL_CUSTOM_EXT *to = custom_ext_lookup(dst, from.role, from.ext_type, nullptr);
        if (to != nullptr) {
            to->ext_flags = from.ext_flags;
        }
    }
    return 1;
}

// ---- Exported calls ----

int SSL_CTX_register_custom_ext(SSL_CTX *ctx, unsigned int ext_type, unsigned int context, SSL_CUSTOM_EXT_ADD_CB add_cb,
                                SSL_CUSTOM_EXT_FREE_CB free_cb, void *add_arg, SSL_CUSTOM_EXT_PARSE_CB parse_cb,
                                void *parse_arg) {
    if (ctx == nullptr) {
        return 0;
    }
    return custom_ext_register(ctx, nullptr, ENDPOINT_BOTH, ext_type, context, add_cb, free_cb, add_arg, parse_cb,
                               parse_arg);
}

int SSL_CTX_register_client_ext_legacy(SSL_CTX *ctx, unsigned int ext_type, SSL_LEGACY_EXT_ADD_CB add_cb,
                                       SSL_LEGACY_EXT_FREE_CB free_cb, void *add_arg, SSL_LEGACY_EXT_PARSE_CB parse_cb,
                                       void *parse_arg) {
    if (ctx == nullptr) {
        return 0;
    }
    return custom_ext_register_legacy(ctx, ENDPOINT_CLIENT, ext_type, kLegacyContext, add_cb, free_cb, add_arg,
                                      parse_cb, parse_arg);
}

int SSL_CTX_register_server_ext_legacy(SSL_CTX *ctx, unsigned int ext_type, SSL_LEGACY_EXT_ADD_CB add_cb,
                                       SSL_LEGACY_EXT_FREE_CB free_cb, void *add_arg, SSL_LEGACY_EXT_PARSE_CB parse_cb,
                                       void *parse_arg) {
    if (ctx == nullptr) {
        return 0;
    }
    return custom_ext_register_legacy(ctx, ENDPOINT_SERVER, ext_type, kLegacyContext, add_cb, free_cb, add_arg,
                                      parse_cb, parse_arg);
}

int SSL_CTX_client_custom_ext_exists(const SSL_CTX *ctx, unsigned int ext_type) {
    const SSL_CUSTOM_EXT_LIST *list = ctx != nullptr && ctx->cert != nullptr ? &ctx->cert->custom_exts : nullptr;
    return custom_ext_lookup(list, ENDPOINT_CLIENT, ext_type, nullptr) != nullptr ? 1 : 0;
}

int SSL_extension_is_builtin(unsigned int ext_type) { return is_builtin(ext_type) ? 1 : 0; }
