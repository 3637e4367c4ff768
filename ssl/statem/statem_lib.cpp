// Handshake message framing for TLS: reading the 4-byte header and the
// body into the connection's message buffer, closing and sending the
// messages the constructors build.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/statem_lib"

#include "statem_local.h"

#include "../record/recordmethod.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/endian.h"
#include "internal/err.h"

#include <climits>
#include <cstring>

namespace {

SSL *app_of(SSL_CONNECTION *s) { return s->user_object != nullptr ? s->user_object : &s->base; }

void message_trace(SSL_CONNECTION *s, int write, int type, const void *buf, size_t len) {
    if (s->msg_cb != nullptr) {
        kvrl::call_app(s->msg_cb, write, s->version, type, buf, len, app_of(s), s->msg_cb_arg);
    }
}

unsigned char *buffer_start(SSL_CONNECTION *s) { return reinterpret_cast<unsigned char *>(s->message_buffer->data); }

// Reads up to len bytes of content type 22 into buf; the type that arrived
// and the count go out.  0 or less: blocked or failed.
int read_handshake_bytes(SSL_CONNECTION *s, unsigned char *buf, size_t len, uint8_t *type, size_t *count) {
    *count = 0;
    const int r = s->base.method->read_bytes(&s->base, kvrl::record::kHandshake, type, buf, len, 0, count);
    if (r <= 0) {
        s->io_wait_reason = SSL_READING;
    }
    return r;
}

}  // namespace

int tls_get_message_header(SSL_CONNECTION *s, int *mt) {
    for (;;) {
        while (s->message_bytes < SSL3_HM_HEADER_LENGTH) {
            uint8_t type = 0;
            size_t n = 0;
            unsigned char *p = buffer_start(s) + s->message_bytes;
            if (read_handshake_bytes(s, p, SSL3_HM_HEADER_LENGTH - s->message_bytes, &type, &n) <= 0) {
                return 0;
            }
            if (type == kvrl::record::kChangeCipherSpec) {
                // A ChangeCipherSpec is a record of its own holding 0x01
                // (RFC 5246 section 7.1); never inside a handshake header.
                if (s->message_bytes != 0 || n != 1 || p[0] != 0x01) {
                    kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_CHANGE_CIPHER_SPEC);
                    return 0;
                }
                if (s->handshake_machine.hand_state == HS_BEFORE &&
                    (s->tls_state.state_flags & S3FLAG_STATELESS) != 0) {
                    // Between the two ClientHellos of a stateless
                    // HelloRetryRequest a compatibility CCS is dropped.
                    return 0;
                }
                *mt = MT_CHANGE_CIPHER_SPEC;
                s->received_message_type = MT_CHANGE_CIPHER_SPEC;
                s->received_message_size = 1;
                s->message_bytes = 0;
                s->message_body = buffer_start(s);
                return 1;
            }
            if (type != kvrl::record::kHandshake) {
                kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_CCS_RECEIVED_EARLY);
                return 0;
            }
            s->message_bytes += n;
        }
        const unsigned char *p = buffer_start(s);
        // RFC 5246 section 7.4.1.1: a client in a TLS 1.2 handshake ignores
        // a HelloRequest; it never enters the transcript.
        if (s->server == 0 && s->handshake_machine.hand_state != HS_OK && p[0] == MT_HELLO_REQUEST &&
            !kvrl::ssl::is_tls13(s) && s->version >= 1 && s->version <= TLS1_2_VERSION && kvrl::load_be24(p + 1) == 0) {
            s->message_bytes = 0;
            message_trace(s, 0, kvrl::record::kHandshake, p, SSL3_HM_HEADER_LENGTH);
            continue;
        }
        *mt = p[0];
        s->received_message_type = p[0];
        s->received_message_size = kvrl::load_be24(p + 1);
        s->message_body = buffer_start(s) + SSL3_HM_HEADER_LENGTH;
        s->message_bytes = 0;
        return 1;
    }
}

