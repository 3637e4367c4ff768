// The port's datagram handler: stateless resets, routing by destination
// ID, Version Negotiation, Retry and the address-validation tokens.
#include "quic_channel.h"
#include "quic_channel_local.h"
#include "quic_port.h"
#include "quic_record_rx.h"
#include "quic_record_shared.h"

#include <kovrel/rand.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::quic::kMaxSealedToken;
using kvrl::quic::kMaxTokenEncoding;
using kvrl::quic::QuicToken;

// Token timestamps are in nanoseconds. An age is cut down to whole seconds before it meets the
// limits below.
constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint64_t kRetryTokenLifetime = 10;  // seconds
constexpr uint64_t kTokenLifetime = 3600;     // seconds
// A non-Retry token accepted at an age above this also earns a replacement. At 3300 seconds it is
// still valid and is renewed; at exactly 3240 it is valid but not renewed.
constexpr uint64_t kTokenRenewAfter = 3240;   // seconds
constexpr size_t kStatelessResetMinLen = 21;  // longer than 20 bytes

// Succeeds only when the BIO reports exactly one message sent; a null net_wbio counts as failure.
// Errors raised by the BIO are unwound here, so callers raise their own for the error queue.
bool send_datagram(QUIC_PORT *port, const BIO_ADDR *peer, uint8_t *buf, size_t len) {
    BIO_MSG msg{};
    msg.data = buf;
    msg.data_len = len;
    msg.peer = const_cast<BIO_ADDR *>(peer);
    size_t done = 0;
    ERR_place_mark();
    const bool ok =
        port->net_wbio != nullptr && BIO_sendmmsg(port->net_wbio, &msg, sizeof msg, 1, 0, &done) == 1 && done == 1;
    ERR_unwind_to_mark();
    return ok;
}

// The header h followed by tail, encoded into out: the packet's length, or
// 0 when it does not fit.
size_t encode_packet(const QUIC_PACKET_HEADER &h, std::span<const uint8_t> tail, std::span<uint8_t> out) {
    kvrl::PacketWriter w;
    if (!w.init_fixed(out) || !kvrl_quic_wire_write_header(w.raw(), 0, &h, nullptr) || !w.put(tail)) {
        return 0;
    }
    // The total is read before finish() closes the writer; if finish() fails, that length is
    // discarded for 0.
    const size_t len = w.total();
    return w.finish() ? len : 0;
}

void port_send_version_negotiation(QUIC_PORT *port, const BIO_ADDR *peer, const QUIC_PACKET_HEADER *client) {
    uint8_t buf[1024];
    QUIC_PACKET_HEADER h{};
    h.packet_type = QUIC_PACKET_TYPE_VERSION_NEG;
    h.version = QUIC_VERSION_NONE;
    h.fixed_bit = 1;
    // The IDs are swapped, so the client sees its own source ID come back as the destination and
    // can match the answer to its attempt.
    h.dcid = client->scid;
    h.scid = client->dcid;
    // The one version offered: 1.
    uint8_t versions[4];
    kvrl::store_be32(versions, QUIC_VERSION_1);
    const size_t len = encode_packet(h, versions, buf);
    if (len == 0) {
        return;
    }
    if (!send_datagram(port, peer, buf, len)) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_QUIC_NETWORK_ERROR, "port version negotiation send failed");
    }
}

// The sealed form of a fresh token into out (kMaxSealedToken bytes): its
// length without the room for a Retry tag, or 0.
size_t make_sealed_token(QUIC_PORT *port, const QuicToken &tok, uint8_t *out) {
    uint8_t enc[kMaxTokenEncoding];
    size_t enc_len = 0, sealed = 0;
    // The first seal call has no output buffer and just reports the size, which is checked against
    // the caller's buffer before the second call writes. The lower bound keeps the subtraction of
    // the 16-byte Retry tag from wrapping.
    if (!kvrl::quic::port_encode_token(&tok, enc, &enc_len) ||
        !kvrl::quic::port_seal_token(port, enc, enc_len, nullptr, &sealed) || sealed > kMaxSealedToken ||
        sealed <= 15 || !kvrl::quic::port_seal_token(port, enc, enc_len, out, &sealed)) {
        return 0;
    }
    return sealed - QUIC_RETRY_INTEGRITY_TAG_LEN;
}

