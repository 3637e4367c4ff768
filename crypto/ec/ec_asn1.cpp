// The DER forms of EC keys: ECParameters and ECPKParameters (X9.62, SEC 1
// section C.2, RFC 5480), the ECPrivateKey of SEC 1 section C.4 (RFC 5915)
// and the raw public-key octets.
//
// The field identifier's parameters and a binary field's basis depend on an
// object identifier before them: they are kept as ANY and read or written
// as the type the identifier names.  A group read from DER must be one of
// the built-in curves; explicit parameters are taken only as another
// spelling of one.
#include "internal/ec_key.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "ec_local.h"
#include "internal/asn1_item.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <climits>
#include <cstddef>
#include <utility>
#include <vector>

namespace tpl = kvrl::asn1::tpl;

namespace {

// Upper limit on the size of a field read from DER. binary_polynomial and curve_of test it before
// any curve is set up, so the cost of big number work stays bounded whatever sizes the input
// claims.
constexpr int kMaxFieldBits = 661;
// These numbers must equal the NIDs of the object table: they are compared with curve_nid, with
// results of OBJ_obj2nid and with the basis kind of a group.
constexpr int kNidSm2 = 1172;
constexpr int kNidOnBasis = 681;
constexpr int kNidTpBasis = 682;
constexpr int kNidPpBasis = 683;

// Middle exponents of x^m + x^k3 + x^k2 + x^k1 + 1, with 0 < k1 < k2 < k3 < m. binary_polynomial
// checks that order when a record is read. The members are plain integers, so a record can also
// live on the stack.
struct Pentanomial {
    int32_t k1, k2, k3;
};
// Parameters of a field with 2^m elements. The decoder does not match `p` against `type`, so code
// that reads `p` has to check its ASN.1 type first.
struct CharTwo {
    int32_t m;
    ASN1_OBJECT *type;
    ASN1_TYPE *p;  // NULL, INTEGER k or Pentanomial, by `type`
};
// For a binary field `p` does not point at a CharTwo. It holds a SEQUENCE string with the encoded
// CharTwo inside, which takes a second decode to read and is packed from the inside out to write.
struct FieldId {
    ASN1_OBJECT *fieldType;
    ASN1_TYPE *p;  // INTEGER prime or CharTwo, by `fieldType`
};
// The coefficients are big-endian field elements. A null `seed` means that the parameters carry
// none.
struct Curve {
    ASN1_OCTET_STRING *a;
    ASN1_OCTET_STRING *b;
    ASN1_BIT_STRING *seed;
};

}  // namespace

// Explicit curve parameters. Only `cofactor` may be absent from the DER, but the reading code
// still tests the other pointers for null.
struct ECPARAMETERS {
    int32_t version;
    FieldId *fieldID;
    Curve *curve;
    ASN1_OCTET_STRING *base;
    ASN1_INTEGER *order;
    ASN1_INTEGER *cofactor;
};

// `type` says which union member is held, and freeing the record goes by it too, so the two have
// to change together. A `type` of -1 stands for a record that holds no member.
struct ECPKPARAMETERS {
    int32_t type;  // 0 named curve, 1 explicit parameters, 2 implicitly CA
    union {
        ASN1_OBJECT *named_curve;
        ECPARAMETERS *parameters;
        ASN1_NULL *implicitlyCA;
    } value;
};

namespace {

// The private scalar with two optional parts. Null `parameters` means the curve must come from
// elsewhere, and null `publicKey` means the point is computed from the scalar.
struct PrivateKey {
    int32_t version;
    ASN1_OCTET_STRING *privateKey;
    ECPKPARAMETERS *parameters;
    ASN1_BIT_STRING *publicKey;
};

// The field tables name these functions, and their bodies return the items built from those
// tables. Declaring them first breaks the circle.
const ASN1_ITEM *Pentanomial_it();
const ASN1_ITEM *CharTwo_it();
const ASN1_ITEM *FieldId_it();
const ASN1_ITEM *Curve_it();
const ASN1_ITEM *ECPARAMETERS_it();
const ASN1_ITEM *ECPKPARAMETERS_it();
const ASN1_ITEM *PrivateKey_it();

// The order of entries is the order of the elements in the DER. `embed` marks a number stored in
// the struct itself, not behind a pointer.
constexpr ASN1_TEMPLATE kPentanomialFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(Pentanomial, k1, INT32)),
    tpl::embed(KVRL_ASN1_FIELD(Pentanomial, k2, INT32)),
    tpl::embed(KVRL_ASN1_FIELD(Pentanomial, k3, INT32)),
};
constexpr ASN1_ITEM kPentanomial = tpl::sequence(kPentanomialFields, sizeof(Pentanomial), "X9_62_PENTANOMIAL");

// ASN1_ANY accepts whatever element follows the identifier. The check that it suits the basis is
// left to binary_polynomial.
constexpr ASN1_TEMPLATE kCharTwoFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CharTwo, m, INT32)),
    KVRL_ASN1_FIELD(CharTwo, type, ASN1_OBJECT),
    KVRL_ASN1_FIELD(CharTwo, p, ASN1_ANY),
};
constexpr ASN1_ITEM kCharTwo = tpl::sequence(kCharTwoFields, sizeof(CharTwo), "X9_62_CHARACTERISTIC_TWO");

constexpr ASN1_TEMPLATE kFieldIdFields[] = {
    KVRL_ASN1_FIELD(FieldId, fieldType, ASN1_OBJECT),
    KVRL_ASN1_FIELD(FieldId, p, ASN1_ANY),
};
constexpr ASN1_ITEM kFieldId = tpl::sequence(kFieldIdFields, sizeof(FieldId), "X9_62_FIELDID");

