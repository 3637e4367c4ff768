// Configuration objects: the table of sections and entries with its lookup
// rules, the NCONF_ calls on a CONF and the CONF_ calls on a bare table.
#include "internal/conf.h"

#include <kovrel/err.h>

#include "internal/core.h"
#include "internal/ctype.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"

#include <cstring>

namespace kvrl::conf {
namespace {

// The method of the CONF_ calls on bare tables: the built-in one until an
// application sets another.
KVRL_OPENER_DATA kvrl::OpenerVar<const CONF_METHOD *> g_hash_method;

uint32_t value_hash(const void *item) {
    const auto *v = static_cast<const CONF_VALUE *>(item);
    return (KOVREL_lhash_str_hash(v->section) << 2) ^ KOVREL_lhash_str_hash(v->name);
}

// Section first, then name; a section record (no name) orders before the
// entries of its section.
int value_cmp(const void *stored, const void *key) {
    const auto *a = static_cast<const CONF_VALUE *>(stored);
    const auto *b = static_cast<const CONF_VALUE *>(key);
    if (a->section != b->section) {
        if (const int i = std::strcmp(a->section, b->section); i != 0) {
            return i;
        }
    }
    if (a->name != nullptr && b->name != nullptr) {
        return std::strcmp(a->name, b->name);
    }
    if (a->name == b->name) {
        return 0;
    }
    return a->name == nullptr ? -1 : 1;
}

KOVREL_SK *entries_of(const CONF_VALUE *section) { return reinterpret_cast<KOVREL_SK *>(section->value); }

void drop_entry_from(void *item, void *table) {
    auto *v = static_cast<CONF_VALUE *>(item);
    if (v->name != nullptr) {
        (void)KOVREL_lhash_remove(static_cast<KOVREL_LHASH_TABLE *>(table), v);
    }
}

void free_section(void *item) {
    auto *v = static_cast<CONF_VALUE *>(item);
    if (v->name != nullptr) {
        return;
    }
    KOVREL_SK *list = entries_of(v);
    for (int i = KOVREL_sk_count(list) - 1; i >= 0; --i) {
        entry_free(static_cast<CONF_VALUE *>(KOVREL_sk_get(list, i)));
    }
    KOVREL_sk_release(list);
    KVRL_FREE(v->section);
    KVRL_FREE(v);
}

const CONF_METHOD *hash_method() {
    const CONF_METHOD *&m = *g_hash_method;
    if (m == nullptr) {
        m = default_method();
    }
    return m;
}

// The object that the CONF_ calls wrap around a bare table.
CONF wrap(KOVREL_LHASH_TABLE *table) {
    CONF c{};
    (void)hash_method()->init(&c);
    c.data = table;
    return c;
}

struct SectionList {
    KOVREL_SK *names;
    bool complete;
};
void collect_section(void *item, void *arg) {
    const auto *v = static_cast<const CONF_VALUE *>(item);
    auto *list = static_cast<SectionList *>(arg);
    if (v->name == nullptr && KOVREL_sk_append(list->names, v->section) == 0) {
        list->complete = false;
    }
}

// The number of a value's leading digits; the first other character ends
// it, so a value that starts with none reads as 0.  There is no sign.
[[nodiscard]] bool read_number(const CONF *conf, const char *text, long *out) {
    const bool own =
        conf != nullptr && conf->meth != nullptr && conf->meth->is_number != nullptr && conf->meth->to_int != nullptr;
    long r = 0;
    for (const char *p = text;; ++p) {
        const bool digit = own ? conf->meth->is_number(conf, *p) != 0 : kvrl_char_is_digit(*p) != 0;
        if (!digit) {
            break;
        }
        const int d = own ? conf->meth->to_int(conf, *p) : *p - '0';
        if ((2147483647L - d) / 10 < r) {
            KVRL_RAISE(ERR_LIB_CONF, CONF_R_NUMBER_TOO_LARGE);
            return false;
        }
        r = r * 10 + d;
    }
    *out = r;
    return true;
}

}  // namespace

int kvrl_conf_table_create(CONF *conf) {
    if (conf == nullptr) {
        return 0;
    }
    if (conf->data == nullptr) {
        conf->data = KOVREL_lhash_create(value_hash, value_cmp);
    }
    return conf->data != nullptr ? 1 : 0;
}

void kvrl_conf_table_free(CONF *conf) {
    if (conf == nullptr) {
        return;
    }
    KVRL_FREE(conf->includedir);
    conf->includedir = nullptr;
    if (conf->data == nullptr) {
        return;
    }
    // The entries leave the table first (they stay in their sections'
    // lists); the sections then free their entries and themselves.
    KOVREL_lhash_set_down_load(conf->data, 0);
    KOVREL_lhash_for_each_arg(conf->data, drop_entry_from, conf->data);
    KOVREL_lhash_for_each(conf->data, free_section);
    KOVREL_lhash_release(conf->data);
    conf->data = nullptr;
}

CONF_VALUE *kvrl_conf_section_create(CONF *conf, const char *section) {
    Owned<KOVREL_SK, KOVREL_sk_release> list(KOVREL_sk_create());
    OwnedBlock<char> name(KVRL_STRDUP(section));
    OwnedBlock<CONF_VALUE> v(static_cast<CONF_VALUE *>(KVRL_ZALLOC(sizeof(CONF_VALUE))));
    if (list == nullptr || name == nullptr || v == nullptr) {
        return nullptr;
    }
    v->section = name.get();
    v->value = reinterpret_cast<char *>(list.get());
    (void)KOVREL_lhash_put(conf->data, v.get());
    if (KOVREL_lhash_error(conf->data) > 0) {
        return nullptr;
    }
    (void)list.release();
    (void)name.release();
    return v.release();
}

CONF_VALUE *kvrl_conf_section_find(const CONF *conf, const char *section) {
    if (conf == nullptr || section == nullptr || conf->data == nullptr) {
        return nullptr;
    }
    CONF_VALUE key{const_cast<char *>(section), nullptr, nullptr};
    return static_cast<CONF_VALUE *>(KOVREL_lhash_find(conf->data, &key));
}

KOVREL_SK *kvrl_conf_section_entries(const CONF *conf, const char *section) {
    const CONF_VALUE *v = kvrl_conf_section_find(conf, section);
    return v != nullptr ? entries_of(v) : nullptr;
}

int kvrl_conf_entry_add(CONF *conf, CONF_VALUE *section, CONF_VALUE *entry) {
    KOVREL_SK *list = entries_of(section);
    entry->section = section->section;
    if (KOVREL_sk_append(list, entry) == 0) {
        return 0;
    }
    auto *old = static_cast<CONF_VALUE *>(KOVREL_lhash_put(conf->data, entry));
    if (KOVREL_lhash_error(conf->data) > 0) {
        (void)KOVREL_sk_take_last(list);
        return 0;
    }
    if (old != nullptr) {
        // A later definition replaces the earlier one, in the table and in
        // the section's order.
        (void)KOVREL_sk_remove_item(list, old);
        entry_free(old);
    }
    return 1;
}

void entry_free(CONF_VALUE *entry) {
    if (entry != nullptr) {
        KVRL_FREE(entry->name);
        KVRL_FREE(entry->value);
        KVRL_FREE(entry);
    }
}

const char *kvrl_conf_lookup(const CONF *conf, const char *section, const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    if (conf == nullptr) {
        return kvrl_getenv_checked(name);
    }
    if (conf->data == nullptr) {
        return nullptr;
    }
    CONF_VALUE key{nullptr, const_cast<char *>(name), nullptr};
    if (section != nullptr) {
        key.section = const_cast<char *>(section);
        if (const auto *v = static_cast<const CONF_VALUE *>(KOVREL_lhash_find(conf->data, &key)); v != nullptr) {
            return v->value;
        }
        if (std::strcmp(section, "ENV") == 0) {
            if (const char *e = kvrl_getenv_checked(name); e != nullptr) {
                return e;
            }
        }
    }
    key.section = const_cast<char *>("default");
    const auto *v = static_cast<const CONF_VALUE *>(KOVREL_lhash_find(conf->data, &key));
    return v != nullptr ? v->value : nullptr;
}

long kvrl_conf_get_number_quiet(const CONF *conf, const char *section, const char *name) {
    long r = 0;
    const bool read = kvrl::err::quietly([&] { return NCONF_get_number_e(conf, section, name, &r) != 0; });
    return read ? r : 0;
}

int section_order(const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

}  // namespace kvrl::conf

namespace conf = kvrl::conf;

extern "C" {

CONF_METHOD *NCONF_get0_default_method(void) { return const_cast<CONF_METHOD *>(conf::default_method()); }

CONF *NCONF_new_ex(KVRL_LIB_CTX *libctx, CONF_METHOD *meth) {
    const CONF_METHOD *m = meth != nullptr ? meth : conf::default_method();
    CONF *c = m->create(m);
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_LIB_CONF | ERR_REASON_COMMON);
        return nullptr;
    }
    c->libctx = libctx;
    return c;
}

