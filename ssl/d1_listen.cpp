// The stateless DTLS listen (RFC 6347 section 4.2.1): every ClientHello
// without a valid cookie is answered with a HelloVerifyRequest built from
// the ClientHello's own record header and forgotten, so a flood of spoofed
// ClientHellos costs the server no memory; the call returns when a
// ClientHello arrives whose cookie the application accepts.
#include "record/recordmethod.h"
#include "ssl_local.h"
#include "ssl_session.h"
#include "statem/statem_dtls.h"
#include "statem/statem_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/packet.h"
#include "internal/platform.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// Reads datagrams one at a time from the connection's read BIO, checks that each holds an
// unprotected ClientHello, and then either replies to its sender or passes the datagram on to the
// ordinary handshake. DTLSv1_listen resets the connection, allocates one receive and one send
// buffer and repeats one_datagram while that returns Read::next. A verified cookie leads to
// accept_hello; a missing or rejected one leads to answer_hello. The Read value decides only
// whether to loop, while result carries the return value: 1 for an accepted hello, 0 for a refused
// datagram or a BIO that asks for a retry, -1 for a failure.
constexpr size_t kRecordHeader = 13;
constexpr size_t kHandshakeHeader = 12;
constexpr size_t kBufferSize = 16384 + kRecordHeader;
constexpr int kContentHandshake = 22;
constexpr int kContentRecordHeader = 256;  // what the message callback is told for a record header
constexpr int kCtrlSetMaxProto = 124;

// The callback gets the user_object when one is set, so an application that holds an outer object
// sees that one and not the inner connection.
void trace(SSL_CONNECTION *sc, int write_p, int version, int type, const void *buf, size_t len) {
    if (sc->msg_cb != nullptr) {
        SSL *app = sc->user_object != nullptr ? sc->user_object : &sc->base;
        kvrl::call_app(sc->msg_cb, write_p, version, type, buf, len, app, sc->msg_cb_arg);
    }
}

// Protocol order of DTLS versions for the client-version check: the
// pre-standard 0x0100 counts as 0xFF00, below DTLS 1.0.
uint32_t order_value(uint32_t v) { return v == DTLS1_BAD_VER ? 0xFF00 : v; }

// The outcome of one datagram.
enum class Read { next, done, fail, retry };

// What one listen call shares between its steps. Nothing here is owned: DTLSv1_listen holds both
// buffers for the whole loop, and client may be null when the caller does not want the address.
struct Listen {
    SSL *s;
    SSL_CONNECTION *sc;
    BIO_ADDR *client;
    unsigned char *rbuf;
    unsigned char *wbuf;
};

// Raises the reason and hands result back, so that callers can report and return in one statement.
int refuse(int reason, int result) {
    KVRL_RAISE(ERR_LIB_SSL, reason);
    return result;
}

// Accepts the ClientHello whose cookie verified: the handshake continues
// from this very datagram.
int accept_hello(Listen &st, const unsigned char *seq48, size_t datagram_len) {
    SSL_CONNECTION *sc = st.sc;
    // Message number 0 was used up by the first hello and the HelloVerifyRequest, so the handshake
    // goes on from 1, even when the accepted hello itself was numbered 0.
    if (!kvrl_dtls1_set_message_sequences(sc, 1)) {
        return refuse(ERR_R_INTERNAL_ERROR, -1);
    }
    SSL_RLAYER &rl = sc->record_front;
    uint64_t seq = 0;
    // Six big-endian bytes become one number: 00 00 00 00 01 02 gives 0x0102, which is 258.
    for (int i = 0; i < 6; ++i) {
        seq = seq << 8 | seq48[i];
    }
    // The reply's record numbers follow the accepted ClientHello's (RFC
    // 6347 section 4.2.1).
    if (rl.write_layer == nullptr || rl.write_method == nullptr || rl.write_method->set_sequence == nullptr ||
        !rl.write_method->set_sequence(rl.write_layer, seq)) {
        return refuse(ERR_R_INTERNAL_ERROR, -1);
    }
    SSL_add_option_bits(st.s, SSL_OPTION_COOKIE_EXCHANGE);
    kvrl_statem_set_hello_verify_done(sc);
    if (st.client != nullptr) {
        // When the BIO cannot name the peer, the caller gets an empty address instead of stale
        // contents, and the listen still succeeds.
        if (BIO_ctrl(sc->rbio, BIO_DGRAM_C_GET_PEER, 0, st.client) <= 0) {
            BIO_ADDR_clear(st.client);
        }
    }
    // The next read layer reads the datagram first, and as one datagram.
    if (rl.read_next_bio == nullptr && (rl.read_next_bio = BIO_new(BIO_s_datagram_mem())) == nullptr) {
        return refuse(ERR_R_INTERNAL_ERROR, -1);
    }
    size_t written = 0;
    // The whole datagram is stored, including any records after the hello. A short write is a
    // failure, because the handshake would otherwise start from a truncated hello.
    if (!BIO_write_ex(rl.read_next_bio, st.rbuf, datagram_len, &written) || written != datagram_len) {
        return refuse(ERR_R_INTERNAL_ERROR, -1);
    }
    // This must follow the write above, since the new layer starts from read_next_bio. It is given
    // no keys, as the hello is read again as an unprotected record.
    if (!ssl_set_new_record_layer(sc, DTLS_ANY_VERSION, kvrl::record::kRead, kvrl::record::kLevelNone, nullptr, 0,
                                  nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                  nullptr)) {
        return -1;
    }
    return 1;
}

