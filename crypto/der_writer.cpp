// The DER writer over backward packet writers, and the length octets of
// the signature helpers.
#include "internal/der.h"

#include <kovrel/bn.h>
#include <kovrel/buffer.h>

#include "internal/bn.h"

namespace {

// Opens the explicit [tag] around a value (nothing for a negative tag).
bool context_start(KVRL_PKT_WRITER *pkt, int tag) {
    // The identifier is a single byte with the tag number in its low five bits, where 31 announces
    // a multi-byte tag, so 30 is the largest number that fits.
    if (tag > 30) {
        return false;
    }
    return tag < 0 || kvrl_pkt_writer_open_sub(pkt) != 0;
}

// Closes the explicit [tag]: its length octets, then its identifier, unless
// the tag's contents vanished (an empty value flagged to be dropped).
bool context_end(KVRL_PKT_WRITER *pkt, int tag) {
    if (tag < 0) {
        return true;
    }
    // Closing a sub-packet that is kept adds at least one length octet, so an unchanged total can
    // only mean that it was dropped. Writing the identifier then would leave a tag with no length
    // or value.
    size_t before = 0, after = 0;
    if (!kvrl_pkt_writer_total(pkt, &before) || !kvrl_pkt_writer_close_sub(pkt) ||
        !kvrl_pkt_writer_total(pkt, &after)) {
        return false;
    }
    return before == after || kvrl_pkt_writer_put_uint(pkt, KVRL_DER_CONTEXT | unsigned(tag), 1) != 0;
}

// A primitive value: contents (written by fill), length, identifier.
template <class F>
int put_primitive(KVRL_PKT_WRITER *pkt, int tag, unsigned char id, F fill) {
    // The writer runs backward, so the steps read in reverse of the output: contents, then length,
    // then identifier, then the same for the outer tag. The && chain stops at the first failure.
    return context_start(pkt, tag) && kvrl_pkt_writer_open_sub(pkt) && fill() && kvrl_pkt_writer_close_sub(pkt) &&
           kvrl_pkt_writer_put_uint(pkt, id, 1) && context_end(pkt, tag);
}

}  // namespace