CONF *NCONF_new(CONF_METHOD *meth) { return NCONF_new_ex(nullptr, meth); }

void NCONF_free(CONF *conf) {
    if (conf != nullptr) {
        (void)conf->meth->destroy(conf);
    }
}

void NCONF_clear(CONF *conf) {
    if (conf != nullptr) {
        (void)conf->meth->destroy_data(conf);
    }
}

KVRL_LIB_CTX *NCONF_get0_libctx(const CONF *conf) { return conf != nullptr ? conf->libctx : nullptr; }

int NCONF_load(CONF *conf, const char *file, long *eline) {
    if (conf == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_NO_CONF);
        return 0;
    }
    return conf->meth->load(conf, file, eline);
}

int NCONF_load_bio(CONF *conf, BIO *bp, long *eline) {
    if (conf == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_NO_CONF);
        return 0;
    }
    return conf->meth->load_bio(conf, bp, eline);
}

KOVREL_SK *NCONF_list_sections(const CONF *conf) {
    conf::SectionList list{KOVREL_sk_create_with_cmp(conf::section_order), true};
    if (list.names == nullptr) {
        return nullptr;
    }
    if (conf != nullptr && conf->data != nullptr) {
        KOVREL_lhash_for_each_arg(conf->data, conf::collect_section, &list);
    }
    if (!list.complete) {
        KOVREL_sk_release(list.names);
        return nullptr;
    }
    KOVREL_sk_order(list.names);
    return list.names;
}

