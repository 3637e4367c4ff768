// What the files of crypto/ec share: the routines of the prime-field and
// binary-field records, and the helpers of the generic layer.
#pragma once

#include "internal/ec.h"

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/err.h"

namespace kvrl::ec {

// A number context of our own on the group's library context when the
// caller gave none (secure-memory temporaries with `secure`); get() is null
// when none could be made.
class Ctx {
  public:
    Ctx(BN_CTX *given, KVRL_LIB_CTX *libctx, bool secure = false) noexcept : ctx_(given) {
        if (ctx_ == nullptr) {
            ctx_ = owned_ = secure ? BN_CTX_secure_new_ex(libctx) : BN_CTX_new_ex(libctx);
        }
    }
    ~Ctx() { BN_CTX_free(owned_); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    BN_CTX *get() const noexcept { return ctx_; }

  private:
    BN_CTX *ctx_ = nullptr;
    BN_CTX *owned_ = nullptr;
};

// A point released (wiped with `wipe`) when the scope ends.
class PointHolder {
  public:
    explicit PointHolder(EC_POINT *p, bool wipe = false) noexcept : p_(p), wipe_(wipe) {}
    ~PointHolder() {
        if (wipe_) {
            EC_POINT_wipe_release(p_);
        } else {
            EC_POINT_release(p_);
        }
    }
    PointHolder(const PointHolder &) = delete;
    PointHolder &operator=(const PointHolder &) = delete;
    EC_POINT *get() const noexcept { return p_; }
    EC_POINT *release() noexcept {
        EC_POINT *p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    EC_POINT *p_;
    bool wipe_;
};

// A point may be used with a group when it belongs to the group's method and
// the curve NIDs do not disagree.
inline bool compatible(const EC_GROUP *group, const EC_POINT *point) noexcept {
    return point->method == group->method &&
           (group->curve_nid == 0 || point->curve_nid == 0 || group->curve_nid == point->curve_nid);
}

int order_bit_length(const EC_GROUP *group);

// A scalar an EC key may hold: 1 <= d < order.  Whether it is in range is
// all its branches reveal.
bool scalar_in_range(const BIGNUM *d, const BIGNUM *order) noexcept;

// The ladder on numbers (the binary method, and prime fields without a
// fixed-width form) runs variable-time field code, whose inputs are the
// working points' projective coordinates: those carry the random factors
// drawn at the ladder's start, and that blinding is what protects them.
// For the constant-time check they are made public here (each round, since
// the secret-bit swap before it makes them secret again).
inline void declassify_blinded(const EC_POINT *p) noexcept {
    for (const BIGNUM *v : {p->x, p->y, p->z}) {
        ct::declassify_range(v, sizeof *v);
        ct::declassify_range(bn_get_words(v), sizeof(BN_ULONG) * static_cast<size_t>(bn_get_dmax(v)));
    }
}

// ---------------------------------------------------------------------------
// What the prime- and binary-field octet routines share: the layout of SEC 1
// section 2.3.3 around coordinates of field_len octets each.
namespace octets {

// The length of an encoding of a finite point in form.
inline size_t length(int form, size_t field_len) noexcept {
    return form == EC_POINT_FORM_COMPRESSED ? 1 + field_len : 1 + 2 * field_len;
}

// The start of an encoder: checks the form, writes the point at infinity
// and answers a size query.  Gives the result length (0 on failure, with
// the error raised); `coordinates` tells the caller to write the finite
// point's octets into buf, which is then known to be large enough.
size_t begin_encode(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf, size_t len,
                    size_t field_len, bool &coordinates);

// The start of a decoder: reads the first octet into form and y_bit and
// checks it and the length.  Gives 1 when the caller is to read the
// coordinates, 0 on failure (error raised), 2 when the encoding was the
// point at infinity and point is set to it.
int begin_decode(const EC_GROUP *group, EC_POINT *point, const unsigned char *buf, size_t len, size_t field_len,
                 int &form, int &y_bit);

// Writes v big-endian, left-padded with zero octets to field_len octets;
// false when it does not fit.
bool put_padded(unsigned char *out, const BIGNUM *v, size_t field_len);

}  // namespace octets

// ---------------------------------------------------------------------------
// Prime fields: the operations both prime-field records share.
namespace prime {

// The field operations of the prime-field formulas: products through the
// record's slots, sums, differences and small shifts of reduced operands by
// the quick calls (alike in either representation).
struct Ops {
    const EC_GROUP *g;
    BN_CTX *ctx;
    const BIGNUM *p() const { return g->field; }
    bool mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) const { return g->method->fe_mul(g, r, a, b, ctx) != 0; }
    bool sqr(BIGNUM *r, const BIGNUM *a) const { return g->method->fe_sqr(g, r, a, ctx) != 0; }
    bool add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) const { return BN_mod_add_quick(r, a, b, p()) != 0; }
    bool sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) const { return BN_mod_sub_quick(r, a, b, p()) != 0; }
    bool dbl(BIGNUM *r, const BIGNUM *a) const { return BN_mod_lshift1_quick(r, a, p()) != 0; }
    bool shl(BIGNUM *r, const BIGNUM *a, int n) const { return BN_mod_lshift_quick(r, a, n, p()) != 0; }
    // r into the record's internal form, in place.
    bool to(BIGNUM *r) const { return g->method->fe_to_internal == nullptr || g->method->fe_to_internal(g, r, r, ctx); }
};

int group_setup(EC_GROUP *group);
void group_teardown(EC_GROUP *group);
void group_wipe(EC_GROUP *group);
int group_copy_fields(EC_GROUP *dst, const EC_GROUP *src);
extern "C" int kvrl_ec_GFp_simple_group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b,
                                                  BN_CTX *ctx);
