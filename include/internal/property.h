// Property definitions and queries.
//
// A definition ("provider=default,fips=no") says what an implementation is;
// a query ("fips=yes,?output=pem,-provider") says what a fetch wants.  Both
// parse into a KVRL_PROPERTY_LIST: entries sorted by interned name index,
// each holding an interned text value or a number, so that scoring a query
// against a definition is a merge walk over two short lists of integers.
//
// Names and values are interned per library context (the property string
// tables) and never removed while the context lives, so indices and the
// texts returned for them stay valid as long as the context.  Parsed lists
// are immutable once built and may be shared between threads; those the
// definition cache hands out belong to the cache.
//
// A null library context means the calling thread's current default.
#pragma once

#include <kovrel/crypto.h>

#include "internal/mem.h"

#include <cstddef>
#include <cstdint>
#include <span>

enum kvrl_property_kind : int {
    PROP_TEXT = 0,
    PROP_NUMBER = 1,
    PROP_NO_VALUE = 2,  // a query value that failed to parse
};

enum kvrl_property_oper : int {
    PROP_EQUAL = 0,
    PROP_NOT_EQUAL = 1,
    PROP_REMOVE = 2,  // "-name" in a query: hides the default query's entry
};

// The value indices that every context's tables predefine.
inline constexpr uint32_t KVRL_PROPERTY_VALUE_YES = 1;
inline constexpr uint32_t KVRL_PROPERTY_VALUE_NO = 2;

struct KVRL_PROPERTY_ENTRY {
    uint32_t name_idx;  // 0: a name that no definition has (queries only)
    kvrl_property_kind kind;
    kvrl_property_oper oper;
    bool optional;  // written with a leading "?"
    union {
        int64_t number;  // PROP_NUMBER
        uint32_t text;   // PROP_TEXT: the value index
    } value;
};

// One allocation: the header, then count entries sorted by name index, no
// known name twice.
struct alignas(KVRL_PROPERTY_ENTRY) KVRL_PROPERTY_LIST {
    int count;
    bool has_optional;

    std::span<const KVRL_PROPERTY_ENTRY> entries() const noexcept {
        return {reinterpret_cast<const KVRL_PROPERTY_ENTRY *>(this + 1), static_cast<size_t>(count)};
    }
};

struct KVRL_PROPERTY_STRINGS;
struct KVRL_DEFN_CACHE;

// The default query of a library context.  Fetches read it while it may be
// replaced: the list is replaced as a whole under the record's lock, through
// kvrl_global_props_set, and read through kvrl_global_props_dup; the flag
// is read and written under that lock too.
struct KVRL_CTX_DEFAULT_PROPS {
    CRYPTO_LOCK *lock;
    KVRL_PROPERTY_LIST *list;  // null: none set
    bool no_mirrored;          // set: no longer mirrored from a parent context
};

// Parsing.  Both return a new list, or null with the reason raised (syntax)
// or after the allocator's (memory).  A definition holds PROP_EQUAL entries
// only; unknown names without "." are refused.  A query value that does not
// parse leaves its entry PROP_NO_VALUE (its reason stays on the queue) and
// the query is still accepted.  With create_values 0 a query value that is
// not interned yet fails that way too.
KVRL_PROPERTY_LIST *kvrl_parse_property(KVRL_LIB_CTX *ctx, const char *defn);
KVRL_PROPERTY_LIST *kvrl_parse_query(KVRL_LIB_CTX *ctx, const char *query, int create_values);
void kvrl_property_free(KVRL_PROPERTY_LIST *list);

// How well a definition satisfies a query: the number of query entries
// matched, or -1 when a mandatory entry fails.  A name the definition does
// not hold counts as "no".  Removal entries are skipped.
int kvrl_property_score(const KVRL_PROPERTY_LIST *query, const KVRL_PROPERTY_LIST *defn);

// The entries of both lists; a's entry where both hold a name.  Null when no
// memory.
KVRL_PROPERTY_LIST *kvrl_property_combine(const KVRL_PROPERTY_LIST *a, const KVRL_PROPERTY_LIST *b);

