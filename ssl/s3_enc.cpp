// The handshake transcript: handshake bytes buffered in a memory BIO until
// the suite's digest is known, then a running digest; the DTLS 1.3 rule
// that hashes DTLS messages with TLS-style headers; the synthetic
// message_hash of a HelloRetryRequest; and the peer Finished value taken
// before the peer's Finished enters the transcript.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/s3_enc"

#include "statem/statem_local.h"

#include "ssl_kex.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/endian.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace {

// RFC 8446 section 4.1.3: the random of a HelloRetryRequest.
constexpr unsigned char kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                          0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                          0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

constexpr int kDtls13Version = 0xFEFC;
constexpr int kDtlsBadVersion = 0x0100;

// The buffered bytes of the transcript (borrowed), or 0.
long buffered(const SSL_CONNECTION *s, const unsigned char **data) {
    char *p = nullptr;
    if (s->transcript_buffer == nullptr) {
        return 0;
    }
    const long n = BIO_ctrl(s->transcript_buffer, BIO_C_INFO, 0, &p);
    *data = reinterpret_cast<const unsigned char *>(p);
    return n;
}

void release_buffer(SSL_CONNECTION *s) {
    // The messages carry no secret themselves, but a PSK binder's input is
    // best not left in freed memory.
    const unsigned char *data = nullptr;
    const long n = buffered(s, &data);
    if (n > 0) {
        KOVREL_mem_wipe(const_cast<unsigned char *>(data), static_cast<size_t>(n));
    }
    BIO_free(s->transcript_buffer);
    s->transcript_buffer = nullptr;
}

}  // namespace

void ssl3_release_transcript_buffer(SSL_CONNECTION *s) { release_buffer(s); }

void ssl3_free_transcript_buffer(SSL_CONNECTION *s) {
    release_buffer(s);
    EVP_MD_CTX_free(s->transcript_digest);
    s->transcript_digest = nullptr;
}

int ssl3_init_finished_mac(SSL_CONNECTION *s) {
    // The new buffer first: a failure leaves the old transcript in place.
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_BIO_LIB);
        return 0;
    }
    (void)BIO_ctrl(b, BIO_C_SET_CLOSE, BIO_CLOSE_ON_FREE, nullptr);
    ssl3_free_transcript_buffer(s);
    s->transcript_buffer = b;
    return 1;
}

int dtls13_transcript_update(EVP_MD_CTX *md, const unsigned char *buf, size_t len) {
    // Each DTLS message enters with its type and 24-bit length only: the
    // sequence and fragment fields (8 bytes) are left out (RFC 9147
    // section 5.2).  message_hash has a 4-byte header already.
    while (len != 0) {
        if (len < SSL3_HM_HEADER_LENGTH) {
            return 0;
        }
        const size_t body = kvrl::load_be24(buf + 1);
        const size_t header = buf[0] == MT_MESSAGE_HASH ? SSL3_HM_HEADER_LENGTH : DTLS1_HM_HEADER_LENGTH;
        if (len < header || len - header < body) {
            return 0;
        }
        if (EVP_DigestUpdate(md, buf, SSL3_HM_HEADER_LENGTH) <= 0 || EVP_DigestUpdate(md, buf + header, body) <= 0) {
            return 0;
        }
        buf += header + body;
        len -= header + body;
    }
    return 1;
}

int ssl3_finish_mac(SSL_CONNECTION *s, const unsigned char *buf, size_t len) {
    if (s->transcript_digest == nullptr) {
        if (len > INT_MAX) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_OVERFLOW_ERROR);
            return 0;
        }
        // No buffer either: nothing started the transcript, and the bytes
        // have nowhere to go.
        if (s->transcript_buffer == nullptr ||
            (len != 0 && BIO_write(s->transcript_buffer, buf, static_cast<int>(len)) != static_cast<int>(len))) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    }
    const int ok = s->instance_version == kDtls13Version ? dtls13_transcript_update(s->transcript_digest, buf, len)
                                                         : EVP_DigestUpdate(s->transcript_digest, buf, len);
    if (ok <= 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int ssl3_digest_cached_records(SSL_CONNECTION *s, int keep) {
    if (s->transcript_digest == nullptr) {
        const unsigned char *data = nullptr;
        const long n = buffered(s, &data);
        if (n <= 0) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_HANDSHAKE_LENGTH);
            return 0;
        }
        EVP_MD_CTX *d = EVP_MD_CTX_new();
        if (d == nullptr) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
            return 0;
        }
        const EVP_MD *md = kvrl::ssl::ssl_get_handshake_digest(s);
        if (md == nullptr) {
            EVP_MD_CTX_free(d);
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_NO_SUITABLE_DIGEST_ALGORITHM);
            return 0;
        }
        if (EVP_DigestInit_ex(d, md, nullptr) <= 0) {
            EVP_MD_CTX_free(d);
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        s->transcript_digest = d;
        // Through the adding step, so the DTLS 1.3 rule applies here too.
        if (ssl3_finish_mac(s, data, static_cast<size_t>(n)) == 0) {
            return 0;
        }
    }
    if (keep == 0) {
        release_buffer(s);
    }
    return 1;
}

