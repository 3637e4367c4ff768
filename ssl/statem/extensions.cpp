// The extension table and the framework around it: which extensions a
// message may carry, collecting a received block into the raw table,
// parsing it row by row, and writing the extensions of an outgoing message
// in table order.  The initialisation and final handlers of the rows and
// the small handlers both roles share live here as well.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/extensions"

#include "../ech/ech_local.h"
#include "../ssl_cert.h"
#include "../ssl_ciph.h"
#include "../record/recordmethod.h"
#include "../ssl_groups.h"
#include "../ssl_ext_types.h"
#include "../ssl_kex.h"
#include "../ssl_session.h"
#include "extensions_local.h"
#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <kovrel/crypto.h>
#include <kovrel/ocsp.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

// Context masks of the rows, as named combinations of the bits.
constexpr uint32_t CH = EXT_CTX_CLIENT_HELLO, SH2 = EXT_CTX_TLS1_2_SERVER_HELLO, SH3 = EXT_CTX_TLS1_3_SERVER_HELLO,
                   EE = EXT_CTX_ENCRYPTED_EXTENSIONS, HRR = EXT_CTX_HELLO_RETRY_REQUEST,
                   CT = EXT_CTX_TLS1_3_CERTIFICATE, NST = EXT_CTX_NEW_SESSION_TICKET, CR = EXT_CTX_CERTIFICATE_REQUEST,
                   T13 = EXT_CTX_TLS1_3_ONLY, T12 = EXT_CTX_TLS1_2_AND_BELOW_ONLY, D = EXT_CTX_DTLS_ONLY;

