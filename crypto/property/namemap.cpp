// The name map of a library context.
#include "internal/namemap.h"

#include "internal/growable.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/hashtable.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

using kvrl::Growable;

constexpr size_t kKeyBytes = 64;      // the bytes of a name that count
constexpr size_t kNameBuckets = 512;  // of 4 slots: kvrl::namemap::kCeiling names
static_assert(kNameBuckets * 4 == kvrl::namemap::kCeiling);

// The names of one number, in the order they were added.
using NameList = Growable<char *>;

// The folded key of a name: its first 64 bytes with bit 0x20 cleared, so
// that ASCII letters compare without regard to case (other bytes change
// too, alike on every side).
struct FoldedKey {
    KVRL_HT_KEY h;
    uint8_t bytes[kKeyBytes];

    FoldedKey(const char *name, size_t len) : h{}, bytes{} {
        if (len > kKeyBytes) {
            len = kKeyBytes;
        }
        for (size_t i = 0; i < len && name[i] != '\0'; ++i) {
            bytes[i] = static_cast<uint8_t>(name[i]) & 0xDF;
        }
        h.keysize = len;
        h.bufsize = sizeof bytes;
        h.keybuf = bytes;
    }
};

}  // namespace

struct KVRL_NAMEMAP {
    bool stored = false;  // owned by a library context
    KVRL_HASHTABLE *names = nullptr;
    CRYPTO_LOCK *lock = nullptr;
    Growable<NameList *> numbers;  // element n - 1: the names of number n
    std::atomic<int> highest{0};   // the last number given out
};

namespace {

KVRL_NAMEMAP *map_new(KVRL_LIB_CTX *ctx, bool stored) {
    auto *map = kvrl::create<KVRL_NAMEMAP>();
    if (map == nullptr) {
        return nullptr;
    }
    map->stored = stored;
    // No free callback: the payload is the number itself.
    KVRL_HASHTABLE_CONFIG conf{};
    conf.ctx = ctx;
    conf.initial_buckets = kNameBuckets;
    conf.copy_keys = 1;
    conf.readers_unlocked = 1;
    map->names = kvrl_hashtable_create(&conf);
    map->lock = CRYPTO_lock_create();
    if (map->names == nullptr || map->lock == nullptr) {
        map->stored = false;
        kvrl_namemap_release(map);
        return nullptr;
    }
    return map;
}

void map_free(KVRL_NAMEMAP *map) {
    for (NameList *list : map->numbers) {
        for (char *name : *list) {
            KVRL_FREE(name);
        }
        kvrl::destroy(list);
    }
    kvrl_hashtable_destroy(map->names);
    CRYPTO_lock_destroy(map->lock);
    kvrl::destroy(map);
}

const KVRL_NAMEMAP *resolve(const KVRL_NAMEMAP *map) { return map != nullptr ? map : kvrl_namemap_stored(nullptr); }

// A copy of the names of a number, taken under the lock.
[[nodiscard]] bool copy_names(const KVRL_NAMEMAP *map, int number, Growable<const char *> *out) {
    if (!CRYPTO_lock_shared(map->lock)) {
        return false;
    }
    bool ok = true;
    if (static_cast<size_t>(number) <= map->numbers.size()) {
        const NameList &list = *map->numbers[static_cast<size_t>(number) - 1];
        ok = out->reserve(list.size());
        for (size_t i = 0; ok && i < list.size(); ++i) {
            out->push_reserved(list[i]);
        }
    }
    CRYPTO_lock_leave(map->lock);
    return ok;
}

// Adds one name under the lock, under the number the previous name got (0:
// a new one, or the name's own).  A missing or empty name gives 0, so the
// next name starts from 0 again.  False when the lock cannot be had.
[[nodiscard]] bool add_locked(KVRL_NAMEMAP *map, const char *name, int *number) {
    if (name == nullptr || *name == '\0') {
        *number = 0;
        return true;
    }
    if (!CRYPTO_lock_exclusive(map->lock)) {
        return false;
    }
    *number = namemap_add_name(map, *number, name);
    CRYPTO_lock_leave(map->lock);
    return true;
}

struct LegacyFill {
    KVRL_NAMEMAP *map;
    bool ok;
};

// One entry of the legacy object-name registry: the descriptor it names
// (through its aliases), and that descriptor's identifier with its short
// name, long name and dotted form.  A cipher counts by the identifier of
// its ASN.1 parameters.
void add_legacy_entry(const OBJ_NAME *entry, void *arg) {
    auto *fill = static_cast<LegacyFill *>(arg);
    if (!fill->ok) {
        return;
    }
    const char *descriptor = OBJ_NAME_get(entry->name, entry->type);
    if (descriptor == nullptr) {
        return;
    }
    const int nid = entry->type == OBJ_NAME_TYPE_CIPHER_METH
                        ? EVP_CIPHER_get_type(reinterpret_cast<const EVP_CIPHER *>(descriptor))
                        : EVP_MD_get_type(reinterpret_cast<const EVP_MD *>(descriptor));
    if (nid == NID_UNDEF) {
        return;
    }
    char dotted[50];
    if (OBJ_obj2txt(dotted, sizeof dotted, OBJ_nid2obj(nid), 1) <= 0) {
        dotted[0] = '\0';
    }
    int number = 0;
    fill->ok = add_locked(fill->map, OBJ_nid2sn(nid), &number) && add_locked(fill->map, OBJ_nid2ln(nid), &number) &&
               add_locked(fill->map, dotted, &number);
}

// The names known to the legacy layer and to providers share numbers: the
// legacy ciphers' and digests' names first, then the aliases of RSA-PSS
// (a name already known under another number keeps it).
void fill_startup_names(KVRL_NAMEMAP *map) {
    LegacyFill fill{map, true};
    OBJ_NAME_do_all(OBJ_NAME_TYPE_CIPHER_METH, add_legacy_entry, &fill);
    if (fill.ok) {
        OBJ_NAME_do_all(OBJ_NAME_TYPE_MD_METH, add_legacy_entry, &fill);
    }
    if (!fill.ok || !CRYPTO_lock_exclusive(map->lock)) {
        return;
    }
    const int n = namemap_add_name(map, 0, "RSA-PSS");
    CRYPTO_lock_leave(map->lock);
    if (n == 0) {
        return;
    }
    for (const char *alias : {"rsassaPss", "RSASSA-PSS", "1.2.840.113549.1.1.10"}) {
        int number = n;
        if (!add_locked(map, alias, &number)) {
            return;
        }
    }
}

}  // namespace

