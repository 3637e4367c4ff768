// Groups from parameter arrays: the decoder that sorts an array into the
// parsed-parameter record, the construction of a named or explicit group
// from it (explicit parameters only when they describe a built-in curve),
// and the settings (point format, encoding, seed) applied to a group.
#include "ec_local.h"

#include "internal/ec_params.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// Errors from the helpers are recorded under this constructor's name, not the name of the internal
// function that found them.
constexpr const char *kConstructor = "kvrl_ec_group_new_from_params_parsed";

void raise(int reason) { kvrl_err_raise(ERR_LIB_EC, reason, __FILE__, __LINE__, kConstructor, nullptr); }

// Null means the array had no such entry. Slots are pointers and not copies, so the entries must
// outlive the use of the record.
const KVRL_PARAM *at(const EC_GROUP_PARSED_PARAMS *r, int slot) { return r->slot[slot]; }

// The text of a UTF-8 string entry or a readable string-pointer entry.
bool text_of(const KVRL_PARAM *p, const char **out) {
    if (p->data_type == KVRL_PARAM_UTF8_TEXT) {
        *out = static_cast<const char *>(p->data);
        return *out != nullptr;
    }
    if (p->data_type == KVRL_PARAM_UTF8_TEXT_PTR) {
        return KVRL_PARAM_get_utf8_ptr(p, out) != 0 && *out != nullptr;
    }
    return false;
}

EC_GROUP *group_new_from_name(const KVRL_PARAM *p, KVRL_LIB_CTX *libctx, const char *propq) {
    const char *name = nullptr;
    if (!text_of(p, &name)) {
        return nullptr;
    }
    const int nid = kvrl_ec_curve_name_to_nid(name);
    // 0 stands for a name that matches no known curve.
    if (nid == 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_CURVE);
        return nullptr;
    }
    return EC_GROUP_new_by_curve_name_ex(libctx, propq, nid);
}

// Frees the group on each early return of the explicit path. To hand a group out, g must first be
// set to null, or the destructor would release what the caller receives.
struct GroupHolder {
    EC_GROUP *g = nullptr;
    ~GroupHolder() { EC_GROUP_release(g); }
};

