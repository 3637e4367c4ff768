// The legacy name registry: the cipher and digest descriptors under their
// object names and aliases in the object-name registry, lookups that fall
// back to the names the providers know, and the start-up stages that fill
// it once per opener.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_legacy.h"
#include "internal/init.h"
#include "internal/namemap.h"
#include "internal/objects.h"

#include <cstring>

namespace kvrl::evp::legacy {
namespace {

// The registry types its data as a string pointer, so a descriptor is stored under a cast; the
// by-name lookups and do_all_one cast it back according to the name type.
const char *as_data(const void *descriptor) { return static_cast<const char *>(descriptor); }

// Adds a row's aliases one by one and ignores the results, so an alias that cannot be added does
// not stop the rest. An alias without a target of its own points at own_name, which is null for a
// row without a descriptor; each alias of such a row therefore has to name its target.
template <class T>
void add_aliases(const Registration<T> &row, const char *own_name, int alias_type) {
    for (const Alias &a : row.aliases) {
        (void)OBJ_NAME_add(a.name, alias_type, a.target != nullptr ? a.target : own_name);
    }
}

struct FirstRegistered {
    int type;
    const void *found;
};

void first_registered(const char *name, void *varg) {
    auto *f = static_cast<FirstRegistered *>(varg);
    // The walk goes on to the algorithm's other names after a hit, and a later name must not
    // replace the descriptor already found.
    if (f->found == nullptr) {
        f->found = OBJ_NAME_get(name, f->type);
    }
}

// The descriptor under a name: the registry's, else that of the first name
// (in sorted order) of the algorithm the name map gives the name.
const void *lookup(KVRL_LIB_CTX *libctx, const char *name, int type, uint64_t stage) {
    if (KOVREL_init_crypto(stage, nullptr) == 0) {
        return nullptr;
    }
    // A registered name wins over the name map, so no provider is asked about it.
    if (const char *hit = OBJ_NAME_get(name, type); hit != nullptr) {
        return hit;
    }
    KVRL_NAMEMAP *map = kvrl_namemap_stored(libctx);
    int id = kvrl_namemap_name2num(map, name);
    if (id == 0) {
        // A provider may know the name: a trial fetch teaches the map its
        // names, and whatever it raises is dropped again.
        kvrl::err::Mark mark;
        if (type == OBJ_NAME_TYPE_CIPHER_METH) {
            // The fetched method is freed at once: what counts is the name the fetch may have left
            // in the map, which is asked again below.
            EVP_CIPHER_free(EVP_CIPHER_fetch(libctx, name, nullptr));
        } else {
            EVP_MD_free(EVP_MD_fetch(libctx, name, nullptr));
        }
        mark.unwind();
        id = kvrl_namemap_name2num(map, name);
    }
    if (id == 0) {
        return nullptr;
    }
    FirstRegistered f{type, nullptr};
    // A walk that fails gives null even when a descriptor was found before the failure. A complete
    // walk can also end with null, when the map knows the algorithm but none of its names is
    // registered here.
    if (kvrl_namemap_doall_names(map, id, first_registered, &f) == 0) {
        return nullptr;
    }
    return f.found;
}

// The registry hands its callback a single pointer, so the caller's function and argument travel
// together. The function is untyped to let ciphers and digests share the struct.
struct DoAllArg {
    void *fn;  // EVP_CIPHER_do_all_fn or EVP_MD_do_all_fn
    void *arg;
};

template <class T, class Fn>
void do_all_one(const OBJ_NAME *entry, void *varg) {
    auto *a = static_cast<DoAllArg *>(varg);
    // Fn has to be the type the pointer had before DoAllArg erased it, so each walker must pass
    // the same function type in its cast and its template argument.
    auto fn = reinterpret_cast<Fn>(a->fn);
    // An alias entry's data is the name of its target, not a descriptor: it goes out as the third
    // argument beside a null descriptor. For any other entry the data is the descriptor and the
    // third argument is null.
    if (entry->alias != 0) {
        kvrl::call_app(fn, static_cast<const T *>(nullptr), entry->name, entry->data, a->arg);
    } else {
        kvrl::call_app(fn, reinterpret_cast<const T *>(entry->data), entry->name, static_cast<const char *>(nullptr),
                       a->arg);
    }
}

}  // namespace

}  // namespace kvrl::evp::legacy

using namespace kvrl::evp::legacy;

const EVP_CIPHER *evp_get_cipherbyname_ex(KVRL_LIB_CTX *libctx, const char *name) {
    return static_cast<const EVP_CIPHER *>(
        lookup(libctx, name, OBJ_NAME_TYPE_CIPHER_METH, KOVREL_INITOPT_CIPHER_NAMES));
}

const EVP_MD *evp_get_digestbyname_ex(KVRL_LIB_CTX *libctx, const char *name) {
    return static_cast<const EVP_MD *>(lookup(libctx, name, OBJ_NAME_TYPE_MD_METH, KOVREL_INITOPT_DIGEST_NAMES));
}

// Also frees the PBE rows added at run time; EVP_PBE_cleanup resets their pointer, so a later
// addition starts a new stack.
void evp_cleanup_int(void) {
    OBJ_NAME_cleanup(OBJ_NAME_TYPE_KDF_METH);
    OBJ_NAME_cleanup(OBJ_NAME_TYPE_CIPHER_METH);
    OBJ_NAME_cleanup(OBJ_NAME_TYPE_MD_METH);
    OBJ_NAME_cleanup(-1);
    EVP_PBE_cleanup();
    OBJ_sigid_free();
}