int group_get_curve(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b, BN_CTX *ctx);
int field_degree(const EC_GROUP *group);
extern "C" int kvrl_ec_GFp_simple_group_check_discriminant(const EC_GROUP *group, BN_CTX *ctx);
int point_setup(EC_POINT *point);
void point_teardown(EC_POINT *point);
void point_wipe(EC_POINT *point);
int point_copy_fields(EC_POINT *dst, const EC_POINT *src);
int point_to_infinity(const EC_GROUP *group, EC_POINT *point);
int infinity_test(const EC_GROUP *group, const EC_POINT *point);
extern "C" int kvrl_ec_GFp_simple_point_set_affine_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x,
                                                               const BIGNUM *y, BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_simple_point_get_affine_coordinates(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x,
                                                               BIGNUM *y, BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_simple_make_affine(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_simple_points_make_affine(const EC_GROUP *group, size_t num, EC_POINT *points[],
                                                     BN_CTX *ctx);
int simple_field_mul(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
int simple_field_sqr(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_simple_field_inv(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);

// Point arithmetic on Jacobian coordinates (public data only).
int add(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx);
int dbl(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, BN_CTX *ctx);
int invert(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx);
int is_on_curve(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx);
int cmp(const EC_GROUP *group, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx);

// Ladder steps (coordinate blinding: kvrl_ec_GFp_simple_blind_coordinates).
int ladder_pre(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);
int ladder_step(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);
int ladder_post(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);

}  // namespace prime

// The Montgomery record's own routines.
namespace mont {

int group_setup(EC_GROUP *group);
void group_teardown(EC_GROUP *group);
void group_wipe(EC_GROUP *group);
int group_copy_fields(EC_GROUP *dst, const EC_GROUP *src);
extern "C" int kvrl_ec_GFp_mont_group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b,
                                                BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_mont_field_mul(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b,
                                          BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_mont_field_sqr(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_mont_field_inv(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_mont_field_encode(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_mont_field_decode(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
extern "C" int kvrl_ec_GFp_mont_field_set_to_one(const EC_GROUP *group, BIGNUM *r, BN_CTX *ctx);

}  // namespace mont

// ---------------------------------------------------------------------------
// Binary fields.
namespace binary {

// The ladder's round (the record's other binary-field routines are the
// extern "C" functions below).
int ladder_step(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);

}  // namespace binary

}  // namespace kvrl::ec

extern "C" {

// The prime-field records' blinding of a point's Jacobian coordinates:
// (X, Y, Z) = (l^2 X, l^3 Y, l Z) for a random l != 0.  1 (also when no
// random number can be had: the point is then left as it is and the queue
// as it was), 0 when a field operation fails.
int kvrl_ec_GFp_simple_blind_coordinates(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx);

// The binary-field record's routines (a null ctx: an own context without a
// library context).
int kvrl_ec_GF2m_simple_group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b,
                                        BN_CTX *ctx);
int kvrl_ec_GF2m_simple_group_check_discriminant(const EC_GROUP *group, BN_CTX *ctx);
int kvrl_ec_GF2m_simple_point_set_affine_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x,
                                                     const BIGNUM *y, BN_CTX *ctx);
int kvrl_ec_GF2m_simple_point_get_affine_coordinates(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y,
                                                     BN_CTX *ctx);
int ec_GF2m_simple_field_inv(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
// Every multiplication of the group: the ladder for one scalar (of G or of
// one point) and for a scalar of G plus one of a point, the windowed
// engine for longer sums and for groups without order or cofactor.
int ec_GF2m_simple_points_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, size_t num,
                              const EC_POINT *points[], const BIGNUM *scalars[], BN_CTX *ctx);
int ec_GF2m_simple_ladder_pre(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);
int ec_GF2m_simple_ladder_post(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);

}  // extern "C"
