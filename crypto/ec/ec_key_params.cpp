// EC keys and groups as parameter arrays: the key's group, material and
// other settings read from the entries a decoder sorted into the parsed
// record, and a group written out by curve name or as explicit field,
// curve, generator, order, cofactor and seed.
#include "internal/ec_key.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "ec_local.h"
#include "internal/ec_params.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/params.h"

#include <cstring>
#include <optional>

namespace {

// Null marks an entry that was not supplied, and the callers in this file test for it before use.
const KVRL_PARAM *at(const EC_GROUP_PARSED_PARAMS *r, int slot) { return r->slot[slot]; }
// Casts away const because the export functions fill in the caller's own entries through the
// record. Only their target lambdas use it; import code reads through at.
KVRL_PARAM *writable(const EC_GROUP_PARSED_PARAMS *r, int slot) { return const_cast<KVRL_PARAM *>(r->slot[slot]); }

// The text of a UTF-8 string entry (non-null) or string-pointer entry (null
// allowed); false for other types.
bool name_of(const KVRL_PARAM *p, const char **name) {
    if (p->data_type == KVRL_PARAM_UTF8_TEXT) {
        *name = static_cast<const char *>(p->data);
        return *name != nullptr;
    }
    if (p->data_type == KVRL_PARAM_UTF8_TEXT_PTR) {
        return KVRL_PARAM_get_utf8_ptr(p, name) != 0;
    }
    return false;
}

// The mask is cleared first because adding flags only sets bits: without that step, the bits of an
// earlier check mode would stay mixed with the new ones.
void set_group_check(EC_KEY *key, unsigned bits) {
    EC_KEY_remove_flags(key, EC_KEY_FLAG_GROUP_CHECK_MASK);
    EC_KEY_add_flags(key, bits);
}

// A repeated key is reported under the decoder's own name.
template <size_t N>
bool sort(const KVRL_PARAM *params, const kvrl::params::Field<EC_GROUP_PARSED_PARAMS> (&fields)[N],
          EC_GROUP_PARSED_PARAMS &record, const char *decoder) {
    // Zeroing makes every slot null before decoding, so a key missing from params later reads as
    // absent and not as stack garbage.
    std::memset(&record, 0, sizeof record);
    return kvrl::params::decode(params, fields, record, decoder);
}

// The key's point form from a "point-format" entry: a UTF-8 string or
// string pointer naming a form (a null pointer is the default form).
bool ec_key_point_format_fromdata(EC_KEY *key, const KVRL_PARAM *p) {
    const char *name = nullptr;
    // A wrong entry type and an unknown form name both end up negative, so one test rejects the
    // two before the key is touched.
    const int form = name_of(p, &name) ? kvrl_ec_point_form_id_for_name(name) : -1;
    if (form < 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FORM);
        return false;
    }
    EC_KEY_set_point_form(key, form);
    return true;
}

