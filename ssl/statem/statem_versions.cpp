// Protocol version negotiation: the usable version range of a connection,
// the version a client offers, the client's check of the server's choice
// with the downgrade sentinels of RFC 8446 section 4.1.3, and the server's
// choice from a ClientHello.  On success both roles switch the connection
// to the fixed-version method and fix the record layer's version.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_lib"

#include "statem_local.h"

#include "statem_dtls.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "../ech/ech_local.h"
#include "../record/recordmethod.h"
#include "../ssl_cert.h"
#include "../ssl_groups.h"
#include "../ssl_methods.h"
#include "../ssl_sigalgs.h"

#include <cstring>

// The server_version parser of the supported_versions extension lives with
// the extension handlers, which may be linked without this file's callers.

namespace {

using kvrl::ssl::VersionRow;

constexpr uint32_t kModeSendFallback = 0x80;

// RFC 8446 section 4.1.3: the last 8 bytes of ServerHello.random of a
// server that supports a newer version than it negotiated.
constexpr unsigned char kDowngradeTo12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};
constexpr unsigned char kDowngradeTo11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x00};

bool any_version(int v) { return v == TLS_ANY_VERSION || v == DTLS_ANY_VERSION; }

const VersionRow *table_of(const SSL_CONNECTION *s) {
    return kvrl::ssl::is_dtls(s) ? kvrl::ssl::kDtlsVersionTable : kvrl::ssl::kTlsVersionTable;
}

int family_tls13(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s) ? DTLS1_3_VERSION : TLS1_3_VERSION; }
int family_tls12(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s) ? DTLS1_2_VERSION : TLS1_2_VERSION; }

// DTLS numbers count down, and the pre-standard 0x0100 is older than all.
int dtls_order(int v) { return v == DTLS1_BAD_VER ? 0xFF00 : v; }

// Whether method m may be used by the connection: the version bounds, the
// security callback, the disable options and Suite B.
bool method_allowed(const SSL_CONNECTION *s, const SSL_PROTOCOL_METHOD *m) {
    const int v = m->version;
    if (s->min_proto_version != 0 && ssl_compare_versions(s, v, s->min_proto_version) < 0) {
        return false;
    }
    if (!kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_version, 0, v, nullptr)) {
        return false;
    }
    if (s->max_proto_version != 0 && ssl_compare_versions(s, v, s->max_proto_version) > 0) {
        return false;
    }
    if ((s->options & m->disable_option) != 0) {
        return false;
    }
    if ((m->flags & kvrl::ssl::method_flag_no_suiteb) != 0 && s->cert != nullptr &&
        (s->cert->cert_flags & kvrl::ssl::cert_flag_suiteb_mask) != 0) {
        return false;
    }
    return true;
}

// Fixes the version in both record layers (later ones are made with it).
bool set_record_version(SSL_CONNECTION *s, int version) { return ssl_rlayer_set_protocol_version(s, version) != 0; }

// Whether a server can complete a TLS 1.3 handshake: a callback that may
// still provide a certificate or PSK, or a key slot that can sign.
bool server_can_do_tls13(const SSL_CONNECTION *s) {
    const SSL_CTX *ctx = s->base.ctx;
    const SSL_CTX *sctx = s->cache_context;
    if (ctx == nullptr || sctx == nullptr) {
        return false;
    }
    if (ctx->servername_cb != nullptr || sctx->servername_cb != nullptr || s->psk_server_cb != nullptr ||
        s->psk_find_session_cb != nullptr) {
        return true;
    }
    const SSL_CERT *c = s->cert;
    if (c == nullptr) {
        return false;
    }
    if (c->cert_cb != nullptr) {
        return true;
    }
    bool rpk = false;
    for (size_t i = 0; i < s->server_cert_type_len; ++i) {
        rpk = rpk || s->server_cert_type[i] == 2;
    }
    for (uint32_t i = 0; i < c->key_slot_count; ++i) {
        // DSA and the GOST kinds cannot sign a TLS 1.3 CertificateVerify.
        if (i == 2 || i == 4 || i == 5 || i == 6) {
            continue;
        }
        const SSL_CERT_KEY_SLOT &k = c->key_slots[i];
        if (k.private_key == nullptr || (!rpk && k.certificate == nullptr)) {
            continue;
        }
        if (i != 3 || tls1_sigalg_list_has_ec_curve(s, ssl_key_curve_nid(k.private_key)) != 0) {
            return true;
        }
    }
    return false;
}

