// DER values written outside the ASN.1 codec (X.690), and the DSA/ECDSA
// signature value SEQUENCE { INTEGER r, INTEGER s }.
//
// The DER writer works on backward packet writers (or backward counting
// writers, to measure): a value is produced contents first, then its
// length octets (written in front by the sub-packet close), then its
// identifier.  Callers therefore emit the components of a structure last
// component first.  Every call takes a context tag: 0 to 30 wraps the value
// in an explicit [n] (constructed, context-specific), a negative tag means
// none, and a tag above 30 fails.
//
// Every call returns 1 on success and 0 on failure and raises nothing; the
// writer is left where the failing step left it (discard it).
#pragma once

#include "internal/packet.h"

#include <cstddef>
#include <cstdint>

constexpr unsigned char KVRL_DER_BOOLEAN = 0x01;
constexpr unsigned char KVRL_DER_INTEGER = 0x02;
constexpr unsigned char KVRL_DER_OCTET_STRING = 0x04;
constexpr unsigned char KVRL_DER_NULL = 0x05;
constexpr unsigned char KVRL_DER_SEQUENCE = 0x30;
constexpr unsigned char KVRL_DER_CONTEXT = 0xA0;  // | n for [n], constructed

// Writes the magnitude of *value big-endian and reports its most
// significant byte in *top.
typedef int (*kvrl_der_content_fn)(KVRL_PKT_WRITER *pkt, const void *value, unsigned int *top);

extern "C" {

// A SEQUENCE: open, write the components last first, close.  A caller that
// wants an empty SEQUENCE to vanish sets KVRL_PKT_FLAG_DROP_EMPTY on it
// after opening it; its context tag then vanishes with it.
int kvrl_der_open_sequence(KVRL_PKT_WRITER *pkt, int tag);
int kvrl_der_close_sequence(KVRL_PKT_WRITER *pkt, int tag);
// Bytes that are already DER, inside the optional context tag.
int kvrl_der_put_encoded(KVRL_PKT_WRITER *pkt, int tag, const unsigned char *der, size_t der_len);
int kvrl_der_put_octet_string(KVRL_PKT_WRITER *pkt, int tag, const unsigned char *data, size_t data_len);
// An OCTET STRING of the value's 4 big-endian bytes.
int kvrl_der_put_octet_string_uint32(KVRL_PKT_WRITER *pkt, int tag, uint32_t value);
// An INTEGER of a 32-bit unsigned value.
int kvrl_der_put_ulong(KVRL_PKT_WRITER *pkt, int tag, uint32_t v);
int kvrl_der_put_null(KVRL_PKT_WRITER *pkt, int tag);
int kvrl_der_put_boolean(KVRL_PKT_WRITER *pkt, int tag, int b);
// The common INTEGER writer: a 0x00 goes in front of a magnitude whose top
// bit is set, so that the value stays positive (X.690 8.3).
int kvrl_der_put_integer(KVRL_PKT_WRITER *pkt, int tag, kvrl_der_content_fn content, const void *value);
// Content writer of a uint32_t: the minimal number of bytes (1 for zero).
int kvrl_der_uint32_content(KVRL_PKT_WRITER *pkt, const void *value, unsigned int *top);

// Content writer of a BIGNUM.
int kvrl_der_bn_content(KVRL_PKT_WRITER *pkt, const void *value, unsigned int *top);
// An INTEGER of a non-negative number (zero writes 02 01 00).
int kvrl_der_put_bn(KVRL_PKT_WRITER *pkt, int tag, const struct bignum_st *v);

// Signature helpers (forward writers).  DER length octets of up to 0xFFFF.
int kvrl_encode_der_length(KVRL_PKT_WRITER *pkt, size_t cont_len);
// Reads DER length octets (short form, 0x81 or 0x82) and hands out the
// contents as *subpkt; the long forms are accepted even where the short
// form would do.
int kvrl_decode_der_length(kvrl::PacketReader *pkt, kvrl::PacketReader *subpkt);
// An INTEGER of a non-negative number: 0x02, the length, the contents.
int kvrl_encode_der_integer(KVRL_PKT_WRITER *pkt, const struct bignum_st *n);
// SEQUENCE { INTEGER r, INTEGER s }; pkt may be a counting writer, which
// then counts the whole encoding.
int kvrl_encode_dsa_sig(KVRL_PKT_WRITER *pkt, const struct bignum_st *r, const struct bignum_st *s);
// The same under the DER writers' output convention: a null out only
// measures, a null *out gets a new buffer, else the bytes go to *out,
// which is advanced.  The length, or -1 (a missing or negative number,
// memory).
int kvrl_der_sig_pair_i2d(const struct bignum_st *r, const struct bignum_st *s, unsigned char **out);
// Reads an INTEGER into n: non-empty, not negative, no redundant leading
// zero byte.
int kvrl_decode_der_integer(kvrl::PacketReader *pkt, struct bignum_st *n);
// Reads SEQUENCE { INTEGER r, INTEGER s } with nothing left inside it into
// the existing numbers r and s; returns the bytes consumed and advances
// *ppin by them, or 0 (*ppin unchanged; r and s may hold decoded values).
// Bytes after the SEQUENCE are not looked at.
size_t kvrl_decode_dsa_sig(struct bignum_st *r, struct bignum_st *s, const unsigned char **ppin, size_t len);
// The length of that SEQUENCE with r = s = q (the largest signature below
// q), 0 on failure.
int kvrl_dsa_sig_max_der_size(const struct bignum_st *q);

}  // extern "C"