// The explicit description of a group, written where wanted; its numbers
// are taken from ctx in the caller's frame.
bool ec_group_explicit_todata(const EC_GROUP *group, KVRL_PARAM_BLD *bld, const EC_GROUP_PARSED_PARAMS *slots,
                              BN_CTX *ctx, unsigned char **genbuf) {
    // Two output modes share this code. With a builder every item is wanted; without one, only the
    // items whose slot the caller's array filled are. A null target paired with a null builder
    // thus means nobody asked for that item.
    auto wanted = [&](int slot) { return bld != nullptr || (slots != nullptr && at(slots, slot) != nullptr); };
    auto target = [&](int slot) { return slots != nullptr ? writable(slots, slot) : nullptr; };
    const int kind = EC_GROUP_get_field_kind(group);
    const char *field_type = kind == EC_FIELD_PRIME                ? "prime-field"
                             : kind == EC_FIELD_CHARACTERISTIC_TWO ? "characteristic-two-field"
                                                                   : nullptr;
    if (field_type == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FIELD);
        return false;
    }
    // The three numbers come from a single curve query, so asking for one computes all of them. If
    // an array asks only for "p", the setter is still called for "a" and "b" with a null builder
    // and a null target, and is relied on to accept that as nothing to do.
    if (wanted(EC_PARSED_P) || wanted(EC_PARSED_A) || wanted(EC_PARSED_B)) {
        // A builder keeps the numbers until it makes its array: they come
        // from the caller's frame, which lasts that long.  Entries of an
        // array take copies at once.
        std::optional<kvrl::bn::Frame> frame;
        if (bld == nullptr) {
            frame.emplace(ctx);
        }
        BIGNUM *p = BN_CTX_get(ctx);
        BIGNUM *a = BN_CTX_get(ctx);
        BIGNUM *b = BN_CTX_get(ctx);
        // Testing only the last number is enough: once BN_CTX_get has failed, later calls on that
        // context return null as well.
        if (b == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            return false;
        }
        if (!EC_GROUP_get_curve(group, p, a, b, ctx)) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_CURVE);
            return false;
        }
        if (!kvrl_param_build_set_bn(bld, target(EC_PARSED_P), "p", p) ||
            !kvrl_param_build_set_bn(bld, target(EC_PARSED_A), "a", a) ||
            !kvrl_param_build_set_bn(bld, target(EC_PARSED_B), "b", b)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_CRYPTO_LIB);
            return false;
        }
    }
    if (wanted(EC_PARSED_ORDER)) {
        const BIGNUM *order = EC_GROUP_get0_order_bn(group);
        // A wanted order that is missing or zero is an error, unlike the cofactor and seed further
        // down, which are simply left out when the group has none.
        if (order == nullptr || BN_is_zero(order)) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
            return false;
        }
        if (!kvrl_param_build_set_bn(bld, target(EC_PARSED_ORDER), "order", order)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_CRYPTO_LIB);
            return false;
        }
    }
    if (wanted(EC_PARSED_FIELD_TYPE) &&
        !kvrl_param_build_set_utf8_string(bld, target(EC_PARSED_FIELD_TYPE), "field-type", field_type)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_CRYPTO_LIB);
        return false;
    }
    if (wanted(EC_PARSED_GENERATOR)) {
        const EC_POINT *gen = EC_GROUP_get0_generator_point(group);
        if (gen == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GENERATOR);
            return false;
        }
        // The encoding is allocated here and handed out through genbuf. The caller owns it and has
        // to free it, on failure too, but not before a builder has made its array.
        const size_t len = EC_POINT_to_alloc_octets(group, gen, EC_GROUP_get_point_form(group), genbuf, ctx);
        if (len == 0) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GENERATOR);
            return false;
        }
        if (!kvrl_param_build_set_octet_string(bld, target(EC_PARSED_GENERATOR), "generator", *genbuf, len)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_CRYPTO_LIB);
            return false;
        }
    }
    // Zero stands for an unknown cofactor, so it is skipped and the export still succeeds.
    const BIGNUM *cofactor = EC_GROUP_get0_cofactor_bn(group);
    if (wanted(EC_PARSED_COFACTOR) && cofactor != nullptr && !BN_is_zero(cofactor) &&
        !kvrl_param_build_set_bn(bld, target(EC_PARSED_COFACTOR), "cofactor", cofactor)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_CRYPTO_LIB);
        return false;
    }
    const unsigned char *seed = EC_GROUP_get0_seed_bytes(group);
    const size_t seed_len = EC_GROUP_get_seed_length(group);
    if (wanted(EC_PARSED_SEED) && seed != nullptr && seed_len > 0 &&
        !kvrl_param_build_set_octet_string(bld, target(EC_PARSED_SEED), "seed", seed, seed_len)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_CRYPTO_LIB);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int kvrl_ec_key_set_group_check_from_name(EC_KEY *key, const char *name) {
    // An unknown name gives a negative id and returns before the flags change, so the key keeps
    // its earlier check mode.
    const int bits = kvrl_ec_group_check_id_for_name(name);
    if (bits < 0) {
        return 0;
    }
    set_group_check(key, static_cast<unsigned>(bits));
    return 1;
}

