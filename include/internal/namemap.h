// The name map: a number for every algorithm name.
//
// Providers list their algorithms under colon-separated aliases
// ("SHA2-256:SHA-256:SHA256"); every alias of one list gets the same
// number, so that any alias fetches the same implementations.  Names compare
// without regard to ASCII case, and only their first 64 bytes count.
// Numbers start at 1 and are dense; 0 means no number everywhere.  Names
// and numbers are never removed while the map lives, so a number names the
// same (growing) set of aliases for the map's life and the texts handed out
// stay valid.
//
// Lookups by name take no lock (the names table publishes each entry only
// when it is complete and never moves or frees one); additions are
// serialised by the map's lock, which number-to-name queries take too.  The
// names table never grows: a map holds at most kvrl::namemap::kCeiling
// names.
//
// A null map means the name map of the calling thread's current default
// context.
#pragma once

#include <kovrel/crypto.h>

#include <cstddef>

struct KVRL_NAMEMAP;

KVRL_NAMEMAP *kvrl_namemap_new(KVRL_LIB_CTX *ctx);
// A map owned by a library context, freed only by namemap_context_free.
KVRL_NAMEMAP *namemap_context_new(KVRL_LIB_CTX *ctx);
void kvrl_namemap_release(KVRL_NAMEMAP *map);
void namemap_context_free(KVRL_NAMEMAP *map);

// The context's map, filled on first use with the names of the legacy
// ciphers and digests and the aliases of RSA-PSS; null when the context has
// none.
KVRL_NAMEMAP *kvrl_namemap_stored(KVRL_LIB_CTX *ctx);
int kvrl_namemap_is_empty(const KVRL_NAMEMAP *map);

int kvrl_namemap_name2num(const KVRL_NAMEMAP *map, const char *name);
int kvrl_namemap_name2num_n(const KVRL_NAMEMAP *map, const char *name, size_t len);
// The index-th name of a number (0: its main name, the first added), or null.
const char *kvrl_namemap_num2name(const KVRL_NAMEMAP *map, int number, size_t index);
// Calls fn(name, data) for each name of the number, outside the map's lock.
// 1 when at least one name was passed, else 0.
int kvrl_namemap_doall_names(const KVRL_NAMEMAP *map, int number, void (*fn)(const char *name, void *data), void *data);

// Adds a name under a number (0 or less: a new one) with the map's lock
// held by the caller; a known name keeps its number, whatever was asked.
// The name's number, or 0 with the reason raised; a name the names table
// has no room for stays in its number's list.
int namemap_add_name(KVRL_NAMEMAP *map, int number, const char *name);
// The same, taking the lock; 0 for a null or empty name.
int kvrl_namemap_add_one_name(KVRL_NAMEMAP *map, int number, const char *name);
// Adds every name of a list separated by sep under one number: the given
// one, or (0) the number one of the names has already, or a new one.  The
// common number, or 0 with the reason raised ("bad algorithm name" for an
// empty name, "conflicting names" when two names already differ).  Names
// added before a failure stay.
int kvrl_namemap_add_names(KVRL_NAMEMAP *map, int number, const char *names, char sep);

namespace kvrl::namemap {

// The most names a map can hold: 512 buckets of 4 slots in a names table
// that never grows (its readers take no lock).
inline constexpr size_t kCeiling = 2048;

}  // namespace kvrl::namemap
