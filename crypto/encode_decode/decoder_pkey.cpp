// Key decoding contexts: the key managements and decoders collected for a
// key type, the key constructor that turns a decoder's object reference
// into an EVP_PKEY (the key management's load when decoder and key
// management share a provider, export and import otherwise), and the
// per-library-context cache of ready-made templates from which every
// returned context is copied.
//
// A copy carries its template's instances (each with a fresh decoder
// context), callbacks, selection and key managements, nothing else: the
// parameters given to the template's decoder contexts do not reach it.
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/decoder.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/growable.h"
#include "internal/lhash.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/provider.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <atomic>
#include <cstring>

namespace {

using kvrl::call_app;

// Replaces a selection of 0 when a key is exported from one provider and imported into another, so
// that the import gets a non-zero selection. The choice of decoders still sees the 0 itself.
constexpr int kEverything = 0x87;

// Gives back the one reference held for each entry before the list is emptied; clearing first
// would lose the pointers and leak the references.
void release_keymgmts(kvrl::Growable<EVP_KEYMGMT *> &keymgmts) {
    for (EVP_KEYMGMT *k : keymgmts) {
        EVP_KEYMGMT_release(k);
    }
    keymgmts.clear();
}

// The construct data of decoder_construct_pkey. In a cached template, object stays null and ctx
// points at the template; kvrl_decoder_ctx_for_pkey_dup makes a new record for the copy, with the
// caller's slot and the copy's own context.
struct KeyConstructData {
    KVRL_LIB_CTX *libctx = nullptr;
    char *propq = nullptr;
    int selection = 0;
    kvrl::Growable<EVP_KEYMGMT *> keymgmts;  // one reference each
    // The last object type a decoder reported, owned here. It is kept between construct calls, so
    // a later call whose parameters name no type still uses it.
    char *object_type = nullptr;
    // The caller's slot, not owned. It has to stay valid for as long as the decoding context can
    // still construct a key.
    EVP_PKEY **object = nullptr;
    // Borrowed: the context owns this record through its cleanup, not the other way round.
    KVRL_DECODER_CTX *ctx = nullptr;