constexpr ASN1_TEMPLATE kCurveFields[] = {
    KVRL_ASN1_FIELD(Curve, a, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(Curve, b, ASN1_OCTET_STRING),
    tpl::optional(KVRL_ASN1_FIELD(Curve, seed, ASN1_BIT_STRING)),
};
constexpr ASN1_ITEM kCurve = tpl::sequence(kCurveFields, sizeof(Curve), "X9_62_CURVE");

constexpr ASN1_TEMPLATE kParametersFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(ECPARAMETERS, version, INT32)),
    KVRL_ASN1_FIELD(ECPARAMETERS, fieldID, FieldId),
    KVRL_ASN1_FIELD(ECPARAMETERS, curve, Curve),
    KVRL_ASN1_FIELD(ECPARAMETERS, base, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(ECPARAMETERS, order, ASN1_INTEGER),
    tpl::optional(KVRL_ASN1_FIELD(ECPARAMETERS, cofactor, ASN1_INTEGER)),
};
constexpr ASN1_ITEM kParameters = tpl::sequence(kParametersFields, sizeof(ECPARAMETERS), "ECPARAMETERS");

// The position of an entry is the value `type` takes for that alternative: 0 for the identifier, 1
// for the parameters, 2 for the NULL. Reordering the table would break the tests of `type` in the
// functions below.
constexpr ASN1_TEMPLATE kPkParametersFields[] = {
    tpl::field(static_cast<uint32_t>(offsetof(ECPKPARAMETERS, value.named_curve)), "value.named_curve", ASN1_OBJECT_it),
    tpl::field(static_cast<uint32_t>(offsetof(ECPKPARAMETERS, value.parameters)), "value.parameters", ECPARAMETERS_it),
    tpl::field(static_cast<uint32_t>(offsetof(ECPKPARAMETERS, value.implicitlyCA)), "value.implicitlyCA", ASN1_NULL_it),
};
constexpr ASN1_ITEM kPkParameters =
    tpl::choice(kPkParametersFields, offsetof(ECPKPARAMETERS, type), sizeof(ECPKPARAMETERS), "ECPKPARAMETERS");

// The explicit tags [0] and [1] let the decoder tell the optional parts apart, so a key without
// parameters can go straight from the octet string to its public key.
constexpr ASN1_TEMPLATE kPrivateKeyFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(PrivateKey, version, INT32)),
    KVRL_ASN1_FIELD(PrivateKey, privateKey, ASN1_OCTET_STRING),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(PrivateKey, parameters, ECPKPARAMETERS))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(PrivateKey, publicKey, ASN1_BIT_STRING))),
};
constexpr ASN1_ITEM kPrivateKey = tpl::sequence(kPrivateKeyFields, sizeof(PrivateKey), "EC_PRIVATEKEY");

const ASN1_ITEM *Pentanomial_it() { return &kPentanomial; }
const ASN1_ITEM *CharTwo_it() { return &kCharTwo; }
const ASN1_ITEM *FieldId_it() { return &kFieldId; }
const ASN1_ITEM *Curve_it() { return &kCurve; }
const ASN1_ITEM *ECPARAMETERS_it() { return &kParameters; }
const ASN1_ITEM *ECPKPARAMETERS_it() { return &kPkParameters; }
const ASN1_ITEM *PrivateKey_it() { return &kPrivateKey; }

// These wrappers cast between a record type and ASN1_VALUE. Nothing checks that T and `it` belong
// together, so a wrong pair compiles and then misreads memory.
template <class T>
T *item_new(const ASN1_ITEM *(*it)()) {
    return reinterpret_cast<T *>(ASN1_item_new(it()));
}
template <class T>
void item_free(T *v, const ASN1_ITEM *(*it)()) {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), it());
}
// The null first argument asks for a new record. On success *in moves past the bytes read, so
// callers pass a local cursor and keep their own pointer unmoved until the later checks have
// passed.
template <class T>
T *item_d2i(const unsigned char **in, long len, const ASN1_ITEM *(*it)()) {
    return reinterpret_cast<T *>(ASN1_item_d2i(nullptr, in, len, it()));
}

// The deleters are named functions because kvrl::Owned takes one as a template argument, where a
// call with a bound item would not fit.
void free_parameters(ECPARAMETERS *p) { item_free(p, ECPARAMETERS_it); }
void free_pk_parameters(ECPKPARAMETERS *p) { item_free(p, ECPKPARAMETERS_it); }
void free_private_key(PrivateKey *p) { item_free(p, PrivateKey_it); }

void free_char_two(CharTwo *p) { item_free(p, CharTwo_it); }
void free_pentanomial(Pentanomial *p) { item_free(p, Pentanomial_it); }

using CharTwoRec = kvrl::Owned<CharTwo, free_char_two>;
using PentanomialRec = kvrl::Owned<Pentanomial, free_pentanomial>;
using Params = kvrl::Owned<ECPARAMETERS, free_parameters>;
using PkParams = kvrl::Owned<ECPKPARAMETERS, free_pk_parameters>;
using PrivKey = kvrl::Owned<PrivateKey, free_private_key>;

// A raise cited under the public operation (or named step) that the helper
// works for.
void raise_in(const char *func, int reason) { kvrl_err_raise(ERR_LIB_EC, reason, __FILE__, __LINE__, func, nullptr); }

// True only when there is at least one octet. EC_GROUP_new_from_ecparameters relies on this before
// it reads the first octet of the base point.
bool has_data(const ASN1_STRING *s) { return s != nullptr && s->data != nullptr && s->length > 0; }

// A number from an INTEGER; null (error raised) on failure.
kvrl::own::Bn number_of(const ASN1_INTEGER *i) {
    // The sign is kept, so a negative INTEGER comes back as a negative number. The field prime and
    // the group order are tested for that by the code that asked for them.
    kvrl::own::Bn n(ASN1_INTEGER_to_BN(i, nullptr));
    if (n == nullptr) {
        raise_in("EC_GROUP_new_from_ecparameters", ERR_R_ASN1_LIB);
    }
    return n;
}