// The rows' handlers are the library's own functions and are called
// directly; only the application's custom extensions go through the bridge
// (extensions_cust.cpp).
constexpr SSL_EXTENSION_DEF kExt[EXT_IDX_COUNT] = {
    {TLSEXT_TYPE_renegotiate, CH | SH2 | T12, EXT_ECH_COMPRESS, nullptr, tls_parse_ctos_renegotiate,
     tls_parse_stoc_renegotiate, tls_construct_stoc_renegotiate, tls_construct_ctos_renegotiate, final_renegotiate},
    {TLSEXT_TYPE_server_name, CH | SH2 | EE, EXT_ECH_SEPARATE, init_server_name, tls_parse_ctos_server_name,
     tls_parse_stoc_server_name, tls_construct_stoc_server_name, tls_construct_ctos_server_name, final_server_name},
    {TLSEXT_TYPE_max_fragment_length, CH | SH2 | EE, EXT_ECH_COMPRESS, nullptr, tls_parse_ctos_maxfragmentlen,
     tls_parse_stoc_maxfragmentlen, tls_construct_stoc_maxfragmentlen, tls_construct_ctos_maxfragmentlen,
     final_maxfragmentlen},
    {0x10000, 0, EXT_ECH_NONE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {TLSEXT_TYPE_ec_point_formats, CH | SH2 | T12, EXT_ECH_COMPRESS, init_ec_point_formats, tls_parse_ec_pt_formats,
     tls_parse_ec_pt_formats, tls_construct_stoc_ec_pt_formats, tls_construct_ctos_ec_pt_formats, nullptr},
    {TLSEXT_TYPE_supported_groups, CH | SH2 | EE, EXT_ECH_COMPRESS, nullptr, tls_parse_ctos_supported_groups, nullptr,
     tls_construct_stoc_supported_groups, tls_construct_ctos_supported_groups, nullptr},
    {TLSEXT_TYPE_session_ticket, CH | SH2 | T12, EXT_ECH_COMPRESS, init_session_ticket, tls_parse_ctos_session_ticket,
     tls_parse_stoc_session_ticket, tls_construct_stoc_session_ticket, tls_construct_ctos_session_ticket, nullptr},
    {TLSEXT_TYPE_status_request, CH | SH2 | CT | CR, EXT_ECH_COMPRESS, init_status_request,
     tls_parse_ctos_status_request, tls_parse_stoc_status_request, tls_construct_stoc_status_request,
     tls_construct_ctos_status_request, nullptr},
    {TLSEXT_TYPE_next_proto_neg, CH | SH2 | T12, EXT_ECH_COMPRESS, init_npn, tls_parse_ctos_npn, tls_parse_stoc_npn,
     tls_construct_stoc_next_proto_neg, tls_construct_ctos_npn, nullptr},
    {TLSEXT_TYPE_application_layer_protocol_negotiation, CH | SH2 | EE, EXT_ECH_SEPARATE, init_alpn,
     tls_parse_ctos_alpn, tls_parse_stoc_alpn, tls_construct_stoc_alpn, tls_construct_ctos_alpn, final_alpn},
    {TLSEXT_TYPE_use_srtp, CH | SH2 | EE | D, EXT_ECH_COMPRESS, init_srtp, tls_parse_ctos_use_srtp,
     tls_parse_stoc_use_srtp, tls_construct_stoc_use_srtp, tls_construct_ctos_use_srtp, nullptr},
    {TLSEXT_TYPE_encrypt_then_mac, CH | SH2 | T12, EXT_ECH_COMPRESS, init_etm, tls_parse_ctos_etm, tls_parse_stoc_etm,
     tls_construct_stoc_etm, tls_construct_ctos_etm, nullptr},
    {TLSEXT_TYPE_signed_certificate_timestamp, CH | SH2 | CT | CR, EXT_ECH_COMPRESS, nullptr, nullptr,
     tls_parse_stoc_sct, nullptr, tls_construct_ctos_sct, nullptr},
    {TLSEXT_TYPE_extended_master_secret, CH | SH2 | T12, EXT_ECH_COMPRESS, init_ems, tls_parse_ctos_ems,
     tls_parse_stoc_ems, tls_construct_stoc_ems, tls_construct_ctos_ems, final_ems},
    {TLSEXT_TYPE_signature_algorithms_cert, CH | CR, EXT_ECH_COMPRESS, init_sig_algs_cert, tls_parse_ctos_sig_algs_cert,
     tls_parse_ctos_sig_algs_cert, nullptr, nullptr, nullptr},
    {TLSEXT_TYPE_post_handshake_auth, CH | T13, EXT_ECH_COMPRESS, init_post_handshake_auth,
     tls_parse_ctos_post_handshake_auth, nullptr, nullptr, tls_construct_ctos_post_handshake_auth, nullptr},
    {TLSEXT_TYPE_client_certificate_type, CH | SH2 | EE, EXT_ECH_SEPARATE, init_client_cert_type,
     tls_parse_ctos_client_cert_type, tls_parse_stoc_client_cert_type, tls_construct_stoc_client_cert_type,
     tls_construct_ctos_client_cert_type, nullptr},
    {TLSEXT_TYPE_server_certificate_type, CH | SH2 | EE, EXT_ECH_SEPARATE, init_server_cert_type,
     tls_parse_ctos_server_cert_type, tls_parse_stoc_server_cert_type, tls_construct_stoc_server_cert_type,
     tls_construct_ctos_server_cert_type, nullptr},
    {TLSEXT_TYPE_signature_algorithms, CH | CR, EXT_ECH_COMPRESS, init_sig_algs, tls_parse_ctos_sig_algs,
     tls_parse_ctos_sig_algs, tls_construct_ctos_sig_algs, tls_construct_ctos_sig_algs, final_sig_algs},
    {TLSEXT_TYPE_supported_versions, CH | SH3 | HRR, EXT_ECH_COMPRESS, nullptr, nullptr,
     tls_parse_stoc_supported_versions, tls_construct_stoc_supported_versions, tls_construct_ctos_supported_versions,
     final_supported_versions},
    {TLSEXT_TYPE_psk_kex_modes, CH | T13, EXT_ECH_COMPRESS, init_psk_kex_modes, tls_parse_ctos_psk_kex_modes, nullptr,
     nullptr, tls_construct_ctos_psk_kex_modes, nullptr},
    {TLSEXT_TYPE_key_share, CH | SH3 | HRR | T13, EXT_ECH_COMPRESS, nullptr, tls_parse_ctos_key_share,
     tls_parse_stoc_key_share, tls_construct_stoc_key_share, tls_construct_ctos_key_share, final_key_share},
    {TLSEXT_TYPE_cookie, CH | HRR | T13, EXT_ECH_COMPRESS, nullptr, tls_parse_ctos_cookie, tls_parse_stoc_cookie,
     tls_construct_stoc_cookie, tls_construct_ctos_cookie, nullptr},
    {TLSEXT_TYPE_cryptopro_bug, CH | SH2 | T12, EXT_ECH_COMPRESS, nullptr, nullptr, nullptr,
     tls_construct_stoc_cryptopro_bug, nullptr, nullptr},
    {TLSEXT_TYPE_compress_certificate, CH | CR | T13, EXT_ECH_COMPRESS, init_compress_certificate,
     tls_parse_compress_certificate, tls_parse_compress_certificate, tls_construct_compress_certificate,
     tls_construct_compress_certificate, nullptr},
    {TLSEXT_TYPE_early_data, CH | EE | NST | T13, EXT_ECH_SEPARATE, nullptr, tls_parse_ctos_early_data,
     tls_parse_stoc_early_data, tls_construct_stoc_early_data, tls_construct_ctos_early_data, final_early_data},
    {TLSEXT_TYPE_certificate_authorities, CH | CR | T13, EXT_ECH_COMPRESS, init_certificate_authorities,
     tls_parse_certificate_authorities, tls_parse_certificate_authorities, tls_construct_certificate_authorities,
     tls_construct_certificate_authorities, nullptr},
    {TLSEXT_TYPE_encrypted_client_hello, CH | EE | HRR | T13, EXT_ECH_SEPARATE, init_ech, tls_parse_ctos_ech,
     tls_parse_stoc_ech, tls_construct_stoc_ech, tls_construct_ctos_ech, final_ech},
    {TLSEXT_TYPE_ech_outer_extensions, CH | T13, EXT_ECH_SEPARATE, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {0x10002, CH, EXT_ECH_NONE, nullptr, nullptr, nullptr, nullptr, tls_construct_ctos_grease1, nullptr},
    {0x10003, CH, EXT_ECH_NONE, nullptr, nullptr, nullptr, nullptr, tls_construct_ctos_grease2, nullptr},
    {TLSEXT_TYPE_pre_shared_key, CH | SH3 | T13, EXT_ECH_SEPARATE, nullptr, tls_parse_ctos_psk, tls_parse_stoc_psk,
     tls_construct_stoc_psk, tls_construct_ctos_psk, final_psk},
};

// The index, the wire type and the context mask of every row, as the rest
// of the handshake relies on them.
constexpr bool row_is(SSL_EXT_INDEX i, uint32_t type, uint32_t mask) {
    // Being constexpr, this lets the assertions below compare the table at build time.
    return kExt[i].type == type && kExt[i].context == mask;
}
// A row that is moved, retyped or given another mask stops the build here. The masks are sums of
// context bits: 0x190 is 0x80 for ClientHello, 0x100 for the TLS 1.2 ServerHello and 0x10 for TLS
// 1.2 and below.
static_assert(row_is(EXT_IDX_RENEGOTIATE, 0xff01, 0x190));
static_assert(row_is(EXT_IDX_SERVER_NAME, 0, 0x580));
static_assert(row_is(EXT_IDX_MAX_FRAGMENT_LENGTH, 1, 0x580));
// The type does not fit in 16 bits, so no received extension can match this row, and the zero mask
// keeps it from being written. It merely holds its index, so the rows after it keep theirs.
static_assert(row_is(EXT_IDX_EMPTY_SLOT, 0x10000, 0));
static_assert(row_is(EXT_IDX_EC_POINT_FORMATS, 11, 0x190));
static_assert(row_is(EXT_IDX_SUPPORTED_GROUPS, 10, 0x580));
static_assert(row_is(EXT_IDX_SESSION_TICKET, 35, 0x190));
static_assert(row_is(EXT_IDX_STATUS_REQUEST, 5, 0x5180));
static_assert(row_is(EXT_IDX_NEXT_PROTO_NEG, 13172, 0x190));
static_assert(row_is(EXT_IDX_ALPN, 16, 0x580));
// This is the 0x580 of server_name plus 0x2, the DTLS bit, so fits_family turns the row down on a
// TLS connection.
static_assert(row_is(EXT_IDX_USE_SRTP, 14, 0x582));
static_assert(row_is(EXT_IDX_ENCRYPT_THEN_MAC, 22, 0x190));
static_assert(row_is(EXT_IDX_SCT, 18, 0x5180));
static_assert(row_is(EXT_IDX_EXTENDED_MASTER_SECRET, 23, 0x190));
static_assert(row_is(EXT_IDX_SIG_ALGS_CERT, 50, 0x4080));
static_assert(row_is(EXT_IDX_POST_HANDSHAKE_AUTH, 49, 0xa0));
static_assert(row_is(EXT_IDX_CLIENT_CERT_TYPE, 19, 0x580));
static_assert(row_is(EXT_IDX_SERVER_CERT_TYPE, 20, 0x580));
static_assert(row_is(EXT_IDX_SIG_ALGS, 13, 0x4080));
static_assert(row_is(EXT_IDX_SUPPORTED_VERSIONS, 43, 0xa80));
static_assert(row_is(EXT_IDX_PSK_KEX_MODES, 45, 0xa0));
static_assert(row_is(EXT_IDX_KEY_SHARE, 51, 0xaa0));
static_assert(row_is(EXT_IDX_COOKIE, 44, 0x8a0));
static_assert(row_is(EXT_IDX_CRYPTOPRO_BUG, 65000, 0x190));
static_assert(row_is(EXT_IDX_COMPRESS_CERTIFICATE, 27, 0x40a0));
static_assert(row_is(EXT_IDX_EARLY_DATA, 42, 0x24a0));
static_assert(row_is(EXT_IDX_CERTIFICATE_AUTHORITIES, 47, 0x40a0));
static_assert(row_is(EXT_IDX_ECH, 0xfe0d, 0xca0));
static_assert(row_is(EXT_IDX_ECH_OUTER_EXTENSIONS, 0xfd00, 0xa0));
// Like the empty slot, the two GREASE rows have types above 0xffff, so a received type cannot
// select them. They exist to give their constructors a turn in the ClientHello.
static_assert(row_is(EXT_IDX_GREASE1, 0x10002, 0x80));
static_assert(row_is(EXT_IDX_GREASE2, 0x10003, 0x80));
static_assert(row_is(EXT_IDX_PSK, 41, 0x2a0));
// pre_shared_key is the last row: its binders cover everything before it.
static_assert(EXT_IDX_PSK == EXT_IDX_COUNT - 1);

constexpr uint32_t kTypePsk = 41;

// Whether a row's mask fits the connection's protocol family.
bool fits_family(const SSL_CONNECTION *s, uint32_t mask) {
    // Each family is held against the other one's exclusive bit; a mask with neither bit fits
    // both.
    const bool dtls = kvrl::ssl::is_dtls(s);
    return dtls ? (mask & EXT_CTX_TLS_ONLY) == 0 : (mask & EXT_CTX_DTLS_ONLY) == 0;
}

const SSL_CUSTOM_EXT_LIST *custom_list(const SSL_CONNECTION *s) { return kvrl::ssl::custom_exts(s); }

// Raw tables are sized, and later walked, as EXT_IDX_COUNT plus this count. The number of
// registrations must therefore stay the same from collecting a block until its last use, or the
// loops would run past the table.
size_t custom_count(const SSL_CONNECTION *s) {
    const SSL_CUSTOM_EXT_LIST *l = custom_list(s);
    return l != nullptr ? l->count : 0;
}

// The role under which a received type is looked up among the custom
// extensions of this message.
int custom_role(const SSL_CONNECTION *s, unsigned int context) {
    if ((context & EXT_CTX_CLIENT_HELLO) != 0) {
        // A ClientHello is normally read by a server. At depth 1 a client offering ECH collects
        // the inner hello it wrote itself, so its own client registrations are the ones to search.
        return (kvrl::ech::offering(s) && s->ech_ch_depth == 1) ? ENDPOINT_CLIENT : ENDPOINT_SERVER;
    }
    if ((context & EXT_CTX_TLS1_2_SERVER_HELLO) != 0) {
        return ENDPOINT_CLIENT;
    }
    // The remaining messages do not tell the roles apart, and ENDPOINT_BOTH matches a registration
    // for either one.
    return ENDPOINT_BOTH;
}

// The position of a custom registration of the type for the role, or -1.
long find_custom(const SSL_CONNECTION *s, int role, uint32_t type) {
    const SSL_CUSTOM_EXT_LIST *l = custom_list(s);
    if (l == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < l->count; ++i) {
        const SSL_CUSTOM_EXT &e = l->entries[i];
        // ENDPOINT_BOTH on either side is a wildcard; otherwise the roles must be equal. The first
        // match wins, so registration order decides between two that both fit.
        if (e.ext_type == type && (role == ENDPOINT_BOTH || e.role == ENDPOINT_BOTH || e.role == role)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// True for messages whose extensions reply to something this side sent. ClientHello,
// CertificateRequest and NewSessionTicket open an exchange of their own, so nothing needs to have
// been asked for. The note_sent condition in tls_construct_extensions names the same three
// messages and must stay in step.
bool answers_ours(unsigned int context) {
    return (context & (EXT_CTX_CLIENT_HELLO | EXT_CTX_CERTIFICATE_REQUEST | EXT_CTX_NEW_SESSION_TICKET)) == 0;
}

// Types accepted in a reply without our having sent them. A server may introduce a cookie in a
// HelloRetryRequest, for instance, and may answer renegotiation_info when the client signalled it
// by cipher suite value instead of by extension.
bool unsolicited_ok(uint32_t type, unsigned int context) {
    return type == TLSEXT_TYPE_signed_certificate_timestamp || type == TLSEXT_TYPE_cookie ||
           type == TLSEXT_TYPE_renegotiate ||
           (type == TLSEXT_TYPE_cryptopro_bug && (context & EXT_CTX_TLS1_2_SERVER_HELLO) != 0);
}

}  // namespace

namespace kvrl::ssl::ext {

// A HelloRetryRequest exists only in TLS 1.3, so it counts as such even while the connection's
// version is not yet settled.
bool tls13_in_use(const SSL_CONNECTION *s, unsigned int context) {
    return (context & EXT_CTX_HELLO_RETRY_REQUEST) != 0 || is_tls13(s);
}

// Returns 0 on success and otherwise the reason code to raise, the reverse of the handlers'
// convention.
int enabled_range(SSL_CONNECTION *s, int *min_version, int *max_version) {
    return ssl_compute_enabled_version_range(s, min_version, max_version, nullptr);
}

// DTLS numbers fall as versions rise, 1.0 being 0xfeff and 1.2 being 0xfefd, so a plain comparison
// would give the wrong order there.
bool version_below(const SSL_CONNECTION *s, int a, int b) { return ssl_version_older(a, b, kvrl::ssl::is_dtls(s)); }

int tls13_version(const SSL_CONNECTION *s) { return kvrl::ssl::is_dtls(s) ? kDtlsVersion13 : kTlsVersion13; }

// Holds until the Finished values of both sides have been stored; a renegotiation finds both
// lengths set.
bool first_handshake(const SSL_CONNECTION *s) {
    return s->tls_state.own_finished_value_len == 0 || s->tls_state.peer_finished_value_len == 0;
}

}  // namespace kvrl::ssl::ext

using namespace kvrl::ssl::ext;

const SSL_EXTENSION_DEF *tls_extension_table() { return kExt; }

// Decides whether a row matters for the connection as it stands: version, transport, role and
// resumption. It does not check that the row belongs in the message; callers test the mask against
// the context themselves.
int tls_extension_applies(const SSL_CONNECTION *s, unsigned int extctx, unsigned int thisctx) {
    const bool t13 = tls13_in_use(s, thisctx);
    if (kvrl::ssl::is_dtls(s) && (extctx & EXT_CTX_TLS_IMPLEMENTATION_ONLY) != 0) {
        return 0;
    }
    if (t13 && (extctx & EXT_CTX_TLS1_2_AND_BELOW_ONLY) != 0) {
        return 0;
    }
    // A client writing its ClientHello does not know the version yet, so TLS 1.3 rows stay in play
    // for that one message.
    if (!t13 && (extctx & EXT_CTX_TLS1_3_ONLY) != 0 && (thisctx & EXT_CTX_CLIENT_HELLO) == 0) {
        return 0;
    }
    // A server gets no such allowance: if TLS 1.3 is not in use, a row such as key_share is
    // ignored even in a ClientHello.
    if (s->server != 0 && !t13 && (extctx & EXT_CTX_TLS1_3_ONLY) != 0) {
        return 0;
    }
    if (s->session_reused != 0 && (extctx & EXT_CTX_IGNORE_ON_RESUMPTION) != 0) {
        return 0;
    }
    return 1;
}

// Adds two tests to tls_extension_applies: the row must belong in this message, and a ClientHello
// must not offer TLS 1.3 rows that the enabled versions cannot use. max_version is read only for a
// ClientHello, so other messages may pass 0.
int tls_should_write_extension(const SSL_CONNECTION *s, unsigned int extctx, unsigned int thisctx, int max_version) {
    if ((extctx & thisctx) == 0 || tls_extension_applies(s, extctx, thisctx) == 0) {
        return 0;
    }
    // With TLS 1.2 as the highest enabled version, key_share (0xaa0, which holds the 0x20 bit) is
    // dropped here while server_name (0x580) is still written.
    if ((extctx & EXT_CTX_TLS1_3_ONLY) != 0 && (thisctx & EXT_CTX_CLIENT_HELLO) != 0 &&
        version_below(s, max_version, tls13_version(s))) {
        return 0;
    }
    return 1;
}

// Sorts a received block into a table with one slot per built-in row, followed by one per custom
// registration, so later steps find an extension by index and not by wire order. Nothing is parsed
// yet. On success the caller owns the table in *res and frees it; on failure *res stays null. With
// init set, the init handlers of the message's rows run as well.
int tls_collect_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *packet, unsigned int context, SSL_RAW_EXTENSION **res,
                           size_t *len, int init) {
    *res = nullptr;
    const bool client_hello = (context & EXT_CTX_CLIENT_HELLO) != 0;
    // The marks of an earlier hello must not count for this one. A client offering ECH is left out
    // because tls_construct_extensions has already cleared them at the inner hello.
    if (client_hello && !kvrl::ech::offering(s) && custom_count(s) != 0) {
        custom_ext_reset_flags(kvrl::ssl::own_custom_exts(s));
    }
    const size_t n = EXT_IDX_COUNT + custom_count(s);
    // Zeroed memory matters: a slot that nothing fills must read as neither present nor parsed.
    auto *raw = static_cast<SSL_RAW_EXTENSION *>(KVRL_ZALLOC_ARRAY(n, sizeof(SSL_RAW_EXTENSION)));
    if (raw == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // Later errors leave through here, so the table is freed and an alert raised together.
    auto fail = [&](int alert, int reason) {
        kvrl_statem_fatal_error(s, alert, reason);
        KVRL_FREE(raw);
        return 0;
    };
    const int role = custom_role(s, context);
    kvrl::PacketReader exts(*packet);
    uint32_t order = 0;
    while (!exts.empty()) {
        uint16_t type = 0;
        kvrl::PacketReader body;
        if (!exts.get_u16(type) || !exts.get_prefixed(2, body)) {
            return fail(AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        }
        long slot = -1;
        for (size_t i = 0; i < EXT_IDX_COUNT; ++i) {
            if (kExt[i].type == type) {
                // A known type in the wrong message is an error, unlike an unknown type. For
                // example, key_share (0xaa0) in EncryptedExtensions (0x400) has no bit in common
                // and gives illegal_parameter.
                if ((kExt[i].context & context) == 0 || !fits_family(s, kExt[i].context)) {
                    return fail(AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
                }
                slot = static_cast<long>(i);
                break;
            }
        }
        // Built-in rows are searched first, so a custom registration of the same type gets no slot
        // of its own; tls_parse_raw_extension can still reach it.
        if (slot < 0) {
            const long c = find_custom(s, role, type);
            if (c >= 0) {
                const uint32_t mask = custom_list(s)->entries[c].context;
                if ((mask & context) == 0 || !fits_family(s, mask)) {
                    return fail(AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
                }
                // Custom slots follow the built-in rows: registration 0 lands at index
                // EXT_IDX_COUNT.
                slot = static_cast<long>(EXT_IDX_COUNT) + c;
            }
        }
        // The present mark set further down turns a second extension of the same type into an
        // error.
        if (slot >= 0 && raw[slot].present != 0) {
            return fail(AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        }
        // The PSK binders cover the ClientHello up to themselves, so RFC 8446 requires
        // pre_shared_key to come last. Bytes left after it mean that another extension follows.
        if (client_hello && type == kTypePsk && !exts.empty()) {
            return fail(AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        }
        if (slot < 0) {
            continue;  // unknown types are skipped
        }
        // A reply may carry only what was asked for. tls_construct_extensions sets the sent flag
        // of a row, so a server that answers ALPN to a client that did not offer it fails here.
        // Custom slots are not covered by this test.
        if (slot < static_cast<long>(EXT_IDX_COUNT) && answers_ours(context) &&
            (s->ext_sent_flags[slot] & EXT_FLAG_SENT) == 0 && !unsolicited_ok(type, context)) {
            return fail(AD_UNSUPPORTED_EXTENSION, SSL_R_UNSOLICITED_EXTENSION);
        }
        SSL_RAW_EXTENSION &e = raw[slot];
        e.data = body.c();
        e.present = 1;
        e.type = type;
        // Skipped types take no number: a known, an unknown and another known extension yield 0
        // and 1 for the two known ones.
        e.received_order = order++;
        // The callback sees the accepted extensions in wire order, before their contents are
        // parsed. Its second argument is 0 on a server and 1 on a client.
        if (s->extension_state.debug_cb != nullptr) {
            kvrl::call_app(s->extension_state.debug_cb, s->user_object, s->server != 0 ? 0 : 1, static_cast<int>(type),
                           body.data(), static_cast<int>(body.remaining()), s->extension_state.debug_arg);
        }
    }
    // Init handlers run whether or not the peer sent the extension. That is what clears the result
    // of an earlier hello when this one leaves the extension out, and it has to happen before
    // parsing fills in new values.
    if (init != 0) {
        for (size_t i = 0; i < EXT_IDX_COUNT; ++i) {
            const SSL_EXTENSION_DEF &d = kExt[i];
            if (d.init != nullptr && (d.context & context) != 0 && tls_extension_applies(s, d.context, context) != 0 &&
                d.init(s, context) == 0) {
                KVRL_FREE(raw);
                return 0;
            }
        }
    }
    *res = raw;
    if (len != nullptr) {
        *len = n;
    }
    return 1;
}

// Parses one slot at most once. An absent, already parsed or inapplicable extension counts as
// success, so a caller may parse a row it needs early and leave the rest to
// tls_parse_raw_extensions, which then skips that row.
int tls_parse_raw_extension(SSL_CONNECTION *s, unsigned int idx, unsigned int context, SSL_RAW_EXTENSION *exts, X509 *x,
                            size_t chainidx) {
    SSL_RAW_EXTENSION &e = exts[idx];
    if (e.present == 0 || e.parsed != 0) {
        return 1;
    }
    // Marked before the parser runs, so a row ignored as inapplicable is not looked at a second
    // time either.
    e.parsed = 1;
    if (idx < EXT_IDX_COUNT) {
        const SSL_EXTENSION_DEF &d = kExt[idx];
        if (tls_extension_applies(s, d.context, context) == 0) {
            return 1;
        }
        const EXT_PARSE_FN parse = s->server != 0 ? d.parse_from_client : d.parse_from_server;
        // A built-in row without a parser for this role falls through to the custom extensions. A
        // server receiving signed_certificate_timestamp takes that path, since the row has no
        // client-side parser.
        if (parse != nullptr) {
            return parse(s, &e.data, context, x, chainidx);
        }
    }
    const kvrl::PacketReader body(e.data);
    return custom_ext_parse(s, context, e.type, body.data(), body.remaining(), x, chainidx);
}

// Parses the whole table in index order, built-in rows before custom ones, whatever order the peer
// used. With fin set it then runs the final handlers; these must see the outcome of all parsing,
// so they come in a separate loop.
int tls_parse_raw_extensions(SSL_CONNECTION *s, unsigned int context, SSL_RAW_EXTENSION *exts, X509 *x, size_t chainidx,
                             int fin) {
    const size_t n = EXT_IDX_COUNT + custom_count(s);
    for (size_t i = 0; i < n; ++i) {
        if (tls_parse_raw_extension(s, static_cast<unsigned int>(i), context, exts, x, chainidx) == 0) {
            return 0;
        }
    }
    if (fin != 0) {
        for (size_t i = 0; i < EXT_IDX_COUNT; ++i) {
            const SSL_EXTENSION_DEF &d = kExt[i];
            // Final handlers are called for absent extensions too, with 0 as the last argument,
            // which is how a required one is noticed. tls_extension_applies is not consulted, so a
            // handler must check the version itself. Table order counts: final_key_share settles
            // hrr_state before final_early_data reads it.
            if (d.final != nullptr && (d.context & context) != 0 &&
                d.final(s, context, static_cast<int>(exts[i].present)) == 0) {
                return 0;
            }
        }
    }
    return 1;
}

// Writes the whole extension block of a message: length prefix, custom extensions, then the
// built-in rows in two passes. Which constructor of a row is used depends on this side's role. A
// constructor that returns EXT_RETURN_FAIL ends the call without a further alert from here.
int tls_construct_extensions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x, size_t chainidx) {
    // When the block is built for certificate compression, failures found here are only returned
    // and no alert is raised, so the handshake itself is not marked as failed.
    const bool compression = (context & EXT_CTX_CERTIFICATE_COMPRESSION) != 0;
    auto writer_failure = [&] {
        if (!compression) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    };
    // These two hellos may end without an extension block, so an empty one leaves out its two
    // length bytes. Other messages keep them and show an empty block as 00 00.
    const bool drop_empty = (context & (EXT_CTX_CLIENT_HELLO | EXT_CTX_TLS1_2_SERVER_HELLO)) != 0;
    kvrl::PacketWriterRef w(pkt);
    auto block = w.prefixed(2, drop_empty ? KVRL_PKT_FLAG_DROP_EMPTY : 0);
    if (!w.ok()) {
        return writer_failure();
    }
    // The range is worked out only for a ClientHello. Elsewhere max_version stays 0, which
    // tls_should_write_extension does not look at.
    int min_version = 0, max_version = 0;
    if ((context & EXT_CTX_CLIENT_HELLO) != 0) {
        const int reason = enabled_range(s, &min_version, &max_version);
        if (reason != 0) {
            if (!compression) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, reason);
            }
            return 0;
        }
        // With ECH two hellos are written for one handshake. The marks are cleared for the inner
        // one, at depth 1, and must survive into the outer one.
        if ((!kvrl::ech::offering(s) || s->ech_ch_depth == 1) && custom_count(s) != 0) {
            custom_ext_reset_flags(kvrl::ssl::own_custom_exts(s));
        }
    }
    // Custom extensions go first because pre_shared_key has to remain at the very end of a
    // ClientHello.
    if (custom_count(s) != 0) {
        if (custom_ext_add(s, static_cast<int>(context), pkt, x, chainidx, max_version) == 0) {
            return 0;
        }
    }
    // Sent flags are kept for the messages a peer can answer; tls_collect_extensions checks the
    // answers against them.
    const bool note_sent =
        (context & (EXT_CTX_CLIENT_HELLO | EXT_CTX_CERTIFICATE_REQUEST | EXT_CTX_NEW_SESSION_TICKET)) != 0;
    // The first pass writes the rows marked EXT_ECH_COMPRESS, the second the others, so the
    // extensions the outer hello repeats stand together in the inner one. Thus supported_groups
    // precedes server_name although its row comes later. pre_shared_key is not a compress row and
    // is last in the table, so it also ends the second pass.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < EXT_IDX_COUNT; ++i) {
            const SSL_EXTENSION_DEF &d = kExt[i];
            if ((pass == 0) != (d.ech_handling == EXT_ECH_COMPRESS)) {
                continue;
            }
            // ech_reuse_inner_extension takes no row argument and reads the current row from here,
            // so this must be set before the constructor is called.
            s->ech.ech_ext_index = static_cast<int>(i);
            if (tls_should_write_extension(s, d.context, context, max_version) == 0) {
                continue;
            }
            const EXT_CONSTRUCT_FN construct = s->server != 0 ? d.construct_server : d.construct_client;
            if (construct == nullptr) {
                continue;
            }
            const EXT_RETURN r = construct(s, pkt, context, x, chainidx);
            if (r == EXT_RETURN_FAIL) {
                return 0;
            }
            // A constructor that chose not to write leaves the flag alone, so an answer to that
            // extension would still count as unsolicited.
            if (r == EXT_RETURN_SENT && note_sent) {
                s->ext_sent_flags[i] |= EXT_FLAG_SENT;
            }
        }
    }
    // Closed explicitly because closing completes the length prefix and can itself fail, which
    // must be reported before returning success.
    if (!block.close()) {
        return writer_failure();
    }
    return 1;
}

// A strict pass over a received block in which an unknown type is an error, where
// tls_collect_extensions would skip it. It stores nothing and does not check whether a known type
// fits the message.
int tls_validate_no_unknown_extensions(SSL_CONNECTION *s, KVRL_PKT_READER *packet, unsigned int context) {
    const int role = custom_role(s, context);
    kvrl::PacketReader exts(*packet);
    while (!exts.empty()) {
        uint16_t type = 0;
        kvrl::PacketReader body;
        if (!exts.get_u16(type) || !exts.get_prefixed(2, body)) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
            return 0;
        }
        bool known = false;
        for (const SSL_EXTENSION_DEF &d : kExt) {
            known = known || d.type == type;
        }
        if (!known && find_custom(s, role, type) < 0) {
            kvrl_statem_fatal_error(s, AD_UNSUPPORTED_EXTENSION, SSL_R_UNSOLICITED_EXTENSION);
            return 0;
        }
    }
    return 1;
}

// Checks a collected table again under a given context, for a caller that learns the exact message
// only after collecting. A renegotiate entry (0x190) fails against a TLS 1.3 ServerHello (0x200),
// for example. It returns 0 without raising an alert, so reporting is up to the caller.
int tls_check_extension_contexts(SSL_CONNECTION *s, unsigned int context, const SSL_RAW_EXTENSION *exts) {
    const int role = (context & EXT_CTX_CLIENT_HELLO) != 0          ? ENDPOINT_SERVER
                     : (context & EXT_CTX_TLS1_2_SERVER_HELLO) != 0 ? ENDPOINT_CLIENT
                                                                    : ENDPOINT_BOTH;
    const size_t n = EXT_IDX_COUNT + custom_count(s);
    for (size_t i = 0; i < n; ++i) {
        if (exts[i].present == 0) {
            continue;
        }
        uint32_t mask = 0;
        if (i < EXT_IDX_COUNT) {
            mask = kExt[i].context;
        } else {
            // Custom entries are looked up by type and role again, because the mask is kept in the
            // registration and not in the raw entry.
            const long c = find_custom(s, role, exts[i].type);
            if (c < 0) {
                return 0;
            }
            mask = custom_list(s)->entries[c].context;
        }
        if ((mask & context) == 0 || !fits_family(s, mask)) {
            return 0;
        }
    }
    return 1;
}

// ---- Encrypted Client Hello bookkeeping ----

int ech_reuse_inner_extension(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    // For constructors: tells them whether to build a value. 2 means build it as usual, 1 means
    // the inner hello's value has been copied into pkt and nothing remains to be written, and 0 is
    // a failure with no alert raised here.
    if (s == nullptr || !kvrl::ech::offering(s)) {
        return 2;
    }
    // Set by the loop in tls_construct_extensions; the range check guards the table lookup below.
    const int ind = s->ech.ech_ext_index;
    if (ind < 0 || ind >= static_cast<int>(EXT_IDX_COUNT)) {
        return 0;
    }
    const SSL_EXTENSION_DEF &d = kExt[ind];
    if (s->ech_ch_depth == 1) {
        // The inner hello builds the value; one the outer hello repeats is
        // named in outer_extensions, at most 20 of them.
        if (d.ech_handling == EXT_ECH_COMPRESS) {
            SSL_ECH_STATE &e = s->ech;
            if (e.ech_outer_only_count >= static_cast<int>(std::size(e.ech_outer_only))) {
                return 0;
            }
            e.ech_outer_only[e.ech_outer_only_count++] = static_cast<uint16_t>(d.type);
        }
        return 2;
    }
    // From here on the outer hello is being written, so the inner one must already have been
    // collected for its values to be copied.
    if (s->clienthello == nullptr || pkt == nullptr) {
        return 0;
    }
    // These rows, server_name and ALPN among them, carry their own value in the outer hello, so
    // the constructor has to run again.
    if (d.ech_handling == EXT_ECH_SEPARATE) {
        return 2;
    }
    return ech_copy_inner_extension(s, static_cast<uint16_t>(d.type), ind, pkt);
}

// Writes the extension into the outer hello with the body taken from the inner one. ind selects
// the collected entry and type is what goes on the wire, so the two must name the same row.
int ech_copy_inner_extension(SSL_CONNECTION *s, uint16_t type, size_t ind, KVRL_PKT_WRITER *pkt) {
    if (s == nullptr || pkt == nullptr || s->clienthello == nullptr ||
        s->clienthello->collected_extensions == nullptr || ind >= s->clienthello->collected_extensions_count) {
        return 0;
    }
    const SSL_RAW_EXTENSION &e = s->clienthello->collected_extensions[ind];
    kvrl::PacketWriterRef w(pkt);
    w.put_u16(type);
    const kvrl::PacketReader data(e.data);
    // An extension without a body is still written with a zero length: extended_master_secret
    // becomes 00 17 00 00.
    if (data.data() == nullptr || data.empty()) {
        w.put_u16(0);
    } else {
        auto body = w.prefixed(2);
        w.put(data.rest());
    }
    return w.ok() ? 1 : 0;
}

// Looks up by wire type and answers 0 for an unknown one, so such a type counts as not compressed.
int ech_type_is_compressed(unsigned int type) {
    for (const SSL_EXTENSION_DEF &d : kExt) {
        if (d.type == type) {
            return d.ech_handling == EXT_ECH_COMPRESS ? 1 : 0;
        }
    }
    return 0;
}

// Looks up by table index, with -1 for an index outside the table. Callers must compare with 1,
// since -1 is also true in a condition.
int ech_extension_is_compressed(size_t ind) {
    if (ind >= EXT_IDX_COUNT) {
        return -1;
    }
    return kExt[ind].ech_handling == EXT_ECH_COMPRESS ? 1 : 0;
}

// An index past the table yields a value above 0xffff, which no 16-bit wire type can equal.
uint32_t tls_extension_type_at(size_t ind) { return ind < EXT_IDX_COUNT ? kExt[ind].type : 0x10001; }

int ech_keep_inner_key_share() { return 1; }

// Asks for a cookie round trip before the server commits state: either stateless mode is on, or
// this is DTLS with the cookie exchange option set. Over TLS that option has no effect here.
int tls_stateless_hrr_wanted(const SSL_CONNECTION *s) {
    if ((s->tls_state.state_flags & S3FLAG_STATELESS) != 0) {
        return 1;
    }
    return kvrl::ssl::is_dtls(s) && (s->options & kvrl::ssl::ext::kOptCookieExchange) != 0 ? 1 : 0;
}

// ---- Initialisation and final handlers ----

namespace {

// Returns 0 so that a handler can raise the alert and fail in one return statement.
int fatal(SSL_CONNECTION *s, int alert, int reason) {
    kvrl_statem_fatal_error(s, alert, reason);
    return 0;
}

// Clearing pointer and length together lets an init handler run again on later hellos without
// freeing the old buffer twice.
void free_bytes(unsigned char *&p, size_t &len) {
    KVRL_FREE(p);
    p = nullptr;
    len = 0;
}

}  // namespace

// Only a server drops the name, which it learned from an earlier hello. On a client the name is
// its own setting and has to survive for the hello to be written.
int init_server_name(SSL_CONNECTION *s, unsigned int) {
    if (s->server != 0) {
        s->servername_done = 0;
        KVRL_FREE(s->extension_state.hostname);
        s->extension_state.hostname = nullptr;
    }
    return 1;
}

int init_ec_point_formats(SSL_CONNECTION *s, unsigned int) {
    free_bytes(s->ext_peer_point_formats, s->ext_peer_point_formats_len);
    return 1;
}

// Only the client forgets the expectation here, so a promise from an earlier ServerHello does not
// carry over.
int init_session_ticket(SSL_CONNECTION *s, unsigned int) {
    if (s->server == 0) {
        s->extension_state.ticket_expected = 0;
    }
    return 1;
}

int init_status_request(SSL_CONNECTION *s, unsigned int) {
    if (s->server != 0) {
        // -1 stands for no status request, so a type left from an earlier hello is not answered.
        s->extension_state.status_type = -1;
    } else {
        free_bytes(s->extension_state.ocsp_resp, s->extension_state.ocsp_resp_len);
        // The responses stapled to an earlier Certificate go too: a new
        // chain must not be checked against them.
        KOVREL_sk_release_all(s->ocsp_responses, [](void *r) { OCSP_RESPONSE_free(static_cast<OCSP_RESPONSE *>(r)); });
        s->ocsp_responses = nullptr;
    }
    return 1;
}

int init_npn(SSL_CONNECTION *s, unsigned int) {
    s->next_proto_seen = 0;
    return 1;
}

int init_alpn(SSL_CONNECTION *s, unsigned int) {
    // The chosen protocol is dropped in both roles. The offered list is freed only on a server,
    // where it came from the client; a client keeps it.
    free_bytes(s->tls_state.alpn_chosen, s->tls_state.alpn_chosen_len);
    if (s->server != 0) {
        free_bytes(s->tls_state.alpn_offered, s->tls_state.alpn_offered_len);
    }
    return 1;
}

int init_srtp(SSL_CONNECTION *s, unsigned int) {
    if (s->server != 0) {
        s->srtp_profile = nullptr;
    }
    return 1;
}

int init_etm(SSL_CONNECTION *s, unsigned int) {
    // Encrypt-then-MAC must be agreed afresh in each handshake; tls_parse_ctos_etm sets it again
    // on a server.
    s->kex.use_etm = 0;
    return 1;
}

int init_ems(SSL_CONNECTION *s, unsigned int) {
    // Moves the fact that the previous handshake used extended master secret into a second flag
    // and clears the first for this one. final_ems compares the two, so this must run before the
    // extension is parsed.
    if ((s->tls_state.state_flags & S3FLAG_EMS_USED) != 0) {
        s->tls_state.state_flags &= ~S3FLAG_EMS_USED;
        s->tls_state.state_flags |= kFlagEmsUsedBefore;
    }
    return 1;
}

int init_sig_algs_cert(SSL_CONNECTION *s, unsigned int) {
    KVRL_FREE(s->tls_state.peer_cert_sigalgs);
    s->tls_state.peer_cert_sigalgs = nullptr;
    s->tls_state.peer_cert_sigalgs_len = 0;
    return 1;
}

int init_post_handshake_auth(SSL_CONNECTION *s, unsigned int) {
    s->pha_state = PHA_NONE;
    return 1;
}

int init_client_cert_type(SSL_CONNECTION *s, unsigned int) {
    // On a client these fields are left as they stand; a server starts again from type 0 with
    // nothing negotiated.
    if (s->server != 0) {
        s->extension_state.client_cert_type = 0;
        s->extension_state.client_cert_type_state = 0;
    }
    return 1;
}

int init_server_cert_type(SSL_CONNECTION *s, unsigned int) {
    if (s->server != 0) {
        s->extension_state.server_cert_type = 0;
        s->extension_state.server_cert_type_state = 0;
    }
    return 1;
}

int init_sig_algs(SSL_CONNECTION *s, unsigned int) {
    KVRL_FREE(s->tls_state.peer_sigalgs);
    s->tls_state.peer_sigalgs = nullptr;
    s->tls_state.peer_sigalgs_len = 0;
    return 1;
}

int init_psk_kex_modes(SSL_CONNECTION *s, unsigned int) {
    // Cleared so that modes have to be offered anew. final_key_share tests bit 0x1 for a PSK alone
    // and bit 0x2 for a PSK with a key exchange.
    s->psk_kex_mode = 0;
    return 1;
}

int init_compress_certificate(SSL_CONNECTION *s, unsigned int) {
    s->cert_comp_alg = 0;
    return 1;
}

int init_certificate_authorities(SSL_CONNECTION *s, unsigned int) {
    // The names belong to an earlier list from the peer; they are freed before
    // tls_parse_certificate_authorities takes in a new one.
    if (s->tls_state.received_ca_names != nullptr) {
        KOVREL_sk_release_all(s->tls_state.received_ca_names, reinterpret_cast<void (*)(void *)>(X509_NAME_free));
        s->tls_state.received_ca_names = nullptr;
    }
    return 1;
}

int init_ech(SSL_CONNECTION *, unsigned int) { return 1; }

// Acts when the peer left out renegotiation_info. A client refuses such a server unless one of two
// legacy options allows it. A server minds only while renegotiating, so a first handshake with an
// old client goes on.
int final_renegotiate(SSL_CONNECTION *s, unsigned int, int sent) {
    if (sent != 0) {
        return 1;
    }
    if (s->server == 0) {
        if ((s->options & (kOptLegacyServerConnect | kOptAllowUnsafeLegacyRenegotiation)) == 0) {
            return fatal(s, AD_HANDSHAKE_FAILURE, SSL_R_UNSAFE_LEGACY_RENEGOTIATION_DISABLED);
        }
        return 1;
    }
    if (s->renegotiate != 0 && (s->options & kOptAllowUnsafeLegacyRenegotiation) == 0) {
        return fatal(s, AD_HANDSHAKE_FAILURE, SSL_R_UNSAFE_LEGACY_RENEGOTIATION_DISABLED);
    }
    return 1;
}

// Runs the application's server name callback and acts on its answer. The callback may switch the
// context or change options, so the order matters: the ticket option is saved before the call, and
// the context is read again after it.
int final_server_name(SSL_CONNECTION *s, unsigned int context, int sent) {
    SSL_CTX *ctx = s->base.ctx;
    SSL_CTX *sctx = s->cache_context;
    if (ctx == nullptr || sctx == nullptr) {
        return fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // The callback may replace this alert, which is sent if it answers with a warning or a fatal
    // result.
    int alert = AD_UNRECOGNIZED_NAME;
    const bool had_no_ticket = (s->options & kOptNoTicket) != 0;
    int ret = 3;  // no acknowledgement
    // The connection's current context is asked first; the session cache context's callback is
    // used only if the first has none. With neither, the answer stays 3.
    if (ctx->servername_cb != nullptr) {
        ret = kvrl::call_app(ctx->servername_cb, s->user_object, &alert, ctx->servername_arg);
    } else if (sctx->servername_cb != nullptr) {
        ret = kvrl::call_app(sctx->servername_cb, s->user_object, &alert, sctx->servername_arg);
    }
    // The callback may have switched the connection's context.
    ctx = s->base.ctx;
    // An accepted name is stored in a new session so that it stays with it for a later resumption.
    // A resumed session is left alone because it already carries its own.
    if (s->server != 0 && sent != 0 && ret == 0 && s->session_reused == 0 && s->session != nullptr) {
        KVRL_FREE(s->session->tlsext_hostname);
        s->session->tlsext_hostname = nullptr;
        if (s->extension_state.hostname != nullptr) {
            s->session->tlsext_hostname = KVRL_STRDUP(s->extension_state.hostname);
            if (s->session->tlsext_hostname == nullptr) {
                return fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
        }
    }
    // The accept count was made on the cache context, so after a switch it is moved to the new
    // one. A second ClientHello still finds HRR_RECEIVED here, because final_key_share, which
    // advances the state, is a later row; this keeps the count from moving twice.
    if (first_handshake(s) && ctx != sctx && s->hrr_state != HRR_RECEIVED) {
        std::atomic_ref<int32_t>(ctx->stat_accept).fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(sctx->stat_accept).fetch_sub(1, std::memory_order_relaxed);
    }
    switch (ret) {
    case 2:
        return fatal(s, alert, SSL_R_CALLBACK_FAILED);
    case 1:
        // TLS 1.3 has no warning alerts of this kind, so there the name is simply left
        // unacknowledged.
        if (!tls13_in_use(s, context)) {
            ssl3_emit_alert(s, ALERT_LEVEL_WARNING, alert);
        }
        s->servername_done = 0;
        return 1;
    case 3:
        s->servername_done = 0;
        return 1;
    case 0:
        break;
    default:
        return 1;
    }
    // The callback has turned tickets off after one was already expected, for instance by
    // switching context. The promise is withdrawn, and the session needs an ID because it can no
    // longer be resumed by ticket.
    if (s->extension_state.ticket_expected != 0 && !had_no_ticket && (s->options & kOptNoTicket) != 0) {
        s->extension_state.ticket_expected = 0;
        // A resumed session keeps its ID and ticket data; only the expectation is dropped.
        if (s->session_reused != 0) {
            return 1;
        }
        SSL_SESSION *ss = s->session;
        if (ss == nullptr) {
            return fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        KVRL_FREE(ss->tlsext_tick);
        ss->tlsext_tick = nullptr;
        ss->tlsext_tick_length = 0;
        ss->tlsext_tick_lifetime_hint = 0;
        ss->tlsext_tick_age_add = 0;
        if (ssl_generate_session_id(s, ss) == 0) {
            // ssl_generate_session_id may have failed the handshake already, and a second alert
            // must not be raised over the first.
            return kvrl_statem_has_failed(s) ? 0 : fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
    }
    return 1;
}

// Puts the negotiated fragment length into force on the record layers. It ignores whether the
// extension was present and goes by the session, so a resumed session's setting applies as well.
int final_maxfragmentlen(SSL_CONNECTION *s, unsigned int, int) {
    SSL_SESSION *ss = s->session;
    if (ss == nullptr) {
        return 1;
    }
    // 0xff marks a value not yet decided; after this point it becomes 0, no limit negotiated.
    if (ss->tlsext_max_fragment_len_mode == 0xff) {
        ss->tlsext_max_fragment_len_mode = 0;
    }
    const uint8_t code = ss->tlsext_max_fragment_len_mode;
    if (code >= 1 && code <= 4) {
        // The codes 1 to 4 give 512, 1024, 2048 and 4096 bytes; code 3 is 512 << 2, or 2048.
        const size_t len = size_t(512) << (code - 1);
        SSL_RLAYER &rl = s->record_front;
        if (rl.read_method != nullptr && rl.read_layer != nullptr && rl.read_method->set_max_frag_len != nullptr) {
            rl.read_method->set_max_frag_len(rl.read_layer, len);
        }
        // The write side uses the effective limit computed for the connection, while the read side
        // takes the negotiated length directly.
        const size_t wlen = kvrl::ssl::ssl_effective_max_fragment(s);
        if (rl.write_method != nullptr && rl.write_layer != nullptr && rl.write_method->set_max_frag_len != nullptr) {
            rl.write_method->set_max_frag_len(rl.write_layer, wlen);
        }
    }
    return 1;
}

int final_alpn(SSL_CONNECTION *s, unsigned int context, int sent) {
    if (s->server == 0) {
        // The session's early data was meant for the protocol it had selected. If the server now
        // selects none, early_data_ok is cleared, and final_early_data, a later row, then rejects
        // an acceptance.
        if (sent == 0 && s->session != nullptr && s->session->alpn_selected != nullptr) {
            s->extension_state.early_data_ok = 0;
        }
        return 1;
    }
    // In TLS 1.2 the cipher suite is not chosen yet at this point and the application's choice may
    // depend on it, so the selection is left for later.
    if (!tls13_in_use(s, context)) {
        return 1;
    }
    return tls_handle_alpn(s);
}

int final_ems(SSL_CONNECTION *s, unsigned int, int) {
    const uint32_t f = s->tls_state.state_flags;
    // A renegotiation may not drop extended master secret once the previous handshake used it.
    if ((f & S3FLAG_EMS_USED) == 0 && (f & kFlagEmsUsedBefore) != 0) {
        return fatal(s, AD_HANDSHAKE_FAILURE, SSL_R_INCONSISTENT_EXTMS);
    }
    // A resumed session must agree with the server's answer both ways: it is an error if the
    // session used the extension and the answer lacks it, and equally the reverse.
    if (s->server == 0 && s->session_reused != 0 && s->session != nullptr &&
        ((f & S3FLAG_EMS_USED) != 0) != ((s->session->flags & kvrl::ssl::session_flag_extms) != 0)) {
        return fatal(s, AD_HANDSHAKE_FAILURE, SSL_R_INCONSISTENT_EXTMS);
    }
    return 1;
}

// TLS 1.3 authenticates with certificates unless a PSK is resumed, and then the peer has to state
// its signature algorithms. An absent extension is therefore an error only without resumption.
int final_sig_algs(SSL_CONNECTION *s, unsigned int context, int sent) {
    if (sent == 0 && tls13_in_use(s, context) && s->session_reused == 0) {
        return fatal(s, AD_MISSING_EXTENSION, SSL_R_MISSING_SIGALGS_EXTENSION);
    }
    return 1;
}

int final_supported_versions(SSL_CONNECTION *s, unsigned int context, int sent) {
    // A HelloRetryRequest has to name its version through this extension. In other messages its
    // absence is accepted.
    if ((context & EXT_CTX_HELLO_RETRY_REQUEST) != 0 && sent == 0) {
        return fatal(s, AD_MISSING_EXTENSION, SSL_R_MISSING_SUPPORTED_VERSIONS_EXTENSION);
    }
    return 1;
}

namespace {

// A usable share was found: a stateless server first asks for its cookie.
int key_share_found(SSL_CONNECTION *s) {
    if (tls_stateless_hrr_wanted(s) != 0 && s->extension_state.cookie_ok == 0) {
        // A cookie is asked for once. If a retry has already taken place and there is still no
        // good cookie, the handshake fails instead of looping.
        if (s->hrr_state != HRR_NOT_SEEN) {
            return fatal(s, AD_ILLEGAL_PARAMETER, SSL_R_COOKIE_MISMATCH);
        }
        // On a server this state means that a HelloRetryRequest is due, not that one came in.
        s->hrr_state = HRR_RECEIVED;
        return 1;
    }
    // The second hello has brought what was asked for, so the retry is finished and no other can
    // follow.
    if (s->hrr_state == HRR_RECEIVED) {
        s->hrr_state = HRR_ANSWERED;
    }
    return 1;
}

}  // namespace

// Settles how the TLS 1.3 secret will be agreed. A client checks that the server's choice was
// permitted. A server picks, in this order, a usable share, a retry for another group, or a PSK
// alone, and fails if none is possible.
int final_key_share(SSL_CONNECTION *s, unsigned int context, int sent) {
    if (!tls13_in_use(s, context) || (context & EXT_CTX_HELLO_RETRY_REQUEST) != 0) {
        return 1;
    }
    if (s->server == 0) {
        if (sent != 0) {
            return 1;
        }
        // Without a key_share the server has chosen a PSK alone, which is valid only if this
        // client offered that mode and the PSK was in fact accepted.
        if ((s->psk_kex_mode & 0x1) == 0) {
            return fatal(s, AD_ILLEGAL_PARAMETER, SSL_R_NO_SUITABLE_KEY_SHARE);
        }
        if (s->session_reused == 0) {
            return fatal(s, AD_MISSING_EXTENSION, SSL_R_NO_SUITABLE_KEY_SHARE);
        }
        // There is no shared secret to mix in, so the handshake secret is derived here from the
        // PSK with an empty one.
        if (tls13_derive_handshake_secret(s, nullptr, 0) == 0) {
            return fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 1;
    }
    if (s->tls_state.peer_ephemeral_key != nullptr) {
        return key_share_found(s);
    }
    // A retry is possible once, and only if the client sent key_share at all. On a resumption it
    // must also allow a PSK with a key exchange, bit 0x2. A candidate of 0 means no common group
    // was found, and the code falls through to a PSK alone.
    if (s->hrr_state == HRR_NOT_SEEN && sent != 0 && (s->session_reused == 0 || (s->psk_kex_mode & 0x2) != 0)) {
        if (s->hrr_group_candidate != 0) {
            s->tls_state.key_exchange_group = s->hrr_group_candidate;
            s->hrr_state = HRR_RECEIVED;
            return 1;
        }
    }
    if (s->session_reused != 0 && (s->psk_kex_mode & 0x1) != 0) {
        return key_share_found(s);
    }
    // The alert tells the cases apart: shares were sent but none can be used, or the extension was
    // left out altogether.
    return fatal(s, sent != 0 ? AD_HANDSHAKE_FAILURE : AD_MISSING_EXTENSION, SSL_R_NO_SUITABLE_KEY_SHARE);
}

// On a server this decides between reading and skipping early data. It relies on earlier rows
// having run: the key_share row may just have asked for a retry, which rules early data out.
int final_early_data(SSL_CONNECTION *s, unsigned int context, int sent) {
    if (sent == 0) {
        return 1;
    }
    if (s->server == 0) {
        // The server may accept early data only if this client still considers it permitted;
        // final_alpn can have withdrawn that.
        if ((context & EXT_CTX_ENCRYPTED_EXTENSIONS) != 0 && s->extension_state.early_data_ok == 0) {
            return fatal(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EARLY_DATA);
        }
        return 1;
    }
    // Early data is read only on a resumption whose PSK was fresh enough,
    // in a handshake without a HelloRetryRequest (RFC 8446 section 4.2.10),
    // and when the application's filter agrees; else it is skipped.
    bool accept = s->max_early_data != 0 && s->session_reused != 0 && s->early_data_state == EARLY_PROGRESS_ACCEPTING &&
                  s->extension_state.early_data_ok != 0 && s->hrr_state == HRR_NOT_SEEN;
    // The application is asked last, so its callback runs only for early data that would otherwise
    // be accepted.
    if (accept && s->allow_early_data_cb != nullptr) {
        // The callback receives the object the application holds, which may differ from the
        // connection's own base object.
        SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
        accept = kvrl::call_app(s->allow_early_data_cb, app, s->allow_early_data_arg) != 0;
    }
    // Rejection is not a failure: the handshake goes on and the outcome is recorded in both
    // fields.
    if (!accept) {
        s->early_data_outcome = EARLY_OUTCOME_REJECTED;
        s->extension_state.early_data = EARLY_OUTCOME_REJECTED;
        return 1;
    }
    s->early_data_outcome = EARLY_OUTCOME_ACCEPTED;
    s->extension_state.early_data = EARLY_OUTCOME_ACCEPTED;
    using namespace kvrl::ssl;
    // The early read keys must be in place before the next record arrives, since the client sends
    // early data straight after its hello.
    return tls13_change_cipher_state(s, cs_early | cs_server | cs_read) != 0 ? 1 : 0;
}

int final_psk(SSL_CONNECTION *s, unsigned int, int sent) {
    // RFC 8446 requires a client that sends pre_shared_key to send psk_key_exchange_modes too.
    // Presence is read from the collected hello, because psk_kex_mode alone cannot tell an absent
    // extension from one with no usable mode.
    if (s->server != 0 && sent != 0 && s->clienthello != nullptr && s->clienthello->collected_extensions != nullptr &&
        s->clienthello->collected_extensions[EXT_IDX_PSK_KEX_MODES].present == 0) {
        return fatal(s, AD_MISSING_EXTENSION, SSL_R_MISSING_PSK_KEX_MODES_EXTENSION);
    }
    return 1;
}

int final_ech(SSL_CONNECTION *s, unsigned int, int) {
    // A ClientHello we decrypted must say it is an inner one (RFC 9849
    // section 7.1): else it was not the client's inner hello.
    if (s->server != 0 && s->ech.ech_success == 1 && s->ech.ech_inner_ext_seen == 0) {
        return fatal(s, AD_ILLEGAL_PARAMETER, SSL_R_ECH_REQUIRED);
    }
    return 1;
}

// ---- Handlers both roles share ----

int tls_parse_ctos_npn(SSL_CONNECTION *s, KVRL_PKT_READER *, unsigned int, X509 *, size_t) {
    // The offer is noted only during the first handshake; on a renegotiation init_npn has cleared
    // the mark and it stays clear.
    if (first_handshake(s)) {
        s->next_proto_seen = 1;
    }
    return 1;
}

int tls_parse_ctos_etm(SSL_CONNECTION *s, KVRL_PKT_READER *, unsigned int, X509 *, size_t) {
    // With the option set, the client's offer is ignored without an error and use_etm keeps the 0
    // from init_etm.
    if ((s->options & kOptNoEtm) == 0) {
        s->kex.use_etm = 1;
    }
    return 1;
}

// The peer's list is accepted unread, because no certificate compression is used; the constructor
// below accordingly offers none.
int tls_parse_compress_certificate(SSL_CONNECTION *, KVRL_PKT_READER *, unsigned int, X509 *, size_t) { return 1; }

EXT_RETURN tls_construct_compress_certificate(SSL_CONNECTION *, KVRL_PKT_WRITER *, unsigned int, X509 *, size_t) {
    return EXT_RETURN_NOT_SENT;
}

EXT_RETURN tls_construct_certificate_authorities(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *,
                                                 size_t) {
    const KOVREL_SK *names = get_ca_names(s);
    // An empty list is left out entirely rather than sent with no names in it.
    if (names == nullptr || KOVREL_sk_count(names) <= 0) {
        return EXT_RETURN_NOT_SENT;
    }
    kvrl::PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_certificate_authorities);
    auto body = w.prefixed(2);
    // Checked before the names are written, so that a failed header is reported here and
    // construct_ca_names starts on a good writer.
    if (!w.ok()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return EXT_RETURN_FAIL;
    }
    if (construct_ca_names(s, names, pkt) == 0) {
        return EXT_RETURN_FAIL;
    }
    if (!body.close()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return EXT_RETURN_FAIL;
    }
    return EXT_RETURN_SENT;
}

// parse_ca_names reads the list from pkt; bytes that remain after it make the extension malformed.
int tls_parse_certificate_authorities(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (parse_ca_names(s, pkt) == 0) {
        return 0;
    }
    if (!kvrl::PacketReader(*pkt).empty()) {
        return fatal(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    return 1;
}
