// Binary-field point octets: the layout of the prime-field form with
// L = ceil(m / 8) octets per coordinate; the parity bit of the compressed
// and hybrid forms is the lowest bit of y / x (0 for x = 0), and a
// coordinate is valid when it has at most m bits.
#include "ec_local.h"

#include "internal/err.h"

using kvrl::ec::octets::put_padded;

extern "C" {

// begin_encode settles the return value first, and there are coordinates left to write only when
// it sets coordinates; otherwise its result goes back unchanged. From then on every failure
// returns 0, although buf may already hold some octets by that time.
size_t kvrl_ec_GF2m_simple_point2oct(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf,
                                     size_t len, BN_CTX *ctx) {
    // Rounds the degree up to whole octets: m = 163 gives (163 + 7) / 8 = 21.
    const size_t field_len = (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
    bool coordinates = false;
    const size_t ret = kvrl::ec::octets::begin_encode(group, point, form, buf, len, field_len, coordinates);
    if (!coordinates) {
        return ret;
    }
    kvrl::ec::Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    // Declared after own, so it is destroyed first: the frame has to close while its context still
    // exists.
    kvrl::bn::Frame frame(ctx);
    BIGNUM *x, *y, *q;
    if (!frame.get(&x, &y, &q) || !EC_POINT_get_affine_coordinates(group, point, x, y, ctx)) {
        return 0;
    }
    buf[0] = static_cast<unsigned char>(form);
    // y / x exists only for x != 0. With x = 0 the first octet keeps the plain form value, which
    // reads back as parity 0.
    if (form != EC_POINT_FORM_UNCOMPRESSED && !BN_is_zero(x)) {
        if (!group->method->fe_div(group, q, y, x, ctx)) {
            return 0;
        }
        // The parity is carried in the lowest bit of the form octet, so an odd quotient turns the
        // compressed 2 into 3 and the hybrid 6 into 7, as in SEC 1.
        if (BN_is_odd(q)) {
            buf[0] = static_cast<unsigned char>(form + 1);
        }
    }
    if (!put_padded(buf + 1, x, field_len) ||
        (form != EC_POINT_FORM_COMPRESSED && !put_padded(buf + 1 + field_len, y, field_len))) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return ret;
}

int kvrl_ec_GF2m_simple_oct2point(const EC_GROUP *group, EC_POINT *point, const unsigned char *buf, size_t len,
                                  BN_CTX *ctx) {
    const int m = EC_GROUP_get_degree(group);
    const size_t field_len = (static_cast<size_t>(m) + 7) / 8;
    int form = 0;
    int y_bit = 0;
    // A head of 1 means that coordinates follow. Any other non-zero value means the point is
    // already complete, and 0 is a failure. The reads below do not look at len again and rely on
    // this call for it.
    const int head = kvrl::ec::octets::begin_decode(group, point, buf, len, field_len, form, y_bit);
    if (head != 1) {
        return head != 0;
    }
    kvrl::ec::Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    kvrl::bn::Frame frame(ctx);
    BIGNUM *x, *y, *q;
    if (!frame.get(&x, &y, &q) || BN_bin2bn(buf + 1, static_cast<int>(field_len), x) == nullptr) {
        return 0;
    }
    // Whole octets leave spare high bits: for m = 163, 21 octets hold 168 bits, and the upper five
    // must be zero. Without this test several encodings could name one field element.
    if (BN_num_bits(x) > m) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    if (form == EC_POINT_FORM_COMPRESSED) {
        return EC_POINT_set_compressed_coordinates(group, point, x, y_bit, ctx);
    }
    if (BN_bin2bn(buf + 1 + field_len, static_cast<int>(field_len), y) == nullptr) {
        return 0;
    }
    if (BN_num_bits(y) > m) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    if (form == EC_POINT_FORM_HYBRID) {
        // For x = 0 there is no quotient to compare with, so the only parity bit accepted is the 0
        // that the encoder writes.
        if (BN_is_zero(x)) {
            if (y_bit != 0) {
                KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
                return 0;
            }
        } else {
            if (!group->method->fe_div(group, q, y, x, ctx)) {
                return 0;
            }
            if (y_bit != BN_is_odd(q)) {
                KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
                return 0;
            }
        }
    }
    return EC_POINT_set_affine_coordinates(group, point, x, y, ctx);
}

// Solves the curve equation for y, given x. Substituting y = x z and dividing by x^2 leaves a
// quadratic in z whose two roots are z and z + 1, and y_bit picks one of them.
int kvrl_ec_GF2m_simple_set_compressed_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x_in,
                                                   int y_bit, BN_CTX *ctx) {
    kvrl::ec::Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    // Reduced to 0 or 1, because it is compared with BN_is_odd below.
    y_bit = y_bit != 0;
    const EC_FIELD_METHOD &m = *group->method;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *tmp, *x, *y, *z;
    if (!frame.get(&tmp, &x, &y, &z) || !BN_GF2m_mod_arr(x, x_in, group->poly_exponents)) {
        return 0;
    }
    // At x = 0 the equation becomes y^2 = b. Squaring is one-to-one in this field, so there is a
    // single root and y_bit has no say.
    if (BN_is_zero(x)) {
        if (!BN_GF2m_mod_sqrt_arr(y, group->b, group->poly_exponents, ctx)) {
            return 0;
        }
    } else {
        // y = x z with z^2 + z = x + a + b / x^2.
        if (!m.fe_sqr(group, tmp, x, ctx) || !m.fe_div(group, tmp, group->b, tmp, ctx) ||
            !BN_GF2m_add(tmp, tmp, group->a) || !BN_GF2m_add(tmp, tmp, x)) {
            return 0;
        }
        // The mark limits what unwind drops to the errors raised by the solver, leaving older
        // entries of the queue alone.
        kvrl::err::Mark mark;
        if (!BN_GF2m_mod_solve_quad_arr(z, tmp, group->poly_exponents, ctx)) {
            const uint32_t e = ERR_peek_newest_code();
            // No solution means that no point has this x, which is a matter of the input and is
            // reported as such. System errors are told apart first, since their codes do not carry
            // a library and a reason in the usual way.
            if ((e & ERR_SYSTEM_FLAG) == 0 && ERR_CODE_LIB(e) == ERR_LIB_BN && ERR_CODE_REASON(e) == BN_R_NO_SOLUTION) {
                mark.unwind();
                KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_COMPRESSED_POINT);
            } else {
                mark.keep();
                KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            }
            return 0;
        }
        mark.keep();
        if (!m.fe_mul(group, y, x, z, ctx)) {
            return 0;
        }
        // The roots z and z + 1 differ in the lowest bit, so exactly one matches y_bit. If z is
        // even and y_bit is 1, adding x turns x z into x (z + 1), the other y.
        if (BN_is_odd(z) != y_bit && !BN_GF2m_add(y, y, x)) {
            return 0;
        }
    }
    return EC_POINT_set_affine_coordinates(group, point, x, y, ctx);
}

}  // extern "C"