// Keeps no state for the client: what the server needs later travels in the token. The fresh
// source ID becomes the destination ID of the client's next Initial, and port_validate_token
// compares the two. The token also carries the client's first destination ID, which the later
// channel needs.
void port_send_retry(QUIC_PORT *port, const BIO_ADDR *peer, const QUIC_PACKET_HEADER *client) {
    QUIC_PACKET_HEADER h{};
    h.packet_type = QUIC_PACKET_TYPE_RETRY;
    h.version = QUIC_VERSION_1;
    h.fixed_bit = 1;
    h.dcid = client->scid;
    if (!kvrl_quic_lcidm_get_unused_cid(port->lcidm, &h.scid)) {
        return;
    }
    QuicToken tok{};
    if (!kvrl::quic::port_fill_token(peer, &client->dcid, &h.scid, &tok, 1)) {
        return;
    }
    uint8_t sealed[kMaxSealedToken];
    const size_t sealed_len = make_sealed_token(port, tok, sealed);
    if (sealed_len == 0) {
        return;
    }
    uint8_t tag[QUIC_RETRY_INTEGRITY_TAG_LEN] = {};
    h.token = sealed;
    // This length leaves out the room that port_seal_token reserves for a Retry tag, so the header
    // carries just IV, ciphertext and AEAD tag.
    h.token_length = sealed_len;
    h.payload = tag;
    h.payload_length = sizeof tag;
    KVRL_LIB_CTX *libctx = kvrl_quic_engine_get0_libctx(port->engine);
    ERR_place_mark();
    // The integrity tag also covers the client's original destination ID, which the packet itself
    // does not carry. It must be computed once the header fields and token are final, and
    // encode_packet then appends it as the tail.
    const bool tagged = kvrl_quic_calculate_retry_integrity_tag(libctx, kvrl_quic_engine_get0_propq(port->engine), &h,
                                                                &client->dcid, tag) == 1;
    ERR_unwind_to_mark();
    if (!tagged) {
        return;
    }
    uint8_t buf[512];
    const size_t len = encode_packet(h, tag, buf);
    if (len == 0) {
        return;
    }
    if (!send_datagram(port, peer, buf, len)) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_QUIC_NETWORK_ERROR, "port retry send failed due to network BIO I/O error");
    }
}

// A NEW_TOKEN token for the channel; failures leave it without one.
void issue_new_token(QUIC_PORT *port, QUIC_CHANNEL *ch, const BIO_ADDR *peer) {
    auto *buf = static_cast<uint8_t *>(KVRL_ZALLOC(kMaxSealedToken));
    if (buf == nullptr) {
        return;
    }
    QuicToken tok{};
    size_t len = 0;
    // No connection IDs go into this token: it is meant for a future connection, whose IDs are not
    // known yet. It is bound to the peer's address and the time alone.
    if (!kvrl::quic::port_fill_token(peer, nullptr, nullptr, &tok, 0) ||
        (len = make_sealed_token(port, tok, buf)) == 0) {
        KVRL_FREE(buf);
        return;
    }
    // The channel takes over buf. An earlier pending token is freed only once its replacement has
    // been sealed.
    KVRL_FREE(ch->pending_new_token);
    ch->pending_new_token = buf;
    ch->pending_new_token_len = len;
}