int tls_get_message_body(SSL_CONNECTION *s, size_t *len) {
    *len = 0;
    if (s->received_message_type == MT_CHANGE_CIPHER_SPEC) {
        *len = s->message_bytes;
        return 1;
    }
    while (s->message_bytes < s->received_message_size) {
        size_t chunk = s->received_message_size - s->message_bytes;
        if (chunk > STATEM_MESSAGE_CHUNK) {
            chunk = STATEM_MESSAGE_CHUNK;
        }
        // Grow only as the peer delivers: a huge announced length costs at
        // most one chunk beyond what has arrived.
        const size_t want = SSL3_HM_HEADER_LENGTH + s->message_bytes + chunk;
        if (want < SSL3_HM_HEADER_LENGTH || BUF_MEM_grow_clean(s->message_buffer, want) == 0) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_BUF_LIB);
            return 0;
        }
        s->message_body = buffer_start(s) + SSL3_HM_HEADER_LENGTH;
        uint8_t type = 0;
        size_t n = 0;
        unsigned char *at = static_cast<unsigned char *>(s->message_body) + s->message_bytes;
        if (read_handshake_bytes(s, at, chunk, &type, &n) <= 0) {
            return 0;
        }
        s->message_bytes += n;
    }
    if (s->received_message_type == MT_FINISHED && ssl3_capture_peer_finished_mac(s) == 0) {
        return 0;
    }
    if (ssl_add_received_message_to_transcript(s) == 0) {
        return 0;
    }
    message_trace(s, 0, kvrl::record::kHandshake, buffer_start(s), s->message_bytes + SSL3_HM_HEADER_LENGTH);
    *len = s->message_bytes;
    return 1;
}

int ssl3_start_handshake_header(SSL_CONNECTION *, KVRL_PKT_WRITER *pkt, int htype) {
    if (htype == MT_CHANGE_CIPHER_SPEC) {
        return 1;
    }
    kvrl::PacketWriterRef w(pkt);
    return w.put_u8(static_cast<uint8_t>(htype)) && w.begin_prefixed(3) ? 1 : 0;
}

int tls_finish_message_packet(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, int htype) {
    kvrl::PacketWriterRef w(pkt);
    if (htype != MT_CHANGE_CIPHER_SPEC && !w.end_prefixed()) {
        return 0;
    }
    const size_t total = w.total();
    if (total > INT_MAX) {
        return 0;
    }
    s->message_bytes = total;
    s->message_offset = 0;
    return 1;
}

int ssl3_send_buffered_message(SSL_CONNECTION *s, int type) {
    SSL_STATEM &st = s->handshake_machine;
    if (st.mutate_hook != nullptr && (st.bits & STATEM_BIT_WRITE_IN_PROGRESS) == 0 &&
        type == kvrl::record::kHandshake && s->message_bytes >= SSL3_HM_HEADER_LENGTH) {
        unsigned char *out = nullptr;
        size_t out_len = 0;
        if (kvrl::call_app(st.mutate_hook, static_cast<const unsigned char *>(buffer_start(s)), s->message_bytes, &out,
                           &out_len, st.mutate_arg) == 0 ||
            out_len < SSL3_HM_HEADER_LENGTH || BUF_MEM_grow_clean(s->message_buffer, out_len) == 0) {
            return -1;
        }
        std::memcpy(buffer_start(s), out, out_len);
        s->message_bytes = out_len;
        s->message_body = buffer_start(s) + SSL3_HM_HEADER_LENGTH;
        if (st.mutate_done_hook != nullptr) {
            kvrl::call_app(st.mutate_done_hook, st.mutate_arg);
        }
        st.bits |= STATEM_BIT_WRITE_IN_PROGRESS;
    }
    size_t written = 0;
    const unsigned char *from = buffer_start(s) + s->message_offset;
    if (s->base.method->write_bytes(&s->base, static_cast<uint8_t>(type), from, s->message_bytes, &written) < 1) {
        return -1;
    }
    if (type == kvrl::record::kHandshake) {
        // TLS 1.3 keeps post-handshake NewSessionTicket and KeyUpdate out
        // of the transcript (RFC 8446 section 4.6).
        const SSL_HANDSHAKE_STATE hs = st.hand_state;
        const bool skip = !kvrl::ssl::is_dtls(s) && kvrl::ssl::is_tls13(s) &&
                          (hs == HS_SW_SESSION_TICKET || hs == HS_SW_KEY_UPDATE || hs == HS_CW_KEY_UPDATE);
        if (!skip && ssl3_finish_mac(s, from, written) == 0) {
            return -1;
        }
    }
    if (written == s->message_bytes) {
        st.bits &= ~STATEM_BIT_WRITE_IN_PROGRESS;
        message_trace(s, 1, type, buffer_start(s), s->message_offset + s->message_bytes);
        // Nothing is left to send; the next read starts on an empty buffer.
        s->message_offset += s->message_bytes;
        s->message_bytes = 0;
        return 1;
    }
    s->message_offset += written;
    s->message_bytes -= written;
    return 0;
}

int ssl3_write_pending_handshake(SSL_CONNECTION *s) { return ssl3_send_buffered_message(s, kvrl::record::kHandshake); }
