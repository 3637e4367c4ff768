// The QUIC stream and connection calls of the common object type, and the
// certificate compression calls.  QUIC objects (kind tags with bit 0x80)
// are the QUIC layer's to answer; no QUIC objects are made yet, so every
// object gets the answer these calls give a TLS connection.  No
// certificate compression algorithm is available here.
#include "ssl_local.h"

#include "quic/quic_obj_local.h"

#include <kovrel/err.h>
#include <kovrel/ssl_stream.h>

#include "internal/err.h"

namespace {

constexpr uint64_t kNoStream = ~uint64_t{0};

}  // namespace

namespace kvrl::ssl {

int cert_comp_alg_available(int) { return 0; }

size_t cert_comp_expansion_bound(int alg, size_t n) {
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

SSL *SSL_open_stream(SSL *, uint64_t) { return nullptr; }

SSL *SSL_take_incoming_stream(SSL *, uint64_t) { return nullptr; }

size_t SSL_incoming_stream_count(SSL *) { return 0; }

int SSL_set_default_stream(SSL *, uint32_t) { return 0; }

int SSL_set_incoming_stream_rule(SSL *, int, uint64_t) { return 0; }

int SSL_conclude_stream(SSL *, uint64_t) { return 0; }

int SSL_reset_stream(SSL *, const SSL_STREAM_RESET_ARGS *, size_t) { return 0; }

int SSL_get_stream_kind(SSL *) {
    // A TLS connection reads and writes one stream both ways.
    return SSL_STREAM_KIND_BIDI;
}

uint64_t SSL_get_stream_number(SSL *) { return kNoStream; }

int SSL_stream_is_local(SSL *) { return -1; }

int SSL_get_stream_read_status(SSL *) { return 0; }

int SSL_get_stream_write_status(SSL *) { return 0; }

int SSL_get_stream_read_error(SSL *, uint64_t *) { return -1; }

int SSL_get_stream_write_error(SSL *, uint64_t *) { return -1; }

int SSL_get_close_details(SSL *s, SSL_CLOSE_DETAILS *details, size_t details_len) {
    if (s == nullptr || (s->type & kvrl::ssl::kind_quic_bit) == 0) {
        return -1;
    }
    if (details == nullptr || details_len < sizeof *details) {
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
