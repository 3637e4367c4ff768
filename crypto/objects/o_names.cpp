// The object-name registry: (type, name) to a pointer, with aliases and
// per-type hash, compare and free callbacks.
#include "internal/objects.h"

#include <kovrel/lhash.h>
#include <kovrel/stack.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/lhash.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFirstNewType = OBJ_NAME_TYPE_NUM;
constexpr int kMaxAliases = 10;

struct TypeFuncs {
    OBJ_NAME_hash_fn hash;  // null: the library's case-blind hash
    OBJ_NAME_cmp_fn cmp;    // null: the library's case-blind comparison
    OBJ_NAME_free_fn free;
};

struct NamesState {
    CRYPTO_ONCE_WORD once;
    int ready;
    CRYPTO_LOCK *lock;
    KOVREL_LHASH_TABLE *obj_names;  // OBJ_NAME entries
    KOVREL_SK *obj_name_funcs;      // TypeFuncs by type, from the first new type on
    int obj_name_type_count;
    int obj_name_free_type;  // the type OBJ_NAME_cleanup removes (negative: all)
};

KVRL_OPENER_DATA kvrl::OpenerVar<NamesState> g_names{
    NamesState{CRYPTO_ONCE_INIT, 0, nullptr, nullptr, nullptr, kFirstNewType, 0}};

const TypeFuncs *funcs_of(int type) {
    const NamesState &s = *g_names;
    if (s.obj_name_funcs == nullptr || type < 0 || type >= KOVREL_sk_count(s.obj_name_funcs)) {
        return nullptr;
    }
    return static_cast<const TypeFuncs *>(KOVREL_sk_get(s.obj_name_funcs, type));
}

uint32_t obj_name_hash(const void *item) {
    const auto *e = static_cast<const OBJ_NAME *>(item);
    const TypeFuncs *f = funcs_of(e->type);
    const uint32_t h = f != nullptr && f->hash != nullptr ? static_cast<uint32_t>(kvrl::call_app(f->hash, e->name))
                                                          : KOVREL_lhash_str_hash_nocase(e->name);
    return h ^ static_cast<uint32_t>(e->type);
}

int obj_name_cmp(const void *stored, const void *key) {
    const auto *a = static_cast<const OBJ_NAME *>(stored);
    const auto *b = static_cast<const OBJ_NAME *>(key);
    if (a->type != b->type) {
        return a->type - b->type;
    }
    const TypeFuncs *f = funcs_of(a->type);
    return f != nullptr && f->cmp != nullptr ? kvrl::call_app(f->cmp, a->name, b->name)
                                             : KOVREL_str_compare_nocase(a->name, b->name);
}

void obj_names_init() {
    NamesState &s = *g_names;
    // The library's clean-up, which frees the registry, runs only once the
    // base stage has: without it a registry made by an application's first
    // call would be lost at the close.
    if (!KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        s.ready = 0;
        return;
    }
    s.obj_names = nullptr;
    s.lock = CRYPTO_lock_create();
    if (s.lock != nullptr) {
        s.obj_names = KOVREL_lhash_create(obj_name_hash, obj_name_cmp);
        if (s.obj_names == nullptr) {
            CRYPTO_lock_destroy(s.lock);
            s.lock = nullptr;
        }
    }
    s.ready = s.obj_names != nullptr;
}

// The registry under its lock for the scope.  ok() is false when the
// registry is not there (no set-up, or cleaned up) or the lock failed.
class Locked {
  public:
    Locked(bool write, bool setup) noexcept : lock_(lock_of(setup), write) {}
    bool ok() const noexcept { return lock_.ok(); }

  private:
    static CRYPTO_LOCK *lock_of(bool setup) noexcept {
        if (setup) {
            CRYPTO_once_run(&g_names->once, obj_names_init);
        }
        return g_names->obj_names != nullptr ? g_names->lock : nullptr;
    }
    kvrl::obj::ScopedLock lock_;
};

