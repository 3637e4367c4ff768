// Binary-field point octets: the layout of the prime-field form with
// L = ceil(m / 8) octets per coordinate; the parity bit of the compressed
// and hybrid forms is the lowest bit of y / x (0 for x = 0), and a
// coordinate is valid when it has at most m bits.
#include "ec_local.h"

#include "internal/err.h"

namespace {

bool put_padded(unsigned char *out, const BIGNUM *v, size_t field_len) {
    const size_t n = static_cast<size_t>(BN_num_bytes(v));
    if (n > field_len) {
        return false;
    }
    for (size_t i = 0; i < field_len - n; ++i) {
        out[i] = 0;
    }
    return BN_bn2bin(v, out + (field_len - n)) == static_cast<int>(n);
}

class Ctx2 {
  public:
    explicit Ctx2(BN_CTX *given) noexcept : ctx_(given) {
        if (ctx_ == nullptr) {
            ctx_ = owned_ = BN_CTX_new();
        }
    }
    ~Ctx2() { BN_CTX_free(owned_); }
    Ctx2(const Ctx2 &) = delete;
    Ctx2 &operator=(const Ctx2 &) = delete;
    BN_CTX *get() const noexcept { return ctx_; }

  private:
    BN_CTX *ctx_ = nullptr;
    BN_CTX *owned_ = nullptr;
};

}  // namespace

extern "C" {

size_t kvrl_ec_GF2m_simple_point2oct(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf,
                                     size_t len, BN_CTX *ctx) {
    if (form != EC_POINT_FORM_COMPRESSED && form != EC_POINT_FORM_UNCOMPRESSED && form != EC_POINT_FORM_HYBRID) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FORM);
        return 0;
    }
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
    const size_t field_len = (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
    const size_t ret = form == EC_POINT_FORM_COMPRESSED ? 1 + field_len : 1 + 2 * field_len;
    if (buf == nullptr) {
        return ret;
    }
    if (len < ret) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    Ctx2 own(ctx);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    kvrl::bn::Frame frame(ctx);
    BIGNUM *x, *y, *q;
    if (!frame.get(&x, &y, &q) || !EC_POINT_get_affine_coordinates(group, point, x, y, ctx)) {
        return 0;
    }
    buf[0] = static_cast<unsigned char>(form);
    if (form != EC_POINT_FORM_UNCOMPRESSED && !BN_is_zero(x)) {
        if (!group->method->fe_div(group, q, y, x, ctx)) {
            return 0;
        }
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
    if (len == 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    const int form = buf[0] & ~1;
    const int y_bit = buf[0] & 1;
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
        return EC_POINT_set_to_infinity(group, point);
    }
    const int m = EC_GROUP_get_degree(group);
    const size_t field_len = (static_cast<size_t>(m) + 7) / 8;
    if (len != (form == EC_POINT_FORM_COMPRESSED ? 1 + field_len : 1 + 2 * field_len)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    Ctx2 own(ctx);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    kvrl::bn::Frame frame(ctx);
    BIGNUM *x, *y, *q;
    if (!frame.get(&x, &y, &q) || BN_bin2bn(buf + 1, static_cast<int>(field_len), x) == nullptr) {
        return 0;
    }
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

int kvrl_ec_GF2m_simple_set_compressed_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x_in,
                                                   int y_bit, BN_CTX *ctx) {
    Ctx2 own(ctx);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    y_bit = y_bit != 0;
    const EC_FIELD_METHOD &m = *group->method;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *tmp, *x, *y, *z;
    if (!frame.get(&tmp, &x, &y, &z) || !BN_GF2m_mod_arr(x, x_in, group->poly_exponents)) {
        return 0;
    }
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
        ERR_place_mark();
        if (!BN_GF2m_mod_solve_quad_arr(z, tmp, group->poly_exponents, ctx)) {
            const uint32_t e = ERR_peek_newest_code();
            if ((e & ERR_SYSTEM_FLAG) == 0 && ERR_CODE_LIB(e) == ERR_LIB_BN && ERR_CODE_REASON(e) == BN_R_NO_SOLUTION) {
                ERR_unwind_to_mark();
                KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_COMPRESSED_POINT);
            } else {
                ERR_drop_last_mark();
                KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            }
            return 0;
        }
        ERR_drop_last_mark();
        if (!m.fe_mul(group, y, x, z, ctx)) {
            return 0;
        }
        if (BN_is_odd(z) != y_bit && !BN_GF2m_add(y, y, x)) {
            return 0;
        }
    }
    return EC_POINT_set_affine_coordinates(group, point, x, y, ctx);
}

}  // extern "C"