// The server's downgrade decision for the chosen version w; a DTLS server
// keeps it for the ClientHello that may come back with a cookie.
int downgrade_for(SSL_CONNECTION *s, int w) {
    int d = DOWNGRADE_NONE;
    if (w == family_tls12(s) && ssl_version_supported(s, family_tls13(s), nullptr)) {
        d = DOWNGRADE_TO_1_2;
    } else if (ssl_compare_versions(s, w, family_tls12(s)) < 0 && ssl_version_supported(s, family_tls12(s), nullptr)) {
        d = DOWNGRADE_TO_1_1;
    }
    if (kvrl::ssl::is_dtls(s)) {
        if (DTLS_CONN_STATE *hs = kvrl::dtls::state_of(s)) {
            hs->downgrade = d;
            hs->downgrade_stored = 1;
        }
    }
    return d;
}

// Installs the chosen version and its method.
int adopt_server_version(SSL_CONNECTION *s, int w, const SSL_PROTOCOL_METHOD *m, int *dgrd) {
    *dgrd = downgrade_for(s, w);
    s->version = w;
    s->base.method = m;
    return set_record_version(s, w) ? 0 : static_cast<int>(ERR_R_INTERNAL_ERROR);
}

}  // namespace

int ssl_compare_versions(const SSL_CONNECTION *s, int a, int b) {
    if (a == b) {
        return 0;
    }
    if (!kvrl::ssl::is_dtls(s)) {
        return a < b ? -1 : 1;
    }
    return dtls_order(a) < dtls_order(b) ? 1 : -1;
}

int ssl_version_is_valid_for_method(int method_version, int version, int32_t *bound) {
    if (version == 0) {
        *bound = 0;
        return 1;
    }
    const bool tls = version >= TLS1_VERSION && version <= TLS1_3_VERSION;
    const bool dtls = version == DTLS1_BAD_VER || (version >= DTLS1_3_VERSION && version <= DTLS1_VERSION);
    if (!tls && !dtls) {
        return 0;
    }
    if ((method_version == TLS_ANY_VERSION && tls) || (method_version == DTLS_ANY_VERSION && dtls)) {
        *bound = version;
    }
    return 1;
}

int ssl_compute_enabled_version_range(SSL_CONNECTION *s, int *min_version, int *max_version, int *real_max) {
    const int mv = s->base.method->version;
    if (!any_version(mv)) {
        *min_version = *max_version = s->version;
        // A fixed method has no table to say what its real maximum is.
        return real_max != nullptr ? static_cast<int>(ERR_R_INTERNAL_ERROR) : 0;
    }
    bool hole = true;
    int tmp_real = 0;
    int v = 0;
    int lo = 0;
    if (real_max != nullptr) {
        *real_max = 0;
    }
    for (const VersionRow *row = table_of(s); row->version != 0; ++row) {
        if (row->client == nullptr) {
            hole = true;
            tmp_real = 0;
            continue;
        }
        if (hole && tmp_real == 0) {
            tmp_real = row->version;
        }
        if (!method_allowed(s, row->client())) {
            hole = true;
        } else if (!hole) {
            lo = row->client()->version;
        } else {
            if (real_max != nullptr && tmp_real != 0) {
                *real_max = tmp_real;
            }
            v = lo = row->client()->version;
            hole = false;
        }
    }
    *min_version = lo;
    *max_version = v;
    return v == 0 ? SSL_R_NO_PROTOCOLS_AVAILABLE : 0;
}

int ssl_set_client_hello_version(SSL_CONNECTION *s) {
    if (!kvrl_statem_first_handshake(s)) {
        return 0;
    }
    int lo = 0;
    int hi = 0;
    const int r = ssl_compute_enabled_version_range(s, &lo, &hi, nullptr);
    if (r != 0) {
        return r;
    }
    s->version = hi;
    if (kvrl::ssl::is_dtls(s) && hi == DTLS1_BAD_VER) {
        // The pre-standard version has its own record format from the
        // first record on.
        if (!set_record_version(s, DTLS1_BAD_VER)) {
            return static_cast<int>(ERR_R_INTERNAL_ERROR);
        }
        s->client_version = DTLS1_BAD_VER;
        return 0;
    }
    // The legacy_version field never carries 1.3 (RFC 8446 section 4.1.2).
    const int cap = family_tls12(s);
    s->client_version = ssl_compare_versions(s, hi, cap) > 0 ? cap : hi;
    return 0;
}