int ssl_handshake_hash(SSL_CONNECTION *s, unsigned char *out, size_t outlen, size_t *hashlen) {
    const EVP_MD *md = s->transcript_digest != nullptr ? EVP_MD_CTX_get0_md(s->transcript_digest) : nullptr;
    const int n = md != nullptr ? EVP_MD_get_size(md) : -1;
    if (n < 0 || outlen < static_cast<size_t>(n)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The running transcript goes on: the hash comes from a copy of it.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned int len = 0;
    const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, s->transcript_digest) > 0 &&
                    EVP_DigestFinal_ex(copy, out, &len) > 0;
    EVP_MD_CTX_free(copy);
    if (!ok) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    *hashlen = static_cast<size_t>(n);
    return 1;
}

int create_synthetic_message_hash(SSL_CONNECTION *s, const unsigned char *hashval, size_t hashlen,
                                  const unsigned char *hrr, size_t hrrlen) {
    unsigned char own[EVP_MAX_MD_SIZE];
    if (hashval != nullptr) {
        if (hashlen > sizeof own) {
            return 0;
        }
    } else {
        if (ssl3_digest_cached_records(s, 0) == 0 || ssl_handshake_hash(s, own, sizeof own, &hashlen) == 0) {
            return 0;
        }
        hashval = own;
    }
    // RFC 8446 section 4.4.1: message_hash, 00 00 Hash.length, Hash.
    const unsigned char header[SSL3_HM_HEADER_LENGTH] = {MT_MESSAGE_HASH, 0, 0, static_cast<unsigned char>(hashlen)};
    if (ssl3_init_finished_mac(s) == 0 || ssl3_finish_mac(s, header, sizeof header) == 0 ||
        ssl3_finish_mac(s, hashval, hashlen) == 0) {
        return 0;
    }
    if (hrr != nullptr) {
        const size_t h = kvrl::ssl::is_dtls(s) ? DTLS1_HM_HEADER_LENGTH : SSL3_HM_HEADER_LENGTH;
        if (ssl3_finish_mac(s, hrr, hrrlen) == 0 ||
            ssl3_finish_mac(s, reinterpret_cast<const unsigned char *>(s->message_buffer->data),
                            s->received_message_size + h) == 0) {
            return 0;
        }
    }
    return 1;
}

int ssl3_capture_peer_finished_mac(SSL_CONNECTION *s) {
    const SSL_ENC_METHOD *enc = s->base.method->enc;
    const char *label = s->server != 0 ? enc->client_label : enc->server_label;
    const size_t label_len = s->server != 0 ? enc->client_label_length : enc->server_label_length;
    const size_t n = enc->compute_finished_mac(s, label, label_len, s->tls_state.peer_finished_value);
    if (n == 0) {
        return 0;
    }
    s->tls_state.peer_finished_value_len = n;
    return 1;
}

int ssl_add_received_message_to_transcript(SSL_CONNECTION *s) {
    const unsigned char *start = reinterpret_cast<const unsigned char *>(s->message_buffer->data);
    size_t h = SSL3_HM_HEADER_LENGTH;
    if (kvrl::ssl::is_dtls(s)) {
        if (s->version == kDtlsBadVersion) {
            h = 0;
            start = static_cast<const unsigned char *>(s->message_body);
        } else {
            h = DTLS1_HM_HEADER_LENGTH;
        }
    }
    const int mt = s->received_message_type;
    if (kvrl::ssl::is_tls13(s) && (mt == MT_NEW_SESSION_TICKET || mt == MT_KEY_UPDATE)) {
        return 1;
    }
    const size_t b = s->message_bytes;
    const unsigned char *body = static_cast<const unsigned char *>(s->message_body);
    // The client adds a HelloRetryRequest when it processes it: the
    // transcript then restarts with its message_hash.
    if (mt == MT_SERVER_HELLO && b >= h + 34 && std::memcmp(body + 2, kHrrRandom, sizeof kHrrRandom) == 0) {
        return 1;
    }
    return ssl3_finish_mac(s, start, h + b);
}
