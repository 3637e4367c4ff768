// Interned property names and values, the definition cache and the default
// query of a library context.
#include "internal/property.h"

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"

#include <kovrel/lhash.h>
#include <kovrel/stack.h>

#include <cstring>

namespace {

// The records of both tables are found by a text that follows the record
// in the same block; the record's member text points at it.
template <class R>
R *with_text(const char *text) {
    const size_t len = std::strlen(text);
    auto *r = static_cast<R *>(KVRL_MALLOC(sizeof(R) + len + 1));
    if (r != nullptr) {
        char *copy = reinterpret_cast<char *>(r + 1);
        std::memcpy(copy, text, len + 1);
        r->text = copy;
    }
    return r;
}

template <class R>
uint32_t text_hash(const void *r) {
    return KOVREL_lhash_str_hash(static_cast<const R *>(r)->text);
}

template <class R>
int text_cmp(const void *a, const void *b) {
    return std::strcmp(static_cast<const R *>(a)->text, static_cast<const R *>(b)->text);
}

// One interned text.
struct StringRecord {
    const char *text;
    uint32_t index;
};

void record_free(void *r) { KVRL_FREE(r); }

// One space of texts: names or values.  Index i is element i - 1 of the list.
struct Space {
    KOVREL_LHASH_TABLE *table = nullptr;
    KOVREL_SK *list = nullptr;  // the texts, in index order
    uint32_t last = 0;          // the last index given out

    [[nodiscard]] bool init() {
        table = KOVREL_lhash_create(text_hash<StringRecord>, text_cmp<StringRecord>);
        list = KOVREL_sk_create();
        return table != nullptr && list != nullptr;
    }
    void release() {
        if (table != nullptr) {
            KOVREL_lhash_for_each(table, record_free);
            KOVREL_lhash_release(table);
        }
        KOVREL_sk_release(list);
    }
    uint32_t find(const char *text) const {
        StringRecord probe{text, 0};
        auto *r = static_cast<StringRecord *>(KOVREL_lhash_find(table, &probe));
        return r != nullptr ? r->index : 0;
    }
    // Under the write lock: a new index for a text known to be absent, 0
    // when the indices are exhausted or memory is short.
    uint32_t add(const char *text) {
        const uint32_t index = last + 1;
        if (index == 0) {
            return 0;
        }
        auto *r = with_text<StringRecord>(text);
        if (r == nullptr) {
            return 0;
        }
        r->index = index;
        if (KOVREL_sk_append(list, r->text) == 0) {
            KVRL_FREE(r);
            return 0;
        }
        KOVREL_lhash_put(table, r);
        if (KOVREL_lhash_error(table) != 0) {
            KOVREL_sk_take_last(list);
            KVRL_FREE(r);
            return 0;
        }
        last = index;
        return index;
    }
    const char *text(uint32_t index) const {
        return index == 0 ? nullptr : static_cast<const char *>(KOVREL_sk_get(list, static_cast<int>(index - 1)));
    }
};

}  // namespace

struct KVRL_PROPERTY_STRINGS {
    CRYPTO_LOCK *lock = nullptr;  // over both spaces
    Space names;
    Space values;
};

namespace {

using SpaceOf = Space KVRL_PROPERTY_STRINGS::*;

KVRL_PROPERTY_STRINGS *strings_of(KVRL_LIB_CTX *ctx) {
    return static_cast<KVRL_PROPERTY_STRINGS *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROPERTY_STRING_INDEX));
}

// Looks up under the read lock; when absent and create is set, takes the
// write lock and looks again, since another task may have added it.
uint32_t intern(KVRL_LIB_CTX *ctx, SpaceOf which, const char *text, bool create) {
    KVRL_PROPERTY_STRINGS *t = strings_of(ctx);
    if (t == nullptr || text == nullptr) {
        return 0;
    }
    Space &space = t->*which;
    if (!CRYPTO_lock_shared(t->lock)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UNABLE_TO_GET_READ_LOCK);
        return 0;
    }
    uint32_t index = space.find(text);
    CRYPTO_lock_leave(t->lock);
    if (index != 0 || !create) {
        return index;
    }
    if (!CRYPTO_lock_exclusive(t->lock)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UNABLE_TO_GET_WRITE_LOCK);
        return 0;
    }
    index = space.find(text);
    if (index == 0) {
        index = space.add(text);
    }
    CRYPTO_lock_leave(t->lock);
    return index;
}

