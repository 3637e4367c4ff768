// QUIC version 1 packet headers, packet numbers, header protection and the
// Retry integrity tag.
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_wire_pkt"

#include "quic_wire_pkt.h"
#include "quic_reader_face.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using CipherCtx = kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cipher = kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free>;

// The long-header type bits (0x30 of the first byte) of each packet type.
constexpr uint8_t kLongTypes[4] = {QUIC_PACKET_TYPE_INITIAL, QUIC_PACKET_TYPE_0RTT, QUIC_PACKET_TYPE_HANDSHAKE,
                                   QUIC_PACKET_TYPE_RETRY};

// The shortest packet the decoder takes: a first byte, a packet number and
// a full sample can never be shorter (RFC 9001 section 5.4.2).
constexpr size_t kMinPacket = 21;
// A long header with two empty ids: the first byte, four version bytes and two id length bytes.
constexpr size_t kMinHeader = 7;

// The index in kLongTypes is the value on the wire, so this undoes the decoder's lookup. A type
// outside the table gives false and leaves bits as it was.
bool long_type_bits(uint32_t type, uint8_t &bits) {
    for (uint8_t i = 0; i < 4; ++i) {
        if (kLongTypes[i] == type) {
            bits = i;
            return true;
        }
    }
    return false;
}

// A length byte then the id: the length at most 20 and within the reader.
bool read_conn_id(kvrl::PacketReader &r, QUIC_CONN_ID &id) {
    // The length is tested before any id byte is taken, and id is written only once both reads
    // have succeeded, so a refused id leaves the record alone.
    uint8_t len = 0;
    std::span<const uint8_t> bytes;
    if (!r.get_u8(len) || len > QUIC_MAX_CONN_ID_LEN || !r.get_bytes(len, bytes)) {
        return false;
    }
    id.id_length = len;
    std::memcpy(id.id_bytes, bytes.data(), len);
    return true;
}

// The packet number: pn_length bytes outside partial mode, else 4 skipped.
bool read_pn(kvrl::PacketReader &r, QUIC_PACKET_HEADER &h) {
    // In partial mode header protection still hides the number's real length. The bytes stay zero
    // and the reader moves over the longest possible number, to where the sample begins.
    std::memset(h.pn_bytes, 0, sizeof h.pn_bytes);
    if (h.partial) {
        return r.skip(4);
    }
    std::span<const uint8_t> pn;
    const size_t n = h.pn_length;
    if (n > sizeof h.pn_bytes || !r.get_bytes(n, pn)) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        h.pn_bytes[i] = pn[i];
    }
    return true;
}

}  // namespace

// Ids are equal when their lengths and their used bytes agree, so two empty ids match. The length
// bound keeps memcmp within the longest id; two records with the same oversized length compare
// unequal.
bool kvrl_quic_conn_id_eq(const QUIC_CONN_ID *a, const QUIC_CONN_ID *b) {
    return a->id_length == b->id_length && a->id_length <= QUIC_MAX_CONN_ID_LEN &&
           std::memcmp(a->id_bytes, b->id_bytes, a->id_length) == 0;
}