// An entry taken out of the registry, handed to its type's free callback
// once the lock is released.
struct Released {
    OBJ_NAME *entry = nullptr;
    OBJ_NAME_free_fn free = nullptr;
    void take(OBJ_NAME *e) {
        entry = e;
        const TypeFuncs *f = funcs_of(e->type);
        free = f != nullptr ? f->free : nullptr;
    }
    ~Released() {
        if (entry != nullptr) {
            if (free != nullptr) {
                kvrl::call_app(free, entry->name, entry->type, entry->data);
            }
            KVRL_FREE(entry);
        }
    }
};

// The entries of one type (of every type when all), copied under the lock
// so that the walk's function runs without it and may change the registry.
struct Snapshot {
    OBJ_NAME *items = nullptr;
    size_t count = 0;
    ~Snapshot() { KVRL_FREE(items); }

    [[nodiscard]] bool take(int type, bool all = false) {
        Locked l(false, false);
        if (!l.ok()) {
            return false;
        }
        KOVREL_LHASH_TABLE *t = g_names->obj_names;
        const unsigned long total = KOVREL_lhash_count(t);
        if (total == 0) {
            return true;
        }
        items = static_cast<OBJ_NAME *>(KVRL_MALLOC_ARRAY(total, sizeof(OBJ_NAME)));
        if (items == nullptr) {
            return false;
        }
        struct Walk {
            Snapshot *snap;
            int type;
            bool all;
        } w{this, type, all};
        KOVREL_lhash_for_each_arg(
            t,
            [](void *item, void *arg) {
                auto *walk = static_cast<Walk *>(arg);
                const auto *e = static_cast<const OBJ_NAME *>(item);
                if (walk->all || e->type == walk->type) {
                    walk->snap->items[walk->snap->count++] = *e;
                }
            },
            &w);
        return true;
    }
};

void walk(const Snapshot &snap, OBJ_NAME_do_all_fn fn, void *arg) {
    for (size_t i = 0; i < snap.count; ++i) {
        kvrl::call_app(fn, static_cast<const OBJ_NAME *>(&snap.items[i]), arg);
    }
}

}  // namespace

