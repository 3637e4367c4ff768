// The "stbl_section" module: rows of the string size table (minimum and
// maximum length, permitted string types, flags) that a configuration
// sets for the attribute values of an object.
//
//     [kovrel_conf_section]  stbl_section = stbl
//     [stbl]                 commonName = min:1, max:64, mask:UTF8|PRINTABLE, flags:nomask
#include "internal/conf.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kvrl::conf {
namespace {

void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

// A length in any base strtoul knows, all of the text.  A sign or a value
// past the long range is refused: strtoul would wrap it into a negative
// limit, which the table reads as "no limit" or worse.
[[nodiscard]] bool read_length(const char *text, long *out) {
    if (*text == '\0' || *text == '-') {
        return false;
    }
    char *eptr = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &eptr, 0);
    if (*eptr != '\0' || errno != 0 || v > static_cast<unsigned long>(LONG_MAX)) {
        return false;
    }
    *out = static_cast<long>(v);
    return true;
}

// One line: object name = min:..., max:..., mask:..., flags:...
[[nodiscard]] bool do_tcreate(const char *value, const char *name) {
    int nid = OBJ_sn2nid(name);
    if (nid == NID_UNDEF) {
        nid = OBJ_ln2nid(name);
    }
    KOVREL_SK *lst = nid != NID_UNDEF ? X509V3_parse_list(value) : nullptr;
    if (lst == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_INVALID_STRING_TABLE_VALUE, "name=%s, value=%s", name, value);
        return false;
    }
    const Owned<KOVREL_SK, KOVREL_sk_release> list_guard(lst);
    struct Items {
        KOVREL_SK *l;
        ~Items() {
            for (int i = 0; i < KOVREL_sk_count(l); ++i) {
                free_conf_value(KOVREL_sk_get(l, i));
            }
        }
    } items{lst};
    long tbl_min = -1, tbl_max = -1;
    unsigned long tbl_mask = 0, tbl_flags = 0;
    for (int i = 0; i < KOVREL_sk_count(lst); ++i) {
        const auto *cnf = static_cast<const CONF_VALUE *>(KOVREL_sk_get(lst, i));
        const char *v = cnf->value;
        bool ok = v != nullptr;
        if (!ok) {
            // no value
        } else if (std::strcmp(cnf->name, "min") == 0) {
            ok = read_length(v, &tbl_min);
        } else if (std::strcmp(cnf->name, "max") == 0) {
            ok = read_length(v, &tbl_max);
        } else if (std::strcmp(cnf->name, "mask") == 0) {
            ok = ASN1_str2mask(v, &tbl_mask) != 0 && tbl_mask != 0;
        } else if (std::strcmp(cnf->name, "flags") == 0) {
            if (std::strcmp(v, "nomask") == 0) {
                tbl_flags = STABLE_NO_MASK;
            } else if (std::strcmp(v, "none") == 0) {
                tbl_flags = STABLE_FLAGS_MALLOC;
            } else {
                ok = false;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_INVALID_STRING_TABLE_VALUE, "field=%s, value=%s", cnf->name,
                            v != nullptr ? v : value);
            return false;
        }
    }
    if (ASN1_STRING_TABLE_add(nid, tbl_min, tbl_max, tbl_mask, tbl_flags) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return false;
    }
    return true;
}

int stbl_module_init(CONF_IMODULE *md, const CONF *cnf) {
    KOVREL_SK *lines = NCONF_get_section(cnf, CONF_imodule_get_value(md));
    if (lines == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ERROR_LOADING_SECTION);
        return 0;
    }
    // Rows of the lines before a failing one stay.
    for (int i = 0; i < KOVREL_sk_count(lines); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(lines, i));
        if (!do_tcreate(v->value, v->name)) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_VALUE);
            return 0;
        }
    }
    return 1;
}

void stbl_module_finish(CONF_IMODULE *) { ASN1_STRING_TABLE_cleanup(); }

}  // namespace

int kvrl_add_stbl_conf_module() { return CONF_module_add("stbl_section", stbl_module_init, stbl_module_finish); }

}  // namespace kvrl::conf

extern "C" void ASN1_add_stable_module(void) { (void)kvrl::conf::kvrl_add_stbl_conf_module(); }