// Looks for a known reset token in the last bytes of the datagram and resets the channels
// registered under it. The length check comes first, so that both data[0] and the trailing token
// lie inside the datagram.
bool check_stateless_reset(QUIC_PORT *port, const QUIC_URXE *e) {
    const uint8_t *data = const_cast<QUIC_URXE *>(e)->data();
    if (e->data_len < kStatelessResetMinLen || (data[0] & 0x40) == 0) {
        return false;
    }
    QUIC_STATELESS_RESET_TOKEN token;
    std::memcpy(&token, data + e->data_len - sizeof token, sizeof token);
    bool found = false;
    void *opaque = nullptr;
    // Several entries can share one token; the index walks through them until the lookup finds no
    // more.
    for (size_t i = 0; kvrl_quic_srtm_lookup(port->srtm, &token, i, &opaque, nullptr); ++i) {
        found = true;
        kvrl_quic_channel_on_stateless_reset(static_cast<QUIC_CHANNEL *>(opaque));
    }
    return found;
}

// Makes, binds and queues the channel of a new connection.  tmp_qrx holds
// the decrypted Initial; it is handed to the channel when the address is
// validated, else its packets are.
void new_connection(QUIC_PORT *port, QUIC_URXE *e, const QUIC_PACKET_HEADER &hdr, KVRL_QRX *&tmp_qrx, bool token_valid,
                    bool token_is_retry, const QUIC_CONN_ID &odcid, bool gen_new_token) {
    // With validate_addr set, handle_new_datagram gets here only with a valid token, so the
    // channel can take the temporary record layer itself. The extra reference is the channel's;
    // the caller still destroys its own.
    const bool hand_over = port->validate_addr;
    KVRL_QRX *ch_qrx = nullptr;
    if (hand_over && (ch_qrx = kvrl_qrx_up_ref(tmp_qrx)) == nullptr) {
        return;
    }
    QUIC_CHANNEL *ch = kvrl::quic::port_new_incoming_channel(port, ch_qrx);
    if (ch == nullptr) {
        return;
    }
    // The channel goes with the object and TLS connection made for it.
    auto drop = [&] {
        // If the incoming object cannot be freed together with its channel, the channel is
        // unlinked from the port and freed directly. Unlinking must come first, or the port would
        // keep a dangling pointer.
        if (!kvrl::quic::port_free_incoming_channel(port, ch)) {
            kvrl_quic_port_unlink_channel(port, ch);
            kvrl_quic_channel_free(ch);
        }
    };
    KVRL_LIB_CTX *libctx = kvrl_quic_engine_get0_libctx(port->engine);
    const char *propq = kvrl_quic_engine_get0_propq(port->engine);
    KVRL_QRX *own_qrx = ch->qrx;
    // A channel with its own record layer needs the Initial secrets derived there too, from the
    // same client destination ID, or it could not decrypt the Initials that follow. A record layer
    // handed over already has them.
    if (!hand_over &&
        (own_qrx == nullptr || !quic_derive_initial_secrets(libctx, propq, &hdr.dcid, 1, own_qrx, nullptr))) {
        return drop();
    }
    if (token_valid) {
        kvrl_quic_channel_set_peer_validated(ch);
    }
    int bound = 0;
    // After a Retry the client's destination ID is the one this server chose, so the original ID
    // from the token is passed along as well. A NEW_TOKEN token holds no such ID and takes the
    // ordinary path.
    if (token_valid && token_is_retry) {
        bound = kvrl_quic_channel_on_new_conn_with_lcid(ch, &e->peer, &hdr.dcid, &odcid);
    } else {
        bound = kvrl_quic_channel_on_new_conn(ch, &e->peer, &hdr.dcid);
    }
    if (!bound || !kvrl::quic::port_queue_incoming(port, ch)) {
        return drop();
    }
    if (gen_new_token) {
        issue_new_token(port, ch, &e->peer);
    }
    if (!hand_over) {
        // This datagram did not pass through the routing branch of port_on_datagram, so its bytes
        // are credited here. The credit goes in before the packets, which may prompt the channel
        // to reply.
        kvrl_quic_channel_add_unvalidated_credit(ch, e->data_len);
        QUIC_RX_PACKET *pkt = nullptr;
        while (kvrl_qrx_next_packet(tmp_qrx, &pkt)) {
            kvrl_quic_channel_inject_pkt(ch, pkt);
        }
        // Packet numbers arrive truncated and are expanded relative to the largest one seen, so
        // the channel's record layer must go on from where the temporary one stopped.
        kvrl_qrx_copy_largest_pn(tmp_qrx, own_qrx);
    }
}