// Decodes one header and, unless nodata is set, takes the payload with it. With partial set, the
// fields under header protection are left zero; the caller then removes the protection through pos
// and decodes again without partial. fail holds the decode flag from the start and is cleared only
// at the end, so every early return reports failure. hdr may be partly filled by then.
int kvrl_quic_wire_read_header(KVRL_PKT_READER *in, size_t short_conn_id_len, int partial, int nodata,
                               QUIC_PACKET_HEADER *hdr, QUIC_PACKET_HEADER_POSITIONS *pos, uint64_t *fail) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    if (fail != nullptr) {
        *fail = QUIC_HEADER_FAIL_DECODE;
    }
    if (hdr == nullptr) {
        return 0;
    }
    // Both ends are taken before anything is read: start becomes the address of the first byte in
    // pos, and end later bounds the sample.
    const uint8_t *const start = pkt.data();
    const uint8_t *const end = pkt.data() + pkt.remaining();
    if (pos != nullptr) {
        *pos = QUIC_PACKET_HEADER_POSITIONS{};
        pos->start = const_cast<uint8_t *>(start);
    }
    const size_t avail = pkt.remaining();
    uint8_t b0 = 0;
    if (avail < kMinHeader || !pkt.get_u8(b0)) {
        return 0;
    }
    QUIC_PACKET_HEADER &h = *hdr;
    h.partial = partial != 0;
    h.fixed_bit = 0;
    h.retry_bits = 0;
    h.reserved_bits = 0;
    const uint8_t *pn_field = nullptr;

    if ((b0 & 0x80) == 0) {
        // Short header (RFC 9000 section 17.3.1).
        if (short_conn_id_len > QUIC_MAX_CONN_ID_LEN || (b0 & 0x40) == 0 || avail < kMinPacket) {
            return 0;
        }
        h.packet_type = QUIC_PACKET_TYPE_1RTT;
        h.fixed_bit = 1;
        h.spin = (b0 & 0x20) != 0;
        // Key phase, reserved bits and number length lie under header protection, so they are read
        // only when it is already off. For example 0x47 gives key phase 1, reserved bits 0 and a
        // 4-byte number.
        if (!h.partial) {
            h.key_phase = (b0 & 0x04) != 0;
            h.reserved_bits = (b0 & 0x18) >> 3;
            h.pn_length = (b0 & 0x03) + 1;
        } else {
            h.key_phase = 0;
            h.pn_length = 0;
        }
        std::span<const uint8_t> id;
        // A short header does not carry its id's length, so the caller has to know the length of
        // the ids it issued.
        if (!pkt.get_bytes(short_conn_id_len, id)) {
            return 0;
        }
        h.dcid.id_length = static_cast<uint8_t>(short_conn_id_len);
        std::memcpy(h.dcid.id_bytes, id.data(), id.size());
        h.scid = QUIC_CONN_ID{};
        h.version = 0;
        h.token = nullptr;
        h.token_length = 0;
        pn_field = pkt.data();
        if (!read_pn(pkt, h)) {
            return 0;
        }
        // A short header has no length field either, so the payload runs to the end of the reader
        // and nothing can follow this packet.
        h.payload = pkt.data();
        h.payload_length = pkt.remaining();
        (void)pkt.skip(pkt.remaining());
    } else {
        // Long header (RFC 9000 section 17.2).
        uint32_t version = 0;
        // The fixed bit may be clear only when the version is 0, which marks Version Negotiation.
        if (!pkt.get_u32(version) || (version != 0 && (b0 & 0x40) == 0)) {
            return 0;
        }
        // Both ids are read into locals first, so a failure in the second does not leave hdr with
        // one new id and one old.
        QUIC_CONN_ID dcid{}, scid{};
        if (!read_conn_id(pkt, dcid) || !read_conn_id(pkt, scid)) {
            return 0;
        }
        h.version = version;
        h.dcid = dcid;
        h.scid = scid;
        if (version == QUIC_VERSION_NONE) {
            // Version Negotiation (RFC 9000 section 17.2.1): a list of versions.
            if (pkt.remaining() % 4 != 0) {
                // Each version takes four bytes, so 6 bytes would end in half a version. An empty
                // list passes.
                return 0;
            }
            h.packet_type = QUIC_PACKET_TYPE_VERSION_NEG;
            h.fixed_bit = (b0 & 0x40) != 0;
            h.spin = 0;
            h.key_phase = 0;
            h.pn_length = 0;
            // Nothing in this packet is under header protection, so the record is complete even if
            // the caller asked for partial.
            h.partial = 0;
            h.token = nullptr;
            h.token_length = 0;
            std::memset(h.pn_bytes, 0, sizeof h.pn_bytes);
            h.payload = pkt.data();
            h.payload_length = pkt.remaining();
            (void)pkt.skip(pkt.remaining());
        } else if (version != QUIC_VERSION_1) {
            // The extra flag tells an unknown version from a malformed packet. hdr already holds
            // the version and both ids here, though the call returns 0.
            if (fail != nullptr) {
                *fail |= QUIC_HEADER_FAIL_VERSION;
            }
            return 0;
        } else {
            // This test waits until the version is known to be 1, because Version Negotiation
            // packets and packets of other versions may be shorter.
            if (avail < kMinPacket) {
                return 0;
            }
            // Bits 4 and 5 select the type: 0xD3 >> 4 is 13, and 13 & 3 is 1, which is 0-RTT.
            h.packet_type = kLongTypes[(b0 >> 4) & 3];
            h.fixed_bit = 1;
            h.spin = 0;
            h.key_phase = 0;
            h.pn_length = 0;
            h.token = nullptr;
            h.token_length = 0;
            if (h.packet_type == QUIC_PACKET_TYPE_INITIAL) {
                uint64_t tlen = 0;
                std::span<const uint8_t> token;
                // The bound keeps the cast to size_t lossless where size_t has 32 bits. The token
                // is not copied here; h.token points at the bytes the reader gave out, or is null
                // for an empty token.
                if (!pkt.get_varint(tlen) || tlen > UINT32_MAX || !pkt.get_bytes(static_cast<size_t>(tlen), token)) {
                    return 0;
                }
                h.token = tlen != 0 ? token.data() : nullptr;
                h.token_length = tlen;
            }
            if (h.packet_type == QUIC_PACKET_TYPE_RETRY) {
                // The token and the integrity tag: no length, no packet number.
                h.retry_bits = b0 & 0x0F;
                // A Retry packet has no header protection, so partial is dropped. The token field
                // stays null: token and tag together form the payload, which is how the integrity
                // check below expects a received Retry.
                h.partial = 0;
                std::memset(h.pn_bytes, 0, sizeof h.pn_bytes);
                h.payload = pkt.data();
                h.payload_length = pkt.remaining();
                (void)pkt.skip(pkt.remaining());
            } else {
                if (!h.partial) {
                    h.pn_length = (b0 & 0x03) + 1;
                    h.reserved_bits = (b0 & 0x0C) >> 2;
                }
                uint64_t len = 0;
                // The length covers packet number and payload. At least 4 puts the sample's start
                // within the packet and keeps the subtraction below from wrapping, since at most 4
                // is taken off.
                if (!pkt.get_varint(len) || len < 4) {
                    return 0;
                }
                // With nodata the length is not held against the reader, so a header can be
                // decoded when its payload is not at hand. The reader then stops after the packet
                // number field.
                if (!nodata && (len > UINT32_MAX || len > pkt.remaining())) {
                    return 0;
                }
                pn_field = pkt.data();
                if (!read_pn(pkt, h)) {
                    return 0;
                }
                // A length of 20 with a 2-byte number leaves 18. In partial mode it gives 16,
                // because all 4 skipped bytes are counted as number until the real length is
                // known.
                h.payload_length = len - (h.partial ? 4 : h.pn_length);
                if (!nodata) {
                    h.payload = pkt.data();
                    if (!pkt.skip(static_cast<size_t>(h.payload_length))) {
                        return 0;
                    }
                } else {
                    h.payload = nullptr;
                }
            }
        }
    }

    // Version Negotiation and Retry leave pn_field null, so pos keeps only its start for them.
    if (pos != nullptr && pn_field != nullptr) {
        pos->pn_field = const_cast<uint8_t *>(pn_field);
        // The sample begins 4 bytes after the start of the number whatever the number's real
        // length, so a receiver can find it before that length is readable.
        pos->sample = const_cast<uint8_t *>(pn_field + 4);
        // This counts to the end of the reader, not of this packet. With nodata the reader may end
        // before the sample, and the length is then 0.
        pos->sample_length = pn_field + 4 <= end ? static_cast<size_t>(end - (pn_field + 4)) : 0;
    }
    if (fail != nullptr) {
        *fail = 0;
    }
    return 1;
}