const char *text_of(KVRL_LIB_CTX *ctx, SpaceOf which, uint32_t index) {
    KVRL_PROPERTY_STRINGS *t = strings_of(ctx);
    if (t == nullptr) {
        return nullptr;
    }
    if (!CRYPTO_lock_shared(t->lock)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UNABLE_TO_GET_READ_LOCK);
        return nullptr;
    }
    const char *s = (t->*which).text(index);
    CRYPTO_lock_leave(t->lock);
    return s;
}

}  // namespace

KVRL_PROPERTY_STRINGS *kvrl_property_strings_new(KVRL_LIB_CTX *) {
    auto *t = kvrl::create<KVRL_PROPERTY_STRINGS>();
    if (t == nullptr) {
        return nullptr;
    }
    t->lock = CRYPTO_lock_create();
    if (t->lock == nullptr || !t->names.init() || !t->values.init()) {
        kvrl_property_strings_free(t);
        return nullptr;
    }
    return t;
}

void kvrl_property_strings_free(KVRL_PROPERTY_STRINGS *t) {
    if (t == nullptr) {
        return;
    }
    t->names.release();
    t->values.release();
    CRYPTO_lock_destroy(t->lock);
    kvrl::destroy(t);
}

uint32_t kvrl_property_intern_name(KVRL_LIB_CTX *ctx, const char *text, int create) {
    return intern(ctx, &KVRL_PROPERTY_STRINGS::names, text, create != 0);
}

uint32_t kvrl_property_intern_value(KVRL_LIB_CTX *ctx, const char *text, int create) {
    return intern(ctx, &KVRL_PROPERTY_STRINGS::values, text, create != 0);
}

const char *kvrl_property_name_text(KVRL_LIB_CTX *ctx, uint32_t idx) {
    return text_of(ctx, &KVRL_PROPERTY_STRINGS::names, idx);
}

const char *kvrl_property_value_text(KVRL_LIB_CTX *ctx, uint32_t idx) {
    return text_of(ctx, &KVRL_PROPERTY_STRINGS::values, idx);
}

int kvrl_property_predefine(KVRL_LIB_CTX *ctx) {
    for (const char *name : {"provider", "version", "fips", "output", "input", "structure"}) {
        if (kvrl_property_intern_name(ctx, name, 1) == 0) {
            return 0;
        }
    }
    // The scoring and the definitions' bare names rely on these two indices.
    return kvrl_property_intern_value(ctx, "yes", 1) == KVRL_PROPERTY_VALUE_YES &&
           kvrl_property_intern_value(ctx, "no", 1) == KVRL_PROPERTY_VALUE_NO;
}

// The definition cache: {text, list} records keyed by the exact text.
namespace {

struct DefnRecord {
    const char *text;
    KVRL_PROPERTY_LIST *list;
};

void defn_free(void *r) {
    kvrl_property_free(static_cast<DefnRecord *>(r)->list);
    KVRL_FREE(r);
}

}  // namespace

// Guarded by the library context's lock.
struct KVRL_DEFN_CACHE {
    KOVREL_LHASH_TABLE *table = nullptr;
};

namespace {

KVRL_DEFN_CACHE *cache_of(KVRL_LIB_CTX *ctx) {
    return static_cast<KVRL_DEFN_CACHE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROPERTY_DEFN_INDEX));
}

}  // namespace

KVRL_DEFN_CACHE *kvrl_defn_cache_new(KVRL_LIB_CTX *) {
    auto *c = kvrl::create<KVRL_DEFN_CACHE>();
    if (c == nullptr) {
        return nullptr;
    }
    c->table = KOVREL_lhash_create(text_hash<DefnRecord>, text_cmp<DefnRecord>);
    if (c->table == nullptr) {
        kvrl_defn_cache_free(c);
        return nullptr;
    }
    return c;
}

void kvrl_defn_cache_free(KVRL_DEFN_CACHE *c) {
    if (c == nullptr) {
        return;
    }
    if (c->table != nullptr) {
        KOVREL_lhash_for_each(c->table, defn_free);
        KOVREL_lhash_release(c->table);
    }
    kvrl::destroy(c);
}

const KVRL_PROPERTY_LIST *kvrl_defn_cache_get(KVRL_LIB_CTX *ctx, const char *defn) {
    KVRL_DEFN_CACHE *c = cache_of(ctx);
    if (c == nullptr || defn == nullptr || !kvrl_lib_ctx_lock_shared(ctx)) {
        return nullptr;
    }
    DefnRecord probe{defn, nullptr};
    auto *r = static_cast<DefnRecord *>(KOVREL_lhash_find(c->table, &probe));
    kvrl_lib_ctx_lock_release(ctx);
    return r != nullptr ? r->list : nullptr;
}