int ssl_choose_client_version(SSL_CONNECTION *s, int version, SSL_RAW_EXTENSION *extensions) {
    const int origv = s->version;
    s->version = version;
    if (extensions != nullptr && extensions[EXT_IDX_SUPPORTED_VERSIONS].present) {
        if (!tls_parse_raw_extension(s, EXT_IDX_SUPPORTED_VERSIONS,
                                     EXT_CTX_TLS1_2_SERVER_HELLO | EXT_CTX_TLS1_3_SERVER_HELLO, extensions, nullptr,
                                     0)) {
            s->version = origv;
            return 0;
        }
    }
    if (s->hrr_state != HRR_NOT_SEEN && s->version != family_tls13(s)) {
        s->version = origv;
        kvrl_statem_fatal_error(s, AD_PROTOCOL_VERSION, SSL_R_WRONG_SSL_VERSION);
        return 0;
    }
    const int mv = s->base.method->version;
    if (!any_version(mv)) {
        if (s->version != mv) {
            s->version = origv;
            kvrl_statem_fatal_error(s, AD_PROTOCOL_VERSION, SSL_R_WRONG_SSL_VERSION);
            return 0;
        }
        if (!set_record_version(s, s->version)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    }
    int lo = 0;
    int hi = 0;
    int real_max = 0;
    const int r = ssl_compute_enabled_version_range(s, &lo, &hi, &real_max);
    if (r != 0) {
        s->version = origv;
        kvrl_statem_fatal_error(s, AD_PROTOCOL_VERSION, r);
        return 0;
    }
    if (ssl_compare_versions(s, s->version, lo) < 0 || ssl_compare_versions(s, s->version, hi) > 0) {
        s->version = origv;
        kvrl_statem_fatal_error(s, AD_PROTOCOL_VERSION, SSL_R_UNSUPPORTED_PROTOCOL);
        return 0;
    }
    // A client that falls back on purpose (sending the fallback signalling
    // suite) knows the server may speak newer versions than this one offers.
    if ((s->mode & kModeSendFallback) == 0) {
        real_max = hi;
    }
    if (ssl_compare_versions(s, s->version, real_max) < 0) {
        const unsigned char *tail = s->tls_state.server_random + 24;
        const bool to11 = std::memcmp(tail, kDowngradeTo11, 8) == 0;
        const bool to12 = s->version != family_tls13(s) && std::memcmp(tail, kDowngradeTo12, 8) == 0;
        if (to11 || to12) {
            s->version = origv;
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_INAPPROPRIATE_FALLBACK);
            return 0;
        }
    }
    for (const VersionRow *row = table_of(s); row->version != 0; ++row) {
        if (row->version != s->version || row->client == nullptr) {
            continue;
        }
        s->base.method = row->client();
        if (!set_record_version(s, s->version)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    }
    s->version = origv;
    kvrl_statem_fatal_error(s, AD_PROTOCOL_VERSION, SSL_R_UNSUPPORTED_PROTOCOL);
    return 0;
}

int ssl_version_supported(const SSL_CONNECTION *s, int version, const SSL_PROTOCOL_METHOD **meth) {
    if (!any_version(s->base.method->version)) {
        // A connection fixed to one version supports it with the method it
        // has; the caller adopts what it is given here.
        if (version != s->version) {
            return 0;
        }
        if (meth != nullptr) {
            *meth = s->base.method;
        }
        return 1;
    }
    for (const VersionRow *row = table_of(s); row->version != 0; ++row) {
        if (ssl_compare_versions(s, row->version, version) < 0) {
            return 0;
        }
        if (row->version != version) {
            continue;
        }
        const auto getter = s->server ? row->server : row->client;
        const SSL_PROTOCOL_METHOD *m = getter != nullptr ? getter() : nullptr;
        if (m == nullptr || !method_allowed(s, m)) {
            continue;
        }
        if (s->server && (version == TLS1_3_VERSION || version == DTLS1_3_VERSION) && !server_can_do_tls13(s)) {
            continue;
        }
        if (meth != nullptr) {
            *meth = m;
        }
        return 1;
    }
    return 0;
}

int ssl_check_version_downgrade(SSL_CONNECTION *s) {
    const SSL_PROTOCOL_METHOD *dm = s->base.default_method;
    if (s->version == dm->version) {
        return 1;
    }
    if (!any_version(dm->version)) {
        return 0;
    }
    const VersionRow *table =
        dm->version == DTLS_ANY_VERSION ? kvrl::ssl::kDtlsVersionTable : kvrl::ssl::kTlsVersionTable;
    for (const VersionRow *row = table; row->version != 0; ++row) {
        if (row->server != nullptr && method_allowed(s, row->server())) {
            return s->version == row->version ? 1 : 0;
        }
    }
    return 0;
}

int ssl_choose_server_version(SSL_CONNECTION *s, SSL_CLIENT_HELLO_RECORD *hello, int *dgrd) {
    const int c = static_cast<int>(hello->legacy_version);
    *dgrd = DOWNGRADE_NONE;
    if (c < 1) {
        return SSL_R_WRONG_SSL_VERSION;
    }
    s->client_version = c;
    const SSL_PROTOCOL_METHOD *method = s->base.method;
    if (!any_version(method->version) && !kvrl::ssl::is_tls13(method)) {
        // A renegotiation, or a server fixed to one version below 1.3.
        if (ssl_compare_versions(s, c, s->version) < 0) {
            return SSL_R_WRONG_SSL_VERSION;
        }
        if (kvrl::ssl::is_dtls(s) && s->dtls_state != nullptr && s->dtls_state->downgrade_stored != 0) {
            *dgrd = s->dtls_state->downgrade;
        }
        return 0;
    }
    const bool dtls = kvrl::ssl::is_dtls(s);
    SSL_RAW_EXTENSION *sv =
        hello->collected_extensions != nullptr ? &hello->collected_extensions[EXT_IDX_SUPPORTED_VERSIONS] : nullptr;
    // An accepted ECH offer: the ClientHello read here is the inner one,
    // which can only negotiate TLS 1.3.
    const bool ech_succeeded = s->ech.ech_success == 1;
    if (sv != nullptr && sv->present) {
        sv->parsed = 1;
        kvrl::PacketReader body(sv->data);
        kvrl::PacketReader list;
        if (!body.whole_prefixed(1, list)) {
            return SSL_R_LENGTH_MISMATCH;
        }
        if (c < TLS1_VERSION) {
            return SSL_R_BAD_LEGACY_VERSION;
        }
        int best = dtls ? 0x7FFFFFFF : 0;
        bool have_best = false;
        const SSL_PROTOCOL_METHOD *best_method = nullptr;
        while (list.remaining() >= 2) {
            uint16_t cand = 0;
            (void)list.get_u16(cand);
            const SSL_PROTOCOL_METHOD *m = nullptr;
            if (cand == 0 || (have_best && ssl_compare_versions(s, cand, best) <= 0)) {
                continue;
            }
            if (ssl_version_supported(s, cand, &m)) {
                best = cand;
                best_method = m;
                have_best = true;
            }
        }
        if (!list.empty()) {
            return SSL_R_LENGTH_MISMATCH;
        }
        if (!have_best || (ech_succeeded && best != TLS1_3_VERSION)) {
            return SSL_R_UNSUPPORTED_PROTOCOL;
        }
        if (s->hrr_state != HRR_NOT_SEEN) {
            return best == family_tls13(s) ? 0 : SSL_R_UNSUPPORTED_PROTOCOL;
        }
        return adopt_server_version(s, best, best_method, dgrd);
    }
    if (ech_succeeded || s->hrr_state != HRR_NOT_SEEN) {
        return SSL_R_UNSUPPORTED_PROTOCOL;
    }
    // Without supported_versions a legacy version of 1.3 or newer asks for
    // 1.2 at most (RFC 8446 section 4.2.1).
    int legacy = c;
    if (ssl_compare_versions(s, legacy, family_tls13(s)) >= 0) {
        legacy = family_tls12(s);
    }
    bool tried = false;
    for (const VersionRow *row = table_of(s); row->version != 0; ++row) {
        if (row->server == nullptr || ssl_compare_versions(s, row->version, legacy) > 0) {
            continue;
        }
        tried = true;
        if (method_allowed(s, row->server())) {
            return adopt_server_version(s, row->version, row->server(), dgrd);
        }
    }
    return tried ? SSL_R_UNSUPPORTED_PROTOCOL : SSL_R_VERSION_TOO_LOW;
}
