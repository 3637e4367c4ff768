// QUIC version 1 packet headers (RFC 9000 section 17): decoding and
// encoding, packet-number truncation and expansion, header protection
// (RFC 9001 section 5.4) and the Retry integrity tag (RFC 9001 section 5.8).
//
// The codec functions return 1 or 0 and raise nothing: the caller decides
// what a malformed packet means (the receive layer drops it).  The header
// protector and the Retry tag functions raise their errors with library SSL.
#pragma once

#include "quic_types.h"

#include <kovrel/evp.h>

#include "internal/packet.h"

#include <cstddef>
#include <cstdint>

// A decoded header, or one to be encoded.  The eight bit fields share one
// 32-bit word, most significant first.
struct QUIC_PACKET_HEADER {
    uint32_t packet_type : 8;    // QUIC_PACKET_TYPE_*
    uint32_t spin : 1;           // short header's spin bit
    uint32_t key_phase : 1;      // short header's key phase
    uint32_t pn_length : 4;      // 1 to 4; 0 without a packet number or in partial mode
    uint32_t partial : 1;        // decoded in partial mode
    uint32_t fixed_bit : 1;      // 0x40 of the first byte
    uint32_t retry_bits : 4;     // a Retry's low four bits
    uint32_t reserved_bits : 2;  // 0x0C (long) or 0x18 (short), shifted down
    uint32_t version;            // 0 for short headers and Version Negotiation
    QUIC_CONN_ID dcid;
    QUIC_CONN_ID scid;     // empty in a short header
    uint8_t pn_bytes[4];   // truncated packet number, big-endian, first pn_length used
    const uint8_t *token;  // Initial (or, when encoding, Retry) token; null when empty
    uint64_t token_length;
    uint64_t payload_length;  // bytes after the packet number
    const uint8_t *payload;   // null when not located
};

// Where header protection applies in a packet.
struct QUIC_PACKET_HEADER_POSITIONS {
    uint8_t *start;        // the packet's first byte
    uint8_t *sample;       // 4 bytes after the start of the packet number
    size_t sample_length;  // bytes available from sample on
    uint8_t *pn_field;     // null for Retry and Version Negotiation
};

// Bits of the decoder's failure-cause word.
constexpr uint64_t QUIC_HEADER_FAIL_DECODE = 1;   // the header was not decoded
constexpr uint64_t QUIC_HEADER_FAIL_VERSION = 2;  // a long header of a version other than 0 and 1

// Decodes one header at the reader's position.  short_conn_id_len is the
// length of the destination id of short headers.  In partial mode (the
// first pass over a still protected packet) neither the protected bits of
// the first byte nor the packet number are read, and a 4-byte packet
// number is assumed.  With nodata the payload is not located and the
// reader stays after the packet number.  On success the reader stands
// after the packet; pos (when given) locates the protected fields, the
// sample length reaching to the end of the reader's input.  *fail (when
// given) is 0 on success, else QUIC_HEADER_FAIL_DECODE, with
// QUIC_HEADER_FAIL_VERSION added for an unsupported version, in which case
// version, dcid and scid are filled in.
int kvrl_quic_wire_read_header(KVRL_PKT_READER *pkt, size_t short_conn_id_len, int partial, int nodata,
                               QUIC_PACKET_HEADER *hdr, QUIC_PACKET_HEADER_POSITIONS *pos, uint64_t *fail);

// Appends the header (everything before the payload; the caller writes the
// payload into the room made for payload_length).  Positions need a writer
// over a fixed buffer.  1 or 0.
int kvrl_quic_wire_write_header(KVRL_PKT_WRITER *pkt, size_t short_conn_id_len, const QUIC_PACKET_HEADER *hdr,
                                QUIC_PACKET_HEADER_POSITIONS *pos);

// The bytes kvrl_quic_wire_write_header writes before the payload; 0 when
// the header cannot be encoded.
size_t kvrl_quic_wire_header_encoded_len(size_t short_conn_id_len, const QUIC_PACKET_HEADER *hdr);

// The destination id of a datagram's first packet: 1, or 0 when the
// datagram cannot hold one.
int kvrl_quic_wire_peek_dest_conn_id(const uint8_t *buf, size_t buf_len, size_t short_conn_id_len, QUIC_CONN_ID *dcid);