    // Works on a half-filled record too, which the error paths of the setup and the copying rely
    // on. The libctx, object and ctx pointers are borrowed and left alone.
    ~KeyConstructData() {
        release_keymgmts(keymgmts);
        KVRL_FREE(propq);
        KVRL_FREE(object_type);
    }
};

// Writes ok only when a copy fails and never sets it to true, so one flag can gather several
// calls: the caller starts it at true and tests it at the end. A null text gives null and counts
// as success, which keeps "not given" apart from "out of memory".
char *dup_or_null(const char *s, bool *ok) {
    if (s == nullptr) {
        return nullptr;
    }
    char *c = KVRL_STRDUP(s);
    if (c == nullptr) {
        *ok = false;
    }
    return c;
}

// ---- The cache ---------------------------------------------------------------

// The texts are owned copies in a stored entry, the caller's in a look-up
// key.
struct CacheEntry {
    char *input_type = nullptr;
    char *input_structure = nullptr;
    char *keytype = nullptr;
    int selection = 0;
    char *propquery = nullptr;
    // Owned by a stored entry, null in a look-up key. The template's input type and structure
    // point at this entry's texts, so entry and template have to go together.
    KVRL_DECODER_CTX *templ = nullptr;
};

// Also called for an entry that was never stored, or whose texts were only partly copied; it takes
// the template with it in those cases as well.
void entry_free(void *item) {
    auto *e = static_cast<CacheEntry *>(item);
    if (e == nullptr) {
        return;
    }
    KVRL_FREE(e->input_type);
    KVRL_FREE(e->input_structure);
    KVRL_FREE(e->keytype);
    KVRL_FREE(e->propquery);
    KVRL_DECODER_CTX_free(e->templ);
    kvrl::destroy(e);
}

// The property query is hashed without regard to case although entry_cmp compares it with case.
// Equal entries still get equal hashes, which is what the table needs; queries that differ only in
// case share a hash and are told apart by the comparison. With four null texts and selection 0 the
// result is 17 * 23^4 = 4757297.
uint32_t entry_hash(const void *item) {
    const auto *e = static_cast<const CacheEntry *>(item);
    uint32_t h = 17;
    for (const char *s : {e->propquery, e->input_structure, e->input_type, e->keytype}) {
        h = h * 23 + (s != nullptr ? KOVREL_lhash_str_hash_nocase(s) : 0);
    }
    return h ^ static_cast<uint32_t>(e->selection);
}

// A null text sorts after a non-null one; two nulls are equal.
int cmp_text(const char *a, const char *b, bool nocase) {
    if (a == nullptr || b == nullptr) {
        return a == nullptr ? (b == nullptr ? 0 : 1) : -1;
    }
    return nocase ? KOVREL_str_compare_nocase(a, b) : std::strcmp(a, b);
}

// A result of 0 means that one template serves both. Type names and structures ignore case, so
// "DER" and "der" share an entry, while two spellings of a property query get an entry each. A
// null text equals only another null.
int entry_cmp(const void *stored, const void *key) {
    const auto *a = static_cast<const CacheEntry *>(stored);
    const auto *b = static_cast<const CacheEntry *>(key);
    // Compared instead of subtracted, because the difference of two ints can overflow.
    if (a->selection != b->selection) {
        return a->selection < b->selection ? -1 : 1;
    }
    int r = cmp_text(a->keytype, b->keytype, true);
    if (r == 0) {
        r = cmp_text(a->input_type, b->input_type, true);
    }
    if (r == 0) {
        r = cmp_text(a->input_structure, b->input_structure, true);
    }
    if (r == 0) {
        r = cmp_text(a->propquery, b->propquery, false);
    }
    return r;
}

// The lock guards the table and also the entries found in it, since a flush frees them: whoever
// uses a template has to hold the lock until the copy is made.
struct DecoderCache {
    CRYPTO_LOCK *lock = nullptr;
    KOVREL_LHASH_TABLE *hashtable = nullptr;
    // Runs for a cache whose creation failed halfway as well, hence the test for a null table. It
    // takes no lock, so no other thread may still be using the cache.
    ~DecoderCache() {
        if (hashtable != nullptr) {
            KOVREL_lhash_for_each(hashtable, entry_free);
            KOVREL_lhash_release(hashtable);
        }
        CRYPTO_lock_destroy(lock);
    }
};

DecoderCache *cache_of(KVRL_LIB_CTX *libctx) {
    return static_cast<DecoderCache *>(kvrl_lib_ctx_get_data(libctx, KVRL_LIB_CTX_DECODER_CACHE_INDEX));
}

// ---- Collection ------------------------------------------------------------

struct Collect {
    KVRL_LIB_CTX *libctx;
    KVRL_DECODER_CTX *ctx;
    const char *keytype;
    // Name map numbers, looked up once at the first key management seen and marked by resolved. A
    // 0 means that there is no such name or that it was not looked up.
    int keytype_id = 0, sm2_id = 0;
    size_t added = 0;
    // The callbacks return nothing, so a failure is kept here. Once set, further calls of either
    // callback return at once and the setup fails.
    bool error = false;
    bool resolved = false;
    // Borrowed from the setup, whose parsed list has to outlive the collection. Null switches the
    // scoring off.
    const KVRL_PROPERTY_LIST *query;
    KeyConstructData *data;

