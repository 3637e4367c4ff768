// The QUIC port's datagram handler through the demultiplexer, with address
// validation on and off: crafted Initials (IDs, tokens, lengths), other
// versions, truncations and stateless-reset-shaped datagrams.
// - nothing crashes or leaks (the temporary receive layers included);
// - every datagram entry goes back to the demultiplexer;
// - no error record but the port's own send failures;
// - every answer is one datagram of a Version Negotiation or Retry packet.
//
// Input: byte 0 holds the mode bits: 0x01 address validation, 0x02 build a
// protected client Initial from the rest, 0x04 register the datagram's last
// 16 bytes as a reset token, 0x08 first fetch a Retry token and offer it
// (xor-ed with the input) to the Retry's source ID.  For a built Initial
// the rest is: DCID length (mod 21), SCID length (mod 21), token length,
// token bytes, two length bytes (the datagram's size, mod 1500); otherwise
// the rest is the datagram.
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_port.h"
#include "ssl/quic/quic_record_shared.h"
#include "ssl/quic/quic_record_tx.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/bio.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes initial(const QUIC_CONN_ID &dcid, const QUIC_CONN_ID &scid, const Bytes &token, size_t len) {
    KVRL_QTX_ARGS a{nullptr, nullptr, nullptr, 1500, nullptr, nullptr};
    KVRL_QTX *qtx = kvrl_qtx_create(&a);
    FUZZ_CHECK(qtx != nullptr);
    FUZZ_CHECK(quic_derive_initial_secrets(nullptr, nullptr, &dcid, 0, nullptr, qtx) == 1);
    QUIC_PACKET_HEADER h{};
    h.packet_type = QUIC_PACKET_TYPE_INITIAL;
    h.version = QUIC_VERSION_1;
    h.fixed_bit = 1;
    h.pn_length = 1;
    h.dcid = dcid;
    h.scid = scid;
    h.token = token.empty() ? nullptr : token.data();
    h.token_length = token.size();
    // The payload that makes the datagram len bytes long (at least 20, for
    // the header-protection sample); the length field's size depends on it.
    size_t payload = 20;
    for (int i = 0; i < 3; ++i) {
        h.payload_length = payload + 16;
        const size_t hdr = kvrl_quic_wire_header_encoded_len(0, &h);
        payload = len > hdr + 16 + 20 ? len - hdr - 16 : 20;
    }
    const Bytes zeros(payload, 0);
    KVRL_QTX_IOVEC iov{zeros.data(), zeros.size()};
    KVRL_QTX_PACKET p{&h, &iov, 1, nullptr, nullptr, 0, 0};
    Bytes out;
    BIO_MSG m{};
    if (kvrl_qtx_write_packet(qtx, &p) == 1 && kvrl_qtx_take_datagram(qtx, &m) == 1) {
        const auto *d = static_cast<const uint8_t *>(m.data);
        out.assign(d, d + m.data_len);
    }
    ERR_clear_all();
    kvrl_qtx_destroy(qtx);
    return out;
}

// Every datagram the port sent, checked to be an answer it may send.
std::vector<Bytes> drain(BIO *b) {
    std::vector<Bytes> got;
    for (;;) {
        uint8_t buf[2048];
        BIO_MSG m{};
        m.data = buf;
        m.data_len = sizeof buf;
        size_t n = 0;
        if (BIO_recvmmsg(b, &m, sizeof m, 1, 0, &n) != 1 || n != 1) {
            ERR_clear_all();
            return got;
        }
        kvrl::PacketReader rd(buf, m.data_len);
        QUIC_PACKET_HEADER h{};
        FUZZ_CHECK(kvrl_quic_wire_read_header(rd.raw(), 0, 0, 0, &h, nullptr, nullptr) == 1);
        FUZZ_CHECK(h.packet_type == QUIC_PACKET_TYPE_VERSION_NEG || h.packet_type == QUIC_PACKET_TYPE_RETRY);
        got.emplace_back(buf, buf + m.data_len);
    }
}