extern "C" {

int EVP_add_cipher(const EVP_CIPHER *c) {
    if (c == nullptr) {
        return 0;
    }
    if (OBJ_NAME_add(OBJ_nid2sn(c->nid), OBJ_NAME_TYPE_CIPHER_METH, as_data(c)) == 0) {
        return 0;
    }
    // A failure here leaves the short name registered; nothing is rolled back.
    return OBJ_NAME_add(OBJ_nid2ln(c->nid), OBJ_NAME_TYPE_CIPHER_METH, as_data(c));
}

int EVP_add_digest(const EVP_MD *md) {
    if (md == nullptr) {
        return 0;
    }
    const char *name = OBJ_nid2sn(md->type);
    if (OBJ_NAME_add(name, OBJ_NAME_TYPE_MD_METH, as_data(md)) == 0 ||
        OBJ_NAME_add(OBJ_nid2ln(md->type), OBJ_NAME_TYPE_MD_METH, as_data(md)) == 0) {
        return 0;
    }
    // A digest with a separate signature identifier is also found under that identifier's short
    // and long names. These entries carry the digest's short name as data, so they need the alias
    // flag; without it a lookup would take the string for a descriptor. A pkey_type of 0, or one
    // equal to type, adds nothing.
    if (md->pkey_type != 0 && md->pkey_type != md->type) {
        constexpr int kAlias = OBJ_NAME_TYPE_MD_METH | OBJ_NAME_ALIAS;
        if (OBJ_NAME_add(OBJ_nid2sn(md->pkey_type), kAlias, name) == 0) {
            return 0;
        }
        return OBJ_NAME_add(OBJ_nid2ln(md->pkey_type), kAlias, name);
    }
    return 1;
}

const EVP_CIPHER *EVP_get_cipherbyname(const char *name) { return evp_get_cipherbyname_ex(nullptr, name); }
const EVP_MD *EVP_get_digestbyname(const char *name) { return evp_get_digestbyname_ex(nullptr, name); }

void EVP_CIPHER_do_all(EVP_CIPHER_do_all_fn fn, void *arg) {
    (void)KOVREL_init_crypto(KOVREL_INITOPT_CIPHER_NAMES, nullptr);
    DoAllArg a{reinterpret_cast<void *>(fn), arg};
    OBJ_NAME_do_all(OBJ_NAME_TYPE_CIPHER_METH, do_all_one<EVP_CIPHER, EVP_CIPHER_do_all_fn>, &a);
}

void EVP_CIPHER_do_all_sorted(EVP_CIPHER_do_all_fn fn, void *arg) {
    (void)KOVREL_init_crypto(KOVREL_INITOPT_CIPHER_NAMES, nullptr);
    DoAllArg a{reinterpret_cast<void *>(fn), arg};
    OBJ_NAME_do_all_sorted(OBJ_NAME_TYPE_CIPHER_METH, do_all_one<EVP_CIPHER, EVP_CIPHER_do_all_fn>, &a);
}

void EVP_MD_do_all(EVP_MD_do_all_fn fn, void *arg) {
    (void)KOVREL_init_crypto(KOVREL_INITOPT_DIGEST_NAMES, nullptr);
    DoAllArg a{reinterpret_cast<void *>(fn), arg};
    OBJ_NAME_do_all(OBJ_NAME_TYPE_MD_METH, do_all_one<EVP_MD, EVP_MD_do_all_fn>, &a);
}

void EVP_MD_do_all_sorted(EVP_MD_do_all_fn fn, void *arg) {
    (void)KOVREL_init_crypto(KOVREL_INITOPT_DIGEST_NAMES, nullptr);
    DoAllArg a{reinterpret_cast<void *>(fn), arg};
    OBJ_NAME_do_all_sorted(OBJ_NAME_TYPE_MD_METH, do_all_one<EVP_MD, EVP_MD_do_all_fn>, &a);
}

// The start-up stages: in the rows' order, every descriptor under its
// object names, then its aliases (a row without a descriptor only adds
// aliases of names registered before).
void kvrl_register_legacy_cipher_names(void) {
    for (const Registration<EVP_CIPHER> &row : ciphers()) {
        // Stays null for a row without a descriptor, whose aliases must then bring their own
        // targets.
        const char *own = nullptr;
        if (row.descriptor != nullptr) {
            (void)EVP_add_cipher(row.descriptor);
            own = OBJ_nid2sn(row.descriptor->nid);
        }
        add_aliases(row, own, OBJ_NAME_TYPE_CIPHER_METH | OBJ_NAME_ALIAS);
    }
}

void kvrl_register_legacy_digest_names(void) {
    for (const Registration<EVP_MD> &row : digests()) {
        const char *own = nullptr;
        if (row.descriptor != nullptr) {
            (void)EVP_add_digest(row.descriptor);
            own = OBJ_nid2sn(row.descriptor->type);
        }
        add_aliases(row, own, OBJ_NAME_TYPE_MD_METH | OBJ_NAME_ALIAS);
    }
}

}  // extern "C"