// The reduction polynomial of a binary field's basis.
kvrl::own::Bn binary_polynomial(const ASN1_TYPE *field_p) {
    // The type test has to come before value.sequence is read, since `value` is a union and the
    // type tells which member is in use.
    if (field_p == nullptr || field_p->type != V_ASN1_SEQUENCE) {
        raise_in("EC_GROUP_new_from_ecparameters", EC_R_ASN1_ERROR);
        return nullptr;
    }
    CharTwoRec two(reinterpret_cast<CharTwo *>(ASN1_item_unpack(field_p->value.sequence, CharTwo_it())));
    if (two == nullptr) {
        raise_in("EC_GROUP_new_from_ecparameters", EC_R_ASN1_ERROR);
        return nullptr;
    }
    const int32_t m = two->m;
    // BN_set_bit grows a number until it holds the bit, so m is bounded first. No lower bound is
    // needed here: both bases below demand exponents strictly between 0 and m, which a zero or
    // negative m cannot satisfy.
    if (m > kMaxFieldBits) {
        raise_in("EC_GROUP_new_from_ecparameters", EC_R_FIELD_TOO_LARGE);
        return nullptr;
    }
    kvrl::own::Bn poly(BN_new());
    if (poly == nullptr) {
        raise_in("EC_GROUP_new_from_ecparameters", ERR_R_BN_LIB);
        return nullptr;
    }
    const ASN1_TYPE *basis = two->p;
    switch (OBJ_obj2nid(two->type)) {
    case kNidTpBasis: {
        if (basis == nullptr || basis->type != V_ASN1_INTEGER) {
            raise_in("EC_GROUP_new_from_ecparameters", EC_R_ASN1_ERROR);
            return nullptr;
        }
        // A value that does not fit a long comes back as -1 and is refused below with zero and the
        // negative ones. What passes is less than m, so the later cast to int loses nothing.
        const long k = ASN1_INTEGER_get(basis->value.integer);
        if (k <= 0 || k >= m) {
            raise_in("EC_GROUP_new_from_ecparameters", EC_R_INVALID_TRINOMIAL_BASIS);
            return nullptr;
        }
        // With m = 233 and k = 74, bits 233, 74 and 0 are set. The number then stands for x^233 +
        // x^74 + 1 and is 234 bits long.
        if (!BN_set_bit(poly.get(), m) || !BN_set_bit(poly.get(), static_cast<int>(k)) || !BN_set_bit(poly.get(), 0)) {
            raise_in("EC_GROUP_new_from_ecparameters", ERR_R_BN_LIB);
            return nullptr;
        }
        return poly;
    }
    case kNidPpBasis: {
        if (basis == nullptr || basis->type != V_ASN1_SEQUENCE) {
            raise_in("EC_GROUP_new_from_ecparameters", EC_R_ASN1_ERROR);
            return nullptr;
        }
        PentanomialRec pp(reinterpret_cast<Pentanomial *>(ASN1_item_unpack(basis->value.sequence, Pentanomial_it())));
        if (pp == nullptr) {
            raise_in("EC_GROUP_new_from_ecparameters", EC_R_ASN1_ERROR);
            return nullptr;
        }
        // Strict inequalities keep the five exponents distinct; two equal ones would set the same
        // bit and leave a polynomial with fewer terms. For m = 163 and 3, 6, 7 the chain 163 > 7 >
        // 6 > 3 > 0 holds.
        if (!(m > pp->k3 && pp->k3 > pp->k2 && pp->k2 > pp->k1 && pp->k1 > 0)) {
            raise_in("EC_GROUP_new_from_ecparameters", EC_R_INVALID_PENTANOMIAL_BASIS);
            return nullptr;
        }
        for (int bit :
             {static_cast<int>(m), static_cast<int>(pp->k3), static_cast<int>(pp->k2), static_cast<int>(pp->k1), 0}) {
            if (!BN_set_bit(poly.get(), bit)) {
                raise_in("EC_GROUP_new_from_ecparameters", ERR_R_BN_LIB);
                return nullptr;
            }
        }
        return poly;
    }
    // This basis is recognised but no polynomial is built for it. Its own error code tells it
    // apart from an unknown identifier.
    case kNidOnBasis:
        raise_in("EC_GROUP_new_from_ecparameters", EC_R_NOT_IMPLEMENTED);
        return nullptr;
    default:
        raise_in("EC_GROUP_new_from_ecparameters", EC_R_ASN1_ERROR);
        return nullptr;
    }
}

// The curve of explicit parameters (no generator yet) and its field's bits.
kvrl::own::EcGroup curve_of(const ECPARAMETERS *params, int &field_bits) {
    const FieldId *fid = params->fieldID;
    // A coefficient of zero is accepted as long as it is written with at least one zero octet; an
    // empty string is not.
    if (fid == nullptr || fid->fieldType == nullptr || fid->p == nullptr || params->curve == nullptr ||
        !has_data(params->curve->a) || !has_data(params->curve->b)) {
        raise_in("EC_GROUP_new_from_ecparameters", EC_R_ASN1_ERROR);
        return nullptr;
    }
    // The octets are read as unsigned big-endian numbers, so left padding has no effect on the
    // value.
    kvrl::own::Bn a(BN_bin2bn(params->curve->a->data, params->curve->a->length, nullptr));
    kvrl::own::Bn b(BN_bin2bn(params->curve->b->data, params->curve->b->length, nullptr));
    if (a == nullptr || b == nullptr) {
        raise_in("EC_GROUP_new_from_ecparameters", ERR_R_BN_LIB);
        return nullptr;
    }
    kvrl::own::EcGroup group;
    switch (OBJ_obj2nid(fid->fieldType)) {
    case EC_FIELD_CHARACTERISTIC_TWO: {
        kvrl::own::Bn poly = binary_polynomial(fid->p);
        if (poly == nullptr) {
            return nullptr;
        }
        // The polynomial has its top bit at position m, which makes it m + 1 bits long: 234 bits
        // give a field of 233.
        field_bits = BN_num_bits(poly.get()) - 1;
        group.reset(EC_GROUP_new_binary_curve(poly.get(), a.get(), b.get(), nullptr));
        break;
    }
    case EC_FIELD_PRIME: {
        // A negative INTEGER is let through here and refused further down by its sign, so it is
        // reported as an invalid field and not as malformed ASN.1.
        if (fid->p->type != V_ASN1_INTEGER && fid->p->type != V_ASN1_NEG_INTEGER) {
            raise_in("EC_GROUP_new_from_ecparameters", EC_R_ASN1_ERROR);
            return nullptr;
        }
        kvrl::own::Bn p = number_of(fid->p->value.integer);
        if (p == nullptr) {
            return nullptr;
        }
        if (BN_is_negative(p.get()) || BN_is_zero(p.get())) {
            raise_in("EC_GROUP_new_from_ecparameters", EC_R_INVALID_FIELD);
            return nullptr;
        }
        field_bits = BN_num_bits(p.get());
        // The size is tested before the group is made, because setting up arithmetic for a modulus
        // costs more the longer the modulus is.
        if (field_bits > kMaxFieldBits) {
            raise_in("EC_GROUP_new_from_ecparameters", EC_R_FIELD_TOO_LARGE);
            return nullptr;
        }
        group.reset(EC_GROUP_new_prime_curve(p.get(), a.get(), b.get(), nullptr));
        break;
    }
    default:
        raise_in("EC_GROUP_new_from_ecparameters", EC_R_INVALID_FIELD);
        return nullptr;
    }
    if (group == nullptr) {
        raise_in("EC_GROUP_new_from_ecparameters", ERR_R_EC_LIB);
    }
    return group;
}

