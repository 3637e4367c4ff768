// Groups and signature algorithms on contexts and connections: the steps
// of context creation and release that build and free the tables and the
// default lists, the copies a connection takes of the context's lists, the
// lists in force, and the peer's signature-algorithm lists as received.
#include "ssl_groups.h"
#include "ssl_groups_ctx.h"

#include <kovrel/objects.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "ssl_cert.h"

#include <cstring>
#include <initializer_list>
#include <span>

namespace {

// Gathers the fields into one structure without copying any array, so the result shares the
// context's pointers. After releasing or replacing the lists through it, store_lists must put the
// result back, or the context keeps pointers to freed memory.
TLS_GROUP_LISTS lists_of(const SSL_CTX *ctx) {
    return {ctx->supported_groups, ctx->supported_groups_len, ctx->key_shares,
            ctx->key_shares_len,   ctx->group_tuples,         ctx->group_tuples_len};
}

// Overwrites the pointers without freeing them; whatever the context held must already be released
// or be part of l.
void store_lists(SSL_CTX *ctx, const TLS_GROUP_LISTS &l) {
    ctx->supported_groups = l.groups;
    ctx->supported_groups_len = l.groups_len;
    ctx->key_shares = l.keyshares;
    ctx->key_shares_len = l.keyshares_len;
    ctx->group_tuples = l.tuples;
    ctx->group_tuples_len = l.tuples_len;
}

// The same borrowed view for a connection, whose lists live in its extension state.
TLS_GROUP_LISTS lists_of(const SSL_CONNECTION *s) {
    const SSL_EXTENSION_STATE &e = s->extension_state;
    return {e.supported_groups, e.supported_groups_len, e.key_shares,
            e.key_shares_len,   e.group_tuples,         e.group_tuples_len};
}

void store_lists(SSL_CONNECTION *s, const TLS_GROUP_LISTS &l) {
    SSL_EXTENSION_STATE &e = s->extension_state;
    e.supported_groups = l.groups;
    e.supported_groups_len = l.groups_len;
    e.key_shares = l.keyshares;
    e.key_shares_len = l.keyshares_len;
    e.group_tuples = l.tuples;
    e.group_tuples_len = l.tuples_len;
}

}  // namespace

// The local l is what gets emptied, so writing it back is what clears the context's pointers and
// lets a later release find nothing.
void ssl_ctx_release_groups_and_sigalgs(SSL_CTX *ctx) {
    ssl_release_groups(ctx);
    TLS_GROUP_LISTS l = lists_of(ctx);
    ssl_release_group_lists(&l);
    store_lists(ctx, l);
    ssl_release_sigalgs(ctx);
}

// Hands over the addresses of the fields themselves, so no store_lists step is needed here.
int ssl_ctx_set_groups_list(SSL_CTX *ctx, const char *text) {
    return tls1_set_groups_list(ctx, &ctx->supported_groups, &ctx->supported_groups_len, &ctx->key_shares,
                                &ctx->key_shares_len, &ctx->group_tuples, &ctx->group_tuples_len, text);
}

// Targets the connection's own lists; its context is passed along too, but the context's lists are
// not among the outputs.
int ssl_connection_set_groups_list(SSL_CONNECTION *s, const char *text) {
    SSL_EXTENSION_STATE &e = s->extension_state;
    return tls1_set_groups_list(s->base.ctx, &e.supported_groups, &e.supported_groups_len, &e.key_shares,
                                &e.key_shares_len, &e.group_tuples, &e.group_tuples_len, text);
}

// The result is stored even on failure, because the connection's old arrays are gone by then. It
// is then left with empty lists, and tls1_get_configured_groups falls back to the context's.
int ssl_connection_copy_group_lists(SSL_CONNECTION *s) {
    TLS_GROUP_LISTS own = lists_of(s);
    const TLS_GROUP_LISTS from = lists_of(s->base.ctx);
    const int ok = ssl_copy_group_lists(&own, &from);
    store_lists(s, own);
    return ok;
}

// Frees only what the connection owns: its group lists and what it saved from the peer. The
// context's lists stay untouched.
void ssl_connection_release_groups_and_sigalgs(SSL_CONNECTION *s) {
    TLS_GROUP_LISTS own = lists_of(s);
    ssl_release_group_lists(&own);
    store_lists(s, own);
    ssl_connection_clear_peer_lists(s);
}