    // Keeps the key managements of the wanted type, or all of them when keytype is null. The match
    // is by number and not by text, so names that share a number are treated alike.
    static void keymgmt(EVP_KEYMGMT *keymgmt, void *arg) {
        auto *c = static_cast<Collect *>(arg);
        if (c->error) {
            return;
        }
        if (c->keytype != nullptr) {
            if (!c->resolved) {
                const KVRL_NAMEMAP *map = kvrl_namemap_stored(c->libctx);
                c->keytype_id = kvrl_namemap_name2num(map, c->keytype);
                // SM2 keys carry the same algorithm identifier as other elliptic curve keys, so a
                // key type given as that identifier has to admit both. A key type given as "EC"
                // does not bring SM2 in.
                if (c->keytype_id != 0 && (std::strcmp(c->keytype, "id-ecPublicKey") == 0 ||
                                           std::strcmp(c->keytype, "1.2.840.10045.2.1") == 0)) {
                    c->sm2_id = kvrl_namemap_name2num(map, "SM2");
                }
                c->resolved = true;
            }
            const int id = evp_keymgmt_get_name_id(keymgmt);
            // An unknown key type matches nothing. The SM2 number counts only when it was found.
            if (c->keytype_id == 0 || (id != c->keytype_id && (c->sm2_id == 0 || id != c->sm2_id))) {
                return;
            }
        }
        // The list outlives the enumeration and needs a reference of its own. If the push fails,
        // release_keymgmts will never see the entry, so the reference is given back here.
        if (!EVP_KEYMGMT_add_ref(keymgmt)) {
            c->error = true;
            return;
        }
        if (!c->data->keymgmts.push(keymgmt)) {
            EVP_KEYMGMT_release(keymgmt);
            c->error = true;
        }
    }

    // Adds at most one instance of a decoder, made for a collected key management that has the
    // decoder's number. It reads the list that the keymgmt callback fills, so it has to run after
    // that enumeration is complete.
    static void decoder(KVRL_DECODER *decoder, void *arg) {
        auto *c = static_cast<Collect *>(arg);
        if (c->error) {
            return;
        }
        void *provctx = kvrl_decoder_provctx(decoder);
        // Asked first, before a decoder context is made for nothing. A decoder without this
        // function is taken to handle whatever selection is wanted.
        if (decoder->does_selection != nullptr && !call_app(decoder->does_selection, provctx, c->ctx->selection)) {
            return;
        }
        for (EVP_KEYMGMT *keymgmt : c->data->keymgmts) {
            if (evp_keymgmt_get_name_id(keymgmt) != decoder->id) {
                continue;
            }
            void *dctx = call_app(decoder->newctx, provctx);
            if (dctx == nullptr) {
                c->error = true;
                return;
            }
            KVRL_DECODER_INSTANCE *inst = kvrl_decoder_instance_new(decoder, dctx);
            if (inst == nullptr) {
                // No instance took the decoder context over, so it is freed directly; after this
                // point freeing the instance is enough.
                call_app(decoder->freectx, dctx);
                c->error = true;
                return;
            }
            const char *start = c->ctx->start_input_type;
            // Only decoders that read the start type are kept, except that a PEM start also keeps
            // DER decoders, because PEM text unwraps to DER. With start "PEM", instances for "PEM"
            // and "DER" stay and one for "PVK" is dropped; with start "DER" only "DER" stays.
            if (start != nullptr && KOVREL_str_compare_nocase(inst->input_type, start) != 0 &&
                !(KOVREL_str_compare_nocase(inst->input_type, "DER") == 0 &&
                  KOVREL_str_compare_nocase(start, "PEM") == 0)) {
                kvrl_decoder_instance_free(inst);
                continue;
            }
            if (c->query != nullptr && decoder->parsed_propdef != nullptr) {
                // A negative score means that the decoder's properties do not satisfy the query,
                // and the instance is dropped. Otherwise the score stays with the instance.
                inst->score = kvrl_property_score(c->query, decoder->parsed_propdef);
                if (inst->score < 0) {
                    kvrl_decoder_instance_free(inst);
                    continue;
                }
            }
            if (!kvrl_decoder_ctx_add_decoder_inst(c->ctx, inst)) {
                kvrl_decoder_instance_free(inst);
                c->error = true;
                return;
            }
            ++c->added;
            return;
        }
    }
};

}  // namespace

