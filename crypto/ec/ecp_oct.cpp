// Prime-field point octets (SEC 1 section 2.3.3 and 2.3.4): the point at
// infinity as 0x00, compressed 0x02/0x03 || x, uncompressed 0x04 || x || y
// and hybrid 0x06/0x07 || x || y, big-endian, each coordinate in
// L = ceil(bits(p) / 8) octets; and y from x and its parity.
#include "ec_local.h"

#include "internal/err.h"

using kvrl::ec::octets::put_padded;

extern "C" {

size_t kvrl_ec_GFp_simple_point2oct(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf,
                                    size_t len, BN_CTX *ctx) {
    // Rounded up to whole octets: a 521-bit p gives 66, so an uncompressed point takes 1 + 2 * 66
    // = 133.
    const size_t field_len = static_cast<size_t>(BN_num_bytes(group->field));
    bool coordinates = false;
    const size_t ret = kvrl::ec::octets::begin_encode(group, point, form, buf, len, field_len, coordinates);
    // While the flag stays false there are no coordinates to write, and the helper's return value
    // is the whole answer.
    if (!coordinates) {
        return ret;
    }
    kvrl::ec::Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(own.get());
    BIGNUM *x, *y;
    if (!frame.get(&x, &y) || !EC_POINT_get_affine_coordinates(group, point, x, y, own.get())) {
        return 0;
    }
    // The parity of y goes into the low bit of the compressed and hybrid lead octets: 2 becomes 3
    // and 6 becomes 7 for an odd y. The uncompressed lead stays 4.
    buf[0] = static_cast<unsigned char>(form != EC_POINT_FORM_UNCOMPRESSED && BN_is_odd(y) ? form + 1 : form);
    // Both coordinates are padded to the full field length, so y starts at a fixed offset. Affine
    // values are below p and fit, hence a failure counts as an internal error.
    if (!put_padded(buf + 1, x, field_len) ||
        (form != EC_POINT_FORM_COMPRESSED && !put_padded(buf + 1 + field_len, y, field_len))) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return ret;
}

int kvrl_ec_GFp_simple_oct2point(const EC_GROUP *group, EC_POINT *point, const unsigned char *buf, size_t len,
                                 BN_CTX *ctx) {
    const size_t field_len = static_cast<size_t>(BN_num_bytes(group->field));
    int form = 0;
    int y_bit = 0;
    const int head = kvrl::ec::octets::begin_decode(group, point, buf, len, field_len, form, y_bit);
    // Only 1 means that coordinates follow. Zero is a failure, and any other value is success with
    // nothing left to decode.
    if (head != 1) {
        return head != 0;
    }
    kvrl::ec::Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    kvrl::bn::Frame frame(ctx);
    BIGNUM *x, *y;
    // The length is not looked at again below, so these reads depend on begin_decode having
    // matched it to the form.
    if (!frame.get(&x, &y) || BN_bin2bn(buf + 1, static_cast<int>(field_len), x) == nullptr) {
        return 0;
    }
    // A coordinate of p or more is refused rather than reduced, so that a field element has a
    // single encoding: with p = 23, an x of 24 would otherwise pass for 1.
    if (BN_ucmp(x, group->field) >= 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    if (form == EC_POINT_FORM_COMPRESSED) {
        return EC_POINT_set_compressed_coordinates(group, point, x, y_bit, ctx);
    }
    if (BN_bin2bn(buf + 1 + field_len, static_cast<int>(field_len), y) == nullptr) {
        return 0;
    }
    // The hybrid form carries y and its parity; the two have to agree.
    if (BN_ucmp(y, group->field) >= 0 || (form == EC_POINT_FORM_HYBRID && y_bit != BN_is_odd(y))) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    return EC_POINT_set_affine_coordinates(group, point, x, y, ctx);
}

int kvrl_ec_GFp_simple_set_compressed_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x_in, int y_bit,
                                                  BN_CTX *ctx) {
    kvrl::ec::Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    // Any non-zero argument counts as 1, so that it can be compared with BN_is_odd below.
    y_bit = y_bit != 0;
    const EC_FIELD_METHOD &m = *group->method;
    const BIGNUM *p = group->field;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *tmp1, *tmp2, *x, *y;
    if (!frame.get(&tmp1, &tmp2, &x, &y) || !BN_nnmod(x, x_in, p, ctx)) {
        return 0;
    }
    // tmp1 = x^3 + a x + b on plain numbers.
    if (m.fe_from_internal != nullptr) {
        // x is a plain number here. The Montgomery slots would bring in a factor R^-1 with each
        // product, so that record uses the ordinary modular calls; the simple record's slots are
        // plain already.
        if (!BN_mod_sqr(tmp2, x, p, ctx) || !BN_mod_mul(tmp1, tmp2, x, p, ctx)) {
            return 0;
        }
    } else if (!m.fe_sqr(group, tmp2, x, ctx) || !m.fe_mul(group, tmp1, tmp2, x, ctx)) {
        return 0;
    }
    // For a = -3 the term a x is formed as 3x by a doubling and an addition and then subtracted,
    // which avoids both a product and the decoding of a.
    if (!group->a_minus_3) {
        if (m.fe_from_internal != nullptr) {
            if (!m.fe_from_internal(group, tmp2, group->a, ctx) || !BN_mod_mul(tmp2, tmp2, x, p, ctx)) {
                return 0;
            }
        } else if (!m.fe_mul(group, tmp2, group->a, x, ctx)) {
            return 0;
        }
        if (!BN_mod_add_quick(tmp1, tmp1, tmp2, p)) {
            return 0;
        }
    } else if (!BN_mod_lshift1_quick(tmp2, x, p) || !BN_mod_add_quick(tmp2, tmp2, x, p) ||
               !BN_mod_sub_quick(tmp1, tmp1, tmp2, p)) {
        return 0;
    }
    if (m.fe_from_internal != nullptr) {
        if (!m.fe_from_internal(group, tmp2, group->b, ctx) || !BN_mod_add_quick(tmp1, tmp1, tmp2, p)) {
            return 0;
        }
    } else if (!BN_mod_add_quick(tmp1, tmp1, group->b, p)) {
        return 0;
    }

    // The mark lets the bignum library's "not a square" error be replaced by a point error: such
    // an x belongs to no point on the curve. Any other failure keeps its own entries in the queue.
    kvrl::err::Mark mark;
    if (BN_mod_sqrt(y, tmp1, p, ctx) == nullptr) {
        const uint32_t e = ERR_peek_newest_code();
        if ((e & ERR_SYSTEM_FLAG) == 0 && ERR_CODE_LIB(e) == ERR_LIB_BN && ERR_CODE_REASON(e) == BN_R_NOT_A_SQUARE) {
            mark.unwind();
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_COMPRESSED_POINT);
        } else {
            mark.keep();
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        }
        return 0;
    }
    mark.keep();
    // The roots are y and p - y, of opposite parity because p is odd. With p = 23 and the root 7,
    // asking for an odd y keeps 7 and asking for an even one gives 16.
    if (y_bit != BN_is_odd(y)) {
        if (BN_is_zero(y)) {
            // Zero is its own negative, so an odd y cannot be had. The symbol of x only picks
            // which error is reported; -2 means that its computation failed.
            const int kron = BN_kronecker(x, p, ctx);
            if (kron == -2) {
                return 0;
            }
            KVRL_RAISE(ERR_LIB_EC, kron == 1 ? EC_R_INVALID_COMPRESSION_BIT : EC_R_INVALID_COMPRESSED_POINT);
            return 0;
        }
        if (!BN_usub(y, p, y)) {
            return 0;
        }
    }
    // Holds after the flip for any root between 1 and p - 1, so a mismatch is an internal error.
    if (y_bit != BN_is_odd(y)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return EC_POINT_set_affine_coordinates(group, point, x, y, ctx);
}

}  // extern "C"