// Writes the header unprotected and reserves room for the payload without filling it. The caller
// puts the ciphertext there and then applies header protection through pos. The single puts are
// not checked; w.ok() at the end decides. A return of 0 may come after part of the header was
// written.
int kvrl_quic_wire_write_header(KVRL_PKT_WRITER *pkt, size_t short_conn_id_len, const QUIC_PACKET_HEADER *hdr,
                                QUIC_PACKET_HEADER_POSITIONS *pos) {
    if (pos != nullptr) {
        *pos = QUIC_PACKET_HEADER_POSITIONS{};
    }
    if (pkt == nullptr || hdr == nullptr || hdr->partial) {
        return 0;
    }
    // Addresses into a growable buffer would not survive its next growth.
    if (pos != nullptr && (pkt->fixed == nullptr || pkt->buf != nullptr)) {
        return 0;
    }
    const QUIC_PACKET_HEADER &h = *hdr;
    kvrl::PacketWriterRef w(pkt);
    uint8_t *first = w.cursor();
    if (h.packet_type == QUIC_PACKET_TYPE_1RTT) {
        // The short header carries no id length, so the length the caller states has to match the
        // id in the record.
        if (short_conn_id_len != h.dcid.id_length || short_conn_id_len > QUIC_MAX_CONN_ID_LEN || h.pn_length < 1 ||
            h.pn_length > 4) {
            return 0;
        }
        // Spin 1, key phase 1, reserved bits 0 and a 2-byte number give 0x40 | 0x20 | 0x04 | 0x01
        // = 0x65.
        w.put_u8(
            static_cast<uint8_t>(0x40 | h.spin << 5 | h.reserved_bits << 3 | h.key_phase << 2 | (h.pn_length - 1)));
        w.put(std::span<const uint8_t>(h.dcid.id_bytes, h.dcid.id_length));
    } else {
        if (h.dcid.id_length > QUIC_MAX_CONN_ID_LEN || h.scid.id_length > QUIC_MAX_CONN_ID_LEN) {
            return 0;
        }
        uint8_t b0 = 0xC0;
        uint8_t bits = 0;
        if (h.packet_type == QUIC_PACKET_TYPE_VERSION_NEG) {
            // A reader recognises Version Negotiation by its zero version, so any other version
            // contradicts the type.
            if (h.version != 0) {
                return 0;
            }
            // Only this type honours a clear fixed_bit; the other long headers are written with
            // the bit set whatever the field says.
            if (!h.fixed_bit) {
                b0 = 0x80;
            }
        } else if (long_type_bits(h.packet_type, bits)) {
            // Handshake has index 2, so the byte becomes 0xC0 | 0x20 = 0xE0, and 0xE3 with a
            // 4-byte number and zero reserved bits.
            b0 |= static_cast<uint8_t>(bits << 4);
            if (h.packet_type == QUIC_PACKET_TYPE_RETRY) {
                b0 |= h.retry_bits;
            } else {
                if (h.pn_length < 1 || h.pn_length > 4) {
                    return 0;
                }
                b0 |= static_cast<uint8_t>(h.reserved_bits << 2 | (h.pn_length - 1));
            }
        } else {
            return 0;
        }
        w.put_u8(b0);
        w.put_u32(h.version);
        w.put_u8(h.dcid.id_length);
        w.put(std::span<const uint8_t>(h.dcid.id_bytes, h.dcid.id_length));
        w.put_u8(h.scid.id_length);
        w.put(std::span<const uint8_t>(h.scid.id_bytes, h.scid.id_length));
        // Neither type has a length or a packet number, so both leave here and pos stays cleared.
        // For Retry the token is written but not the payload, so the integrity tag is left to the
        // caller.
        if (h.packet_type == QUIC_PACKET_TYPE_VERSION_NEG || h.packet_type == QUIC_PACKET_TYPE_RETRY) {
            if (h.packet_type == QUIC_PACKET_TYPE_RETRY) {
                if (h.token_length != 0 && h.token == nullptr) {
                    return 0;
                }
                w.put(std::span<const uint8_t>(h.token, static_cast<size_t>(h.token_length)));
            } else if (h.payload_length != 0) {
                w.reserve(static_cast<size_t>(h.payload_length));
            }
            return w.ok() ? 1 : 0;
        }
        if (h.packet_type == QUIC_PACKET_TYPE_INITIAL) {
            if (h.token_length != 0 && h.token == nullptr) {
                return 0;
            }
            w.put_varint(h.token_length);
            w.put(std::span<const uint8_t>(h.token, static_cast<size_t>(h.token_length)));
        }
        // The length field covers the number too: 2 bytes of number and 100 of payload are written
        // as 102.
        w.put_varint(h.payload_length + h.pn_length);
    }
    uint8_t *pn_field = w.cursor();
    w.put(std::span<const uint8_t>(h.pn_bytes, h.pn_length));
    if (h.payload_length != 0) {
        w.reserve(static_cast<size_t>(h.payload_length));
    }
    if (!w.ok()) {
        return 0;
    }
    if (pos != nullptr) {
        pos->start = first;
        pos->pn_field = pn_field;
        pos->sample = pn_field + 4;
        // Without the test, a 1-byte number with 2 bytes of payload would wrap below zero. A
        // 2-byte number with 100 bytes gives 98.
        pos->sample_length = h.pn_length + h.payload_length >= 4 ? h.pn_length + h.payload_length - 4 : 0;
    }
    return 1;
}