// Writes the list as query text into buf (cut to size - 1 characters and
// terminated when size > 0).  Returns the size the whole text needs, its
// terminator included (1 for a null list), so a call with size 0 sizes the
// buffer; 0 when an entry cannot be written.
size_t kvrl_property_list_text(KVRL_LIB_CTX *ctx, const KVRL_PROPERTY_LIST *list, char *buf, size_t size);

// Single properties.
const KVRL_PROPERTY_ENTRY *kvrl_property_find_property(const KVRL_PROPERTY_LIST *list, KVRL_LIB_CTX *ctx,
                                                       const char *name);
kvrl_property_kind kvrl_property_value_kind(const KVRL_PROPERTY_ENTRY *entry);
// The text of a PROP_TEXT entry, else null.
const char *kvrl_property_get_string_value(KVRL_LIB_CTX *ctx, const KVRL_PROPERTY_ENTRY *entry);
// The number of a PROP_NUMBER entry, else 0.
int64_t kvrl_property_get_number(const KVRL_PROPERTY_ENTRY *entry);
int kvrl_property_any_optional(const KVRL_PROPERTY_LIST *list);
// 1 when the named property is mandatory and means yes (=yes, or != a value
// other than yes), else 0.
int kvrl_property_is_true(KVRL_LIB_CTX *ctx, const char *name, const KVRL_PROPERTY_LIST *list);

// Interning: the index of a text (made when create is set), 0 when absent
// or on failure.  Names and values are separate spaces.
uint32_t kvrl_property_intern_name(KVRL_LIB_CTX *ctx, const char *text, int create);
uint32_t kvrl_property_intern_value(KVRL_LIB_CTX *ctx, const char *text, int create);
// The text of an index, null when out of range.
const char *kvrl_property_name_text(KVRL_LIB_CTX *ctx, uint32_t idx);
const char *kvrl_property_value_text(KVRL_LIB_CTX *ctx, uint32_t idx);
// Interns the names and values every context starts with: "provider",
// "version", "fips", "output", "input", "structure"; "yes" (index 1) and
// "no" (index 2).  1, or 0.
int kvrl_property_predefine(KVRL_LIB_CTX *ctx);
KVRL_PROPERTY_STRINGS *kvrl_property_strings_new(KVRL_LIB_CTX *ctx);
void kvrl_property_strings_free(KVRL_PROPERTY_STRINGS *tables);

// The definition cache: parsed definitions by their exact text, shared by
// every implementation with that text (which makes equal definitions one
// pointer).  It never evicts; it lives as long as its context.
KVRL_DEFN_CACHE *kvrl_defn_cache_new(KVRL_LIB_CTX *ctx);
void kvrl_defn_cache_free(KVRL_DEFN_CACHE *cache);
const KVRL_PROPERTY_LIST *kvrl_defn_cache_get(KVRL_LIB_CTX *ctx, const char *defn);
// Hands *list to the cache.  When the text is cached already, *list is
// freed and replaced by the cached list.  1, or 0 (the caller keeps *list).
int kvrl_defn_cache_put(KVRL_LIB_CTX *ctx, const char *defn, KVRL_PROPERTY_LIST **list);

// The default query.  kvrl_ctx_global_properties runs the configuration
// stage first when loadconfig is set.
KVRL_CTX_DEFAULT_PROPS *kvrl_ctx_global_properties(KVRL_LIB_CTX *ctx, int loadconfig);
KVRL_CTX_DEFAULT_PROPS *kvrl_global_props_new(KVRL_LIB_CTX *ctx);
void kvrl_global_props_free(KVRL_CTX_DEFAULT_PROPS *props);
int kvrl_global_props_unmirrored(KVRL_LIB_CTX *ctx);
void kvrl_global_props_stop_mirror(KVRL_LIB_CTX *ctx);
// Makes list (null: none) the context's default query, freeing the old one.
// 1, or 0 when the context has no record (the caller keeps list).
int kvrl_global_props_set(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST *list);
// The same for a list mirrored from the parent context, but -1 (the caller
// keeps list) when the context has stopped mirroring, which is checked
// under the lock the store takes.
int kvrl_global_props_set_mirrored(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST *list);
// A copy of the context's default query into *copy (null when none is
// set).  1, or 0 when no memory.
int kvrl_global_props_dup(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST **copy);

namespace kvrl::property {
using List = Owned<KVRL_PROPERTY_LIST, kvrl_property_free>;
}  // namespace kvrl::property