// The built-in curve an explicit group spells, or the group itself.
kvrl::own::EcGroup named_or_explicit(kvrl::own::EcGroup group, bool had_seed) {
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    if (ctx == nullptr) {
        raise_in("EC_GROUP_new_from_ecparameters", ERR_R_BN_LIB);
        return nullptr;
    }
    // The match ignores the seed and a cofactor the parameters gave.
    kvrl::own::EcGroup probe(EC_GROUP_duplicate(group.get()));
    // The changes are made to a copy because `group` itself is returned when no built-in curve
    // matches. The generator and order passed in are the probe's own, so the null cofactor is the
    // only new value in that call.
    if (probe == nullptr || EC_GROUP_store_seed(probe.get(), nullptr, 0) != 1 ||
        !EC_GROUP_set_generator(probe.get(), EC_GROUP_get0_generator_point(probe.get()),
                                EC_GROUP_get0_order_bn(probe.get()), nullptr)) {
        raise_in("EC_GROUP_new_from_ecparameters", ERR_R_EC_LIB);
        return nullptr;
    }
    // The result has three meanings: negative is a failure, 0 is no match and a positive number is
    // the NID of the matching curve.
    const int nid = kvrl_ec_curve_nid_for_group(probe.get(), ctx.get());
    if (nid < 0) {
        return nullptr;
    }
    // No match is not an error at this point. d2i_ECPKParameters and d2i_ECPrivateKey make their
    // own EC_GROUP_check_named_curve test on the group they get back.
    if (nid == 0) {
        return group;
    }
    kvrl::own::EcGroup named(EC_GROUP_new_by_curve_nid(nid));
    if (named == nullptr) {
        raise_in("EC_GROUP_new_from_ecparameters", ERR_R_EC_LIB);
        return nullptr;
    }
    // The built-in group takes the place of the decoded one but is marked for explicit encoding,
    // so writing it again gives the same kind of parameters as were read.
    EC_GROUP_set_encoding_flag(named.get(), EC_ENCODING_EXPLICIT);
    // A built-in curve can bring a seed of its own. It is removed when the input had none, or the
    // parameters would gain a field on being written again.
    if (!had_seed && EC_GROUP_store_seed(named.get(), nullptr, 0) != 1) {
        return nullptr;
    }
    return named;
}

// A new ASN1_TYPE holding a copy of the string as type.
ASN1_TYPE *type_of(int type, ASN1_STRING *s) {
    // The string passes out of the caller's hands in either case: it is freed here when no
    // ASN1_TYPE can be made, and otherwise belongs to the one returned. Callers must not free it
    // after the call.
    ASN1_TYPE *t = ASN1_TYPE_new();
    if (t == nullptr) {
        ASN1_STRING_free(s);
        return nullptr;
    }
    ASN1_TYPE_set(t, type, s);
    return t;
}

// The field identifier of a group.
bool ec_asn1_group2fieldid(const EC_GROUP *group, FieldId *fid) {
    const int kind = EC_GROUP_get_field_kind(group);
    // The record arrives with both members possibly set, so they are released before being
    // replaced. Clearing `p` at once keeps the record fit to be freed if a later step returns
    // early.
    ASN1_OBJECT_free(fid->fieldType);
    ASN1_TYPE_free(fid->p);
    fid->p = nullptr;
    fid->fieldType = OBJ_nid2obj(kind);
    if (fid->fieldType == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_OBJ_LIB);
        return false;
    }
    if (kind == EC_FIELD_PRIME) {
        ASN1_INTEGER *p = BN_to_ASN1_INTEGER(EC_GROUP_get0_field_bn(group), nullptr);
        if (p == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
            return false;
        }
        fid->p = type_of(V_ASN1_INTEGER, p);
        return fid->p != nullptr;
    }
    if (kind != EC_FIELD_CHARACTERISTIC_TWO) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNSUPPORTED_FIELD);
        return false;
    }
    CharTwoRec two(item_new<CharTwo>(CharTwo_it));
    if (two == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return false;
    }
    two->m = EC_GROUP_get_degree(group);
    // A new record comes with its fields made: release them before they
    // are replaced.
    ASN1_OBJECT_free(two->type);
    ASN1_TYPE_free(two->p);
    two->p = nullptr;
    const int basis = EC_GROUP_get_basis_kind(group);
    two->type = OBJ_nid2obj(basis);
    // The number is tested as well as the pointer, since a kind of 0 names no basis even if an
    // object comes back for it.
    if (basis == 0 || two->type == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return false;
    }
    if (basis == kNidTpBasis) {
        unsigned int k = 0;
        if (!EC_GROUP_get_trinomial_basis(group, &k)) {
            return false;
        }
        ASN1_INTEGER *ki = ASN1_INTEGER_new();
        if (ki == nullptr || !ASN1_INTEGER_set(ki, static_cast<long>(k))) {
            ASN1_INTEGER_free(ki);
            KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
            return false;
        }
        // A failure here only leaves two->p null. The packing step after both branches sees that
        // and raises the error.
        two->p = type_of(V_ASN1_INTEGER, ki);
    } else {
        // Whatever is not a trinomial is treated as a pentanomial, and the result of the getter
        // decides whether the group really has three middle exponents.
        unsigned int k1 = 0, k2 = 0, k3 = 0;
        Pentanomial pp{};
        if (!EC_GROUP_get_pentanomial_basis(group, &k1, &k2, &k3)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return false;
        }
        pp.k1 = static_cast<int32_t>(k1);
        pp.k2 = static_cast<int32_t>(k2);
        pp.k3 = static_cast<int32_t>(k3);
        ASN1_STRING *der = ASN1_item_pack(&pp, Pentanomial_it(), nullptr);
        two->p = der != nullptr ? type_of(V_ASN1_SEQUENCE, der) : nullptr;
    }
    // The layers are packed from the inside out: basis parameters, then CharTwo, then the field
    // identifier's value. A null from one step is passed down to the single test at the end.
    // fid->p keeps only encoded octets, so `two` can be freed on return.
    ASN1_STRING *der = two->p != nullptr ? ASN1_item_pack(two.get(), CharTwo_it(), nullptr) : nullptr;
    fid->p = der != nullptr ? type_of(V_ASN1_SEQUENCE, der) : nullptr;
    if (fid->p == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return false;
    }
    return true;
}