// RFC 9000 appendix A.3: the full packet number of a truncated one of
// pn_len (1 to 4) bytes, given the largest number received so far.  1, or
// 0 for another length.
int kvrl_quic_wire_expand_pn(const uint8_t *enc_pn, size_t enc_pn_len, uint64_t largest_pn, uint64_t *res);

// RFC 9000 appendix A.2: the bytes (1 to 4) packet number pn needs when
// the largest acknowledged number is largest_acked (all ones: none).
size_t kvrl_quic_wire_choose_pn_len(uint64_t pn, uint64_t largest_acked);

// Writes the low enc_pn_len (1 to 4) bytes of pn big-endian; 1 or 0.
int kvrl_quic_wire_write_pn(uint64_t pn, uint8_t *enc_pn, size_t enc_pn_len);

// Header-protection ciphers.
constexpr uint32_t QUIC_HP_CIPHER_AES_128 = 1;   // "AES-128-ECB"
constexpr uint32_t QUIC_HP_CIPHER_AES_256 = 2;   // "AES-256-ECB"
constexpr uint32_t QUIC_HP_CIPHER_CHACHA20 = 3;  // "ChaCha20"

// The smallest sample a mask is made from (RFC 9001 section 5.4.2).
constexpr size_t QUIC_HDR_PROT_SAMPLE_LEN = 16;

struct QUIC_HDR_PROTECTOR {
    KVRL_LIB_CTX *libctx;        // not owned
    const char *propq;           // not owned
    EVP_CIPHER_CTX *cipher_ctx;  // owned; holds the key
    EVP_CIPHER *cipher;          // owned
    uint32_t cipher_id;          // QUIC_HP_CIPHER_*
};

// Sets up hpr with key (key_len must be the cipher's key length).  An
// unknown id raises "unsupported", any cipher failure "EVP lib".  1 or 0.
int kvrl_quic_hdr_protector_init(QUIC_HDR_PROTECTOR *hpr, KVRL_LIB_CTX *libctx, const char *propq, uint32_t cipher_id,
                                 const uint8_t *key, size_t key_len);
// Frees the cipher and its context (which wipes the key); safe on a
// protector that was never set up (all zero).
void kvrl_quic_hdr_protector_cleanup(QUIC_HDR_PROTECTOR *hpr);

// The 5-byte mask of a sample of at least 16 bytes ("passed invalid
// argument" for a shorter one).  1 or 0.
int hdr_generate_mask(QUIC_HDR_PROTECTOR *hpr, const uint8_t *sample, size_t sample_len, uint8_t *mask);

// Apply or remove protection in place at the given positions; 1 or 0.
int kvrl_quic_hdr_protector_protect(QUIC_HDR_PROTECTOR *hpr, QUIC_PACKET_HEADER_POSITIONS *pos);
int kvrl_quic_hdr_protector_unprotect(QUIC_HDR_PROTECTOR *hpr, QUIC_PACKET_HEADER_POSITIONS *pos);
int kvrl_quic_hdr_protector_protect_fields(QUIC_HDR_PROTECTOR *hpr, const uint8_t *sample, size_t sample_len,
                                           uint8_t *first_byte, uint8_t *pn_bytes);
int kvrl_quic_hdr_protector_unprotect_fields(QUIC_HDR_PROTECTOR *hpr, const uint8_t *sample, size_t sample_len,
                                             uint8_t *first_byte, uint8_t *pn_bytes);

// The Retry integrity tag of RFC 9001 section 5.8 over the pseudo-packet
// (client_dcid, then the Retry header and its token).  A Retry built for
// sending has its token in token/token_length and a payload of 16 bytes
// for the tag; a decoded one has the token and tag in its payload: both
// give the same tag.  Errors: "passed invalid argument" for a header that
// is no Retry or lacks room for the tag, "EVP lib".  1 or 0.
int kvrl_quic_calculate_retry_integrity_tag(KVRL_LIB_CTX *libctx, const char *propq, const QUIC_PACKET_HEADER *hdr,
                                            const QUIC_CONN_ID *client_dcid, uint8_t *tag);
// 1 when the last 16 bytes of hdr's payload are the right tag (compared in
// constant time), else 0.
int kvrl_quic_validate_retry_integrity_tag(KVRL_LIB_CTX *libctx, const char *propq, const QUIC_PACKET_HEADER *hdr,
                                           const QUIC_CONN_ID *client_dcid);

constexpr size_t QUIC_RETRY_INTEGRITY_TAG_LEN = 16;
