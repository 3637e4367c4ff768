// The text names under which EC settings travel in parameter arrays: the
// parameter encoding of a group, the point conversion form and the group
// check of a key.  Names are compared ignoring ASCII letter case.
#include "ec_local.h"

namespace {

struct Name {
    int value;
    const char *name;
};

constexpr Name kEncodings[] = {{EC_ENCODING_EXPLICIT, "explicit"}, {EC_ENCODING_NAMED_CURVE, "named_curve"}};
constexpr Name kPointForms[] = {
    {EC_POINT_FORM_UNCOMPRESSED, "uncompressed"},
    {EC_POINT_FORM_COMPRESSED, "compressed"},
    {EC_POINT_FORM_HYBRID, "hybrid"},
};
constexpr Name kGroupChecks[] = {{0, "default"}, {0x2000, "named"}, {0x4000, "named-nist"}};

template <size_t N>
int id_for(const Name (&table)[N], const char *name) {
    for (const Name &n : table) {
        if (KOVREL_str_compare_nocase(n.name, name) == 0) {
            return n.value;
        }
    }
    return -1;
}

template <size_t N>
const char *name_for(const Name (&table)[N], int value) {
    for (const Name &n : table) {
        if (n.value == value) {
            return n.name;
        }
    }
    return nullptr;
}

// The name of a UTF-8 string or string-pointer entry: 1 with the name (null
// for a null pointer), 0 for an entry of another type or a null string.
bool entry_name(const KVRL_PARAM *p, const char **name) {
    if (p->data_type == KVRL_PARAM_UTF8_TEXT) {
        *name = static_cast<const char *>(p->data);
        return *name != nullptr;
    }
    if (p->data_type == KVRL_PARAM_UTF8_TEXT_PTR) {
        return KVRL_PARAM_get_utf8_ptr(p, name) != 0;
    }
    return false;
}

}  // namespace

extern "C" {

int kvrl_ec_encoding_id_for_name(const char *name) {
    return name == nullptr ? EC_ENCODING_NAMED_CURVE : id_for(kEncodings, name);
}

int kvrl_ec_point_form_id_for_name(const char *name) {
    return name == nullptr ? EC_POINT_FORM_UNCOMPRESSED : id_for(kPointForms, name);
}

const char *kvrl_ec_point_form_name(int value) { return name_for(kPointForms, value); }
const char *kvrl_ec_group_check_type_name(int value) { return name_for(kGroupChecks, value); }
int kvrl_ec_group_check_id_for_name(const char *name) { return name == nullptr ? 0 : id_for(kGroupChecks, name); }

int kvrl_ec_point_form_from_param(const KVRL_PARAM *p, int *value) {
    const char *name = nullptr;
    if (!entry_name(p, &name)) {
        return 0;
    }
    const int v = kvrl_ec_point_form_id_for_name(name);
    if (v < 0) {
        return 0;
    }
    *value = v;
    return 1;
}

int kvrl_ec_encoding_from_param(const KVRL_PARAM *p, int *value) {
    const char *name = nullptr;
    if (!entry_name(p, &name)) {
        return 0;
    }
    const int v = kvrl_ec_encoding_id_for_name(name);
    if (v < 0) {
        return 0;
    }
    *value = v;
    return 1;
}

}  // extern "C"