extern "C" {

// Fields between this call and kvrl_der_close_sequence must be written last one first. The close
// call needs the same tag, since it decides whether a second sub-packet has to be closed.
int kvrl_der_open_sequence(KVRL_PKT_WRITER *pkt, int tag) {
    return context_start(pkt, tag) && kvrl_pkt_writer_open_sub(pkt);
}

int kvrl_der_close_sequence(KVRL_PKT_WRITER *pkt, int tag) {
    size_t before = 0, after = 0;
    if (!kvrl_pkt_writer_total(pkt, &before) || !kvrl_pkt_writer_close_sub(pkt) ||
        !kvrl_pkt_writer_total(pkt, &after)) {
        return 0;
    }
    if (before == after) {
        // The sequence was dropped: so is the sub-packet around it.
        if (!kvrl_pkt_writer_set_sub_flags(pkt, KVRL_PKT_FLAG_DROP_EMPTY)) {
            return 0;
        }
    } else if (!kvrl_pkt_writer_put_uint(pkt, KVRL_DER_SEQUENCE, 1)) {
        return 0;
    }
    return context_end(pkt, tag);
}

// The bytes in der must already be a complete encoding, as no identifier or length is added apart
// from those of the explicit tag.
int kvrl_der_put_encoded(KVRL_PKT_WRITER *pkt, int tag, const unsigned char *der, size_t der_len) {
    return context_start(pkt, tag) && kvrl_pkt_writer_put_data(pkt, der, der_len) && context_end(pkt, tag);
}

int kvrl_der_put_octet_string(KVRL_PKT_WRITER *pkt, int tag, const unsigned char *data, size_t data_len) {
    return put_primitive(pkt, tag, KVRL_DER_OCTET_STRING,
                         [&] { return kvrl_pkt_writer_put_data(pkt, data, data_len) != 0; });
}

int kvrl_der_put_octet_string_uint32(KVRL_PKT_WRITER *pkt, int tag, uint32_t value) {
    return put_primitive(pkt, tag, KVRL_DER_OCTET_STRING, [&] { return kvrl_pkt_writer_put_uint(pkt, value, 4) != 0; });
}

int kvrl_der_put_null(KVRL_PKT_WRITER *pkt, int tag) {
    return put_primitive(pkt, tag, KVRL_DER_NULL, [] { return true; });
}

int kvrl_der_put_boolean(KVRL_PKT_WRITER *pkt, int tag, int b) {
    // X.690 11.1: DER writes TRUE as 0xFF.
    return put_primitive(pkt, tag, KVRL_DER_BOOLEAN,
                         [&] { return kvrl_pkt_writer_put_uint(pkt, b ? 0xFF : 0x00, 1) != 0; });
}

// Writes the shortest big-endian form and reports its first byte in *top, from which
// kvrl_der_put_integer decides on a sign byte. For 0x1234, n stops at 2 and *top is 0x12; for 0
// one zero byte is written.
int kvrl_der_uint32_content(KVRL_PKT_WRITER *pkt, const void *value, unsigned int *top) {
    const uint32_t v = *static_cast<const uint32_t *>(value);
    size_t n = 1;
    // The bound n < 4 also keeps the shift at 24 or less; shifting a 32-bit value by 32 would be
    // undefined.
    while (n < 4 && (v >> (8 * n)) != 0) {
        ++n;
    }
    *top = (v >> (8 * (n - 1))) & 0xFF;
    return kvrl_pkt_writer_put_uint(pkt, v, n);
}

// A top bit set in the first content byte would make the INTEGER negative, so 128 is written as 02
// 02 00 80, while 127 is just 02 01 7F.
int kvrl_der_put_integer(KVRL_PKT_WRITER *pkt, int tag, kvrl_der_content_fn content, const void *value) {
    return put_primitive(pkt, tag, KVRL_DER_INTEGER, [&] {
        unsigned int top = 0;
        if (!content(pkt, value, &top)) {
            return false;
        }
        // Written backward: the 0x00 lands in front of the magnitude.
        return (top & 0x80) == 0 || kvrl_pkt_writer_put_uint(pkt, 0, 1) != 0;
    });
}

int kvrl_der_put_ulong(KVRL_PKT_WRITER *pkt, int tag, uint32_t v) {
    return kvrl_der_put_integer(pkt, tag, kvrl_der_uint32_content, &v);
}

int kvrl_der_bn_content(KVRL_PKT_WRITER *pkt, const void *value, unsigned int *top) {
    const auto *bn = static_cast<const BIGNUM *>(value);
    const int n = BN_num_bytes(bn);
    // Zero has no bytes in a BIGNUM and is refused here; kvrl_der_put_bn sends it through
    // kvrl_der_put_ulong, which writes the one 0x00 that DER requires.
    if (n <= 0) {
        return 0;
    }
    // The top content byte: byte n - 1 counted from the least significant.
    const BN_ULONG w = bn_get_words(bn)[(n - 1) / BN_BYTES];
    *top = (w >> (8 * ((n - 1) % BN_BYTES))) & 0xFF;
    // p stays null when the writer only counts. *top was set before this point, so the counted
    // size still includes a sign byte if one is needed.
    unsigned char *p = nullptr;
    if (!kvrl_pkt_writer_claim(pkt, size_t(n), &p)) {
        return 0;
    }
    return p == nullptr || BN_bn2bin(bn, p) == n;
}

int kvrl_der_put_bn(KVRL_PKT_WRITER *pkt, int tag, const struct bignum_st *v) {
    if (v == nullptr || BN_is_negative(v)) {
        return 0;
    }
    if (BN_is_zero(v)) {
        return kvrl_der_put_ulong(pkt, tag, 0);
    }
    return kvrl_der_put_integer(pkt, tag, kvrl_der_bn_content, v);
}

// Unlike the functions above, this and the signature helpers below write forward, first octet
// first. Lengths take the shortest form: 100 gives 64, 200 gives 81 C8 and 300 gives 82 01 2C.
int kvrl_encode_der_length(KVRL_PKT_WRITER *pkt, size_t cont_len) {
    if (cont_len > 0xFFFF) {
        return 0;
    }
    if (cont_len > 0xFF) {
        return kvrl_pkt_writer_put_uint(pkt, 0x82, 1) && kvrl_pkt_writer_put_uint(pkt, cont_len, 2);
    }
    if (cont_len > 0x7F) {
        return kvrl_pkt_writer_put_uint(pkt, 0x81, 1) && kvrl_pkt_writer_put_uint(pkt, cont_len, 1);
    }
    return kvrl_pkt_writer_put_uint(pkt, cont_len, 1);
}

int kvrl_decode_der_length(kvrl::PacketReader *pkt, kvrl::PacketReader *subpkt) {
    // Reading goes through a copy, so a failure leaves *pkt where it was.
    kvrl::PacketReader r = *pkt;
    uint8_t first = 0;
    uint64_t len = 0;
    if (!r.get_u8(first)) {
        return 0;
    }
    if (first < 0x80) {
        len = first;
    } else if (first == 0x81) {
        if (!r.get_be(len, 1)) {
            return 0;
        }
    } else if (first == 0x82) {
        if (!r.get_be(len, 2)) {
            return 0;
        }
    } else {
        // This refuses 0x80, the indefinite form that DER forbids, and lengths of three or more
        // octets, which the encoder above never writes.
        return 0;
    }
    if (!r.sub(static_cast<size_t>(len), *subpkt)) {
        return 0;
    }
    *pkt = r;
    return 1;
}

int kvrl_encode_der_integer(KVRL_PKT_WRITER *pkt, const struct bignum_st *n) {
    if (n == nullptr || BN_is_negative(n)) {
        return 0;
    }
    // (bits / 8) + 1 bytes: a number whose bit count is a multiple of 8,
    // zero included, gets a leading 0x00 (X.690 8.3.2).
    const size_t cont_len = size_t(BN_num_bits(n)) / 8 + 1;
    unsigned char *p = nullptr;
    if (!kvrl_pkt_writer_put_uint(pkt, KVRL_DER_INTEGER, 1) || !kvrl_encode_der_length(pkt, cont_len) ||
        !kvrl_pkt_writer_claim(pkt, cont_len, &p)) {
        return 0;
    }
    // The padded conversion fills all cont_len bytes and so supplies the leading 0x00: 127 has 7
    // bits and takes 1 byte, 128 has 8 bits and takes 2, 00 80.
    return p == nullptr || BN_bn2binpad(n, p, static_cast<int>(cont_len)) == static_cast<int>(cont_len);
}

// The SEQUENCE length precedes the integers, so it must be known before they are written. With r =
// 1 and s = 128 the integers take 3 and 4 bytes, and the output is 30 07 02 01 01 02 02 00 80.
int kvrl_encode_dsa_sig(KVRL_PKT_WRITER *pkt, const struct bignum_st *r, const struct bignum_st *s) {
    const bool counting = kvrl_pkt_writer_has_no_buffer(pkt) != 0;
    if (!kvrl_pkt_writer_open_sub(pkt)) {
        return 0;
    }
    // Measure the integers: on a counting writer itself, else on a
    // separate one.
    KVRL_PKT_WRITER measure{};
    KVRL_PKT_WRITER *m = pkt;
    size_t before = 0;
    if (!counting) {
        if (!kvrl_pkt_writer_init_counting(&measure, 0)) {
            return 0;
        }
        m = &measure;
    }
    size_t after = 0;
    const bool measured = kvrl_pkt_writer_total(m, &before) && kvrl_encode_der_integer(m, r) &&
                          kvrl_encode_der_integer(m, s) && kvrl_pkt_writer_total(m, &after);
    if (!counting) {
        if (!measured || !kvrl_pkt_writer_finish(&measure)) {
            kvrl_pkt_writer_discard(&measure);
            return 0;
        }
    } else if (!measured) {
        return 0;
    }
    // Taking the difference matters on a counting writer, whose total may already include earlier
    // data.
    const size_t cont_len = after - before;
    if (!kvrl_pkt_writer_put_uint(pkt, KVRL_DER_SEQUENCE, 1) || !kvrl_encode_der_length(pkt, cont_len)) {
        return 0;
    }
    // A counting writer already counted the integers while measuring; encoding them again would
    // double their share. That it counted them ahead of the header does not change the total.
    if (!counting && (!kvrl_encode_der_integer(pkt, r) || !kvrl_encode_der_integer(pkt, s))) {
        return 0;
    }
    return kvrl_pkt_writer_close_sub(pkt);
}

int kvrl_decode_der_integer(kvrl::PacketReader *pkt, struct bignum_st *n) {
    kvrl::PacketReader r = *pkt;
    kvrl::PacketReader contpkt;
    uint8_t id = 0;
    if (!r.get_u8(id) || id != KVRL_DER_INTEGER || !kvrl_decode_der_length(&r, &contpkt)) {
        return 0;
    }
    const uint8_t *c = contpkt.data();
    const size_t len = contpkt.remaining();
    // X.690 8.3.2: at least one byte, and no redundant leading zero;
    // negative values are not signatures.
    if (len == 0 || (c[0] & 0x80) != 0 || (len > 1 && c[0] == 0 && (c[1] & 0x80) == 0)) {
        return 0;
    }
    if (BN_bin2bn(c, static_cast<int>(len), n) == nullptr) {
        return 0;
    }
    *pkt = r;
    return 1;
}

// Returns the number of bytes read, or 0 on failure, when *ppin stays put but r may already hold a
// new value. Bytes after the SEQUENCE are no error; they show only as a result smaller than len.
// Bytes left over inside it are refused.
size_t kvrl_decode_dsa_sig(struct bignum_st *r, struct bignum_st *s, const unsigned char **ppin, size_t len) {
    if (len >= (size_t(1) << 31)) {
        return 0;
    }
    kvrl::PacketReader pkt(*ppin, len);
    kvrl::PacketReader contpkt;
    uint8_t id = 0;
    if (!pkt.get_u8(id) || id != KVRL_DER_SEQUENCE || !kvrl_decode_der_length(&pkt, &contpkt) ||
        !kvrl_decode_der_integer(&contpkt, r) || !kvrl_decode_der_integer(&contpkt, s) || !contpkt.empty()) {
        return 0;
    }
    const size_t consumed = len - pkt.remaining();
    *ppin += consumed;
    return consumed;
}

// Follows the i2d convention: a null out only measures, a null *out receives a new buffer that the
// caller must free, and any other *out is written to and moved past the signature. Returns the
// length, or -1 on failure.
int kvrl_der_sig_pair_i2d(const struct bignum_st *r, const struct bignum_st *s, unsigned char **out) {
    if (r == nullptr || s == nullptr) {
        return -1;
    }
    // Zeroed: a failed allocation of the buffer skips the init, and the
    // discard below must still find no sub-packet to free.
    KVRL_PKT_WRITER pkt{};
    BUF_MEM *buf = nullptr;
    bool ok;
    if (out == nullptr) {
        ok = kvrl_pkt_writer_init_counting(&pkt, 0) != 0;
    } else if (*out == nullptr) {
        buf = BUF_MEM_create();
        ok = buf != nullptr && kvrl_pkt_writer_init_buffer_len(&pkt, buf, 0) != 0;
    } else {
        // The capacity given is the largest size_t, so the writer cannot notice a short buffer;
        // the caller must have sized it beforehand, for instance with a measuring call.
        ok = kvrl_pkt_writer_init_fixed(&pkt, *out, static_cast<size_t>(-1), 0) != 0;
    }
    size_t len = 0;
    ok = ok && kvrl_encode_dsa_sig(&pkt, r, s) && kvrl_pkt_writer_total(&pkt, &len) && kvrl_pkt_writer_finish(&pkt) &&
         len <= 0x7FFFFFFF;
    if (!ok) {
        kvrl_pkt_writer_discard(&pkt);
        BUF_MEM_release(buf);
        return -1;
    }
    if (out != nullptr) {
        if (buf != nullptr) {
            *out = reinterpret_cast<unsigned char *>(buf->data);
            // The caller now owns the bytes. Detaching them first keeps the release from freeing
            // them along with the BUF_MEM.
            buf->data = nullptr;
            BUF_MEM_release(buf);
        } else {
            *out += len;
        }
    }
    return static_cast<int>(len);
}

// Both r and s are below q, so encoding q twice gives an upper bound. For a 256-bit q each integer
// has 33 content bytes and takes 35, and the 70 bytes plus a 2-byte header make 72.
int kvrl_dsa_sig_max_der_size(const struct bignum_st *q) {
    KVRL_PKT_WRITER pkt;
    size_t len = 0;
    if (!kvrl_pkt_writer_init_counting(&pkt, 0) || !kvrl_encode_dsa_sig(&pkt, q, q) ||
        !kvrl_pkt_writer_total(&pkt, &len) || !kvrl_pkt_writer_finish(&pkt)) {
        kvrl_pkt_writer_discard(&pkt);
        return 0;
    }
    return static_cast<int>(len);
}

}  // extern "C"