// Answers with a HelloVerifyRequest carrying a fresh cookie.
Read answer_hello(Listen &st, const unsigned char *epoch_seq, int &result) {
    SSL_CONNECTION *sc = st.sc;
    SSL_CTX *ctx = sc->base.ctx;
    unsigned char cookie[255];
    unsigned int cookie_len = 0;
    // A cookie length above 255 is refused before it enters a size or a copy, because the message
    // has a single byte for it.
    if (ctx->cookie_generate_cb == nullptr || kvrl::call_app(ctx->cookie_generate_cb, st.s, cookie, &cookie_len) == 0 ||
        cookie_len > 255) {
        result = refuse(SSL_R_COOKIE_GEN_CALLBACK_FAILURE, -1);
        return Read::done;
    }
    // A method open to several versions has not settled on one yet, so its reply goes out in a
    // DTLS 1.0 record; a fixed-version method uses the connection's version.
    const int record_version = st.s->method->version == DTLS_ANY_VERSION ? DTLS1_VERSION : sc->version;
    const size_t limit = kvrl::ssl::ssl_effective_max_fragment(sc) + kRecordHeader;
    const size_t body = 2 + 1 + cookie_len;
    // With a 20-byte cookie the body is 23 bytes, the record's length field says 35 and the
    // datagram is 48 bytes long.
    const size_t total = kRecordHeader + kHandshakeHeader + body;
    if (total > limit || total > kBufferSize) {
        result = refuse(ERR_R_INTERNAL_ERROR, -1);
        return Read::done;
    }
    unsigned char *w = st.wbuf;
    w[0] = kContentHandshake;
    kvrl::store_be16(w + 1, static_cast<uint16_t>(record_version));
    // Copies the two epoch bytes and six sequence bytes of the client's record, so no counter has
    // to be kept for a client that may never return.
    std::memcpy(w + 3, epoch_seq, 8);
    kvrl::store_be16(w + 11, static_cast<uint16_t>(kHandshakeHeader + body));
    unsigned char *h = w + kRecordHeader;
    h[0] = 3;  // HelloVerifyRequest
    // Message length = fragment length: the message is never fragmented.
    h[1] = h[6] = h[9] = 0;
    // The body is at most 2 + 1 + 255 = 258 bytes, so the two lower length bytes hold it and the
    // top one stays 0.
    h[2] = h[10] = static_cast<unsigned char>(body >> 8);
    h[3] = h[11] = static_cast<unsigned char>(body);
    h[4] = h[5] = 0;  // message sequence 0
    h[7] = h[8] = 0;  // fragment offset 0
    // The body's version is always DTLS 1.0 (RFC 6347 section 4.2.1).
    kvrl::store_be16(h + kHandshakeHeader, DTLS1_VERSION);
    h[kHandshakeHeader + 2] = static_cast<unsigned char>(cookie_len);
    std::memcpy(h + kHandshakeHeader + 3, cookie, cookie_len);
    KOVREL_mem_wipe(cookie, sizeof cookie);
    trace(sc, 1, record_version, kContentRecordHeader, w, kRecordHeader);
    trace(sc, 1, record_version, kContentHandshake, h, kHandshakeHeader + body);

    BIO_ADDR *peer = BIO_ADDR_new();
    if (peer == nullptr) {
        result = refuse(ERR_R_BIO_LIB, 0);
        return Read::done;
    }
    // The reply must go to the sender of this datagram. If the read BIO cannot name it, the write
    // BIO keeps the destination it already has.
    if (BIO_ctrl(sc->rbio, BIO_DGRAM_C_GET_PEER, 0, peer) > 0) {
        (void)BIO_ctrl(sc->wbio, BIO_DGRAM_C_SET_PEER, 0, peer);
    }
    BIO_ADDR_free(peer);
    size_t sent = 0;
    const int ok = BIO_write_ex(sc->wbio, w, total, &sent);
    if (!ok || sent != total || BIO_ctrl(sc->wbio, BIO_C_FLUSH, 0, nullptr) <= 0) {
        // A HelloVerifyRequest that could not go out is simply lost: the
        // client sends its ClientHello again.
        result = BIO_test_flags(sc->wbio, BIO_FLAGS_SHOULD_RETRY) ? 0 : -1;
        return Read::done;
    }
    return Read::next;
}

