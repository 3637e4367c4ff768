// The QUIC stream and connection calls of the common object type, and the
// certificate compression calls.  QUIC objects (kind tags with bit 0x80)
// are the QUIC layer's to answer; every other object, and null, gets the
// fixed answer of a TLS connection, without an error.  No certificate
// compression algorithm is available here.
#include "ssl_local.h"

#include "quic/quic_obj_local.h"

#include <kovrel/err.h>
#include <kovrel/ssl_stream.h>

#include "internal/err.h"

namespace {

constexpr uint64_t kNoStream = ~uint64_t{0};

bool quic(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }

}  // namespace

namespace kvrl::ssl {

int ssl_cert_comp_alg_available(int) { return 0; }

size_t ssl_cert_comp_expansion_bound(int alg, size_t n) {
    size_t bound = 0;
    switch (alg) {
    case TLSEXT_comp_cert_zlib:
        bound = n + 5 * (n >> 14) + 11;
        break;
    case TLSEXT_comp_cert_brotli:
        bound = n + 3 * (n >> 16) + 5;
        break;
    case TLSEXT_comp_cert_zstd:
        bound = n + 3 * (n >> 17) + 22;
        break;
    default:
        return 0;
    }
    return bound < n ? 0 : bound;
}

}  // namespace kvrl::ssl

extern "C" {

SSL *SSL_open_stream(SSL *s, uint64_t flags) { return quic(s) ? kvrl_quic_open_stream(s, flags) : nullptr; }

SSL *SSL_take_incoming_stream(SSL *s, uint64_t flags) { return quic(s) ? kvrl_quic_accept_stream(s, flags) : nullptr; }

size_t SSL_incoming_stream_count(SSL *s) { return quic(s) ? kvrl_quic_accept_stream_queue_length(s) : 0; }

int SSL_set_default_stream(SSL *s, uint32_t mode) { return quic(s) ? kvrl_quic_set_default_stream_mode(s, mode) : 0; }

int SSL_set_incoming_stream_rule(SSL *s, int policy, uint64_t aec) {
    return quic(s) ? kvrl_quic_set_incoming_stream_policy(s, policy, aec) : 0;
}

int SSL_conclude_stream(SSL *s, uint64_t) { return quic(s) ? kvrl_quic_conn_stream_conclude(s) : 0; }

int SSL_reset_stream(SSL *s, const SSL_STREAM_RESET_ARGS *args) {
    return quic(s) ? kvrl_quic_stream_reset(s, args) : 0;
}

int SSL_get_stream_kind(SSL *s) {
    // A TLS connection reads and writes one stream both ways.
    return quic(s) ? kvrl_quic_stream_kind(s) : SSL_STREAM_KIND_BIDI;
}

uint64_t SSL_get_stream_number(SSL *s) { return quic(s) ? kvrl_quic_stream_id(s) : kNoStream; }

int SSL_stream_is_local(SSL *s) { return quic(s) ? kvrl_quic_stream_is_local(s) : -1; }

int SSL_get_stream_read_status(SSL *s) { return quic(s) ? kvrl_quic_stream_read_state(s) : 0; }

int SSL_get_stream_write_status(SSL *s) { return quic(s) ? kvrl_quic_stream_write_state(s) : 0; }

int SSL_get_stream_read_error(SSL *s, uint64_t *app_error_code) {
    return quic(s) ? kvrl_quic_stream_read_error_code(s, app_error_code) : -1;
}

int SSL_get_stream_write_error(SSL *s, uint64_t *app_error_code) {
    return quic(s) ? kvrl_quic_stream_write_error_code(s, app_error_code) : -1;
}

int SSL_get_close_details(SSL *s, SSL_CLOSE_DETAILS *details) {
    if (s == nullptr || (s->type & kvrl::ssl::kind_quic_bit) == 0) {
        return -1;
    }
    // Nowhere to write the details to is refused rather than followed.
    if (details == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    QUIC_CLOSE_INFO info{};
    const int r = kvrl_quic_read_close_info(s, &info);
    if (r == 1) {
        details->error_code = info.error_code;
        details->frame_type = info.frame_type;
        details->reason = info.reason;
        details->reason_len = info.reason_len;
        details->flags = info.flags;
    }
    return r;
}

int SSL_CTX_store_cert_comp_preference(SSL_CTX *, const int *, size_t) { return 0; }
int SSL_store_cert_comp_preference(SSL *, const int *, size_t) { return 0; }
int SSL_CTX_precompress_certs(SSL_CTX *, int) { return 0; }
int SSL_precompress_certs(SSL *, int) { return 0; }
size_t SSL_CTX_read_compressed_cert(SSL_CTX *, int, unsigned char **, size_t *) { return 0; }
size_t SSL_read_compressed_cert(SSL *, int, unsigned char **, size_t *) { return 0; }
int SSL_CTX_store_compressed_cert(SSL_CTX *, int, const unsigned char *, size_t, size_t) { return 0; }
int SSL_store_compressed_cert(SSL *, int, const unsigned char *, size_t, size_t) { return 0; }

}  // extern "C"
