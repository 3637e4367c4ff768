// QUIC packet headers as a receiver meets them: each packet of a datagram
// decoded in partial mode, header protection removed at the decoded
// positions, decoded again in full, then re-encoded.
// - a full decode finds the packet where the partial one did, with the same
//   type and ids, and the same end when the payload is located;
// - protection applied again gives the received bytes back;
// - a re-encoded header decodes to the same fields;
// - nothing reaches the error queue (every sample used has 16 bytes).
//
// Input: the short-header id length (mod 21) and the header-protection
// cipher (mod 3) in the first two bytes; the rest is the datagram.
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_wire_pkt.h"

#include <kovrel/err.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kKey[32] = {0x25, 0xa2, 0x82, 0xb9, 0xe8, 0x2f, 0x06, 0xf2, 0x1f, 0x48, 0x89,
                              0x17, 0xa4, 0xfc, 0x8f, 0x1b, 0x73, 0x57, 0x36, 0x85, 0x60, 0x85,
                              0x97, 0xd0, 0xef, 0xcb, 0x07, 0x6b, 0x0a, 0xb7, 0xa7, 0xa4};
constexpr uint32_t kIds[3] = {QUIC_HP_CIPHER_AES_128, QUIC_HP_CIPHER_AES_256, QUIC_HP_CIPHER_CHACHA20};
constexpr size_t kKeyLens[3] = {16, 32, 32};

void reencode(size_t short_len, const QUIC_PACKET_HEADER &h) {
    if (h.packet_type == QUIC_PACKET_TYPE_VERSION_NEG) {
        return;  // its payload is not the header's to write
    }
    std::vector<uint8_t> out(2 * kFuzzMaxInput);
    kvrl::PacketWriter w;
    FUZZ_CHECK(w.init_fixed(out));
    QUIC_PACKET_HEADER_POSITIONS pos{};
    FUZZ_CHECK(kvrl_quic_wire_write_header(w.raw(), short_len, &h, &pos) == 1);
    const size_t hlen = w.total();
    FUZZ_CHECK(hlen == kvrl_quic_wire_header_encoded_len(short_len, &h));
    if (h.packet_type == QUIC_PACKET_TYPE_RETRY) {
        return;  // a decoded Retry's token lies in its payload
    }
    std::memset(out.data() + hlen, 0xa5, static_cast<size_t>(h.payload_length));
    // A long-header packet may be shorter than the decoder's minimum when
    // it is not alone in its datagram: another packet follows it here.
    const size_t after = h.packet_type == QUIC_PACKET_TYPE_1RTT ? 0 : 21;
    std::memset(out.data() + hlen + h.payload_length, 0, after);
    kvrl::PacketReader r(out.data(), hlen + static_cast<size_t>(h.payload_length) + after);
    QUIC_PACKET_HEADER d{};
    FUZZ_CHECK(kvrl_quic_wire_read_header(r.raw(), short_len, 0, 0, &d, nullptr, nullptr) == 1 &&
               r.remaining() == after);
    FUZZ_CHECK(d.packet_type == h.packet_type && d.pn_length == h.pn_length && d.key_phase == h.key_phase &&
               d.spin == h.spin && d.reserved_bits == h.reserved_bits);
    FUZZ_CHECK(std::memcmp(d.pn_bytes, h.pn_bytes, 4) == 0 && d.payload_length == h.payload_length);
    FUZZ_CHECK(kvrl_quic_conn_id_eq(&d.dcid, &h.dcid) && kvrl_quic_conn_id_eq(&d.scid, &h.scid));
    FUZZ_CHECK(d.token_length == h.token_length &&
               (h.token_length == 0 || std::memcmp(d.token, h.token, static_cast<size_t>(h.token_length)) == 0));
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2) {
        return;
    }
    const size_t short_len = data[0] % 21;
    const size_t cipher = data[1] % 3;
    std::vector<uint8_t> dgram(data.begin() + 2, data.end());
    QUIC_HDR_PROTECTOR hpr{};
    FUZZ_CHECK(kvrl_quic_hdr_protector_init(&hpr, nullptr, nullptr, kIds[cipher], kKey, kKeyLens[cipher]) == 1);
    size_t at = 0;
    while (at < dgram.size()) {
        kvrl::PacketReader r(dgram.data() + at, dgram.size() - at);
        QUIC_PACKET_HEADER h{};
        QUIC_PACKET_HEADER_POSITIONS pos{};
        uint64_t fail = 0;
        if (!kvrl_quic_wire_read_header(r.raw(), short_len, 1, 0, &h, &pos, &fail)) {
            FUZZ_CHECK(fail == QUIC_HEADER_FAIL_DECODE || fail == (QUIC_HEADER_FAIL_DECODE | QUIC_HEADER_FAIL_VERSION));
            break;
        }
        FUZZ_CHECK(fail == 0 && pos.start == dgram.data() + at);
        const size_t end = dgram.size() - r.remaining();
        if (pos.pn_field != nullptr) {
            FUZZ_CHECK(pos.sample + pos.sample_length == dgram.data() + dgram.size());
            if (pos.sample_length < QUIC_HDR_PROT_SAMPLE_LEN) {
                break;  // a receiver drops it: no full sample
            }
            const std::vector<uint8_t> before(dgram.begin() + static_cast<std::ptrdiff_t>(at),
                                              dgram.begin() + static_cast<std::ptrdiff_t>(end));
            FUZZ_CHECK(kvrl_quic_hdr_protector_unprotect(&hpr, &pos) == 1);
            kvrl::PacketReader full(dgram.data() + at, dgram.size() - at);
            QUIC_PACKET_HEADER f{};
            if (kvrl_quic_wire_read_header(full.raw(), short_len, 0, 0, &f, nullptr, nullptr)) {
                FUZZ_CHECK(f.packet_type == h.packet_type && kvrl_quic_conn_id_eq(&f.dcid, &h.dcid) &&
                           kvrl_quic_conn_id_eq(&f.scid, &h.scid));
                FUZZ_CHECK(f.payload + f.payload_length == dgram.data() + end);
                reencode(short_len, f);
            }
            FUZZ_CHECK(kvrl_quic_hdr_protector_protect(&hpr, &pos) == 1);
            FUZZ_CHECK(std::memcmp(before.data(), dgram.data() + at, before.size()) == 0);
        } else {
            reencode(short_len, h);
        }
        if (h.packet_type == QUIC_PACKET_TYPE_1RTT || end == at) {
            break;
        }
        at = end;
    }
    kvrl_quic_hdr_protector_cleanup(&hpr);
    FUZZ_CHECK(ERR_peek_oldest_code() == 0);
}