// One datagram: the record and ClientHello checks of the stateless listen.
Read one_datagram(Listen &st, int &result) {
    SSL_CONNECTION *sc = st.sc;
    set_task_errno(0);
    const int n = BIO_read(sc->rbio, st.rbuf, static_cast<int>(kBufferSize));
    if (n <= 0) {
        result = BIO_test_flags(sc->rbio, BIO_FLAGS_SHOULD_RETRY) ? 0 : -1;
        return Read::done;
    }
    const size_t len = static_cast<size_t>(n);
    // A datagram that fails a check ends the call with 0 and a raised reason instead of being
    // skipped, which leaves it to the application to listen again.
    auto stop = [&result](int reason) {
        result = refuse(reason, 0);
        return Read::done;
    };
    if (len < kRecordHeader) {
        return stop(SSL_R_RECORD_TOO_SMALL);
    }
    const unsigned char *r = st.rbuf;
    trace(sc, 0, kvrl::load_be16(r + 1), kContentRecordHeader, r, kRecordHeader);
    if (r[0] != kContentHandshake) {
        return stop(SSL_R_UNEXPECTED_MESSAGE);
    }
    // Only the major byte counts here, which DTLS 1.0 (0xFEFF) and DTLS 1.2 (0xFEFD) share; the
    // version inside the hello is compared further down.
    if (r[1] != 0xFE) {
        return stop(SSL_R_BAD_PROTOCOL_VERSION_NUMBER);
    }
    // The length check above guarantees these 10 bytes, so the three reads cannot fail and their
    // results are ignored.
    kvrl::PacketReader rec(r + 3, len - 3);
    uint16_t epoch = 0, rec_len = 0;
    uint64_t seq = 0;
    (void)rec.get_u16(epoch);
    (void)rec.get_be(seq, 6);
    (void)rec.get_u16(rec_len);
    if (rec.remaining() < rec_len) {
        return stop(SSL_R_LENGTH_MISMATCH);
    }
    if (epoch != 0) {
        return stop(SSL_R_UNEXPECTED_MESSAGE);
    }
    const unsigned char *frag = r + kRecordHeader;
    kvrl::PacketReader msg(frag, rec_len);
    uint8_t type = 0;
    uint32_t msg_len = 0, frag_off = 0, frag_len = 0;
    uint16_t msg_seq = 0;
    // The fragment has to fill the record exactly, so a record that packs a second handshake
    // message behind the hello is refused.
    if (!msg.get_u8(type) || !msg.get_u24(msg_len) || !msg.get_u16(msg_seq) || !msg.get_u24(frag_off) ||
        !msg.get_u24(frag_len) || msg.remaining() != frag_len) {
        return stop(SSL_R_LENGTH_MISMATCH);
    }
    if (type != 1) {
        return stop(SSL_R_UNEXPECTED_MESSAGE);
    }
    // A client's first hello has message sequence 0 and the one that answers a HelloVerifyRequest
    // has 1.
    if (msg_seq > 1) {
        return stop(SSL_R_INVALID_SEQUENCE_NUMBER);
    }
    // A first fragment shorter than its message passes, because only the fields up to the cookie
    // are needed here; one that ends before the cookie fails the reads below.
    if (frag_off != 0 || msg_len < frag_len) {
        return stop(SSL_R_FRAGMENTED_CLIENT_HELLO);
    }
    trace(sc, 0, sc->version, kContentHandshake, frag, rec_len);
    uint16_t client_version = 0;
    if (!msg.get_u16(client_version)) {
        return stop(SSL_R_LENGTH_MISMATCH);
    }
    const int32_t method_version = st.s->method->version;
    // DTLS version numbers fall as versions rise. A method fixed to 1.2 (0xFEFD) refuses a 1.0
    // client (0xFEFF), because 0xFEFD is less than 0xFEFF, while a method fixed to 1.0 lets a 1.2
    // client through.
    if (method_version != DTLS_ANY_VERSION && order_value(uint32_t(method_version)) < order_value(client_version)) {
        return stop(SSL_R_WRONG_VERSION_NUMBER);
    }
    std::span<const uint8_t> random, session_id, cookie;
    uint8_t sid_len = 0, cookie_len = 0;
    if (!msg.get_bytes(32, random) || !msg.get_u8(sid_len) || !msg.get_bytes(sid_len, session_id) ||
        !msg.get_u8(cookie_len) || !msg.get_bytes(cookie_len, cookie)) {
        return stop(SSL_R_LENGTH_MISMATCH);
    }
    if (cookie_len != 0) {
        SSL_CTX *ctx = st.s->ctx;
        if (ctx->cookie_verify_cb == nullptr) {
            result = refuse(SSL_R_NO_VERIFY_COOKIE_CALLBACK, -1);
            return Read::done;
        }
        // A rejected cookie is not an error: control falls through and the client gets a fresh
        // one, just as if it had sent none.
        if (kvrl::call_app(ctx->cookie_verify_cb, st.s, cookie.data(), static_cast<unsigned int>(cookie.size())) != 0) {
            result = accept_hello(st, r + 5, len);
            return Read::done;
        }
    }
    return answer_hello(st, r + 3, result);
}

}  // namespace