// Judges a datagram that matched no channel. Cheap checks run first, then decryption, then the
// token, and only a datagram that passes them gets a channel. The datagram stays the caller's to
// release on each path.
void handle_new_datagram(QUIC_PORT *port, QUIC_URXE *e) {
    // RFC 9000 section 14.1: a server drops a client's Initial in a
    // datagram smaller than 1200 bytes, and sends nothing it could be
    // made to amplify.
    if (!port->allow_incoming || e->data_len < QUIC_MIN_INITIAL_DGRAM_LEN) {
        return;
    }
    if ((e->data()[0] & 0x80) == 0) {
        return;  // a short header names a connection we do not have
    }
    kvrl::PacketReader rd(e->data(), e->data_len);
    QUIC_PACKET_HEADER hdr{};
    uint64_t fail = 0;
    const int decoded = kvrl_quic_wire_read_header(rd.raw(), 0, 1, 1, &hdr, nullptr, &fail);
    // A failure marked as a version failure goes on, since the header's version and IDs are still
    // needed for the Version Negotiation answer. Other decoding failures end here.
    if (!decoded && (fail & QUIC_HEADER_FAIL_VERSION) == 0) {
        return;
    }
    if (!decoded || hdr.version != QUIC_VERSION_1) {
        // RFC 9000 section 6.1: never answer a Version Negotiation packet
        // (version 0) with another; any other version is told ours.
        if (hdr.version != QUIC_VERSION_NONE && hdr.packet_type != QUIC_PACKET_TYPE_VERSION_NEG) {
            port_send_version_negotiation(port, &e->peer, &hdr);
        }
        return;
    }
    if (hdr.packet_type != QUIC_PACKET_TYPE_INITIAL) {
        return;
    }
    // A limit of 0 means no limit. The check stands before the record layer is created, so a full
    // queue costs no key derivation.
    if (port->max_pending_channels != 0 && port->num_incoming >= port->max_pending_channels) {
        return;
    }
    KVRL_QRX_ARGS args{};
    args.libctx = kvrl_quic_engine_get0_libctx(port->engine);
    args.propq = kvrl_quic_engine_get0_propq(port->engine);
    args.demux = port->demux;
    args.short_conn_id_len = hdr.dcid.id_length;
    args.max_deferred = 32;
    KVRL_QRX *qrx = kvrl_qrx_create(&args);
    if (qrx == nullptr) {
        return;
    }
    ERR_place_mark();
    // Initial keys come from the packet's own destination ID, so a damaged or malformed Initial
    // fails here before a Retry is sent or a channel is made. Such failures are expected on a
    // network and leave nothing in the error queue.
    const bool initial_ok = quic_derive_initial_secrets(args.libctx, args.propq, &hdr.dcid, 1, qrx, nullptr) &&
                            kvrl_qrx_validate_initial_packet(qrx, e);
    ERR_unwind_to_mark();
    if (!initial_ok) {
        kvrl_qrx_destroy(qrx);
        return;
    }
    QUIC_CONN_ID odcid{};
    int is_retry = 0, gen_new_token = 0;
    bool token_valid = false;
    if (hdr.token_length == 0) {
        if (port->validate_addr) {
            port_send_retry(port, &e->peer, &hdr);
            kvrl_qrx_destroy(qrx);
            return;
        }
    } else {
        // is_retry can be set even when validation fails. A token that cannot be opened leaves it
        // 0 and is answered with a new Retry when addresses must be validated; a genuine Retry
        // token that is too old sets it to 1 and is dropped.
        token_valid = kvrl::quic::port_validate_token(port, &hdr, &e->peer, &odcid, &is_retry, &gen_new_token) == 1;
        if (!token_valid && port->validate_addr) {
            // A Retry token that fails its checks is dropped: answering it
            // would let anyone replay it for Retry packets.
            if (!is_retry) {
                port_send_retry(port, &e->peer, &hdr);
            }
            kvrl_qrx_destroy(qrx);
            return;
        }
        // Without mandatory validation a bad token counts as no token. is_retry may still be 1
        // from the failed check, so it is cleared before the connection is made.
        if (!token_valid) {
            is_retry = 0;
            gen_new_token = 0;
        }
    }
    new_connection(port, e, hdr, qrx, token_valid, is_retry != 0, odcid, gen_new_token != 0);
    kvrl_qrx_destroy(qrx);
}

}  // namespace