// Sets or clears cofactor ECDH on a key whose group is already in place. With cofactor 4, mode 1
// adds the flag and mode 0 removes it; mode 2 is refused, as is either valid mode when the
// cofactor is unknown.
int kvrl_ec_key_set_cofactor_mode(EC_KEY *key, int mode) {
    if (mode != 0 && mode != 1) {
        return 0;
    }
    // A group whose cofactor is unknown holds it as zero.
    const BIGNUM *h = EC_GROUP_get0_cofactor_bn(key->curve_group);
    if (h == nullptr || BN_is_zero(h)) {
        return 0;
    }
    // Multiplying by a cofactor of 1 changes nothing, so both modes are accepted and the flag is
    // left as it was.
    if (BN_is_one(h)) {
        return 1;
    }
    if (mode == 1) {
        EC_KEY_add_flags(key, EC_KEY_FLAG_COFACTOR_ECDH);
    } else {
        EC_KEY_remove_flags(key, EC_KEY_FLAG_COFACTOR_ECDH);
    }
    return 1;
}

// Compares the table's address, not its contents: a copy of the built-in table with identical
// entries still counts as custom.
int kvrl_ec_key_has_custom_method(const EC_KEY *key) { return key->key_ops != EC_KEY_OPS_builtin() ? 1 : 0; }

// Loads the key pair from a sorted record. The key must already have its group, since both the
// point decoding and the scalar's size depend on it. Either half may be absent, and with neither
// present the call succeeds and stores nothing.
int kvrl_ec_key_from_parsed_params(EC_KEY *key, const EC_GROUP_PARSED_PARAMS *slots, int include_private) {
    if (key->curve_group == nullptr || slots == nullptr) {
        return 0;
    }
    const KVRL_PARAM *pub = at(slots, EC_PARSED_PUB);
    // With include_private at 0 a private entry is ignored, not refused. A record holding only
    // that entry then stores nothing and derives no public point.
    const KVRL_PARAM *priv = include_private != 0 ? at(slots, EC_PARSED_PRIV) : nullptr;
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(key->lib_ctx));
    if (ctx == nullptr) {
        return 0;
    }
    kvrl::Owned<EC_POINT, EC_POINT_release> point;
    kvrl::Owned<unsigned char, kvrl::free_block> oct;
    if (pub != nullptr) {
        void *copy = nullptr;
        size_t len = 0;
        // The null copy asks the getter to allocate the buffer; oct takes it over straight away,
        // so the later returns free it.
        if (!KVRL_PARAM_get_octet_string(pub, &copy, 0, &len)) {
            return 0;
        }
        oct.reset(static_cast<unsigned char *>(copy));
        point.reset(EC_POINT_new(key->curve_group));
        if (point.get() == nullptr || !EC_POINT_oct2point(key->curve_group, point.get(), oct.get(), len, ctx.get())) {
            return 0;
        }
    }
    if (priv != nullptr) {
        const BIGNUM *order = key->curve_group->order;
        if (order == nullptr || BN_is_zero(order)) {
            return 0;
        }
        kvrl::Owned<BIGNUM, BN_clear_free> d(BN_secure_new());
        // The room is sized from the public order, not from the secret's own length, and matches
        // what generation reserves for its padded scalar. For a 256-bit order in 64-bit words that
        // is 4 + 2 = 6 words.
        if (d == nullptr || bn_wexpand(d.get(), bn_get_top(order) + 2) == nullptr) {
            return 0;
        }
        // The flag goes on before the value is read in, so later arithmetic that honours it takes
        // the constant-time paths from the start.
        BN_set_flags(d.get(), BN_FLG_CONSTTIME);
        // Passing the existing number makes the getter fill the secure, pre-sized d, which keeps
        // ownership; it is cleared and freed when the block ends.
        BIGNUM *dp = d.get();
        if (!KVRL_PARAM_get_BN(priv, &dp) || !EC_KEY_store_private_bn(key, d.get())) {
            return 0;
        }
    }
    if (point.get() != nullptr && !EC_KEY_store_public_point(key, point.get())) {
        return 0;
    }
    // With only a private scalar given, the public point is computed as d x G.
    // EC_KEY_compute_public_from_private refuses a key with no public point, so an empty one is
    // stored first for it to write into. The scalar must already be in the key by now.
    if (priv != nullptr && point.get() == nullptr) {
        kvrl::ec::PointHolder fresh(EC_POINT_new(key->curve_group));
        if (fresh.get() == nullptr || !EC_KEY_store_public_point(key, fresh.get()) ||
            !EC_KEY_compute_public_from_private(key)) {
            return 0;
        }
    }
    return 1;
}