extern "C" {

int DTLSv1_listen(SSL *s, BIO_ADDR *client) {
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
    if (sc == nullptr) {
        return -1;
    }
    if (sc->handshake_entry == nullptr) {
        SSL_set_server_role(s);
    }
    // Clearing drops what an earlier call or handshake left on the connection, so it has to come
    // before the version limits are read and changed below.
    if (!SSL_clear(s)) {
        return -1;
    }
    ERR_clear_all();
    if (sc->rbio == nullptr || sc->wbio == nullptr) {
        return refuse(SSL_R_BIO_NOT_SET, -1);
    }
    if ((sc->version & 0xFF00) != 0xFE00) {
        return refuse(SSL_R_UNSUPPORTED_SSL_VERSION, -1);
    }
    // The cookie exchange of DTLS 1.3 is the HelloRetryRequest's; this call
    // serves DTLS 1.0 and 1.2.
    if (sc->min_proto_version == DTLS1_3_VERSION &&
        (sc->max_proto_version == 0 || sc->max_proto_version == DTLS1_3_VERSION)) {
        return refuse(SSL_R_UNSUPPORTED_SSL_VERSION, -1);
    }
    // Lowers an unset or DTLS 1.3 maximum to DTLS 1.2. A maximum of 1.2 or 1.0 is numerically
    // greater than 1.3 and stays as it is; the pre-standard version is numerically smaller and
    // therefore needs its own exemption.
    if (sc->max_proto_version == 0 ||
        (sc->max_proto_version != DTLS1_BAD_VER && !(uint32_t(sc->max_proto_version) > DTLS1_3_VERSION))) {
        if (SSL_control(s, kCtrlSetMaxProto, DTLS1_2_VERSION, nullptr) == 0) {
            return refuse(SSL_R_UNSUPPORTED_SSL_VERSION, -1);
        }
    }
    kvrl::OwnedBlock<> rbuf{static_cast<unsigned char *>(KVRL_MALLOC(kBufferSize))};
    kvrl::OwnedBlock<> wbuf{static_cast<unsigned char *>(KVRL_MALLOC(kBufferSize))};
    if (rbuf == nullptr || wbuf == nullptr) {
        return -1;
    }
    Listen st{s, sc, client, rbuf.get(), wbuf.get()};
    int result = 0;
    while (one_datagram(st, result) == Read::next) {
    }
    return result;
}

}  // extern "C"