int kvrl_defn_cache_put(KVRL_LIB_CTX *ctx, const char *defn, KVRL_PROPERTY_LIST **list) {
    KVRL_DEFN_CACHE *c = cache_of(ctx);
    if (c == nullptr || list == nullptr || *list == nullptr) {
        return 0;
    }
    if (defn == nullptr) {
        return 1;
    }
    if (!kvrl_lib_ctx_lock_exclusive(ctx)) {
        return 0;
    }
    int ok = 1;
    DefnRecord probe{defn, nullptr};
    if (auto *r = static_cast<DefnRecord *>(KOVREL_lhash_find(c->table, &probe))) {
        // Parsed meanwhile by another task: every user shares the first list.
        kvrl_property_free(*list);
        *list = r->list;
    } else {
        auto *n = with_text<DefnRecord>(defn);
        if (n == nullptr) {
            ok = 0;
        } else {
            n->list = *list;
            KOVREL_lhash_put(c->table, n);
            if (KOVREL_lhash_error(c->table) != 0) {
                KVRL_FREE(n);
                ok = 0;
            }
        }
    }
    kvrl_lib_ctx_lock_release(ctx);
    return ok;
}

KVRL_CTX_DEFAULT_PROPS *kvrl_global_props_new(KVRL_LIB_CTX *) {
    auto *props = kvrl::create<KVRL_CTX_DEFAULT_PROPS>();
    if (props != nullptr && (props->lock = CRYPTO_lock_create()) == nullptr) {
        kvrl::destroy(props);
        return nullptr;
    }
    return props;
}

void kvrl_global_props_free(KVRL_CTX_DEFAULT_PROPS *props) {
    if (props != nullptr) {
        kvrl_property_free(props->list);
        CRYPTO_lock_destroy(props->lock);
        kvrl::destroy(props);
    }
}

namespace {

// Stores list under the record's lock; a list mirrored from the parent
// context only while the context still mirrors it, which is checked in the
// same step (a direct setting that came in between is not overwritten).
int props_store(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST *list, bool mirrored) {
    KVRL_CTX_DEFAULT_PROPS *p = kvrl_ctx_global_properties(ctx, 0);
    if (p == nullptr || !CRYPTO_lock_exclusive(p->lock)) {
        return 0;
    }
    if (mirrored && p->no_mirrored) {
        CRYPTO_lock_leave(p->lock);
        return -1;
    }
    KVRL_PROPERTY_LIST *old = p->list;
    p->list = list;
    CRYPTO_lock_leave(p->lock);
    kvrl_property_free(old);
    return 1;
}

}  // namespace

int kvrl_global_props_set(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST *list) { return props_store(ctx, list, false); }

int kvrl_global_props_set_mirrored(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST *list) { return props_store(ctx, list, true); }

int kvrl_global_props_dup(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST **copy) {
    *copy = nullptr;
    KVRL_CTX_DEFAULT_PROPS *p = kvrl_ctx_global_properties(ctx, 0);
    if (p == nullptr) {
        return 1;
    }
    if (!CRYPTO_lock_shared(p->lock)) {
        return 0;
    }
    if (p->list != nullptr) {
        *copy = kvrl_property_combine(p->list, nullptr);
    }
    const bool ok = p->list == nullptr || *copy != nullptr;
    CRYPTO_lock_leave(p->lock);
    return ok ? 1 : 0;
}

KVRL_CTX_DEFAULT_PROPS *kvrl_ctx_global_properties(KVRL_LIB_CTX *ctx, int loadconfig) {
    if (loadconfig && !KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr)) {
        return nullptr;
    }
    return static_cast<KVRL_CTX_DEFAULT_PROPS *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_GLOBAL_PROPERTIES));
}

// The flag is read and written under the record's lock: tasks set the
// default query at once (EVP_default_properties_set, a configuration's
// "alg_section", a parent context's push).
int kvrl_global_props_unmirrored(KVRL_LIB_CTX *ctx) {
    KVRL_CTX_DEFAULT_PROPS *p = kvrl_ctx_global_properties(ctx, 0);
    if (p == nullptr || !CRYPTO_lock_shared(p->lock)) {
        return 0;
    }
    const bool stopped = p->no_mirrored;
    CRYPTO_lock_leave(p->lock);
    return stopped ? 1 : 0;
}

void kvrl_global_props_stop_mirror(KVRL_LIB_CTX *ctx) {
    KVRL_CTX_DEFAULT_PROPS *p = kvrl_ctx_global_properties(ctx, 0);
    if (p != nullptr && CRYPTO_lock_exclusive(p->lock)) {
        p->no_mirrored = true;
        CRYPTO_lock_leave(p->lock);
    }
}