// Gives the size of what the encoder puts before the payload, under the same checks on type, ids
// and number length. For Retry the token is not counted, while for Initial it is.
size_t kvrl_quic_wire_header_encoded_len(size_t short_conn_id_len, const QUIC_PACKET_HEADER *hdr) {
    if (hdr == nullptr || hdr->partial) {
        return 0;
    }
    const QUIC_PACKET_HEADER &h = *hdr;
    if (h.packet_type == QUIC_PACKET_TYPE_1RTT) {
        if (short_conn_id_len != h.dcid.id_length || short_conn_id_len > QUIC_MAX_CONN_ID_LEN || h.pn_length < 1 ||
            h.pn_length > 4) {
            return 0;
        }
        return 1 + short_conn_id_len + h.pn_length;
    }
    uint8_t bits = 0;
    if (h.dcid.id_length > QUIC_MAX_CONN_ID_LEN || h.scid.id_length > QUIC_MAX_CONN_ID_LEN ||
        (h.packet_type == QUIC_PACKET_TYPE_VERSION_NEG ? h.version != 0 : !long_type_bits(h.packet_type, bits))) {
        return 0;
    }
    // The 7 is the first byte, the version and two id length bytes. An Initial with an 8-byte and
    // an empty id, a 2-byte number, no token and 1000 bytes of payload comes to 15 + 2 + 1 + 2 =
    // 20.
    size_t n = 7 + h.dcid.id_length + h.scid.id_length;
    if (h.packet_type == QUIC_PACKET_TYPE_VERSION_NEG || h.packet_type == QUIC_PACKET_TYPE_RETRY) {
        return n;
    }
    if (h.pn_length < 1 || h.pn_length > 4) {
        return 0;
    }
    n += h.pn_length;
    if (h.packet_type == QUIC_PACKET_TYPE_INITIAL) {
        const size_t tl = kvrl_quic_varint_len(h.token_length);
        if (tl == 0) {
            return 0;
        }
        n += tl + static_cast<size_t>(h.token_length);
    }
    const size_t ll = kvrl_quic_varint_len(h.payload_length + h.pn_length);
    return ll == 0 ? 0 : n + ll;
}