namespace kvrl::decoder {

// The cleanup that goes with decoder_construct_pkey. The cast is unchecked, so it must be paired
// only with a KeyConstructData record.
void decoder_clean_pkey_construct_arg(void *construct_data) {
    kvrl::destroy(static_cast<KeyConstructData *>(construct_data));
}

// Picks a key management for the decoded object, turns the object reference into key data through
// it, and wraps the key data in an EVP_PKEY for the caller's slot. A collected key management is
// preferred; one is fetched by object type only when none of them qualifies.
int decoder_construct_pkey(KVRL_DECODER_INSTANCE *inst, const KVRL_PARAM *params, void *construct_data) {
    auto *data = static_cast<KeyConstructData *>(construct_data);
    KVRL_DECODER *decoder = KVRL_DECODER_INSTANCE_get_decoder(inst);
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_DATA_TYPE);
    if (p != nullptr) {
        char *object_type = nullptr;
        // Null with length 0 asks for an allocated copy. The old type is freed only after the new
        // one was read, so a failure leaves the record unchanged.
        if (!KVRL_PARAM_get_utf8_string(p, &object_type, 0)) {
            return 0;
        }
        KVRL_FREE(data->object_type);
        data->object_type = object_type;
    }
    p = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_REFERENCE);
    const void *ref = nullptr;
    size_t ref_len = 0;
    // The reference is pointed at, not copied, so it is good only as long as the parameters are.
    if (p == nullptr || p->data_type != KVRL_PARAM_OCTETS || !KVRL_PARAM_get_octet_string_ptr(p, &ref, &ref_len)) {
        return 0;
    }
    const KVRL_PROVIDER *decoder_prov = KVRL_DECODER_get0_provider(decoder);
    EVP_KEYMGMT *keymgmt = nullptr;
    for (EVP_KEYMGMT *k : data->keymgmts) {
        // A reference means something only to the provider that made it, so a matching name is not
        // enough for a load: the provider has to be the same one too.
        if (EVP_KEYMGMT_get0_prov(k) == decoder_prov && evp_keymgmt_has_load(k) &&
            EVP_KEYMGMT_has_name(k, data->object_type)) {
            keymgmt = k;
            break;
        }
    }
    if (keymgmt != nullptr) {
        // The list keeps its own reference. The extra one lets the release at the end treat a
        // collected and a fetched key management alike.
        if (!EVP_KEYMGMT_add_ref(keymgmt)) {
            keymgmt = nullptr;
        }
    } else if (data->object_type != nullptr) {
        // A decoder that named no object type leaves nothing to fetch by.
        keymgmt = EVP_KEYMGMT_fetch_named(data->libctx, data->object_type, data->propq);
    }
    if (keymgmt == nullptr) {
        return *data->object != nullptr ? 1 : 0;
    }
    void *keydata = nullptr;
    if (EVP_KEYMGMT_get0_prov(keymgmt) == decoder_prov) {
        keydata = evp_keymgmt_load_reference(keymgmt, ref, ref_len);
    } else {
        // The decoder exports the object and the callback imports it into this key management. The
        // call's own result is dropped because keydata, null at the start, tells whether a key
        // came out.
        kvrl_keymgmt_import_state import{keymgmt, nullptr, data->selection == 0 ? kEverything : data->selection};
        (void)KVRL_DECODER_export(inst, ref, ref_len, &evp_keymgmt_util_try_import, &import);
        keydata = import.keydata;
    }
    if (keydata == nullptr) {
        // Marks that an object was found but its key data refused, which is different from finding
        // no object.
        kvrl_decoder_ctx_set_harderr(data->ctx);
    }
    EVP_PKEY *pkey = nullptr;
    if (keydata != nullptr && (pkey = evp_keymgmt_util_wrap_keydata(keymgmt, keydata)) == nullptr) {
        // Without an EVP_PKEY to own it, the key data still belongs to this call.
        evp_keymgmt_free_keydata(keymgmt, keydata);
    }
    // A key already in the caller's pointer is released when a new one
    // takes its place, and kept when this object made none, rather than
    // lost under a null.
    if (pkey != nullptr) {
        EVP_PKEY_release(*data->object);
        *data->object = pkey;
    }
    EVP_KEYMGMT_release(keymgmt);
    return *data->object != nullptr ? 1 : 0;
}

}  // namespace kvrl::decoder