KVRL_NAMEMAP *kvrl_namemap_new(KVRL_LIB_CTX *ctx) { return map_new(ctx, false); }

KVRL_NAMEMAP *namemap_context_new(KVRL_LIB_CTX *ctx) { return map_new(ctx, true); }

void kvrl_namemap_release(KVRL_NAMEMAP *map) {
    if (map != nullptr && !map->stored) {
        map_free(map);
    }
}

void namemap_context_free(KVRL_NAMEMAP *map) {
    if (map != nullptr) {
        map_free(map);
    }
}

KVRL_NAMEMAP *kvrl_namemap_stored(KVRL_LIB_CTX *ctx) {
    auto *map = static_cast<KVRL_NAMEMAP *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_NAMEMAP_INDEX));
    if (map == nullptr || !kvrl_namemap_is_empty(map)) {
        return map;
    }
    // The legacy names are registered by the library's start-up stages.
    if (!KOVREL_init_crypto(KOVREL_INITOPT_CIPHER_NAMES | KOVREL_INITOPT_DIGEST_NAMES, nullptr)) {
        return map;
    }
    // Two tasks that both saw an empty map fill it alike: additions of
    // known names are idempotent.
    fill_startup_names(map);
    return map;
}

// Relaxed: whoever goes on to read the map takes its lock, which orders the
// reads after the fill.  (A sequentially consistent load is a sync and an
// isync on PowerPC, and every fetch by name asks this first.)
int kvrl_namemap_is_empty(const KVRL_NAMEMAP *map) {
    return map == nullptr || map->highest.load(std::memory_order_relaxed) == 0;
}

int kvrl_namemap_name2num_n(const KVRL_NAMEMAP *map, const char *name, size_t len) {
    map = resolve(map);
    if (map == nullptr || name == nullptr) {
        return 0;
    }
    FoldedKey key(name, len);
    KVRL_HT_VALUE *v = kvrl_hashtable_lookup(map->names, &key.h);
    return v != nullptr ? static_cast<int>(reinterpret_cast<uintptr_t>(kvrl_hashtable_inner_value(map->names, v))) : 0;
}

int kvrl_namemap_name2num(const KVRL_NAMEMAP *map, const char *name) {
    return name == nullptr ? 0 : kvrl_namemap_name2num_n(map, name, std::strlen(name));
}

const char *kvrl_namemap_num2name(const KVRL_NAMEMAP *map, int number, size_t index) {
    if (map == nullptr || number < 1 || !CRYPTO_lock_shared(map->lock)) {
        return nullptr;
    }
    const char *name = nullptr;
    if (static_cast<size_t>(number) <= map->numbers.size()) {
        const NameList &list = *map->numbers[static_cast<size_t>(number) - 1];
        if (index < list.size()) {
            name = list[index];  // never freed while the map lives
        }
    }
    CRYPTO_lock_leave(map->lock);
    return name;
}