// The explicit path; null with the error raised.
EC_GROUP *group_new_explicit(const EC_GROUP_PARSED_PARAMS *r, KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::ec::Ctx own(nullptr, libctx);
    BN_CTX *ctx = own.get();
    if (ctx == nullptr) {
        raise(ERR_R_BN_LIB);
        return nullptr;
    }
    // Declared after the context holder, so it is destroyed first, while the context it refers to
    // still exists. The numbers taken from it are valid only until this function returns.
    kvrl::bn::Frame frame(ctx);
    BIGNUM *p, *a, *b, *order;
    if (!frame.get(&p, &a, &b, &order)) {
        raise(ERR_R_BN_LIB);
        return nullptr;
    }
    const KVRL_PARAM *ft = at(r, EC_PARSED_FIELD_TYPE);
    // Only a direct string entry is accepted here; the string-pointer kind that text_of also reads
    // is refused.
    if (ft == nullptr || ft->data_type != KVRL_PARAM_UTF8_TEXT || ft->data == nullptr) {
        raise(EC_R_INVALID_FIELD);
        return nullptr;
    }
    const char *field_type = static_cast<const char *>(ft->data);
    bool prime;
    if (KOVREL_str_compare_nocase(field_type, "prime-field") == 0) {
        prime = true;
    } else if (KOVREL_str_compare_nocase(field_type, "characteristic-two-field") == 0) {
        prime = false;
    } else {
        raise(EC_R_UNSUPPORTED_FIELD);
        return nullptr;
    }
    const KVRL_PARAM *pa = at(r, EC_PARSED_A);
    const KVRL_PARAM *pb = at(r, EC_PARSED_B);
    const KVRL_PARAM *pp = at(r, EC_PARSED_P);
    if (pa == nullptr || !KVRL_PARAM_get_BN(pa, &a)) {
        raise(EC_R_INVALID_A);
        return nullptr;
    }
    if (pb == nullptr || !KVRL_PARAM_get_BN(pb, &b)) {
        raise(EC_R_INVALID_B);
        return nullptr;
    }
    if (pp == nullptr || !KVRL_PARAM_get_BN(pp, &p)) {
        raise(EC_R_INVALID_P);
        return nullptr;
    }
    GroupHolder group;
    int field_bits;
    if (prime) {
        if (BN_is_negative(p) || BN_is_zero(p)) {
            raise(EC_R_INVALID_P);
            return nullptr;
        }
        // Tested before the group is built, so that an oversized p costs no curve arithmetic: 661
        // bits pass and 662 do not.
        if (BN_num_bits(p) > 661) {
            raise(EC_R_FIELD_TOO_LARGE);
            return nullptr;
        }
        group.g = EC_GROUP_new_prime_curve(p, a, b, ctx);
        if (group.g == nullptr) {
            raise(ERR_R_EC_LIB);
            return nullptr;
        }
        field_bits = BN_num_bits(p);
    } else {
        group.g = EC_GROUP_new_binary_curve(p, a, b, nullptr);
        if (group.g == nullptr) {
            raise(ERR_R_EC_LIB);
            return nullptr;
        }
        // The limit applies to the degree, not to the bit length of p: a polynomial of degree 233
        // has 234 bits.
        field_bits = EC_GROUP_get_degree(group.g);
        if (field_bits > 661) {
            raise(EC_R_FIELD_TOO_LARGE);
            return nullptr;
        }
    }
    const KVRL_PARAM *ps = at(r, EC_PARSED_SEED);
    if (ps != nullptr) {
        if (ps->data_type != KVRL_PARAM_OCTETS) {
            raise(EC_R_INVALID_SEED);
            return nullptr;
        }
        if (EC_GROUP_store_seed(group.g, static_cast<const unsigned char *>(ps->data), ps->data_size) == 0) {
            return nullptr;
        }
    }
    const KVRL_PARAM *pg = at(r, EC_PARSED_GENERATOR);
    if (pg == nullptr || pg->data_type != KVRL_PARAM_OCTETS || pg->data == nullptr || pg->data_size == 0) {
        raise(EC_R_INVALID_GENERATOR);
        return nullptr;
    }
    kvrl::ec::PointHolder point(EC_POINT_new(group.g));
    if (point.get() == nullptr) {
        return nullptr;
    }
    const auto *octets = static_cast<const unsigned char *>(pg->data);
    // The group takes over the form its generator arrived in, with the y bit cleared as in
    // begin_decode: 0x03 gives 2. The octet is validated only by the decoding that follows, and if
    // that fails the group is dropped.
    EC_GROUP_set_point_form(group.g, octets[0] & ~1);
    if (!EC_POINT_oct2point(group.g, point.get(), octets, pg->data_size, ctx)) {
        raise(EC_R_INVALID_GENERATOR);
        return nullptr;
    }
    const KVRL_PARAM *po = at(r, EC_PARSED_ORDER);
    // By Hasse's bound the group order can be at most slightly larger than the field, hence one
    // extra bit: a 256-bit field allows an order of up to 257 bits.
    if (po == nullptr || !KVRL_PARAM_get_BN(po, &order) || BN_is_negative(order) || BN_is_zero(order) ||
        BN_num_bits(order) > field_bits + 1) {
        raise(EC_R_INVALID_GROUP_ORDER);
        return nullptr;
    }
    // The cofactor is optional. Null is passed on when the entry is absent, but an entry that
    // cannot be read is an error.
    BIGNUM *cofactor = nullptr;
    const KVRL_PARAM *pc = at(r, EC_PARSED_COFACTOR);
    if (pc != nullptr) {
        cofactor = BN_CTX_get(ctx);
        if (cofactor == nullptr || !KVRL_PARAM_get_BN(pc, &cofactor)) {
            raise(EC_R_INVALID_COFACTOR);
            return nullptr;
        }
    }
    if (!EC_GROUP_set_generator(group.g, point.get(), order, cofactor)) {
        raise(EC_R_INVALID_GENERATOR);
        return nullptr;
    }

    // Is it a built-in curve?  A copy without seed and with a derived
    // cofactor is matched against the table.
    int nid;
    {
        // Seed and cofactor are removed from a copy so that leaving them out, or giving others,
        // does not prevent a match on the curve itself. The group being built keeps its own
        // values.
        GroupHolder dup;
        dup.g = kvrl_ec_group_new_ex(group.g->lib_context, group.g->property_query, group.g->method);
        if (dup.g == nullptr || !EC_GROUP_copy(dup.g, group.g) || EC_GROUP_store_seed(dup.g, nullptr, 0) != 1 ||
            !EC_GROUP_set_generator(dup.g, dup.g->generator, dup.g->order, nullptr)) {
            raise(EC_R_INVALID_NAMED_GROUP_CONVERSION);
            return nullptr;
        }
        nid = kvrl_ec_curve_nid_for_group(dup.g, ctx);
    }
    if (nid != 0) {
        // On a match the group built from the caller's numbers is replaced by the library's own
        // group for that curve, created under the caller's libctx and propq.
        EC_GROUP *named = EC_GROUP_new_by_curve_name_ex(libctx, propq, nid);
        if (named == nullptr) {
            raise(EC_R_INVALID_NAMED_GROUP_CONVERSION);
            return nullptr;
        }
        // It keeps the explicit encoding it arrived in.
        EC_GROUP_set_encoding_flag(named, EC_ENCODING_EXPLICIT);
        // Input without a seed must not yield a group that has one, so the seed of the named curve
        // is dropped.
        if (ps == nullptr) {
            EC_GROUP_store_seed(named, nullptr, 0);
        }
        // The holder frees only what it holds at the end, so the old group has to be released
        // before it is overwritten.
        EC_GROUP_release(group.g);
        group.g = named;
    } else if (EC_GROUP_check_named_curve(group.g, 0, nullptr) == 0) {
        // Reached when neither lookup recognises the curve; custom curves are refused even if
        // their parameters are consistent.
        raise(EC_R_UNKNOWN_GROUP);
        return nullptr;
    }
    EC_GROUP *out = group.g;
    group.g = nullptr;
    return out;
}

}  // namespace