// The context must already have its selection and start input type, because the collection reads
// both. Finding no decoder is not a failure: the result is 1, but the context is left without a
// constructor.
int kvrl_decoder_ctx_setup_for_pkey(KVRL_DECODER_CTX *ctx, const char *keytype, KVRL_LIB_CTX *libctx,
                                    const char *propquery) {
    auto *data = kvrl::create<KeyConstructData>();
    if (data == nullptr) {
        return 0;
    }
    if (propquery != nullptr && (data->propq = KVRL_STRDUP(propquery)) == nullptr) {
        kvrl::destroy(data);
        return 0;
    }
    data->libctx = libctx;
    data->selection = ctx->selection;
    kvrl::property::List query;
    if (propquery != nullptr) {
        query.reset(kvrl_parse_query(libctx, propquery, 1));
        if (query == nullptr) {
            kvrl::destroy(data);
            return 0;
        }
    }
    // The library context's default properties are combined with the caller's query. When only one
    // of the two exists it is used alone, and with neither the decoders are not scored.
    KVRL_PROPERTY_LIST *global = nullptr;
    if (!kvrl_global_props_dup(libctx, &global)) {
        kvrl::destroy(data);
        return 0;
    }
    kvrl::property::List global_list(global);
    if (global_list != nullptr) {
        if (query != nullptr) {
            KVRL_PROPERTY_LIST *merged = kvrl_property_combine(query.get(), global_list.get());
            if (merged == nullptr) {
                kvrl::destroy(data);
                return 0;
            }
            query.reset(merged);
        } else {
            query = std::move(global_list);
        }
    }
    Collect c{libctx, ctx, keytype, 0, 0, 0, false, false, query.get(), data};
    EVP_KEYMGMT_for_each_provided(libctx, Collect::keymgmt, &c);
    // The key managements had to come first, as decoders are matched against them.
    if (!c.error) {
        KVRL_DECODER_do_all_provided(libctx, Collect::decoder, &c);
    }
    if (c.error) {
        kvrl::destroy(data);
        return 0;
    }
    if (c.added == 0) {
        kvrl::destroy(data);
        return 1;
    }
    // From here the context owns the record and frees it through its cleanup, so no step after
    // this may fail and destroy it.
    data->ctx = ctx;
    ctx->construct = kvrl::decoder::decoder_construct_pkey;
    ctx->construct_data = data;
    ctx->cleanup = kvrl::decoder::decoder_clean_pkey_construct_arg;
    return 1;
}