int kvrl_namemap_doall_names(const KVRL_NAMEMAP *map, int number, void (*fn)(const char *name, void *data),
                             void *data) {
    if (map == nullptr || number < 1 || fn == nullptr) {
        return 0;
    }
    // The function runs outside the lock: it may add names itself.
    Growable<const char *> names;
    if (!copy_names(map, number, &names)) {
        return 0;
    }
    for (const char *name : names) {
        kvrl::call_app(fn, name, data);
    }
    return names.empty() ? 0 : 1;
}

// A name the names table has no room for stays in its number's list (and
// a new number stays given out): only the lookup by that name fails.
int namemap_add_name(KVRL_NAMEMAP *map, int number, const char *name) {
    if (const int known = kvrl_namemap_name2num(map, name)) {
        return known;
    }
    const bool fresh = number <= 0;
    if (!fresh && static_cast<size_t>(number) > map->numbers.size()) {
        return 0;
    }
    NameList *list = fresh ? kvrl::create<NameList>() : map->numbers[static_cast<size_t>(number) - 1];
    char *copy = list != nullptr ? KVRL_STRDUP(name) : nullptr;
    if (copy == nullptr || !list->push(copy)) {
        KVRL_FREE(copy);
        if (fresh) {
            kvrl::destroy(list);
        }
        return 0;
    }
    int n = number;
    if (fresh) {
        if (map->numbers.size() >= static_cast<size_t>(INT_MAX) || !map->numbers.push(list)) {
            KVRL_FREE(copy);
            kvrl::destroy(list);
            return 0;
        }
        n = static_cast<int>(map->numbers.size());
    }
    map->highest.store(n);
    FoldedKey key(name, std::strlen(name));
    const KVRL_HT_VALUE v{reinterpret_cast<void *>(static_cast<uintptr_t>(n)), nullptr, {}, nullptr};
    const int result = kvrl_hashtable_insert(map->names, &key.h, &v, nullptr);
    if (result < 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_TOO_MANY_NAMES);
        return 0;
    }
    if (result == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return n;
}

int kvrl_namemap_add_one_name(KVRL_NAMEMAP *map, int number, const char *name) {
    if (map == nullptr) {
        map = kvrl_namemap_stored(nullptr);
    }
    if (map == nullptr || name == nullptr || *name == '\0' || !CRYPTO_lock_exclusive(map->lock)) {
        return 0;
    }
    const int n = namemap_add_name(map, number, name);
    CRYPTO_lock_leave(map->lock);
    return n;
}

namespace {

// Calls fn(name) for each name of a separated list held in a writable
// copy; false from fn stops the walk.  An empty name before a separator is
// an error, as is an empty list (which would make the empty text an
// algorithm name); a trailing separator ends the list.
template <class F>
[[nodiscard]] bool each_name(char *names, size_t len, char sep, F fn) {
    if (len == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_BAD_ALGORITHM_NAME);
        return false;
    }
    for (char *p = names; p < names + len;) {
        char *q = static_cast<char *>(std::memchr(p, sep, static_cast<size_t>(names + len - p)));
        if (q == p) {
            KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_BAD_ALGORITHM_NAME);
            return false;
        }
        char *end = q != nullptr ? q : names + len;
        const char saved = *end;
        *end = '\0';
        const bool ok = fn(static_cast<const char *>(p));
        *end = saved;
        if (!ok) {
            return false;
        }
        p = end + 1;
    }
    return true;
}

}  // namespace

int kvrl_namemap_add_names(KVRL_NAMEMAP *map, int number, const char *names, char sep) {
    if (map == nullptr || names == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const size_t len = std::strlen(names);
    kvrl::OwnedBlock<char> copy(KVRL_STRDUP(names));
    if (copy == nullptr || !CRYPTO_lock_exclusive(map->lock)) {
        return 0;
    }
    // The lock is held across both passes, so a list is added as a whole.
    int fixed = number;
    bool ok = each_name(copy.get(), len, sep, [&](const char *name) {
        const int known = kvrl_namemap_name2num(map, name);
        if (known != 0 && fixed <= 0) {
            fixed = known;
        } else if (known != 0 && known != fixed) {
            KVRL_RAISE_DATA(ERR_LIB_CRYPTO, CRYPTO_R_CONFLICTING_NAMES,
                            "\"%s\" has an existing different identity %d (from \"%s\")", name, known, names);
            return false;
        }
        return true;
    });
    ok = ok && each_name(copy.get(), len, sep, [&](const char *name) {
             const int n = namemap_add_name(map, fixed, name);
             if (fixed <= 0) {
                 fixed = n;
                 return n != 0;
             }
             // A number the map does not have gives 0 here.
             if (n != fixed) {
                 KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR, "Got number %d when expecting %d", n, fixed);
                 return false;
             }
             return true;
         });
    CRYPTO_lock_leave(map->lock);
    return ok ? fixed : 0;
}