KOVREL_SK *NCONF_get_section(const CONF *conf, const char *section) {
    if (conf == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_NO_CONF);
        return nullptr;
    }
    if (section == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_NO_SECTION);
        return nullptr;
    }
    return conf::kvrl_conf_section_entries(conf, section);
}

const char *NCONF_get_string(const CONF *conf, const char *group, const char *name) {
    const char *s = conf::kvrl_conf_lookup(conf, group, name);
    if (s != nullptr) {
        return s;
    }
    if (conf == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_NO_CONF_OR_ENVIRONMENT_VARIABLE);
    } else {
        KVRL_RAISE_DATA(ERR_LIB_CONF, CONF_R_NO_VALUE, "group=%s name=%s", group != nullptr ? group : "",
                        name != nullptr ? name : "");
    }
    return nullptr;
}

int NCONF_get_number_e(const CONF *conf, const char *group, const char *name, long *result) {
    if (result == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const char *s = NCONF_get_string(conf, group, name);
    return s != nullptr && conf::read_number(conf, s, result) ? 1 : 0;
}

int NCONF_dump_bio(const CONF *conf, BIO *out) {
    if (conf == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_NO_CONF);
        return 0;
    }
    return conf->meth->dump(conf, out);
}

int CONF_set0_hash_method(CONF_METHOD *meth) {
    *conf::g_hash_method = meth;
    return 1;
}

void CONF_set_nconf(CONF *conf, KOVREL_LHASH_TABLE *hash) {
    (void)conf::hash_method()->init(conf);
    conf->data = hash;
}

KOVREL_LHASH_TABLE *CONF_load_from_bio(KOVREL_LHASH_TABLE *table, BIO *bp, long *eline) {
    CONF c = conf::wrap(table);
    return NCONF_load_bio(&c, bp, eline) != 0 ? c.data : nullptr;
}

KOVREL_LHASH_TABLE *CONF_load(KOVREL_LHASH_TABLE *table, const char *file, long *eline) {
    BIO *in = BIO_new_file(file, "rb");
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_R_SYS_LIB);
        return nullptr;
    }
    KOVREL_LHASH_TABLE *r = CONF_load_from_bio(table, in, eline);
    BIO_free(in);
    return r;
}

KOVREL_SK *CONF_find_section(KOVREL_LHASH_TABLE *table, const char *section) {
    if (table == nullptr) {
        return nullptr;
    }
    const CONF c = conf::wrap(table);
    return NCONF_get_section(&c, section);
}

const char *CONF_find_string(KOVREL_LHASH_TABLE *table, const char *group, const char *name) {
    if (table == nullptr) {
        return NCONF_get_string(nullptr, group, name);
    }
    const CONF c = conf::wrap(table);
    return NCONF_get_string(&c, group, name);
}

long CONF_find_number(KOVREL_LHASH_TABLE *table, const char *group, const char *name) {
    if (table == nullptr) {
        return conf::kvrl_conf_get_number_quiet(nullptr, group, name);
    }
    const CONF c = conf::wrap(table);
    return conf::kvrl_conf_get_number_quiet(&c, group, name);
}

void CONF_release(KOVREL_LHASH_TABLE *table) {
    if (table != nullptr) {
        CONF c = conf::wrap(table);
        (void)c.meth->destroy_data(&c);
    }
}

int CONF_write_bio(KOVREL_LHASH_TABLE *table, BIO *out) {
    const CONF c = conf::wrap(table);
    return NCONF_dump_bio(&c, out);
}

}  // extern "C"