// The source has to stay alive during the call; for a cached template the cache lock sees to that.
// On failure the half-made copy is freed with the instances it already holds.
KVRL_DECODER_CTX *kvrl_decoder_ctx_for_pkey_dup(KVRL_DECODER_CTX *src, EVP_PKEY **pkey, const char *input_type,
                                                const char *input_structure) {
    KVRL_DECODER_CTX *dest = KVRL_DECODER_CTX_new();
    if (dest == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
        return nullptr;
    }
    auto fail = [dest](int reason) -> KVRL_DECODER_CTX * {
        KVRL_RAISE(ERR_LIB_DECODER, reason);
        KVRL_DECODER_CTX_free(dest);
        return nullptr;
    };
    if (!KVRL_DECODER_CTX_set_input_type(dest, input_type) ||
        !KVRL_DECODER_CTX_set_input_structure(dest, input_structure)) {
        return fail(ERR_R_DECODER_LIB);
    }
    dest->selection = src->selection;
    for (const KVRL_DECODER_INSTANCE *s : src->decoder_insts) {
        KVRL_DECODER_INSTANCE *inst = kvrl_decoder_instance_dup(s);
        if (inst == nullptr) {
            return fail(ERR_R_DECODER_LIB);
        }
        if (!kvrl_decoder_ctx_add_decoder_inst(dest, inst)) {
            // Not in the copy's list yet, so freeing the copy would miss it.
            kvrl_decoder_instance_free(inst);
            return fail(ERR_R_DECODER_LIB);
        }
    }
    if (!KVRL_DECODER_CTX_set_construct(dest, src->construct)) {
        return fail(ERR_R_DECODER_LIB);
    }
    // The layout of the construct data is known only for this constructor; data of another
    // constructor is not carried over.
    if (src->construct_data != nullptr && src->construct == kvrl::decoder::decoder_construct_pkey) {
        const auto *s = static_cast<const KeyConstructData *>(src->construct_data);
        auto *d = kvrl::create<KeyConstructData>();
        if (d == nullptr) {
            return fail(ERR_R_CRYPTO_LIB);
        }
        bool ok = true;
        d->propq = dup_or_null(s->propq, &ok);
        if (!ok) {
            kvrl::destroy(d);
            return fail(ERR_R_CRYPTO_LIB);
        }
        // Room is made before the first reference is taken, so push_reserved needs no failure path
        // and no reference is lost between add_ref and the list.
        if (!d->keymgmts.reserve(s->keymgmts.size())) {
            kvrl::destroy(d);
            return fail(ERR_R_EVP_LIB);
        }
        for (EVP_KEYMGMT *k : s->keymgmts) {
            if (!EVP_KEYMGMT_add_ref(k)) {
                kvrl::destroy(d);
                return fail(ERR_R_EVP_LIB);
            }
            d->keymgmts.push_reserved(k);
        }
        // The caller's slot and the new context replace the template's values. The object type is
        // not copied, as it belongs to one decoding run.
        d->object = pkey;
        d->libctx = s->libctx;
        d->selection = s->selection;
        d->ctx = dest;
        if (!KVRL_DECODER_CTX_set_construct_data(dest, d)) {
            kvrl::destroy(d);
            return fail(ERR_R_DECODER_LIB);
        }
    }
    if (!KVRL_DECODER_CTX_set_cleanup(dest, src->cleanup)) {
        // Without its cleanup the context would not free the record.
        if (dest->construct == kvrl::decoder::decoder_construct_pkey) {
            kvrl::decoder::decoder_clean_pkey_construct_arg(dest->construct_data);
        }
        // Cleared so that freeing the copy cannot reach the destroyed record.
        dest->construct_data = nullptr;
        return fail(ERR_R_DECODER_LIB);
    }
    // Set last, after the setters have done their work; a copy of a cached template is frozen as
    // well.
    dest->frozen = src->frozen;
    return dest;
}

void *kvrl_decoder_cache_new(KVRL_LIB_CTX *) {
    auto *cache = kvrl::create<DecoderCache>();
    if (cache == nullptr) {
        return nullptr;
    }
    if ((cache->lock = CRYPTO_lock_create()) == nullptr ||
        (cache->hashtable = KOVREL_lhash_create(entry_hash, entry_cmp)) == nullptr) {
        kvrl::destroy(cache);
        return nullptr;
    }
    return cache;
}

void kvrl_decoder_cache_free(void *cache) { kvrl::destroy(static_cast<DecoderCache *>(cache)); }

// Empties the cache but keeps it usable. Contexts already handed out are copies and are not
// touched.
int kvrl_decoder_cache_flush(KVRL_LIB_CTX *libctx) {
    DecoderCache *cache = cache_of(libctx);
    if (cache == nullptr) {
        return 0;
    }
    if (!CRYPTO_lock_exclusive(cache->lock)) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
        return 0;
    }
    // The entries are freed first and the table emptied after, so in between it holds dangling
    // pointers. Both steps have to stay under one exclusive lock.
    KOVREL_lhash_for_each(cache->hashtable, entry_free);
    KOVREL_lhash_flush(cache->hashtable);
    CRYPTO_lock_leave(cache->lock);
    return 1;
}