extern "C" {

int ec_group_fromdata_decoder(const KVRL_PARAM *params, EC_GROUP_PARSED_PARAMS *record) {
    // Clearing the record first is what makes a null slot mean an absent entry.
    std::memset(record, 0, sizeof *record);
    return kvrl::params::decode(params, kvrl::ec::kGroupFields, *record, __func__) ? 1 : 0;
}

EC_GROUP *EC_GROUP_new_from_param_array(const KVRL_PARAM *params, KVRL_LIB_CTX *libctx, const char *propq) {
    EC_GROUP_PARSED_PARAMS record;
    if (!ec_group_fromdata_decoder(params, &record)) {
        return nullptr;
    }
    return kvrl_ec_group_new_from_params_parsed(&record, libctx, propq);
}

// A group name takes precedence: when present, the field, coefficients, generator, order and
// cofactor entries are not looked at. Both paths then apply the format, encoding and seed
// settings. The caller owns the result.
EC_GROUP *kvrl_ec_group_new_from_params_parsed(const EC_GROUP_PARSED_PARAMS *record, KVRL_LIB_CTX *libctx,
                                               const char *propq) {
    if (record == nullptr) {
        return nullptr;
    }
    if (const KVRL_PARAM *pg = at(record, EC_PARSED_GROUP)) {
        EC_GROUP *group = group_new_from_name(pg, libctx, propq);
        if (group == nullptr) {
            return nullptr;
        }
        if (!kvrl_ec_group_set_params_parsed(group, record)) {
            EC_GROUP_release(group);
            return nullptr;
        }
        if (const KVRL_PARAM *pe = at(record, EC_PARSED_DECODED_FROM_EXPLICIT)) {
            int v;
            if (!KVRL_PARAM_get_int(pe, &v)) {
                raise(EC_R_WRONG_CURVE_PARAMETERS);
                EC_GROUP_release(group);
                return nullptr;
            }
            // A named group can still be marked as having come from explicit parameters. Only a
            // positive value does so: 1 gives 1, while 0 and -1 give 0.
            group->from_explicit = v > 0 ? 1 : 0;
        } else {
            group->from_explicit = 0;
        }
        return group;
    }
    EC_GROUP *group = group_new_explicit(record, libctx, propq);
    if (group == nullptr) {
        return nullptr;
    }
    // Has to follow construction, which may have swapped in the named group: an encoding entry
    // then overrides the explicit flag set there, and the seed entry is stored on the final group.
    if (!kvrl_ec_group_set_params_parsed(group, record)) {
        EC_GROUP_release(group);
        return nullptr;
    }
    group->from_explicit = 1;
    return group;
}

// An absent entry leaves its setting as it was. The settings are applied one by one, so a failure
// can leave earlier ones in place; the constructor above releases the group in that case.
int kvrl_ec_group_set_params_parsed(EC_GROUP *group, const EC_GROUP_PARSED_PARAMS *record) {
    if (group == nullptr) {
        return 0;
    }
    if (const KVRL_PARAM *p = at(record, EC_PARSED_POINT_FORMAT)) {
        int form;
        if (!kvrl_ec_point_form_from_param(p, &form)) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FORM);
            return 0;
        }
        group->point_form = form;
    }
    if (const KVRL_PARAM *p = at(record, EC_PARSED_ENCODING)) {
        int encoding;
        if (!kvrl_ec_encoding_from_param(p, &encoding)) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FORM);
            return 0;
        }
        group->encoding_flag = encoding;
    }
    if (const KVRL_PARAM *p = at(record, EC_PARSED_SEED)) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_SEED);
            return 0;
        }
        if (EC_GROUP_store_seed(group, static_cast<const unsigned char *>(p->data), p->data_size) == 0) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_SEED);
            return 0;
        }
    }
    return 1;
}

}  // extern "C"
