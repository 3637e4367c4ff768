// DTLS-SRTP (RFC 5764): the protection profiles an application accepts,
// given as colon-separated names, and the profile a handshake negotiated.
// The use_srtp extension handlers (ssl/statem) read these lists.
#include "d1_srtp.h"

#include "ssl_local.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"

#include <cstring>

namespace {

// The registered profile ids (IANA "DTLS-SRTP Protection Profiles").
constexpr SRTP_PROFILE_ENTRY kProfiles[] = {
    {"SRTP_AES128_CM_SHA1_80", 0x0001},
    {"SRTP_AES128_CM_SHA1_32", 0x0002},
    {"SRTP_AEAD_AES_128_GCM", 0x0007},
    {"SRTP_AEAD_AES_256_GCM", 0x0008},
    {"SRTP_DOUBLE_AEAD_AES_128_GCM_AEAD_AES_128_GCM", 0x0009},
    {"SRTP_DOUBLE_AEAD_AES_256_GCM_AEAD_AES_256_GCM", 0x000A},
    {"SRTP_ARIA_128_CTR_HMAC_SHA1_80", 0x000B},
    {"SRTP_ARIA_128_CTR_HMAC_SHA1_32", 0x000C},
    {"SRTP_ARIA_256_CTR_HMAC_SHA1_80", 0x000D},
    {"SRTP_ARIA_256_CTR_HMAC_SHA1_32", 0x000E},
    {"SRTP_AEAD_ARIA_128_GCM", 0x000F},
    {"SRTP_AEAD_ARIA_256_GCM", 0x0010},
    {nullptr, 0},
};

// Matches a name of len bytes that need not be null-terminated, since it usually ends at a colon.
// The length is compared first, so "SRTP_AES128_CM_SHA1_8" (21 bytes) does not match the 22-byte
// "SRTP_AES128_CM_SHA1_80", and memcmp stays within both strings. The result points into the
// static table and is never freed.
const SRTP_PROFILE_ENTRY *find_by_name(const char *name, size_t len) {
    for (const SRTP_PROFILE_ENTRY *p = kProfiles; p->name != nullptr; ++p) {
        if (std::strlen(p->name) == len && std::memcmp(p->name, name, len) == 0) {
            return p;
        }
    }
    return nullptr;
}

// The element adapters of a profile list: an application that compares,
// copies or frees its entries through the stack calls are reached through
// the callback bridge.  The list itself has no comparison and never owns
// the table's entries.
int srtp_profile_stack_cmp_thunk(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) {
    return kvrl::call_app(fn, a, b);
}
void srtp_profile_stack_free_thunk(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }
void *srtp_profile_stack_copy_thunk(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }

// An empty list with the three adapters attached. The caller owns it and gives it up with
// KOVREL_sk_release, which leaves the static entries alone.
KOVREL_SK *new_profile_list() {
    return KOVREL_sk_set_copy_thunk(
        KOVREL_sk_set_free_thunk(KOVREL_sk_set_cmp_thunk(KOVREL_sk_create(), srtp_profile_stack_cmp_thunk),
                                 srtp_profile_stack_free_thunk),
        srtp_profile_stack_copy_thunk);
}

// Whether the context's method is one of the QUIC ones.
bool quic_context(const SSL_CTX *ctx) { return ctx->method != nullptr && kvrl::ssl::is_quic_method(ctx->method); }

}  // namespace

extern "C" {

// Builds the whole list on the side and touches *out only once every name has been accepted, so a
// bad name late in the text leaves the previous setting in force. The entries keep the order of
// the text.
int ssl_ctx_make_profiles(const char *text, KOVREL_SK **out) {
    KOVREL_SK *profiles = new_profile_list();
    if (profiles == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_SRTP_COULD_NOT_ALLOCATE_PROFILES);
        return 1;
    }
    // Every failure after the allocation leaves through here, so the half-built list is released
    // on each of those paths.
    auto refuse = [profiles](int reason) {
        KVRL_RAISE(ERR_LIB_SSL, reason);
        KOVREL_sk_release(profiles);
        return 1;
    };
    const char *at = text != nullptr ? text : "";
    for (;;) {
        const char *colon = std::strchr(at, ':');
        // For "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM" the first round takes 22 bytes up to
        // the colon and moves on by 23; the second finds no colon, takes the remaining 21 and ends
        // the loop.
        const size_t len = colon != nullptr ? size_t(colon - at) : std::strlen(at);
        const SRTP_PROFILE_ENTRY *p = find_by_name(at, len);
        if (p == nullptr) {
            return refuse(SSL_R_SRTP_UNKNOWN_PROTECTION_PROFILE);
        }
        for (int i = 0; i < KOVREL_sk_count(profiles); ++i) {
            // Comparing pointers is enough, because every entry comes from the one static table
            // and a given name yields the same address each time.
            if (KOVREL_sk_get(profiles, i) == p) {
                return refuse(SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST);
            }
        }
        if (KOVREL_sk_append(profiles, p) <= 0) {
            return refuse(SSL_R_SRTP_COULD_NOT_ALLOCATE_PROFILES);
        }
        if (colon == nullptr) {
            break;
        }
        // After a trailing colon this points at the terminator, so the next round sees a name of
        // length 0, which no table entry matches, and the list is refused.
        at = colon + 1;
    }
    // *out must hold either null or a list it owns, as the old one is released here. Pointers to
    // it obtained earlier from SSL_get_srtp_profile_list end with it.
    KOVREL_sk_release(*out);
    *out = profiles;
    return 0;
}

int SSL_CTX_set_srtp_profile_list(SSL_CTX *ctx, const char *profiles) {
    // These refusals return 1 without raising an error, unlike those of the parser.
    if (ctx == nullptr || quic_context(ctx)) {
        return 1;
    }
    return ssl_ctx_make_profiles(profiles, &ctx->srtp_profiles);
}

int SSL_set_srtp_profile_list(SSL *s, const char *profiles) {
    if (s == nullptr || s->type != kvrl::ssl::kind_connection) {
        return 1;
    }
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    return sc != nullptr ? ssl_ctx_make_profiles(profiles, &sc->srtp_profiles) : 1;
}

KOVREL_SK *SSL_get_srtp_profile_list(SSL *s) {
    if (s == nullptr || s->type != kvrl::ssl::kind_connection) {
        return nullptr;
    }
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    if (sc == nullptr) {
        return nullptr;
    }
    // A list set on the connection replaces the context's list entirely; the two are not merged.
    // The result is borrowed from whichever object holds it, so the caller must not release it.
    if (sc->srtp_profiles != nullptr) {
        return sc->srtp_profiles;
    }
    return s->ctx != nullptr ? s->ctx->srtp_profiles : nullptr;
}

// Reads what is stored on the connection and gives null while no profile is recorded there.
const SRTP_PROFILE_ENTRY *SSL_get_negotiated_srtp_profile(SSL *s) {
    if (s == nullptr || s->type != kvrl::ssl::kind_connection) {
        return nullptr;
    }
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    return sc != nullptr ? static_cast<const SRTP_PROFILE_ENTRY *>(sc->srtp_profile) : nullptr;
}

}  // extern "C"