void ssl_connection_clear_peer_lists(SSL_CONNECTION *s) {
    SSL_TLS_STATE &st = s->tls_state;
    // Released at every reset and release, mostly unset: the checks keep
    // those calls out of the allocator.
    for (void *p : {static_cast<void *>(st.peer_sigalgs), static_cast<void *>(st.peer_cert_sigalgs),
                    static_cast<void *>(st.peer_supported_groups), static_cast<void *>(s->shared_sigalgs)}) {
        if (p != nullptr) {
            KVRL_FREE(p);
        }
    }
    // Pointers and lengths are cleared together, so a repeated call is harmless and no reader sees
    // a length without its array.
    st.peer_sigalgs = st.peer_cert_sigalgs = st.peer_supported_groups = nullptr;
    st.peer_sigalgs_len = st.peer_cert_sigalgs_len = st.peer_supported_groups_len = 0;
    s->shared_sigalgs = nullptr;
    s->shared_sigalgs_len = 0;
}

namespace {

// The Suite B modes fix the curves (RFC 6460 section 3): P-256 for the
// 128-bit-only mode, P-384 for the 192-bit mode, both for the combined
// one, each as one tuple.
struct SuiteBGroups {
    // Both spans view static arrays, so the pointers passed on to callers stay valid and must not
    // be freed.
    std::span<const uint16_t> groups;
    std::span<const uint32_t> tuples;
};
SuiteBGroups suiteb_groups(const SSL_CONNECTION *s) {
    static constexpr uint16_t kP256[] = {23};
    static constexpr uint16_t kP384[] = {24};
    static constexpr uint16_t kBoth[] = {23, 24};
    static constexpr uint32_t kOne[] = {1};
    static constexpr uint32_t kTwo[] = {2};
    // A connection without a certificate store counts as having no Suite B mode. The default case
    // returns empty spans, which tells the callers to look further.
    switch (s->cert != nullptr ? s->cert->cert_flags & kvrl::ssl::cert_flag_suiteb_mask : 0) {
    case 0x10000:
        return {kP256, kOne};
    case 0x20000:
        return {kP384, kOne};
    case 0x30000:
        // One tuple of size 2 covers ids 23 and 24.
        return {kBoth, kTwo};
    default:
        return {};
    }
}

}  // namespace

// A Suite B mode overrides everything, then the connection's own list applies, then the context's.
// The caller borrows the array and must not free it.
void tls1_get_configured_groups(const SSL_CONNECTION *s, const uint16_t **groups, size_t *len) {
    const SSL_EXTENSION_STATE &e = s->extension_state;
    if (const SuiteBGroups b = suiteb_groups(s); !b.groups.empty()) {
        *groups = b.groups.data();
        *len = b.groups.size();
    } else if (e.supported_groups != nullptr) {
        *groups = e.supported_groups;
        *len = e.supported_groups_len;
    } else {
        *groups = s->base.ctx->supported_groups;
        *len = s->base.ctx->supported_groups_len;
    }
}

// Reads the connection alone, with neither a Suite B override nor a fallback to the context;
// without a list of its own the result is null and 0.
void tls1_key_share_group_list(const SSL_CONNECTION *s, const uint16_t **ids, size_t *len) {
    *ids = s->extension_state.key_shares;
    *len = s->extension_state.key_shares_len;
}

// Must choose the same source as tls1_get_configured_groups, since tuple sizes count entries of
// that group list. That is why the second test looks at supported_groups and not at group_tuples.
void tls1_get_group_tuples(const SSL_CONNECTION *s, const uint32_t **tuples, size_t *len) {
    const SSL_EXTENSION_STATE &e = s->extension_state;
    if (const SuiteBGroups b = suiteb_groups(s); !b.tuples.empty()) {
        *tuples = b.tuples.data();
        *len = b.tuples.size();
    } else if (e.supported_groups != nullptr) {
        *tuples = e.group_tuples;
        *len = e.group_tuples_len;
    } else {
        *tuples = s->base.ctx->group_tuples;
        *len = s->base.ctx->group_tuples_len;
    }
}

// A non-zero cert selects the list for certificate signatures, zero the one for handshake
// signatures. ssl_connection_clear_peer_lists frees both.
int tls1_save_peer_sigalgs(SSL_CONNECTION *s, kvrl::PacketReader &pkt, int cert) {
    // Success without reading the packet; any lists saved earlier stay as they are.
    if ((s->base.method->enc->version_flags & kvrl::ssl::enc_flag_sigalgs) == 0) {
        return 1;  // signature algorithms are not negotiated before TLS 1.2
    }
    if (s->cert == nullptr) {
        return 0;
    }
    SSL_TLS_STATE &st = s->tls_state;
    return cert ? tls1_read_u16_list(pkt, &st.peer_cert_sigalgs, &st.peer_cert_sigalgs_len, kMaxPeerSigalgs)
                : tls1_read_u16_list(pkt, &st.peer_sigalgs, &st.peer_sigalgs_len, kMaxPeerSigalgs);
}
