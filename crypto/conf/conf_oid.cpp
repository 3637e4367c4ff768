// The "oid_section" module: object identifiers a configuration defines, so
// that applications can name private identifiers in a file.
//
//     [kovrel_conf_section]  oid_section = oids
//     [oids]                 shortName = 1.2.3.4             (long name = short name)
//                            shortName = Long Name, 1.2.3.5  (split at the last comma)
//                            shortName = ,1.2.3.6            (long name = short name)
#include "internal/conf.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::conf {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One line: name = value.  True when the object was made.
[[nodiscard]] bool do_create(const char *value, const char *name) {
    const char *comma = std::strrchr(value, ',');
    if (comma == nullptr) {
        return OBJ_create(value, name, name) != NID_UNDEF;
    }
    if (comma == value) {
        return OBJ_create(comma + 1, name, name) != NID_UNDEF;
    }
    const char *oid = comma + 1;
    while (is_blank(*oid)) {
        ++oid;
    }
    const char *start = value;
    while (start < comma && is_blank(*start)) {
        ++start;
    }
    const char *end = comma;
    while (end > start && is_blank(end[-1])) {
        --end;
    }
    if (*oid == '\0' || end == start) {
        return false;
    }
    const auto len = static_cast<size_t>(end - start);
    OwnedBlock<char> ln(static_cast<char *>(KVRL_MALLOC(len + 1)));
    if (ln == nullptr) {
        return false;
    }
    std::memcpy(ln.get(), start, len);
    ln.get()[len] = '\0';
    return OBJ_create(oid, name, ln.get()) != NID_UNDEF;
}

int oid_module_init(CONF_IMODULE *md, const CONF *cnf) {
    KOVREL_SK *lines = NCONF_get_section(cnf, CONF_imodule_get_value(md));
    if (lines == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ERROR_LOADING_SECTION);
        return 0;
    }
    // Objects of the lines before a failing one stay.
    for (int i = 0; i < KOVREL_sk_count(lines); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(lines, i));
        if (!do_create(v->value, v->name)) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ADDING_OBJECT);
            return 0;
        }
    }
    return 1;
}

// The objects stay until the library's clean-up.
void oid_module_finish(CONF_IMODULE *) {}

}  // namespace

int kvrl_add_oid_conf_module() { return CONF_module_add("oid_section", oid_module_init, oid_module_finish); }

}  // namespace kvrl::conf

extern "C" void ASN1_add_oid_module(void) { (void)kvrl::conf::kvrl_add_oid_conf_module(); }
