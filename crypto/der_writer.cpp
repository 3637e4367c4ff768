// The DER writer over backward packet writers, and the length octets of
// the signature helpers.
#include "internal/der.h"

namespace {

// Opens the explicit [tag] around a value (nothing for a negative tag).
bool context_start(KVRL_PKT_WRITER *pkt, int tag) {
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
    return context_start(pkt, tag) && kvrl_pkt_writer_open_sub(pkt) && fill() && kvrl_pkt_writer_close_sub(pkt) &&
           kvrl_pkt_writer_put_uint(pkt, id, 1) && context_end(pkt, tag);
}

}  // namespace

extern "C" {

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

int kvrl_der_uint32_content(KVRL_PKT_WRITER *pkt, const void *value, unsigned int *top) {
    const uint32_t v = *static_cast<const uint32_t *>(value);
    size_t n = 1;
    while (n < 4 && (v >> (8 * n)) != 0) {
        ++n;
    }
    *top = (v >> (8 * (n - 1))) & 0xFF;
    return kvrl_pkt_writer_put_uint(pkt, v, n);
}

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

int kvrl_decode_der_length(kvrl::ByteReader *pkt, kvrl::ByteReader *subpkt) {
    kvrl::ByteReader r = *pkt;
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
        return 0;
    }
    if (!r.sub(static_cast<size_t>(len), *subpkt)) {
        return 0;
    }
    *pkt = r;
    return 1;
}

}  // extern "C"