// Finds the destination id in raw bytes without a full decode. It does not look at the source id's
// contents, the type or whether the version is supported, so success does not mean the header
// decodes. On 0 dcid is unchanged.
int kvrl_quic_wire_peek_dest_conn_id(const uint8_t *buf, size_t buf_len, size_t short_conn_id_len, QUIC_CONN_ID *dcid) {
    if (buf == nullptr || dcid == nullptr || buf_len < kMinHeader || short_conn_id_len > QUIC_MAX_CONN_ID_LEN) {
        return 0;
    }
    if ((buf[0] & 0x80) != 0) {
        const bool vn = buf[1] == 0 && buf[2] == 0 && buf[3] == 0 && buf[4] == 0;
        if (!vn && (buf[0] & 0x40) == 0) {
            return 0;
        }
        const size_t len = buf[5];
        // Six bytes stand before the id and the source id's length byte after it, so an 8-byte id
        // needs 15 bytes.
        if (len > QUIC_MAX_CONN_ID_LEN || buf_len < len + 7) {
            return 0;
        }
        dcid->id_length = static_cast<uint8_t>(len);
        std::memcpy(dcid->id_bytes, buf + 6, len);
        return 1;
    }
    // Beyond the id there must be the first byte, 4 bytes for the number and a 16-byte sample: 29
    // bytes in all for an 8-byte id.
    if ((buf[0] & 0x40) == 0 || buf_len < short_conn_id_len + kMinPacket) {
        return 0;
    }
    dcid->id_length = static_cast<uint8_t>(short_conn_id_len);
    std::memcpy(dcid->id_bytes, buf + 1, short_conn_id_len);
    return 1;
}

// Rebuilds a full packet number from its low bytes by choosing the value nearest to the one
// expected next. largest_pn is the highest number received so far; a stale value can select the
// wrong window.
int kvrl_quic_wire_expand_pn(const uint8_t *enc_pn, size_t enc_pn_len, uint64_t largest_pn, uint64_t *res) {
    if (enc_pn == nullptr || res == nullptr || enc_pn_len < 1 || enc_pn_len > 4) {
        return 0;
    }
    uint64_t truncated = 0;
    for (size_t i = 0; i < enc_pn_len; ++i) {
        truncated = truncated << 8 | enc_pn[i];
    }
    // UINT64_MAX wraps to 0 here, so it can stand for no packet received yet.
    const uint64_t expected = largest_pn + 1;
    const uint64_t win = uint64_t(1) << (8 * enc_pn_len);
    const uint64_t hwin = win / 2;
    // The high bits come from expected, the low ones from the packet, and the result may be one
    // window off. After 0x1FE, byte 0x03 gives 0x103, at or below 0x1FF - 0x80, so it moves up to
    // 0x203. After 0x200, byte 0xFE gives 0x2FE, above 0x201 + 0x80, so it moves down to 0x1FE.
    const uint64_t candidate = (expected & ~(win - 1)) | truncated;
    // RFC 9000 appendix A.3 in unbounded integers: expected - hwin may be
    // negative there, and then no candidate lies below it.  In unsigned
    // arithmetic that difference would wrap and move every small candidate
    // a window up.
    if (expected >= hwin && candidate <= expected - hwin && candidate < (uint64_t(1) << 62) - win) {
        *res = candidate + win;
    } else if (candidate > expected + hwin && candidate >= win) {
        *res = candidate - win;
    } else {
        *res = candidate;
    }
    return 1;
}

