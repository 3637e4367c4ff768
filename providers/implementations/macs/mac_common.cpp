// The algorithm-level parameters shared by the MACs of a fixed 16-byte size.
#include "mac_common.h"

namespace kvrl::macs {
namespace {

struct Nothing {};

constexpr kvrl::params::Field<const Nothing> kSizeFields[] = {
    {"size", [](const KVRL_PARAM &p, const Nothing &) { return KVRL_PARAM_set_size_t(out_entry(p), 16) != 0; }},
};

constexpr KVRL_PARAM kSizeGettable[] = {
    {"size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, sizeof(size_t), KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

}  // namespace

int fixed16_get_params(KVRL_PARAM params[]) {
    const Nothing none;
    return kvrl::params::decode(params, kSizeFields, none) ? 1 : 0;
}

const KVRL_PARAM *fixed16_gettable_params(void *) { return kSizeGettable; }

}  // namespace kvrl::macs