namespace kvrl::quic {

// Takes charge of e: it is released here unless a channel accepts it through inject. Reset
// detection precedes routing, because a stateless reset looks like an ordinary short-header packet
// and its destination ID need not match a channel. A failed port drops what it receives.
void port_on_datagram(QUIC_URXE *e, void *arg, const QUIC_CONN_ID *dcid) {
    auto *port = static_cast<QUIC_PORT *>(arg);
    if (port->failed || check_stateless_reset(port, e)) {
        kvrl_quic_demux_release_urxe(port->demux, e);
        return;
    }
    QUIC_CHANNEL *ch = nullptr;
    if (dcid != nullptr && kvrl_quic_lcidm_lookup(port->lcidm, dcid, nullptr, &ch) && ch != nullptr) {
        // The credit is added before the datagram is injected, so that replies prompted by it can
        // already count on it.
        kvrl_quic_channel_add_unvalidated_credit(ch, e->data_len);
        if (!kvrl_quic_channel_inject(ch, e)) {
            kvrl_quic_demux_release_urxe(port->demux, e);
        }
        return;
    }
    if (dcid != nullptr) {
        handle_new_datagram(port, e);
    }
    kvrl_quic_demux_release_urxe(port->demux, e);
}

int port_fill_token(const BIO_ADDR *peer, const QUIC_CONN_ID *odcid, const QUIC_CONN_ID *rscid, QuicToken *token,
                    int is_retry) {
    *token = QuicToken{};
    token->timestamp = kvrl_time_now();
    if (odcid != nullptr) {
        token->odcid = *odcid;
    }
    if (rscid != nullptr) {
        token->rscid = *rscid;
    }
    token->is_retry = static_cast<uint8_t>(is_retry);
    size_t len = 0;
    // The first call asks for the address length, so the second cannot overrun remote_addr. Just
    // the raw address is stored, not the UDP port, so a token still matches after the client's
    // port changes.
    if (peer == nullptr || BIO_ADDR_rawaddress(peer, nullptr, &len) != 1 || len == 0 ||
        len > sizeof token->remote_addr || BIO_ADDR_rawaddress(peer, token->remote_addr, &len) != 1) {
        return 0;
    }
    token->remote_addr_len = len;
    return 1;
}

// Layout: the is_retry byte, 8 bytes of big-endian timestamp, for Retry tokens both connection IDs
// with a length byte each, then the address with its length byte. A Retry token with two 8-byte
// IDs and an IPv4 address takes 1 + 8 + 9 + 9 + 1 + 4 = 32 bytes. decode_token must change in
// step.
int port_encode_token(const QuicToken *token, uint8_t *out, size_t *out_len) {
    if (token->is_retry > 1 || token->remote_addr_len == 0 || token->remote_addr_len > 255) {
        return 0;
    }
    size_t n = 0;
    uint8_t buf[512];
    buf[n++] = token->is_retry;
    kvrl::store_be64(buf + n, token->timestamp);
    n += 8;
    if (token->is_retry) {
        for (const QUIC_CONN_ID *c : {&token->odcid, &token->rscid}) {
            if (c->id_length > QUIC_MAX_CONN_ID_LEN) {
                return 0;
            }
            buf[n++] = c->id_length;
            std::memcpy(buf + n, c->id_bytes, c->id_length);
            n += c->id_length;
        }
    }
    buf[n++] = static_cast<uint8_t>(token->remote_addr_len);
    std::memcpy(buf + n, token->remote_addr, token->remote_addr_len);
    n += token->remote_addr_len;
    // The token is built in a local buffer and copied only if it fits, so out is left untouched on
    // failure.
    if (n > kMaxTokenEncoding) {
        return 0;
    }
    std::memcpy(out, buf, n);
    *out_len = n;
    return 1;
}

// Writes IV, ciphertext and AEAD tag; the reported length also counts 16 unwritten bytes for a
// Retry integrity tag. With a 12-byte IV and 16-byte tag, a 14-byte encoding reports 58, of which
// 42 are the token. A null out asks for the size alone.
int port_seal_token(QUIC_PORT *port, const uint8_t *enc, size_t enc_len, uint8_t *out, size_t *out_len) {
    const int iv_len = EVP_CIPHER_CTX_get_iv_length(port->token_ctx);
    const int tag_len = EVP_CIPHER_CTX_get_tag_length(port->token_ctx);
    if (iv_len <= 0 || tag_len <= 0 || enc_len > kMaxTokenEncoding) {
        return 0;
    }
    const size_t total =
        static_cast<size_t>(iv_len) + enc_len + static_cast<size_t>(tag_len) + QUIC_RETRY_INTEGRITY_TAG_LEN;
    *out_len = total;
    if (out == nullptr) {
        return 1;
    }
    KVRL_LIB_CTX *libctx = kvrl_quic_engine_get0_libctx(port->engine);
    int len = 0, fin = 0;
    ERR_place_mark();
    // Each token gets a fresh random IV, stored in front so that port_open_token can read it back.
    // The null cipher and key arguments keep those already set in token_ctx.
    const bool ok = RAND_bytes_ex(libctx, out, static_cast<size_t>(iv_len), 0) == 1 &&
                    EVP_EncryptInit_ex2(port->token_ctx, nullptr, nullptr, out, nullptr) == 1 &&
                    EVP_EncryptUpdate(port->token_ctx, out + iv_len, &len, enc, static_cast<int>(enc_len)) == 1 &&
                    EVP_EncryptFinal_ex(port->token_ctx, out + iv_len + len, &fin) == 1 &&
                    static_cast<size_t>(len + fin) == enc_len &&
                    EVP_CIPHER_CTX_ctrl(port->token_ctx, EVP_CTRL_AEAD_GET_TAG, tag_len, out + iv_len + enc_len) == 1;
    ERR_unwind_to_mark();
    return ok ? 1 : 0;
}

// The reverse of port_seal_token, for a token without the Retry tag room: 42 bytes with a 12-byte
// IV and 16-byte tag give 14 of plaintext. With a null out nothing is authenticated; just the
// length is computed.
int port_open_token(QUIC_PORT *port, const uint8_t *sealed, size_t sealed_len, uint8_t *out, size_t *out_len) {
    const int iv_len = EVP_CIPHER_CTX_get_iv_length(port->token_ctx);
    const int tag_len = EVP_CIPHER_CTX_get_tag_length(port->token_ctx);
    if (iv_len <= 0 || tag_len <= 0 || sealed_len < static_cast<size_t>(iv_len + tag_len) ||
        sealed_len > kMaxSealedToken) {
        return 0;
    }
    const size_t ct_len = sealed_len - static_cast<size_t>(iv_len + tag_len);
    *out_len = ct_len;
    if (out == nullptr) {
        return 1;
    }
    int len = 0, fin = 0;
    ERR_place_mark();
    const bool ok = EVP_DecryptInit_ex2(port->token_ctx, nullptr, nullptr, sealed, nullptr) == 1 &&
                    EVP_DecryptUpdate(port->token_ctx, out, &len, sealed + iv_len, static_cast<int>(ct_len)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(port->token_ctx, EVP_CTRL_AEAD_SET_TAG, tag_len,
                                        const_cast<uint8_t *>(sealed + iv_len + ct_len)) == 1 &&
                    EVP_DecryptFinal_ex(port->token_ctx, out + len, &fin) == 1 &&
                    static_cast<size_t>(len + fin) == ct_len;
    ERR_unwind_to_mark();
    return ok ? 1 : 0;
}

namespace {

bool decode_token(const uint8_t *p, size_t n, QuicToken *t) {
    kvrl::PacketReader rd(p, n);
    uint8_t b = 0;
    if (n == 0 || !rd.get_u8(b) || b > 1) {
        return false;
    }
    t->is_retry = b;
    std::span<const uint8_t> ts;
    if (!rd.get_bytes(8, ts)) {
        return false;
    }
    t->timestamp = kvrl::load_be64(ts.data());
    if (t->is_retry) {
        for (QUIC_CONN_ID *c : {&t->odcid, &t->rscid}) {
            uint8_t l = 0;
            std::span<const uint8_t> id;
            if (!rd.get_u8(l) || l > QUIC_MAX_CONN_ID_LEN || !rd.get_bytes(l, id)) {
                return false;
            }
            c->id_length = l;
            std::memcpy(c->id_bytes, id.data(), l);
        }
    }
    uint8_t al = 0;
    std::span<const uint8_t> addr;
    // The address must end the token exactly; trailing bytes make it invalid.
    if (!rd.get_u8(al) || al == 0 || al > sizeof t->remote_addr || !rd.get_bytes(al, addr) || !rd.empty()) {
        return false;
    }
    t->remote_addr_len = al;
    std::memcpy(t->remote_addr, addr.data(), al);
    return true;
}

}  // namespace

// Returns 1 for a token that opens, is fresh and matches the peer. odcid is written only for a
// valid Retry token. is_retry is set as soon as decoding succeeds, so the caller can tell a stale
// Retry token from an unreadable one.
int port_validate_token(QUIC_PORT *port, const QUIC_PACKET_HEADER *hdr, const BIO_ADDR *peer, QUIC_CONN_ID *odcid,
                        int *is_retry, int *gen_new_token) {
    // Tokens carry the system clock's time, not the engine's: they must
    // keep their meaning across engines and ports.
    const KVRL_TIME_VALUE now = kvrl_time_now();
    *is_retry = 0;
    *gen_new_token = 0;
    uint8_t plain[kMaxSealedToken];
    size_t plain_len = 0;
    if (hdr->token == nullptr ||
        !port_open_token(port, hdr->token, static_cast<size_t>(hdr->token_length), nullptr, &plain_len) ||
        plain_len > kMaxTokenEncoding ||
        !port_open_token(port, hdr->token, static_cast<size_t>(hdr->token_length), plain, &plain_len)) {
        return 0;
    }
    QuicToken t{};
    if (!decode_token(plain, plain_len, &t)) {
        return 0;
    }
    *is_retry = t.is_retry;
    // A timestamp in the future is refused, which also keeps the unsigned subtraction below from
    // wrapping to a huge age.
    if (t.timestamp > now) {
        return 0;
    }
    const uint64_t age = (now - t.timestamp) / kNsPerSec;
    // Since the age is truncated, a Retry token 10.9 seconds old counts as 10 and passes, while
    // one of 11 seconds fails.
    if (age > (t.is_retry ? kRetryTokenLifetime : kTokenLifetime)) {
        return 0;
    }
    uint8_t raw[16];
    size_t raw_len = 0;
    if (BIO_ADDR_rawaddress(peer, nullptr, &raw_len) != 1 || raw_len != t.remote_addr_len || raw_len > sizeof raw ||
        BIO_ADDR_rawaddress(peer, raw, &raw_len) != 1 || std::memcmp(raw, t.remote_addr, raw_len) != 0) {
        return 0;
    }
    if (t.is_retry) {
        // The client must be using the source ID that the Retry gave it, which ties the token to
        // that one exchange.
        if (!kvrl_quic_conn_id_eq(&t.rscid, &hdr->dcid)) {
            return 0;
        }
        *odcid = t.odcid;
        *gen_new_token = 1;
    } else if (age > kTokenRenewAfter) {
        *gen_new_token = 1;
    }
    return 1;
}

}  // namespace kvrl::quic