// A number into an octet string left-padded to len octets.
bool put_padded(ASN1_OCTET_STRING *&out, const BIGNUM *v, size_t len) {
    std::vector<unsigned char> buf(len);
    // BN_bn2binpad fails when the number needs more than len octets, so a value is refused and not
    // cut short. With len = 4 the number 0x0102 becomes 00 00 01 02.
    if (BN_bn2binpad(v, buf.data(), static_cast<int>(len)) < 0) {
        raise_in("ec_asn1_group2curve", ERR_R_BN_LIB);
        return false;
    }
    // `out` refers to the member of the caller's record, so a string made here belongs to that
    // record at once and needs no release if the next step fails.
    if (out == nullptr) {
        out = ASN1_OCTET_STRING_new();
    }
    if (out == nullptr || !ASN1_STRING_set1_data(out, buf.data(), static_cast<int>(len))) {
        raise_in("ec_asn1_group2curve", ERR_R_ASN1_LIB);
        return false;
    }
    return true;
}

bool ec_asn1_group2curve(const EC_GROUP *group, Curve *curve) {
    kvrl::own::Bn a(BN_new()), b(BN_new());
    if (a == nullptr || b == nullptr || !EC_GROUP_get_curve(group, nullptr, a.get(), b.get(), nullptr)) {
        raise_in("ec_asn1_group2curve", ERR_R_EC_LIB);
        return false;
    }
    // The degree in bits is rounded up to octets: 256 gives 32, and 521 gives (521 + 7) / 8 = 66.
    // Both coefficients get this width however small they are, so a zero is written as a full row
    // of zero octets.
    const size_t len = (static_cast<size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
    if (!put_padded(curve->a, a.get(), len) || !put_padded(curve->b, b.get(), len)) {
        return false;
    }
    const unsigned char *seed = EC_GROUP_get0_seed_bytes(group);
    const size_t seed_len = EC_GROUP_get_seed_length(group);
    // A reused record may still hold the seed of another group. Setting the member to null makes
    // the encoder leave the optional field out.
    if (seed == nullptr || seed_len == 0) {
        ASN1_BIT_STRING_free(curve->seed);
        curve->seed = nullptr;
        return true;
    }
    if (curve->seed == nullptr) {
        curve->seed = ASN1_BIT_STRING_new();
    }
    // The final 0 says that no bits of the last octet are unused.
    if (curve->seed == nullptr || !ASN1_BIT_STRING_set1(curve->seed, seed, seed_len, 0)) {
        raise_in("ec_asn1_group2curve", ERR_R_ASN1_LIB);
        return false;
    }
    return true;
}

// A BIT STRING of whole octets.
ASN1_BIT_STRING *bit_string_of(const unsigned char *data, size_t len) {
    ASN1_BIT_STRING *s = ASN1_BIT_STRING_new();
    // The data is copied into the string, so the caller keeps its buffer and has to free it
    // itself.
    if (s == nullptr || !ASN1_BIT_STRING_set1(s, data, len, 0)) {
        ASN1_BIT_STRING_free(s);
        return nullptr;
    }
    return s;
}

}  // namespace