QUIC_CONN_ID take_cid(std::span<const uint8_t> &in, uint8_t fill) {
    QUIC_CONN_ID c{};
    if (!in.empty()) {
        c.id_length = static_cast<uint8_t>(in[0] % 21);
        in = in.subspan(1);
    }
    std::memset(c.id_bytes, fill, c.id_length);
    return c;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const uint8_t mode = data[0];
    std::span<const uint8_t> in = data.subspan(1);
    kvrl::sys::Mutex *mutex = kvrl::sys::mutex_create();
    SSL_CTX *ctx = SSL_CTX_new_ex(nullptr, nullptr, TLS_generic_method());
    FUZZ_CHECK(mutex != nullptr && ctx != nullptr);
    QUIC_ENGINE_ARGS ea{nullptr, nullptr, mutex, 0};
    QUIC_ENGINE *qeng = kvrl_quic_engine_create(&ea);
    FUZZ_CHECK(qeng != nullptr);
    QUIC_PORT_ARGS pa{nullptr, nullptr, nullptr, ctx, 1, (mode & 1) != 0 ? 1 : 0};
    QUIC_PORT *port = kvrl_quic_engine_create_port(qeng, &pa);
    FUZZ_CHECK(port != nullptr);
    BIO *net = nullptr, *peer_end = nullptr;
    FUZZ_CHECK(BIO_new_datagram_pair(&net, 0, &peer_end, 0) == 1);
    for (BIO *b : {net, peer_end}) {
        FUZZ_CHECK(BIO_ctrl(b, BIO_DGRAM_C_SET_CAPS, 0xF, nullptr) == 1);
    }
    FUZZ_CHECK(kvrl_quic_port_set_net_wbio(port, net) == 1);
    kvrl_quic_port_set_allow_incoming(port, 1);
    QUIC_DEMUX *demux = kvrl_quic_port_get0_demux(port);
    BIO_ADDR *client = BIO_ADDR_new();
    const uint8_t ip[4] = {127, 0, 0, 1};
    FUZZ_CHECK(BIO_ADDR_set_raw(client, BIO_AF_INET, ip, 4, 0x1234) == 1);

    Bytes dgram;
    if ((mode & 2) != 0) {
        const QUIC_CONN_ID dcid = take_cid(in, 0xD1);
        const QUIC_CONN_ID scid = take_cid(in, 0x5C);
        size_t tlen = 0;
        if (!in.empty()) {
            tlen = in[0] < in.size() - 1 ? in[0] : in.size() - 1;
            in = in.subspan(1);
        }
        Bytes token(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(tlen));
        in = in.subspan(tlen);
        size_t len = 1200;
        if (in.size() >= 2) {
            len = (size_t(in[0]) << 8 | in[1]) % 1500;
            in = in.subspan(2);
        }
        if ((mode & 8) != 0) {
            // A real Retry token, then offered back with the input's changes.
            const Bytes first = initial(dcid, scid, {}, 1200);
            if (!first.empty()) {
                FUZZ_CHECK(kvrl_quic_demux_inject(demux, first.data(), first.size(), client, nullptr) == 1);
            }
            const std::vector<Bytes> answers = drain(peer_end);
            QUIC_CONN_ID to = dcid;
            if (!answers.empty()) {
                kvrl::PacketReader rd(answers[0].data(), answers[0].size());
                QUIC_PACKET_HEADER h{};
                if (kvrl_quic_wire_read_header(rd.raw(), 0, 0, 0, &h, nullptr, nullptr) == 1 &&
                    h.packet_type == QUIC_PACKET_TYPE_RETRY && h.payload_length >= 16) {
                    to = h.scid;
                    Bytes real(h.payload, h.payload + h.payload_length - 16);
                    for (size_t i = 0; i < token.size() && i < real.size(); ++i) {
                        real[i] ^= token[i];
                    }
                    token = real;
                }
            }
            dgram = initial(to, scid, token, len);
        } else {
            dgram = initial(dcid, scid, token, len);
        }
    } else {
        dgram.assign(in.begin(), in.end());
    }
    // The token's owner: a client channel of the same port.
    SSL_CTX *cctx = nullptr;
    SSL *ctls = nullptr;
    QUIC_CHANNEL *owner = nullptr;
    if ((mode & 4) != 0 && dgram.size() >= 16) {
        cctx = SSL_CTX_create(TLS_client_role_method());
        FUZZ_CHECK(cctx != nullptr && (ctls = SSL_new(cctx)) != nullptr);
        owner = kvrl_quic_port_create_outgoing(port, ctls);
        FUZZ_CHECK(owner != nullptr);
        QUIC_STATELESS_RESET_TOKEN tok;
        std::memcpy(tok.token, dgram.data() + dgram.size() - 16, 16);
        FUZZ_CHECK(kvrl_quic_srtm_add(port->srtm, owner, 0, &tok) == 1);
    }
    FUZZ_CHECK(kvrl_quic_demux_inject(demux, dgram.data(), dgram.size(), client, nullptr) == 1);
    FUZZ_CHECK(ERR_peek_oldest_code() == 0);
    if (owner != nullptr) {
        // The TLS connection goes first: its record layers are the channel's.
        SSL_release(ctls);
        owner->tls = nullptr;
        kvrl_quic_channel_free(owner);
        SSL_CTX_release(cctx);
    }
    const std::vector<Bytes> answers = drain(peer_end);
    FUZZ_CHECK(answers.size() <= 1);
    FUZZ_CHECK(kvrl_quic_demux_outstanding(demux) == 0);
    FUZZ_CHECK(kvrl_quic_port_get_num_incoming_channels(port) == 0);

    BIO_ADDR_free(client);
    kvrl_quic_port_free(port);
    kvrl_quic_engine_free(qeng);
    BIO_free(net);
    BIO_free(peer_end);
    SSL_CTX_release(ctx);
    kvrl::sys::mutex_free(mutex);
}