// Picks the shortest length whose window is at least twice the distance to the largest
// acknowledged number, which lets the peer expand it unambiguously. UINT64_MAX means nothing is
// acknowledged yet. With pn 1000 and 700 acknowledged the distance is 300, so 2 bytes. A pn below
// largest_acked would wrap and give 4.
size_t kvrl_quic_wire_choose_pn_len(uint64_t pn, uint64_t largest_acked) {
    const uint64_t n = largest_acked == UINT64_MAX ? pn + 1 : pn - largest_acked;
    if (n <= 128) {
        return 1;
    }
    if (n <= 32768) {
        return 2;
    }
    if (n <= 8388608) {
        return 3;
    }
    return 4;
}

// Stores the low bytes in network order and drops the rest: 0x12345 in 2 bytes becomes 0x23, 0x45.
int kvrl_quic_wire_write_pn(uint64_t pn, uint8_t *enc_pn, size_t enc_pn_len) {
    if (enc_pn == nullptr || enc_pn_len < 1 || enc_pn_len > 4) {
        return 0;
    }
    for (size_t i = 0; i < enc_pn_len; ++i) {
        enc_pn[enc_pn_len - 1 - i] = static_cast<uint8_t>(pn >> (8 * i));
    }
    return 1;
}

// Header protection.

int kvrl_quic_hdr_protector_init(QUIC_HDR_PROTECTOR *hpr, KVRL_LIB_CTX *libctx, const char *propq, uint32_t cipher_id,
                                 const uint8_t *key, size_t key_len) {
    if (hpr == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // ECB serves because the mask is a single raw block of the cipher, with no chaining.
    const char *name = nullptr;
    switch (cipher_id) {
    case QUIC_HP_CIPHER_AES_128:
        name = "AES-128-ECB";
        break;
    case QUIC_HP_CIPHER_AES_256:
        name = "AES-256-ECB";
        break;
    case QUIC_HP_CIPHER_CHACHA20:
        name = "ChaCha20";
        break;
    default:
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_UNSUPPORTED);
        return 0;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return 0;
    }
    Cipher cipher(EVP_CIPHER_fetch(libctx, name, propq));
    // The context is set to encrypt for both directions, since removing protection XORs with the
    // same mask. Padding is switched off for AES so that 16 bytes in give exactly 16 out.
    if (cipher == nullptr || EVP_CIPHER_get_key_length(cipher.get()) != static_cast<int>(key_len) ||
        !EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key, nullptr, 1) ||
        (cipher_id != QUIC_HP_CIPHER_CHACHA20 && !EVP_CIPHER_CTX_set_padding(ctx.get(), 0))) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return 0;
    }
    // hpr is written only after every step has succeeded, and from here it owns the context and
    // the cipher. What it held before is not freed, so a protector in use needs its cleanup before
    // a second init.
    hpr->libctx = libctx;
    hpr->propq = propq;
    hpr->cipher_ctx = ctx.release();
    hpr->cipher = cipher.release();
    hpr->cipher_id = cipher_id;
    return 1;
}

// Clearing the pointers makes a second cleanup harmless and makes hdr_generate_mask refuse the
// protector afterwards.
void kvrl_quic_hdr_protector_cleanup(QUIC_HDR_PROTECTOR *hpr) {
    if (hpr == nullptr) {
        return;
    }
    EVP_CIPHER_CTX_free(hpr->cipher_ctx);
    hpr->cipher_ctx = nullptr;
    EVP_CIPHER_free(hpr->cipher);
    hpr->cipher = nullptr;
}

// Writes 5 bytes to mask: the first for the header's first byte, the others for up to 4 packet
// number bytes. Each call restarts the protector's one cipher context, so calls on the same
// protector must not overlap.
int hdr_generate_mask(QUIC_HDR_PROTECTOR *hpr, const uint8_t *sample, size_t sample_len, uint8_t *mask) {
    if (hpr == nullptr || hpr->cipher_ctx == nullptr || sample == nullptr || mask == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::Wiped<uint8_t[QUIC_HDR_PROT_SAMPLE_LEN]> block;
    int outl = 0;
    switch (hpr->cipher_id) {
    case QUIC_HP_CIPHER_AES_128:
    case QUIC_HP_CIPHER_AES_256:
        // RFC 9001 section 5.4.3: one AES block of the sample.
        if (sample_len < QUIC_HDR_PROT_SAMPLE_LEN) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        // Null cipher and key keep those set at init and only restart the operation.
        if (!EVP_CipherInit_ex(hpr->cipher_ctx, nullptr, nullptr, nullptr, nullptr, 1) ||
            !EVP_EncryptUpdate(hpr->cipher_ctx, block.v, &outl, sample, QUIC_HDR_PROT_SAMPLE_LEN) ||
            outl != static_cast<int>(QUIC_HDR_PROT_SAMPLE_LEN)) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
            return 0;
        }
        break;
    case QUIC_HP_CIPHER_CHACHA20: {
        // RFC 9001 section 5.4.4: the sample is the counter and nonce, the
        // mask five bytes of key stream.
        if (sample_len < QUIC_HDR_PROT_SAMPLE_LEN) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        // Encrypting zeros yields the key stream itself. The sample goes in as the 16-byte IV,
        // which holds the block counter and the nonce.
        static constexpr uint8_t kZeros[5] = {0, 0, 0, 0, 0};
        if (!EVP_CipherInit_ex(hpr->cipher_ctx, nullptr, nullptr, nullptr, sample, 1) ||
            !EVP_EncryptUpdate(hpr->cipher_ctx, block.v, &outl, kZeros, sizeof kZeros) || outl != 5) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
            return 0;
        }
        break;
    }
    default:
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    std::memcpy(mask, block.v, 5);
    return 1;
}