extern "C" {

ECPARAMETERS *ECPARAMETERS_create(void) { return item_new<ECPARAMETERS>(ECPARAMETERS_it); }
void ECPARAMETERS_release(ECPARAMETERS *p) { free_parameters(p); }
ECPKPARAMETERS *ECPKPARAMETERS_create(void) { return item_new<ECPKPARAMETERS>(ECPKPARAMETERS_it); }
void ECPKPARAMETERS_release(ECPKPARAMETERS *p) { free_pk_parameters(p); }

EC_GROUP *EC_GROUP_new_from_ecparameters(const ECPARAMETERS *params) {
    int field_bits = 0;
    // The steps build on each other: the curve must exist before the base point can be decoded on
    // it, and the generator is set once point, order and cofactor are all known.
    kvrl::own::EcGroup group = curve_of(params, field_bits);
    if (group == nullptr) {
        return nullptr;
    }
    const ASN1_BIT_STRING *seed = params->curve->seed;
    if (seed != nullptr) {
        // A seed that is present but empty is an error; it is not treated as an absent one.
        if (seed->length <= 0) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_ASN1_ERROR);
            return nullptr;
        }
        // Any nonzero result counts as success here, while the calls that clear a seed compare
        // with exactly 1.
        if (EC_GROUP_store_seed(group.get(), seed->data, static_cast<size_t>(seed->length)) == 0) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return nullptr;
        }
    }
    if (params->order == nullptr || !has_data(params->base)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_ASN1_ERROR);
        return nullptr;
    }
    kvrl::own::EcPoint gen(EC_POINT_new(group.get()));
    if (gen == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    // Clearing the low bit of the first octet leaves the encoding form without the y bit: 02 and
    // 03 both give 2, 04 gives 4, and 06 and 07 give 6.
    EC_GROUP_set_point_form(group.get(), params->base->data[0] & 0xFE);
    if (!EC_POINT_oct2point(group.get(), gen.get(), params->base->data, static_cast<size_t>(params->base->length),
                            nullptr)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    kvrl::own::Bn order = number_of(params->order);
    if (order == nullptr) {
        return nullptr;
    }
    // By Hasse's bound a curve over a field of q elements has at most q + 1 + 2*sqrt(q) points,
    // which is at most one bit longer than the field. A 256-bit field therefore allows an order of
    // up to 257 bits.
    if (BN_is_negative(order.get()) || BN_is_zero(order.get()) || BN_num_bits(order.get()) > field_bits + 1) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
        return nullptr;
    }
    kvrl::own::Bn cofactor;
    // An absent cofactor is passed on as null; one that is present but cannot be converted ends
    // the call.
    if (params->cofactor != nullptr && (cofactor = number_of(params->cofactor)) == nullptr) {
        return nullptr;
    }
    if (!EC_GROUP_set_generator(group.get(), gen.get(), order.get(), cofactor.get())) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    return named_or_explicit(std::move(group), seed != nullptr).release();
}

EC_GROUP *EC_GROUP_new_from_ecpkparameters(const ECPKPARAMETERS *params) {
    if (params == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PARAMETERS);
        return nullptr;
    }
    switch (params->type) {
    case 0: {
        // An identifier with no known curve ends in a null group and is reported as a failure to
        // build by name.
        EC_GROUP *g = EC_GROUP_new_by_curve_nid(OBJ_obj2nid(params->value.named_curve));
        if (g == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_EC_GROUP_NEW_BY_NAME_FAILURE);
            return nullptr;
        }
        // The flag records how the group was spelled, so i2d_ECPKParameters writes the identifier
        // again.
        EC_GROUP_set_encoding_flag(g, EC_ENCODING_NAMED_CURVE);
        return g;
    }
    case 1: {
        EC_GROUP *g = EC_GROUP_new_from_ecparameters(params->value.parameters);
        if (g == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return nullptr;
        }
        // named_or_explicit sets this flag only on a built-in match. Setting it here covers a
        // group that matched none as well.
        EC_GROUP_set_encoding_flag(g, EC_ENCODING_EXPLICIT);
        return g;
    }
    // This alternative carries no curve to build from, so the result is null with no error raised
    // here. Callers have to treat the null itself as the failure.
    case 2:
        return nullptr;
    default:
        KVRL_RAISE(ERR_LIB_EC, EC_R_ASN1_ERROR);
        return nullptr;
    }
}

