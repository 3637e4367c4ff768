// The QUIC receive record layer fed whole datagrams under fixed keys at
// every level: the Initial keys of RFC 9001 appendix A's client id (so its
// client Initial opens), a fixed Handshake secret and A.5's ChaCha20 1-RTT
// secret (with the largest number before A.5's packet).
// - every packet delivered has a payload inside its record and a packet
//   number the space could hold;
// - dropped packets leave nothing on the error queue;
// - every datagram entry goes back to the demultiplexer.
//
// Input: the short-header id length (0 or 8, by the low bit of the first
// byte); the rest is the datagram.
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_record_rx.h"

#include <kovrel/err.h>

#include <cstring>

namespace {

constexpr uint8_t kClientDcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
constexpr uint8_t kChachaSecret[32] = {0x9a, 0xc3, 0x12, 0xa7, 0xf8, 0x77, 0x46, 0x8e, 0xbe, 0x69, 0x42,
                                       0x27, 0x48, 0xad, 0x00, 0xa1, 0x54, 0x43, 0xf1, 0x82, 0x03, 0xa0,
                                       0x7d, 0x60, 0x60, 0xf6, 0x88, 0xf3, 0x0f, 0x21, 0x63, 0x2b};
constexpr uint8_t kHandshakeSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    QUIC_DEMUX *demux = kvrl_quic_demux_new();
    FUZZ_CHECK(demux != nullptr);
    KVRL_QRX_ARGS args{nullptr, nullptr, demux, (data[0] & 1) != 0 ? 8u : 0u, 32, {0, 0, 654360563}, 0};
    KVRL_QRX *qrx = kvrl_qrx_create(&args);
    FUZZ_CHECK(qrx != nullptr);
    QUIC_CONN_ID dcid{};
    dcid.id_length = sizeof kClientDcid;
    std::memcpy(dcid.id_bytes, kClientDcid, sizeof kClientDcid);
    FUZZ_CHECK(quic_derive_initial_secrets(nullptr, nullptr, &dcid, 1, qrx, nullptr) == 1);
    FUZZ_CHECK(kvrl_qrx_provide_secret(qrx, QUIC_LEVEL_HANDSHAKE, QUIC_SUITE_AES128GCM, nullptr, kHandshakeSecret,
                                       sizeof kHandshakeSecret) == 1);
    FUZZ_CHECK(kvrl_qrx_provide_secret(qrx, QUIC_LEVEL_1RTT, QUIC_SUITE_CHACHA20POLY1305, nullptr, kChachaSecret,
                                       sizeof kChachaSecret) == 1);
    kvrl_qrx_allow_1rtt_processing(qrx);
    const std::span<const uint8_t> dgram = data.subspan(1);
    QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux, dgram.size());
    FUZZ_CHECK(e != nullptr);
    if (!dgram.empty()) {
        std::memcpy(e->data(), dgram.data(), dgram.size());
    }
    kvrl_qrx_inject_datagram(qrx, e);
    QUIC_RX_PACKET *p = nullptr;
    while (kvrl_qrx_next_packet(qrx, &p)) {
        FUZZ_CHECK(p->hdr != nullptr && p->datagram_len == dgram.size());
        FUZZ_CHECK(p->pn == UINT64_MAX || p->pn < (uint64_t(1) << 62));
        FUZZ_CHECK(p->hdr->payload_length <= dgram.size());
        // Read every byte, so AddressSanitizer sees the record's bounds.
        unsigned sum = 0;
        for (size_t i = 0; i < p->hdr->payload_length; ++i) {
            sum += p->hdr->payload[i];
        }
        (void)sum;
        kvrl_qrx_packet_release(p);
    }
    FUZZ_CHECK(ERR_peek_oldest_code() == 0);
    kvrl_qrx_destroy(qrx);
    FUZZ_CHECK(kvrl_quic_demux_outstanding(demux) == 0);
    kvrl_quic_demux_free(demux);
}
