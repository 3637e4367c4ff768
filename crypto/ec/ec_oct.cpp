// Point octets and their hexadecimal text: the dispatch to the field
// kind's built-in octet routines (or a method's own), and the conversions
// to an allocated buffer and to and from text.
#include "ec_local.h"

#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// Sorts groups into two kinds for the three entry points below. With the flag set, the built-in
// routine for the field kind runs. Without it, the method's own point_encode, point_decode or
// compressed_set is called. That pointer may be null, so each entry point tests it first.
bool builtin_octets(const EC_GROUP *group) {
    return (group->method->method_flags & EC_METHOD_FLAG_BUILTIN_OCTETS) != 0;
}

// The choice is two-way: a built-in group whose field kind is not prime goes to the GF2m routines.
bool prime_kind(const EC_GROUP *group) { return group->method->field_kind == EC_FIELD_PRIME; }

}  // namespace

// Handles what does not depend on the field kind. Returns the encoded length, or 0 with an error
// raised. The caller must write the coordinates only when the flag comes back true; for infinity
// and for size queries the returned length is already the final answer.
size_t kvrl::ec::octets::begin_encode(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf,
                                      size_t len, size_t field_len, bool &coordinates) {
    coordinates = false;
    // Tested ahead of infinity, so a bad form fails even where the form would not affect the
    // output.
    if (form != EC_POINT_FORM_COMPRESSED && form != EC_POINT_FORM_UNCOMPRESSED && form != EC_POINT_FORM_HYBRID) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FORM);
        return 0;
    }
    // Infinity is one zero octet in all three forms, and a null buffer still gets the length 1.
    if (EC_POINT_is_at_infinity(group, point)) {
        if (buf != nullptr) {
            if (len < 1) {
                KVRL_RAISE(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
                return 0;
            }
            buf[0] = 0;
        }
        return 1;
    }
    const size_t ret = length(form, field_len);
    // A size query: len is ignored and the flag stays false.
    if (buf == nullptr) {
        return ret;
    }
    if (len < ret) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    coordinates = true;
    return ret;
}

