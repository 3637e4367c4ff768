// The parameter-array decoders of EC groups and keys: one table of the keys
// they take, each recording where its entry stands in the caller's array
// (the EC_GROUP_PARSED_PARAMS slot of the same number), for
// kvrl::params::decode.  A key that stands twice fails with "repeated
// parameter", except "point-format", whose first entry is kept.
#pragma once

#include "internal/ec.h"
#include "internal/param_decode.h"

namespace kvrl::ec {

// The source a refused repeat in these tables' arrays is raised under.
inline constexpr const char *kParamsSource = __FILE__;

// A field that records its entry in one slot of the record.
template <int Slot>
constexpr params::Field<EC_GROUP_PARSED_PARAMS> slot(const char *key, unsigned max = 1) noexcept {
    return {key,
            [](const KVRL_PARAM &p, EC_GROUP_PARSED_PARAMS &r) {
                if (r.slot[Slot] == nullptr) {
                    r.slot[Slot] = &p;
                }
                return true;
            },
            max};
}

inline constexpr params::Field<EC_GROUP_PARSED_PARAMS> kGroupFields[] = {
    slot<EC_PARSED_GROUP>("group"),
    slot<EC_PARSED_ENCODING>("encoding"),
    slot<EC_PARSED_POINT_FORMAT>("point-format", ~0u),
    slot<EC_PARSED_FIELD_TYPE>("field-type"),
    slot<EC_PARSED_P>("p"),
    slot<EC_PARSED_A>("a"),
    slot<EC_PARSED_B>("b"),
    slot<EC_PARSED_GENERATOR>("generator"),
    slot<EC_PARSED_ORDER>("order"),
    slot<EC_PARSED_COFACTOR>("cofactor"),
    slot<EC_PARSED_SEED>("seed"),
    slot<EC_PARSED_DECODED_FROM_EXPLICIT>("decoded-from-explicit"),
};

// The key material of an import: the public point's octets and the private
// scalar.
inline constexpr params::Field<EC_GROUP_PARSED_PARAMS> kKeyFields[] = {
    slot<EC_PARSED_PUB>("pub"),
    slot<EC_PARSED_PRIV>("priv"),
};

// A key's other settings.
inline constexpr params::Field<EC_GROUP_PARSED_PARAMS> kKeySettingFields[] = {
    slot<EC_PARSED_POINT_FORMAT>("point-format", ~0u),
    slot<EC_PARSED_USE_COFACTOR_FLAG>("use-cofactor-flag"),
    slot<EC_PARSED_INCLUDE_PUBLIC>("include-public"),
    slot<EC_PARSED_GROUP_CHECK>("group-check"),
};

// Every key an exported EC key array may carry, each into its slot, in
// name order (the legacy key method's import).
inline constexpr params::Field<EC_GROUP_PARSED_PARAMS> kImportFields[] = {
    slot<EC_PARSED_A>("a"),
    slot<EC_PARSED_B>("b"),
    slot<EC_PARSED_COFACTOR>("cofactor"),
    slot<EC_PARSED_DECODED_FROM_EXPLICIT>("decoded-from-explicit"),
    slot<EC_PARSED_ENCODING>("encoding"),
    slot<EC_PARSED_FIELD_TYPE>("field-type"),
    slot<EC_PARSED_GENERATOR>("generator"),
    slot<EC_PARSED_GROUP>("group"),
    slot<EC_PARSED_GROUP_CHECK>("group-check"),
    slot<EC_PARSED_INCLUDE_PUBLIC>("include-public"),
    slot<EC_PARSED_ORDER>("order"),
    slot<EC_PARSED_P>("p"),
    slot<EC_PARSED_POINT_FORMAT>("point-format", ~0u),
    slot<EC_PARSED_PRIV>("priv"),
    slot<EC_PARSED_PUB>("pub"),
    slot<EC_PARSED_SEED>("seed"),
    slot<EC_PARSED_USE_COFACTOR_FLAG>("use-cofactor-flag"),
};

}  // namespace kvrl::ec