int kvrl_ec_key_group_from_parsed_params(EC_KEY *key, const EC_GROUP_PARSED_PARAMS *slots) {
    if (key == nullptr) {
        return 0;
    }
    EC_GROUP *group = kvrl_ec_group_new_from_params_parsed(slots, key->lib_ctx, key->prop_query);
    const int ok = EC_KEY_assign_group(key, group);
    // The local reference is dropped whether or not the assignment worked, so the key has to hold
    // the group by its own copy or reference.
    EC_GROUP_release(group);
    return ok;
}

// Applies each setting that is present and leaves the absent ones alone. They take effect one
// after another: if the point format is bad, the call returns 0 with the cofactor mode and
// public-key inclusion already changed.
int kvrl_ec_key_otherparams_from_parsed(EC_KEY *key, const EC_GROUP_PARSED_PARAMS *slots) {
    if (key == nullptr || slots == nullptr) {
        return 0;
    }
    if (const KVRL_PARAM *p = at(slots, EC_PARSED_USE_COFACTOR_FLAG)) {
        int mode = 0;
        if (!KVRL_PARAM_get_int(p, &mode) || !kvrl_ec_key_set_cofactor_mode(key, mode)) {
            return 0;
        }
    }
    if (const KVRL_PARAM *p = at(slots, EC_PARSED_INCLUDE_PUBLIC)) {
        int include = 1;
        if (!KVRL_PARAM_get_int(p, &include)) {
            return 0;
        }
        // The stored flag has the opposite sense to the entry: include 0 sets the no-public-key
        // bit and any other value clears it. The remaining encoding bits are carried over.
        const unsigned flags = EC_KEY_get_encoding_flags(key);
        EC_KEY_set_encoding_flags(key,
                                  include != 0 ? flags & ~EC_KEY_ENC_NO_PUBLIC_KEY : flags | EC_KEY_ENC_NO_PUBLIC_KEY);
    }
    if (const KVRL_PARAM *p = at(slots, EC_PARSED_POINT_FORMAT);
        p != nullptr && !ec_key_point_format_fromdata(key, p)) {
        return 0;
    }
    if (const KVRL_PARAM *p = at(slots, EC_PARSED_GROUP_CHECK)) {
        const char *name = nullptr;
        if (!name_of(p, &name) || !kvrl_ec_key_set_group_check_from_name(key, name)) {
            return 0;
        }
    }
    return 1;
}

int kvrl_ec_key_import_group(EC_KEY *key, const KVRL_PARAM *params) {
    EC_GROUP_PARSED_PARAMS record;
    return ec_group_fromdata_decoder(params, &record) ? kvrl_ec_key_group_from_parsed_params(key, &record) : 0;
}

// Runs after the group import: without a group on the key, the parsed step returns 0.
int kvrl_ec_key_import_material(EC_KEY *key, const KVRL_PARAM *params, int include_private) {
    EC_GROUP_PARSED_PARAMS record;
    return sort(params, kvrl::ec::kKeyFields, record, "ec_key_fromdata_decoder")
               ? kvrl_ec_key_from_parsed_params(key, &record, include_private)
               : 0;
}

int kvrl_ec_key_import_settings(EC_KEY *key, const KVRL_PARAM *params) {
    EC_GROUP_PARSED_PARAMS record;
    return sort(params, kvrl::ec::kKeySettingFields, record, "ec_key_otherparams_fromdata_decoder")
               ? kvrl_ec_key_otherparams_from_parsed(key, &record)
               : 0;
}