// Has three results: 0 is an error, 2 means the point was set to infinity and nothing is left to
// read, and 1 means that form and y_bit are set and the coordinates follow.
int kvrl::ec::octets::begin_decode(const EC_GROUP *group, EC_POINT *point, const unsigned char *buf, size_t len,
                                   size_t field_len, int &form, int &y_bit) {
    if (len == 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    // The low bit of the first octet is the y bit and the rest is the form: 0x03 gives form 2 and
    // y_bit 1.
    form = buf[0] & ~1;
    y_bit = buf[0] & 1;
    // A y bit is accepted only with the compressed and hybrid forms, so a leading 0x01 (form 0,
    // y_bit 1) is refused.
    if ((form != 0 && form != EC_POINT_FORM_COMPRESSED && form != EC_POINT_FORM_UNCOMPRESSED &&
         form != EC_POINT_FORM_HYBRID) ||
        ((form == 0 || form == EC_POINT_FORM_UNCOMPRESSED) && y_bit != 0)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    if (form == 0) {
        if (len != 1) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
            return 0;
        }
        return EC_POINT_set_to_infinity(group, point) ? 2 : 0;
    }
    // The length must match exactly, so trailing octets are an error and a caller that gets 1 can
    // read whole coordinates.
    if (len != length(form, field_len)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    return 1;
}

// Writes v big-endian into exactly field_len octets. With field_len 4 and v 0x1234, n is 2, so the
// output is 00 00 12 34.
bool kvrl::ec::octets::put_padded(unsigned char *out, const BIGNUM *v, size_t field_len) {
    const size_t n = static_cast<size_t>(BN_num_bytes(v));
    // Must come before the subtractions below, which are unsigned and would wrap to a huge count.
    if (n > field_len) {
        return false;
    }
    for (size_t i = 0; i < field_len - n; ++i) {
        out[i] = 0;
    }
    return BN_bn2bin(v, out + (field_len - n)) == static_cast<int>(n);
}

extern "C" {

size_t EC_POINT_point2oct(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf, size_t len,
                          BN_CTX *ctx) {
    if (point == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A method with neither the flag nor its own encoder is refused here, so the call through the
    // pointer below never meets null.
    if (!builtin_octets(group) && group->method->point_encode == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!kvrl::ec::compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    if (!builtin_octets(group)) {
        return group->method->point_encode(group, point, form, buf, len, ctx);
    }
    return prime_kind(group) ? kvrl_ec_GFp_simple_point2oct(group, point, form, buf, len, ctx)
                             : kvrl_ec_GF2m_simple_point2oct(group, point, form, buf, len, ctx);
}

int EC_POINT_oct2point(const EC_GROUP *group, EC_POINT *point, const unsigned char *buf, size_t len, BN_CTX *ctx) {
    if (!builtin_octets(group) && group->method->point_decode == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!kvrl::ec::compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    if (!builtin_octets(group)) {
        return group->method->point_decode(group, point, buf, len, ctx);
    }
    return prime_kind(group) ? kvrl_ec_GFp_simple_oct2point(group, point, buf, len, ctx)
                             : kvrl_ec_GF2m_simple_oct2point(group, point, buf, len, ctx);
}

int EC_POINT_set_compressed_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, int y_bit,
                                        BN_CTX *ctx) {
    if (!builtin_octets(group) && group->method->compressed_set == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!kvrl::ec::compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    if (!builtin_octets(group)) {
        return group->method->compressed_set(group, point, x, y_bit, ctx);
    }
    return prime_kind(group) ? kvrl_ec_GFp_simple_set_compressed_coordinates(group, point, x, y_bit, ctx)
                             : kvrl_ec_GF2m_simple_set_compressed_coordinates(group, point, x, y_bit, ctx);
}

// Encodes twice, first with a null buffer to learn the length and then into a buffer of that size.
// The caller owns the buffer, and *out is written only on success. Since infinity has length 1, a
// result of 0 can only mean failure.
size_t EC_POINT_to_alloc_octets(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char **out,
                                BN_CTX *ctx) {
    const size_t len = EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr);
    if (len == 0) {
        return 0;
    }
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (buf == nullptr) {
        return 0;
    }
    // This can fail after a good size query, because only now are coordinates produced.
    if (EC_POINT_point2oct(group, point, form, buf, len, ctx) == 0) {
        KVRL_FREE(buf);
        return 0;
    }
    *out = buf;
    return len;
}

char *EC_POINT_to_hex(const EC_GROUP *group, const EC_POINT *point, int form, BN_CTX *ctx) {
    unsigned char *buf = nullptr;
    const size_t len = EC_POINT_to_alloc_octets(group, point, form, &buf, ctx);
    if (len == 0) {
        return nullptr;
    }
    // Two digits for each octet and the terminator, with one char to spare: 65 octets take 131 of
    // 132. If this allocation fails, the octets are still freed and null is returned.
    auto *text = static_cast<char *>(KVRL_MALLOC(2 * len + 2));
    if (text != nullptr) {
        char *p = text;
        for (size_t i = 0; i < len; ++i) {
            p += kvrl_byte_to_hex(p, buf[i]);
        }
        *p = '\0';
    }
    KVRL_FREE(buf);
    return text;
}

// Decodes into the caller's point, or into a new one that the caller then owns. Null means
// failure.
EC_POINT *EC_POINT_from_hex(const EC_GROUP *group, const char *hex, EC_POINT *point, BN_CTX *ctx) {
    if (group == nullptr || hex == nullptr) {
        return nullptr;
    }
    EC_POINT *made = nullptr;
    if (point == nullptr) {
        point = made = EC_POINT_new(group);
        if (point == nullptr) {
            return nullptr;
        }
    }
    const size_t cap = std::strlen(hex) / 2;
    // Empty text still asks for one byte, since a zero-size allocation may return null and look
    // like a lack of memory.
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(cap == 0 ? 1 : cap));
    size_t len = 0;
    bool ok = buf != nullptr && KOVREL_hex_parse_into(buf, cap, &len, hex, '\0') &&
              EC_POINT_oct2point(group, point, buf, len, ctx);
    if (buf != nullptr) {
        KVRL_CLEAR_FREE(buf, len);
    }
    if (!ok) {
        // Only a point made here is released; one passed in stays with the caller even on failure.
        EC_POINT_wipe_release(made);
        return nullptr;
    }
    return point;
}

}  // extern "C"
