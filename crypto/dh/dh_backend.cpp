// DH keys in the forms they travel in: the names of the parameter
// generation types, and the conversion of keys to and from parameter
// arrays.
#include "internal/dh.h"

#include <cstring>

namespace {

struct GenType {
    const char *name;
    int id;
    int type_marker;  // the key's type flag word, -1 for either
};

constexpr GenType kGenTypes[] = {
    {"group", 3, -1},
    {"generator", 0, static_cast<int>(KVRL_DH_FLAG_TYPE_DH)},
    {"fips186_4", 2, static_cast<int>(KVRL_DH_FLAG_TYPE_DHX)},
    {"fips186_2", 1, static_cast<int>(KVRL_DH_FLAG_TYPE_DHX)},
};

}  // namespace

int kvrl_dh_gen_type_id_for_name(const char *name, int type_marker) {
    if (name == nullptr) {
        return -1;
    }
    for (const GenType &t : kGenTypes) {
        if ((t.type_marker == -1 || t.type_marker == type_marker) && std::strcmp(t.name, name) == 0) {
            return t.id;
        }
    }
    return -1;
}

const char *kvrl_dh_gen_type_name_for_id(int id) {
    for (const GenType &t : kGenTypes) {
        if (t.id == id) {
            return t.name;
        }
    }
    return nullptr;
}