// A hit needs only the shared lock and a copy. A miss drops the lock, builds a template, takes the
// lock exclusively and looks again before storing it.
extern "C" KVRL_DECODER_CTX *KVRL_DECODER_CTX_new_for_pkey(EVP_PKEY **pkey, const char *input_type,
                                                           const char *input_structure, const char *keytype,
                                                           int selection, KVRL_LIB_CTX *libctx, const char *propquery) {
    DecoderCache *cache = cache_of(libctx);
    if (cache == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
        return nullptr;
    }
    KVRL_PARAM params[3];
    size_t n = 0;
    if (input_structure != nullptr) {
        params[n++] =
            KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, const_cast<char *>(input_structure), 0);
    }
    if (propquery != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string(KVRL_DECODER_PARAM_PROPERTIES, const_cast<char *>(propquery), 0);
    }
    params[n] = KVRL_PARAM_make_end();

    // Borrows the caller's texts; the casts only fit them to the struct. This key must never be
    // stored or given to entry_free.
    const CacheEntry key{const_cast<char *>(input_type), const_cast<char *>(input_structure),
                         const_cast<char *>(keytype),    selection,
                         const_cast<char *>(propquery),  nullptr};
    if (!CRYPTO_lock_shared(cache->lock)) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    auto *entry = static_cast<CacheEntry *>(KOVREL_lhash_find(cache->hashtable, &key));
    if (entry == nullptr) {
        // Other threads can go on using the cache while the template is built, at the price that
        // two of them may build the same one.
        CRYPTO_lock_leave(cache->lock);
        KVRL_DECODER_CTX *templ = KVRL_DECODER_CTX_new();
        if (templ == nullptr) {
            KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
            return nullptr;
        }
        // The input type and selection have to be set before the setup, which chooses decoders by
        // them.
        if (!KVRL_DECODER_CTX_set_input_type(templ, input_type) ||
            !KVRL_DECODER_CTX_set_input_structure(templ, input_structure) ||
            !KVRL_DECODER_CTX_set_selection(templ, selection) ||
            !kvrl_decoder_ctx_setup_for_pkey(templ, keytype, libctx, propquery) ||
            !KVRL_DECODER_CTX_add_extra(templ, libctx, propquery) ||
            (propquery != nullptr && !KVRL_DECODER_CTX_set_params(templ, params))) {
            KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
            KVRL_DECODER_CTX_free(templ);
            return nullptr;
        }
        templ->frozen = 1;
        auto *made = kvrl::create<CacheEntry>();
        bool copied = made != nullptr;
        if (copied) {
            made->input_type = dup_or_null(input_type, &copied);
            made->input_structure = dup_or_null(input_structure, &copied);
            made->keytype = dup_or_null(keytype, &copied);
            made->propquery = dup_or_null(propquery, &copied);
            made->selection = selection;
            made->templ = templ;
        }
        // The entry has its template even when a text could not be copied, so entry_free covers
        // both. The template is freed by itself only when there is no entry at all.
        if (!copied) {
            if (made != nullptr) {
                entry_free(made);
            } else {
                KVRL_DECODER_CTX_free(templ);
            }
            return nullptr;
        }
        // The template's texts are the entry's copies from now on.
        templ->start_input_type = made->input_type;
        templ->input_structure = made->input_structure;
        if (!CRYPTO_lock_exclusive(cache->lock)) {
            KVRL_RAISE(ERR_LIB_DECODER, ERR_R_CRYPTO_LIB);
            entry_free(made);
            return nullptr;
        }
        // Another thread may have stored the same key while no lock was held. Its entry is then
        // used and this one dropped, template included.
        entry = static_cast<CacheEntry *>(KOVREL_lhash_find(cache->hashtable, &key));
        if (entry != nullptr) {
            entry_free(made);
        } else {
            (void)KOVREL_lhash_put(cache->hashtable, made);
            // The result of the put is ignored, so the table's error state tells whether the entry
            // went in. If it did not, the entry is still this call's to free.
            if (KOVREL_lhash_error(cache->hashtable) != 0) {
                KVRL_RAISE(ERR_LIB_DECODER, ERR_R_CRYPTO_LIB);
                CRYPTO_lock_leave(cache->lock);
                entry_free(made);
                return nullptr;
            }
            entry = made;
        }
    }
    // Copied while the lock is held, shared after a hit and exclusive after a miss, since a flush
    // could otherwise free the template halfway through. The copy gets the caller's texts, not
    // those of the entry, which may be gone later.
    KVRL_DECODER_CTX *copy = kvrl_decoder_ctx_for_pkey_dup(entry->templ, pkey, input_type, input_structure);
    CRYPTO_lock_leave(cache->lock);
    return copy;
}
