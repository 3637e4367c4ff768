// The record functions of an instance that does not know its version yet:
// plaintext only, the first record headers of any version the peer may
// use, and a peer speaking HTTP to a TLS port recognised for what it is.
#include "recmethod_local.h"

#include "internal/err.h"

#include <cstring>

namespace rec = kvrl::record;

int tls_any_set_crypto_state(KVRL_RECORD_LAYER *, int level, const unsigned char *, const unsigned char *, size_t,
                             const unsigned char *, size_t, const unsigned char *, size_t, const EVP_CIPHER *,
                             const EVP_CIPHER *, size_t, int, const EVP_MD *, const void *) {
    if (level != rec::kLevelNone) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    return rec::kSuccess;
}

int tlsany_rl_cipher(KVRL_RECORD_LAYER *, TLS_RECORD_SLOT *, size_t, int, TLS_RL_MAC_BUFFER *, size_t) { return 1; }

namespace {

int tlsany_rl_set_protocol_version(KVRL_RECORD_LAYER *rl, int version) {
    if (rl->version != rec::kTlsAnyVersion && rl->version != version) {
        return 0;
    }
    rl->version = version;
    return 1;
}

// Texts that begin an HTTP request (RFC 9110 section 9) and a proxy's
// CONNECT.
bool starts_with(const unsigned char *p, const char *text) { return std::memcmp(p, text, std::strlen(text)) == 0; }

int tls_validate_record_header(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *r) {
    if (rl->version == rec::kTlsAnyVersion) {
        if ((r->rec_version >> 8) != 3) {
            if (rl->is_first_record) {
                static constexpr const char *kHttp[] = {"GET ",  "POST ", "HEAD ", "PATCH",
                                                        "OPTIO", "DELET", "TRACE", "PUT "};
                // The header is 5 bytes, which every text here fits in.
                for (const char *m : kHttp) {
                    if (starts_with(rl->packet, m)) {
                        RLAYERfatal(rl, -1, SSL_R_HTTP_REQUEST);
                        return 0;
                    }
                }
                if (starts_with(rl->packet, "CONNE")) {
                    RLAYERfatal(rl, -1, SSL_R_HTTPS_PROXY_REQUEST);
                    return 0;
                }
                // A first record that is not TLS at all gets no alert: the
                // peer would not understand one.
                RLAYERfatal(rl, -1, SSL_R_WRONG_VERSION_NUMBER);
                return 0;
            }
            RLAYERfatal(rl, AD_PROTOCOL_VERSION, SSL_R_WRONG_VERSION_NUMBER);
            return 0;
        }
    } else if (rl->version != 0x0304 && r->rec_version != rl->version) {
        if ((r->rec_version >> 8) == (rl->version >> 8)) {
            if (r->type == rec::kAlert) {
                // No alert is answered to an alert.
                RLAYERfatal(rl, -1, SSL_R_WRONG_VERSION_NUMBER);
                return 0;
            }
            // The alert goes out in the version the peer speaks.
            rl->version = r->rec_version;
        }
        RLAYERfatal(rl, AD_PROTOCOL_VERSION, SSL_R_WRONG_VERSION_NUMBER);
        return 0;
    }
    if (r->length > rec::kMaxPlaintext) {
        RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_DATA_LENGTH_TOO_LONG);
        return 0;
    }
    return 1;
}

}  // namespace

int tlsany_rl_prepare_for_encryption(KVRL_RECORD_LAYER *rl, size_t, KVRL_PKT_WRITER *pkt, TLS_RECORD_SLOT *r) {
    kvrl::PacketWriterRef w(pkt);
    size_t len = 0;
    if (!w.sub_length(len)) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    r->length = len;
    r->data = r->input = w.cursor() - len;
    return 1;
}

const TLS_RECORD_FUNCTIONS tls_any_funcs = {
    tls_any_set_crypto_state,
    tlsany_rl_cipher,
    nullptr,  // mac
    tlsany_rl_set_protocol_version,
    tls_default_read_n,
    tls_get_more_records,
    tls_validate_record_header,
    tls_default_post_process_record,
    tls_rl_pipeline_count,
    tls_write_records_default,
    tls_rl_allocate_write_buffers,
    tls_initialise_write_packets_default,
    nullptr,  // get_record_type
    tls_prepare_record_header_default,
    nullptr,  // add_record_padding
    tlsany_rl_prepare_for_encryption,
    tls_post_encryption_processing_default,
    nullptr,  // prepare_write_bio
};