// Writes the group to a builder, or into the entries of a caller's array found through slots.
// Point format, encoding and the decoded-from-explicit mark are offered in both modes; the curve
// name and the explicit numbers depend on the nid and the mode.
int kvrl_ec_group_todata_parsed(const EC_GROUP *group, KVRL_PARAM_BLD *bld, const EC_GROUP_PARSED_PARAMS *slots,
                                KVRL_LIB_CTX *, const char *, BN_CTX *ctx, unsigned char **genbuf) {
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    auto target = [&](int slot) { return slots != nullptr ? writable(slots, slot) : nullptr; };
    const char *form = kvrl_ec_point_form_name(EC_GROUP_get_point_form(group));
    if (form == nullptr ||
        !kvrl_param_build_set_utf8_string(bld, target(EC_PARSED_POINT_FORMAT), "point-format", form)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FORM);
        return 0;
    }
    // Decided by the low bit of the group's flag alone; the nid plays no part in this label.
    const char *encoding = (EC_GROUP_get_encoding_flag(group) & 1) != 0 ? "named_curve" : "explicit";
    if (!kvrl_param_build_set_utf8_string(bld, target(EC_PARSED_ENCODING), "encoding", encoding)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return 0;
    }
    if (!kvrl_param_build_set_int(bld, target(EC_PARSED_DECODED_FROM_EXPLICIT), "decoded-from-explicit",
                                  group->from_explicit)) {
        return 0;
    }
    const int nid = EC_GROUP_get_curve_nid(group);
    // A builder gets the explicit numbers only for a group without a curve nid; a named curve is
    // described to it by name. An array gets whichever explicit entries it asked for even when the
    // curve is named, and the name as well.
    if ((bld == nullptr || nid == 0) && !ec_group_explicit_todata(group, bld, slots, ctx, genbuf)) {
        return 0;
    }
    if (nid == 0) {
        return 1;
    }
    const char *name = kvrl_ec_curve_nid_to_name(nid);
    if (name == nullptr || !kvrl_param_build_set_utf8_string(bld, target(EC_PARSED_GROUP), "group", name)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_CURVE);
        return 0;
    }
    return 1;
}

// Null params means builder output only. Otherwise params is the array to fill, sorted first so
// that each requested entry can be found by slot.
int ec_group_todata_decoder(const EC_GROUP *group, KVRL_PARAM_BLD *bld, const KVRL_PARAM *params, KVRL_LIB_CTX *libctx,
                            const char *propq, BN_CTX *ctx, unsigned char **genbuf) {
    if (params == nullptr) {
        return kvrl_ec_group_todata_parsed(group, bld, nullptr, libctx, propq, ctx, genbuf);
    }
    EC_GROUP_PARSED_PARAMS record;
    return sort(params, kvrl::ec::kGroupFields, record, "ec_group_todata_decoder")
               ? kvrl_ec_group_todata_parsed(group, bld, &record, libctx, propq, ctx, genbuf)
               : 0;
}

KVRL_PARAM *EC_GROUP_to_param_array(const EC_GROUP *group, KVRL_LIB_CTX *libctx, const char *propq, BN_CTX *ctx) {
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    kvrl::ec::Ctx own(ctx, libctx);
    if (bld == nullptr || own.get() == nullptr) {
        return nullptr;
    }
    // Stays null when no generator is encoded, as for a named curve, so the single free at the end
    // covers every path.
    unsigned char *genbuf = nullptr;
    KVRL_PARAM *out = nullptr;
    {
        // The frame has to enclose both the export and the making of the array: the builder still
        // refers to the curve numbers taken from this context, and closing the frame sooner would
        // let them be reused. The generator buffer is likewise freed only after the array exists.
        kvrl::bn::Frame frame(own.get());
        if (ec_group_todata_decoder(group, bld.get(), nullptr, libctx, propq, own.get(), &genbuf)) {
            out = KVRL_PARAM_BLD_to_param(bld.get());
        }
    }
    KVRL_FREE(genbuf);
    return out;
}

}  // extern "C"
