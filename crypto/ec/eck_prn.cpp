// The text form of EC domain parameters: the curve's names for a named
// curve, else the field, coefficients, generator, order, cofactor and seed.
// The key printers of the EC legacy key method print the parameters of a
// key this way.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <algorithm>
#include <cstring>

namespace {

// The widest indent written; deeper indents are cut to it.
constexpr int kMaxIndent = 128;

// The generator octets, wiped and freed on every exit (a point is public,
// but the buffer is treated the way every encoding buffer is).
struct Octets {
    unsigned char *data = nullptr;
    size_t len = 0;
    Octets() = default;
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;
    ~Octets() {
        if (data != nullptr) {
            KVRL_CLEAR_FREE(data, len);
        }
    }
};

bool has_value(const BIGNUM *bn) { return bn != nullptr && !BN_is_zero(bn); }

// One text line at the indent; false when the output refuses it.
bool line(BIO *bp, int off, const char *fmt, const char *value) {
    return BIO_indent(bp, off, kMaxIndent) > 0 && BIO_printf(bp, fmt, value) > 0;
}

// A named curve: its object's short name, and its NIST name when it has
// one.  0, or the reason of the failure.
int print_named(BIO *bp, const EC_GROUP *group, int off) {
    // The indent is written before the curve is known to have a NID.
    const int nid = EC_GROUP_get_curve_nid(group);
    if (BIO_indent(bp, off, kMaxIndent) <= 0 || nid == 0 || BIO_printf(bp, "ASN1 OID: %s", OBJ_nid2sn(nid)) <= 0 ||
        BIO_printf(bp, "\n") <= 0) {
        return ERR_R_BIO_LIB;
    }
    const char *nist = EC_curve_nid_to_nist_name(nid);
    if (nist != nullptr && !line(bp, off, "NIST CURVE: %s\n", nist)) {
        return ERR_R_BIO_LIB;
    }
    return 0;
}

const char *generator_label(int form) {
    switch (form) {
    case EC_POINT_FORM_COMPRESSED:
        return "Generator (compressed):";
    case EC_POINT_FORM_UNCOMPRESSED:
        return "Generator (uncompressed):";
    default:
        return "Generator (hybrid):";
    }
}

// Explicit parameters, every part the group has.  0, or the reason.
int print_explicit(BIO *bp, const EC_GROUP *group, int off, BN_CTX *ctx) {
    kvrl::own::Bn p(BN_new());
    kvrl::own::Bn a(BN_new());
    kvrl::own::Bn b(BN_new());
    if (p == nullptr || a == nullptr || b == nullptr) {
        return ERR_R_BN_LIB;
    }
    if (!EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx)) {
        return ERR_R_EC_LIB;
    }
    const EC_POINT *generator = EC_GROUP_get0_generator_point(group);
    const BIGNUM *order = EC_GROUP_get0_order_bn(group);
    if (generator == nullptr || !has_value(order)) {
        return ERR_R_EC_LIB;
    }
    const BIGNUM *cofactor = EC_GROUP_get0_cofactor_bn(group);
    const int form = EC_GROUP_get_point_form(group);
    Octets gen;
    gen.len = EC_POINT_to_alloc_octets(group, generator, form, &gen.data, ctx);
    if (gen.len == 0) {
        return ERR_R_EC_LIB;
    }
    const unsigned char *seed = EC_GROUP_get0_seed_bytes(group);
    const size_t seed_len = seed != nullptr ? EC_GROUP_get_seed_length(group) : 0;

    const int field = EC_GROUP_get_field_kind(group);
    const bool binary = field == EC_FIELD_CHARACTERISTIC_TWO;
    if (!line(bp, off, "Field Type: %s\n", OBJ_nid2sn(field))) {
        return ERR_R_BIO_LIB;
    }
    if (binary) {
        const int basis = EC_GROUP_get_basis_kind(group);
        if (basis == 0 || !line(bp, off, "Basis Type: %s\n", OBJ_nid2sn(basis))) {
            return ERR_R_BIO_LIB;
        }
    }
    if (!ASN1_bn_print(bp, binary ? "Polynomial:" : "Prime:", p.get(), nullptr, off) ||
        !ASN1_bn_print(bp, "A:   ", a.get(), nullptr, off) || !ASN1_bn_print(bp, "B:   ", b.get(), nullptr, off) ||
        !ecpk_print_octets(bp, generator_label(form), gen.data, gen.len, off) ||
        !ASN1_bn_print(bp, "Order: ", order, nullptr, off) ||
        (has_value(cofactor) && !ASN1_bn_print(bp, "Cofactor: ", cofactor, nullptr, off)) ||
        (seed_len > 0 && !ecpk_print_octets(bp, "Seed:", seed, seed_len, off))) {
        return ERR_R_BIO_LIB;
    }
    return 0;
}

}  // namespace

int ecpk_print_octets(BIO *bp, const char *label, const unsigned char *buf, size_t len, int off) {
    if (buf == nullptr) {
        return 1;
    }
    off = std::clamp(off, 0, kMaxIndent);
    if (BIO_indent(bp, off, kMaxIndent) <= 0 || BIO_printf(bp, "%s", label) <= 0) {
        return 0;
    }
    // Each run of 16 bytes starts a new line, four places deeper.
    char lead[1 + kMaxIndent + 4];
    lead[0] = '\n';
    std::memset(lead + 1, ' ', static_cast<size_t>(off) + 4);
    const int lead_len = off + 5;
    for (size_t i = 0; i < len; ++i) {
        if (i % 16 == 0 && BIO_write(bp, lead, lead_len) != lead_len) {
            return 0;
        }
        if (BIO_printf(bp, "%02x%s", buf[i], i + 1 == len ? "" : ":") <= 0) {
            return 0;
        }
    }
    return BIO_write(bp, "\n", 1) == 1 ? 1 : 0;
}

namespace {

// The text at an indent: 0, or the reason of the failure.
int params_text(BIO *bp, const EC_GROUP *group, int off) {
    if (group == nullptr) {
        return ERR_R_PASSED_NULL_PARAMETER;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new());
    if (ctx == nullptr) {
        return ERR_R_BN_LIB;
    }
    return EC_GROUP_get_encoding_flag(group) != 0 ? print_named(bp, group, off)
                                                  : print_explicit(bp, group, off, ctx.get());
}

}  // namespace

int ECPKParameters_print(BIO *bp, const EC_GROUP *group, int off) {
    if (const int reason = params_text(bp, group, off); reason != 0) {
        KVRL_RAISE(ERR_LIB_EC, reason);
        return 0;
    }
    return 1;
}