namespace {

// The first byte's protected bits: four of a long header, five of a short.
uint8_t first_byte_mask(uint8_t b0) { return (b0 & 0x80) != 0 ? 0x0F : 0x1F; }

}  // namespace

// Masks the first byte and the number in place. The mask is made before either is touched, so a
// failure leaves both as they were.
int kvrl_quic_hdr_protector_protect_fields(QUIC_HDR_PROTECTOR *hpr, const uint8_t *sample, size_t sample_len,
                                           uint8_t *first_byte, uint8_t *pn_bytes) {
    if (first_byte == nullptr || pn_bytes == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::Wiped<uint8_t[5]> mask;
    if (!hdr_generate_mask(hpr, sample, sample_len, mask.v)) {
        return 0;
    }
    // The length has to be read before the first byte is masked, because its two low bits are
    // among those changed. For 0x41 it is 2, so mask bytes 1 and 2 are used.
    const size_t pn_len = (*first_byte & 3) + 1;
    for (size_t i = 0; i < pn_len; ++i) {
        pn_bytes[i] ^= mask.v[i + 1];
    }
    *first_byte ^= mask.v[0] & first_byte_mask(*first_byte);
    return 1;
}

// Runs in the reverse order of protecting: the first byte is unmasked first, as only then do its
// low bits give the number's length. The top bit, which selects the mask width, is not itself
// masked, so both directions choose the same width.
int kvrl_quic_hdr_protector_unprotect_fields(QUIC_HDR_PROTECTOR *hpr, const uint8_t *sample, size_t sample_len,
                                             uint8_t *first_byte, uint8_t *pn_bytes) {
    if (first_byte == nullptr || pn_bytes == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::Wiped<uint8_t[5]> mask;
    if (!hdr_generate_mask(hpr, sample, sample_len, mask.v)) {
        return 0;
    }
    *first_byte ^= mask.v[0] & first_byte_mask(*first_byte);
    const size_t pn_len = (*first_byte & 3) + 1;
    for (size_t i = 0; i < pn_len; ++i) {
        pn_bytes[i] ^= mask.v[i + 1];
    }
    return 1;
}

// Call this once the payload holds its final ciphertext, since the sample is read from there; a
// later change to it would leave the receiver with a different mask.
int kvrl_quic_hdr_protector_protect(QUIC_HDR_PROTECTOR *hpr, QUIC_PACKET_HEADER_POSITIONS *pos) {
    if (pos == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return kvrl_quic_hdr_protector_protect_fields(hpr, pos->sample, pos->sample_length, pos->start, pos->pn_field);
}

// Takes the positions from a partial decode and changes the packet's own bytes, so the buffer
// under the reader must be writable although the reader exposes it as const.
int kvrl_quic_hdr_protector_unprotect(QUIC_HDR_PROTECTOR *hpr, QUIC_PACKET_HEADER_POSITIONS *pos) {
    if (pos == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return kvrl_quic_hdr_protector_unprotect_fields(hpr, pos->sample, pos->sample_length, pos->start, pos->pn_field);
}

// The Retry integrity tag.

namespace {

// RFC 9001 section 5.8: the fixed key and nonce of version 1.
constexpr uint8_t kRetryKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

// The pseudo-packet's prefix: the original id behind its length, then the
// Retry header without its token: 21 + 47 bytes at most.  The token goes to
// the AEAD separately, so no token is too long: the port's Retry tokens
// (up to 181 bytes) behind long connection ids would not fit a
// pseudo-packet buffer of a few ids' size, and the Retry would never be
// sent.
constexpr size_t kPseudoPrefixMax = 1 + QUIC_MAX_CONN_ID_LEN + 7 + 2 * QUIC_MAX_CONN_ID_LEN;

// A null output pointer marks the input as associated data. With n zero there is no call at all,
// so an absent token may be passed as null.
bool add_aad(EVP_CIPHER_CTX *ctx, const uint8_t *p, size_t n) {
    // The AEAD takes an int length per call.
    while (n != 0) {
        const size_t chunk = n > 0x40000000 ? 0x40000000 : n;
        int outl = 0;
        if (!EVP_EncryptUpdate(ctx, nullptr, &outl, p, static_cast<int>(chunk))) {
            return false;
        }
        p += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace

// The tag is AES-128-GCM over no plaintext, with the pseudo-packet as associated data. client_dcid
// is the destination id of the client's first Initial, which is not in the Retry itself, so only
// someone who saw that packet can match it.
int kvrl_quic_calculate_retry_integrity_tag(KVRL_LIB_CTX *libctx, const char *propq, const QUIC_PACKET_HEADER *hdr,
                                            const QUIC_CONN_ID *client_dcid, uint8_t *tag) {
    if (hdr == nullptr || hdr->packet_type != QUIC_PACKET_TYPE_RETRY || hdr->version == 0 ||
        hdr->payload_length < QUIC_RETRY_INTEGRITY_TAG_LEN || hdr->payload == nullptr || client_dcid == nullptr ||
        tag == nullptr || client_dcid->id_length > QUIC_MAX_CONN_ID_LEN) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The copy drops token and payload so that the encoder writes only the fixed part of the
    // header into the small prefix buffer.
    QUIC_PACKET_HEADER h = *hdr;
    h.payload_length = 0;
    h.token = nullptr;
    h.token_length = 0;
    uint8_t prefix[kPseudoPrefixMax];
    kvrl::PacketWriter w;
    if (!w.init_fixed(prefix)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return 0;
    }
    w.put_u8(client_dcid->id_length);
    w.put(std::span<const uint8_t>(client_dcid->id_bytes, client_dcid->id_length));
    if (!w.ok()) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // A token length without its bytes is a header the encoder refuses:
    // like any header it cannot write, no error of its own.
    if (!kvrl_quic_wire_write_header(w.raw(), h.dcid.id_length, &h, nullptr) ||
        (hdr->token_length != 0 && hdr->token == nullptr)) {
        return 0;
    }
    const size_t prefix_len = w.total();

    Cipher gcm(EVP_CIPHER_fetch(libctx, "AES-128-GCM", propq));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int outl = 0;
    // For a received Retry these are the token bytes ahead of the tag. A sender that passes the
    // token in hdr->token and a 16-byte payload gets 0. The last 16 payload bytes are not read
    // here, so the tag may be unset.
    const size_t rest = static_cast<size_t>(hdr->payload_length) - QUIC_RETRY_INTEGRITY_TAG_LEN;
    if (gcm == nullptr || ctx == nullptr ||
        !EVP_EncryptInit_ex2(ctx.get(), gcm.get(), kRetryKey, kRetryNonce, nullptr) ||
        !add_aad(ctx.get(), prefix, prefix_len) ||
        !add_aad(ctx.get(), hdr->token, static_cast<size_t>(hdr->token_length)) ||
        !add_aad(ctx.get(), hdr->payload, rest) || !EVP_EncryptFinal_ex(ctx.get(), nullptr, &outl) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, QUIC_RETRY_INTEGRITY_TAG_LEN, tag)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_EVP_LIB);
        return 0;
    }
    return 1;
}

// Recomputes the tag from the received packet and compares it with the one at the payload's end. A
// packet too short for a tag returns 0 without raising an error, whereas the calculation would
// raise one.
int kvrl_quic_validate_retry_integrity_tag(KVRL_LIB_CTX *libctx, const char *propq, const QUIC_PACKET_HEADER *hdr,
                                           const QUIC_CONN_ID *client_dcid) {
    if (hdr == nullptr || hdr->payload_length < QUIC_RETRY_INTEGRITY_TAG_LEN || hdr->payload == nullptr) {
        return 0;
    }
    uint8_t tag[QUIC_RETRY_INTEGRITY_TAG_LEN];
    if (!kvrl_quic_calculate_retry_integrity_tag(libctx, propq, hdr, client_dcid, tag)) {
        return 0;
    }
    const uint8_t *got = hdr->payload + hdr->payload_length - QUIC_RETRY_INTEGRITY_TAG_LEN;
    // The comparison gives 0 for equal tags, so the result is turned round to return 1 on a match.
    return CRYPTO_mem_differ(got, tag, QUIC_RETRY_INTEGRITY_TAG_LEN) == 0 ? 1 : 0;
}