extern "C" {

int OBJ_NAME_init(void) {
    CRYPTO_once_run(&g_names->once, obj_names_init);
    return g_names->ready;
}

int OBJ_NAME_new_index(OBJ_NAME_hash_fn hash_func, OBJ_NAME_cmp_fn cmp_func, OBJ_NAME_free_fn free_func) {
    Locked l(true, true);
    if (!l.ok()) {
        return 0;
    }
    NamesState &s = *g_names;
    if (s.obj_name_funcs == nullptr && (s.obj_name_funcs = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    const int ret = s.obj_name_type_count++;
    // Every type below the new one gets a record, the first ones too.
    while (KOVREL_sk_count(s.obj_name_funcs) < s.obj_name_type_count) {
        auto *f = static_cast<TypeFuncs *>(KVRL_ZALLOC(sizeof(TypeFuncs)));
        if (f == nullptr) {
            return 0;
        }
        if (!KOVREL_sk_append(s.obj_name_funcs, f)) {
            KVRL_RAISE(ERR_LIB_OBJ, ERR_R_CRYPTO_LIB);
            KVRL_FREE(f);
            return 0;
        }
    }
    auto *f = static_cast<TypeFuncs *>(KOVREL_sk_get(s.obj_name_funcs, ret));
    if (hash_func != nullptr) {
        f->hash = hash_func;
    }
    if (cmp_func != nullptr) {
        f->cmp = cmp_func;
    }
    if (free_func != nullptr) {
        f->free = free_func;
    }
    return ret;
}

int OBJ_NAME_add(const char *name, int type, const char *data) {
    if (!OBJ_NAME_init()) {
        return 0;
    }
    auto *e = static_cast<OBJ_NAME *>(KVRL_MALLOC(sizeof(OBJ_NAME)));
    if (e == nullptr) {
        return 0;
    }
    *e = OBJ_NAME{type & ~OBJ_NAME_ALIAS, type & OBJ_NAME_ALIAS, name, data};
    Released replaced;  // freed after the lock goes
    Locked l(true, false);
    if (!l.ok()) {
        KVRL_FREE(e);
        return 0;
    }
    KOVREL_LHASH_TABLE *t = g_names->obj_names;
    auto *old = static_cast<OBJ_NAME *>(KOVREL_lhash_put(t, e));
    if (old != nullptr) {
        // The owner's data of a name registered twice is handed back.
        replaced.take(old);
        return 1;
    }
    if (KOVREL_lhash_error(t) > 0) {
        KVRL_FREE(e);
        return 0;
    }
    return 1;
}

const char *OBJ_NAME_get(const char *name, int type) {
    if (name == nullptr || !OBJ_NAME_init()) {
        return nullptr;
    }
    Locked l(false, false);
    if (!l.ok()) {
        return nullptr;
    }
    const bool itself = (type & OBJ_NAME_ALIAS) != 0;
    OBJ_NAME key{type & ~OBJ_NAME_ALIAS, 0, name, nullptr};
    for (int found = 0; found <= kMaxAliases; ++found) {
        const auto *e = static_cast<const OBJ_NAME *>(KOVREL_lhash_find(g_names->obj_names, &key));
        if (e == nullptr) {
            return nullptr;
        }
        if (itself || !e->alias) {
            return e->data;
        }
        key.name = e->data;
    }
    return nullptr;  // a chain of more than ten aliases, or a loop
}

int OBJ_NAME_remove(const char *name, int type) {
    if (!OBJ_NAME_init()) {
        return 0;
    }
    Released removed;
    Locked l(true, false);
    if (!l.ok()) {
        return 0;
    }
    const OBJ_NAME key{type & ~OBJ_NAME_ALIAS, 0, name, nullptr};
    auto *e = static_cast<OBJ_NAME *>(KOVREL_lhash_remove(g_names->obj_names, &key));
    if (e == nullptr) {
        return 0;
    }
    removed.take(e);
    return 1;
}

void OBJ_NAME_do_all(int type, OBJ_NAME_do_all_fn fn, void *arg) {
    Snapshot snap;
    if (snap.take(type)) {
        walk(snap, fn, arg);
    }
}

void OBJ_NAME_do_all_sorted(int type, OBJ_NAME_do_all_fn fn, void *arg) {
    Snapshot snap;
    if (!snap.take(type)) {
        return;
    }
    std::sort(snap.items, snap.items + snap.count,
              [](const OBJ_NAME &a, const OBJ_NAME &b) { return std::strcmp(a.name, b.name) < 0; });
    walk(snap, fn, arg);
}

void OBJ_NAME_cleanup(int type) {
    NamesState &s = *g_names;
    if (s.obj_names == nullptr) {
        return;
    }
    s.obj_name_free_type = type;
    const unsigned long down_load = KOVREL_lhash_get_down_load(s.obj_names);
    KOVREL_lhash_set_down_load(s.obj_names, 0);
    // The entries to remove are copied under the lock and each removed
    // with OBJ_NAME_remove, which runs its free callback once the lock is
    // released, so a callback may use the registry.
    Snapshot gone;
    if (gone.take(s.obj_name_free_type, s.obj_name_free_type < 0)) {
        for (size_t i = 0; i < gone.count; ++i) {
            (void)OBJ_NAME_remove(gone.items[i].name, gone.items[i].type);
        }
    }
    if (type >= 0) {
        KOVREL_lhash_set_down_load(s.obj_names, down_load);
        return;
    }
    KOVREL_lhash_release(s.obj_names);
    KOVREL_sk_release_all(s.obj_name_funcs, [](void *f) { KVRL_FREE(f); });
    CRYPTO_lock_destroy(s.lock);
    s.obj_names = nullptr;
    s.obj_name_funcs = nullptr;
    s.lock = nullptr;
}

}  // extern "C"