ECPARAMETERS *EC_GROUP_get_ecparameters(const EC_GROUP *group, ECPARAMETERS *params) {
    // `made` owns a record only when the caller gave none. A failure thus frees a new record but
    // leaves a given one with the caller, possibly partly filled, unlike
    // EC_GROUP_get_ecpkparameters.
    Params made(params == nullptr ? ECPARAMETERS_create() : nullptr);
    ECPARAMETERS *p = params != nullptr ? params : made.get();
    if (p == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return nullptr;
    }
    p->version = 1;
    if (!ec_asn1_group2fieldid(group, p->fieldID)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    if (p->curve == nullptr || !ec_asn1_group2curve(group, p->curve)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    const EC_POINT *gen = EC_GROUP_get0_generator_point(group);
    if (gen == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNDEFINED_GENERATOR);
        return nullptr;
    }
    unsigned char *base = nullptr;
    const size_t base_len = EC_POINT_to_alloc_octets(group, gen, EC_GROUP_get_point_form(group), &base, nullptr);
    if (base_len == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    if (p->base == nullptr) {
        p->base = ASN1_OCTET_STRING_new();
    }
    if (p->base == nullptr) {
        KVRL_FREE(base);
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // From here on the string owns `base`, which is why it is freed by hand only in the branch
    // above.
    ASN1_STRING_set0(p->base, base, static_cast<int>(base_len));
    const BIGNUM *order = EC_GROUP_get0_order_bn(group);
    if (order == nullptr || BN_is_zero(order)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    // A non-null second argument is reused and a null one makes a new INTEGER. Storing the result
    // back into the record serves both cases.
    ASN1_INTEGER *o = BN_to_ASN1_INTEGER(order, p->order);
    if (o == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return nullptr;
    }
    p->order = o;
    const BIGNUM *h = EC_GROUP_get0_cofactor_bn(group);
    // A missing or zero cofactor is not converted. In a new record the optional member then stays
    // null and is left out of the DER.
    if (h != nullptr && !BN_is_zero(h)) {
        ASN1_INTEGER *c = BN_to_ASN1_INTEGER(h, p->cofactor);
        if (c == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
            return nullptr;
        }
        p->cofactor = c;
    }
    made.release();
    return p;
}

ECPKPARAMETERS *EC_GROUP_get_ecpkparameters(const EC_GROUP *group, ECPKPARAMETERS *params) {
    // A caller's record is emptied and filled in place: the caller still
    // holds it (and releases it) when this returns.  Only a failure frees
    // it, given or new.
    PkParams p(params != nullptr ? params : ECPKPARAMETERS_create());
    if (p == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The old content must be freed according to its `type`, because the three pointers share the
    // same storage.
    if (params != nullptr) {
        if (p->type == 0) {
            ASN1_OBJECT_free(p->value.named_curve);
        } else if (p->type == 1) {
            ECPARAMETERS_release(p->value.parameters);
        } else if (p->type == 2) {
            ASN1_NULL_free(p->value.implicitlyCA);
        }
        // Until a new member is stored the record is marked as holding none. The failure returns
        // below free it, and a stale pointer with an old `type` would then be freed a second time.
        p->value.named_curve = nullptr;
        p->type = -1;
    }
    if (EC_GROUP_get_encoding_flag(group) == EC_ENCODING_NAMED_CURVE) {
        const int nid = EC_GROUP_get_curve_nid(group);
        // A group flagged as named but without a NID cannot be written as an identifier. It gives
        // null with no error raised here.
        if (nid == 0) {
            return nullptr;
        }
        ASN1_OBJECT *obj = OBJ_nid2obj(nid);
        // An object with no encoded identifier cannot be written to DER, so it is refused even
        // though the lookup gave a pointer.
        if (obj == nullptr || OBJ_length(obj) == 0) {
            ASN1_OBJECT_free(obj);
            KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_OID);
            return nullptr;
        }
        p->type = 0;
        p->value.named_curve = obj;
        return p.release();
    }
    p->type = 1;
    // If this fails, the deleter of `p` finds `type` 1 with a null member and has only the record
    // itself to free.
    p->value.parameters = EC_GROUP_get_ecparameters(group, nullptr);
    return p->value.parameters != nullptr ? p.release() : nullptr;
}

EC_GROUP *d2i_ECPKParameters(EC_GROUP **out, const unsigned char **in, long len) {
    // Decoding moves this local cursor. *in and *out are written only after the group has passed
    // every check, so a failure leaves both as they were.
    const unsigned char *p = *in;
    PkParams params(item_d2i<ECPKPARAMETERS>(&p, len, ECPKPARAMETERS_it));
    if (params == nullptr) {
        return nullptr;
    }
    kvrl::own::EcGroup group(EC_GROUP_new_from_ecpkparameters(params.get()));
    if (group == nullptr) {
        return nullptr;
    }
    // The origin is recorded on the group even when a built-in curve has taken the place of the
    // decoded one.
    if (params->type == 1) {
        group->from_explicit = 1;
    }
    // A result of 0 means the group equals no built-in curve. This is where explicit parameters of
    // an unknown curve, which named_or_explicit lets through, are refused.
    if (EC_GROUP_check_named_curve(group.get(), 0, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
        return nullptr;
    }
    // The group stored in *out and the one returned are the same object with one reference, so it
    // must be released only once.
    if (out != nullptr) {
        EC_GROUP_release(*out);
        *out = group.get();
    }
    *in = p;
    return group.release();
}

int i2d_ECPKParameters(const EC_GROUP *group, unsigned char **out) {
    PkParams params(EC_GROUP_get_ecpkparameters(group, nullptr));
    if (params == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_GROUP2PKPARAMETERS_FAILURE);
        return 0;
    }
    // The usual i2d rules apply to `out`: null only measures, a null *out gets a new buffer, and
    // any other *out is written to and moved forward.
    const int n = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(params.get()), out, ECPKPARAMETERS_it());
    if (n <= 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_I2D_ECPKPARAMETERS_FAILURE);
        return 0;
    }
    return n;
}

EC_KEY *d2i_ECParameters(EC_KEY **out, const unsigned char **in, long len) {
    if (in == nullptr || *in == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // A key that *out already points to is filled in place. `made` owns only a key created here,
    // so an early return does not free the caller's.
    EC_KEY *key = out != nullptr ? *out : nullptr;
    kvrl::Owned<EC_KEY, EC_KEY_release> made(key == nullptr ? EC_KEY_create() : nullptr);
    if (key == nullptr) {
        key = made.get();
        if (key == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return nullptr;
        }
    }
    EC_GROUP *group = d2i_ECPKParameters(nullptr, in, len);
    // The count goes up before the result is tested, so it changes for a failed decode too.
    ++key->dirty_count;
    if (group == nullptr) {
        return nullptr;
    }
    // The key's old group is released only once a new one is at hand, so a failed decode leaves
    // the key with the group it had.
    EC_GROUP_release(key->curve_group);
    key->curve_group = group;
    // Keys on this curve get a flag of their own, and d2i_ECPrivateKey sets the same one. It is
    // only added here, not cleared for other curves.
    if (group->curve_nid == kNidSm2) {
        key->key_flags |= EC_KEY_FLAG_SM2_RANGE;
    }
    made.release();
    if (out != nullptr) {
        *out = key;
    }
    return key;
}

int i2d_ECParameters(const EC_KEY *key, unsigned char **out) {
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return i2d_ECPKParameters(key->curve_group, out);
}

EC_KEY *d2i_ECPrivateKey(EC_KEY **out, const unsigned char **in, long len) {
    // *in is moved at the very end, so the caller can try the same bytes again after a failure.
    const unsigned char *p = *in;
    PrivKey der(item_d2i<PrivateKey>(&p, len, PrivateKey_it));
    if (der == nullptr) {
        return nullptr;
    }
    EC_KEY *key = out != nullptr ? *out : nullptr;
    kvrl::Owned<EC_KEY, EC_KEY_release> made(key == nullptr ? EC_KEY_create() : nullptr);
    if (key == nullptr) {
        key = made.get();
        if (key == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return nullptr;
        }
    }
    // Parameters may be absent if the caller's key already has a group, which is then kept. A new
    // key has none to fall back on and fails the test that follows.
    if (der->parameters != nullptr) {
        EC_GROUP_release(key->curve_group);
        key->curve_group = EC_GROUP_new_from_ecpkparameters(der->parameters);
        if (key->curve_group != nullptr && der->parameters->type == 1) {
            key->curve_group->from_explicit = 1;
        }
    }
    if (key->curve_group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    if (EC_GROUP_check_named_curve(key->curve_group, 0, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
        return nullptr;
    }
    key->format_version = der->version;
    const ASN1_OCTET_STRING *priv = der->privateKey;
    if (priv == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY);
        return nullptr;
    }
    // The group has to be in place before this call, since the scalar is decoded for the curve of
    // the key.
    if (priv->length < 0 || !EC_KEY_oct2priv(key, priv->data, static_cast<size_t>(priv->length))) {
        return nullptr;
    }
    if (key->curve_group->curve_nid == kNidSm2) {
        key->key_flags |= EC_KEY_FLAG_SM2_RANGE;
    }
    // The old point goes with the old scalar. It is replaced whether the new one is read from the
    // DER or computed.
    EC_POINT_wipe_release(key->public_point);
    key->public_point = EC_POINT_new(key->curve_group);
    if (key->public_point == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    if (const ASN1_BIT_STRING *pub = der->publicKey; pub != nullptr) {
        // No octets are no point (and give the decoder nothing to read).
        if (pub->length <= 0 || !EC_KEY_public_from_octets(key, pub->data, static_cast<size_t>(pub->length), nullptr)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return nullptr;
        }
    } else {
        // With no public key in the DER, the point is computed from the scalar by the group's
        // method. The flag then makes i2d_ECPrivateKey leave the point out, so the key is written
        // in the form it was read.
        const EC_FIELD_METHOD *m = key->curve_group->method;
        if (m->public_from_private == nullptr || !m->public_from_private(key)) {
            return nullptr;
        }
        key->encoding_flags |= EC_KEY_ENC_NO_PUBLIC_KEY;
    }
    ++key->dirty_count;
    // Ownership is given up only after the last step that can fail, just before the key is handed
    // to the caller.
    made.release();
    if (out != nullptr) {
        *out = key;
    }
    *in = p;
    return key;
}

int i2d_ECPrivateKey(const EC_KEY *key, unsigned char **out) {
    // A key without a public point is accepted only when its flags say that the point is not to be
    // written.
    if (key == nullptr || key->curve_group == nullptr ||
        (key->public_point == nullptr && (key->encoding_flags & EC_KEY_ENC_NO_PUBLIC_KEY) == 0)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    PrivKey der(item_new<PrivateKey>(PrivateKey_it));
    if (der == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    der->version = key->format_version;
    unsigned char *priv = nullptr;
    const size_t priv_len = EC_KEY_private_to_buffer(key, &priv);
    if (priv_len == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // The destructor clears and frees the scalar's buffer at each return below, so the error paths
    // need no cleanup of their own.
    struct Wipe {
        unsigned char *p;
        size_t n;
        ~Wipe() { KVRL_CLEAR_FREE(p, n); }
    } wipe_priv{priv, priv_len};
    // `privateKey` is a required field, so the new record already has a string for it to fill.
    if (!ASN1_STRING_set1_data(der->privateKey, priv, static_cast<int>(priv_len))) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
        return 0;
    }
    // Without this part the reader must know the curve beforehand; d2i_ECPrivateKey then needs a
    // key that already has a group.
    if ((key->encoding_flags & EC_KEY_ENC_NO_PARAMETERS) == 0) {
        der->parameters = EC_GROUP_get_ecpkparameters(key->curve_group, nullptr);
        if (der->parameters == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return 0;
        }
    }
    if ((key->encoding_flags & EC_KEY_ENC_NO_PUBLIC_KEY) == 0) {
        unsigned char *pub = nullptr;
        const size_t pub_len = EC_KEY_public_to_buffer(key, EC_KEY_get_point_form(key), &pub, nullptr);
        if (pub_len == 0) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return 0;
        }
        der->publicKey = bit_string_of(pub, pub_len);
        // The bit string holds its own copy, so the buffer is freed before the result is tested,
        // and this one line covers success and failure.
        KVRL_FREE(pub);
        if (der->publicKey == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_ASN1_LIB);
            return 0;
        }
    }
    const int n = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(der.get()), out, PrivateKey_it());
    // The record's copy of the scalar is wiped before it is freed.
    KOVREL_mem_wipe(der->privateKey->data, static_cast<size_t>(der->privateKey->length));
    // The result is tested only after the wipe, so a failed encoding clears the record's scalar as
    // well.
    if (n <= 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    return n;
}

EC_KEY *o2i_ECPublicKey(EC_KEY **key, const unsigned char **in, long len) {
    // Raw octets do not name a curve, so the key must come with its group already set.
    if (key == nullptr || *key == nullptr || (*key)->curve_group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // The octets have no length of their own: all `len` of them must form the point, and the
    // cursor then moves by exactly that many.
    if (len <= 0 || !EC_KEY_public_from_octets(*key, *in, static_cast<size_t>(len), nullptr)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    *in += len;
    return *key;
}

int i2o_ECPublicKey(const EC_KEY *key, unsigned char **out) {
    if (key == nullptr || key->public_point == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const int form = EC_KEY_get_point_form(key);
    // The null buffer makes this call measure only. On a 256-bit curve the result is 1 + 2 * 32 =
    // 65 for the uncompressed form and 33 for the compressed one.
    const size_t len = EC_POINT_point2oct(key->curve_group, key->public_point, form, nullptr, 0, nullptr);
    if (len > static_cast<size_t>(INT_MAX)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // A null `out` asks for the length alone. A failed measurement comes back as 0 the same way,
    // with no error raised here.
    if (out == nullptr || len == 0) {
        return static_cast<int>(len);
    }
    // This has to be noted before *out is assigned, because afterwards the two kinds of buffer
    // look alike. It decides whether a failure frees the buffer and whether *out is moved.
    const bool fresh = *out == nullptr;
    if (fresh && (*out = static_cast<unsigned char *>(KVRL_MALLOC(len))) == nullptr) {
        return 0;
    }
    if (EC_POINT_point2oct(key->curve_group, key->public_point, form, *out, len, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        if (fresh) {
            KVRL_FREE(*out);
            *out = nullptr;
        }
        return 0;
    }
    // A caller's buffer is advanced past the octets so that more can be appended, while *out stays
    // at the start of a new buffer because the caller needs that address to free it.
    if (!fresh) {
        *out += len;
    }
    return static_cast<int>(len);
}

}  // extern "C"
