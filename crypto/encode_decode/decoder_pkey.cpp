// Key decoding contexts: the key managements and decoders collected for a
// key type, the key constructor that turns a decoder's object reference
// into an EVP_PKEY (the key management's load when decoder and key
// management share a provider, export and import otherwise), and the
// per-library-context cache of ready-made templates from which every
// returned context is copied.
//
// The templates keep the parameters their decoder contexts were given
// (the data structure and the property query), and every copy's fresh
// decoder contexts get them again, so a read through the cache honours
// the caller's query.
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

KVRL_DECODER_CTX *kvrl_decoder_ctx_copy_instances(KVRL_DECODER_CTX *dest, const KVRL_DECODER_CTX *src);

namespace {

using kvrl::call_app;

constexpr int kEverything = 0x87;

// The key managements a template collected, each with a reference: the
// template's, which its copies use while they hold the template (see
// kvrl_decoder_ctx_st::lender; a copy outlives a flush of the cache).
// Never changed once collected.
struct KeymgmtList {
    kvrl::Growable<EVP_KEYMGMT *> items;

    ~KeymgmtList() {
        for (EVP_KEYMGMT *k : items) {
            EVP_KEYMGMT_release(k);
        }
    }
};

struct KeyConstructData {
    KVRL_LIB_CTX *libctx = nullptr;
    char *propq = nullptr;
    int selection = 0;
    KeymgmtList *keymgmts = nullptr;  // owned by a template, borrowed by its copies
    bool own_keymgmts = false;
    // The last object type a decoder named: a copy in type_text when it
    // fits (a key type's name does), else owned.
    char *object_type = nullptr;
    char type_text[32] = "";
    EVP_PKEY **object = nullptr;
    KVRL_DECODER_CTX *ctx = nullptr;

    ~KeyConstructData() {
        if (own_keymgmts) {
            kvrl::destroy(keymgmts);
        }
        KVRL_FREE(propq);
        drop_object_type();
    }
    void drop_object_type() {
        if (object_type != type_text) {
            KVRL_FREE(object_type);
        }
        object_type = nullptr;
    }
    // The n bytes at type (no NUL among them) as the object type; false
    // without memory.
    bool set_object_type(const char *type, size_t n) {
        if (n < sizeof type_text) {
            drop_object_type();
            std::memcpy(type_text, type, n);
            type_text[n] = '\0';
            object_type = type_text;
            return true;
        }
        char *copy = KVRL_STRNDUP(type, n);
        if (copy == nullptr) {
            return false;
        }
        drop_object_type();
        object_type = copy;
        return true;
    }
};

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

struct CacheEntry {
    char *input_type = nullptr;
    char *input_structure = nullptr;
    char *keytype = nullptr;
    int selection = 0;
    char *propquery = nullptr;
    uint32_t hash = 0;
    KVRL_DECODER_CTX *templ = nullptr;

    ~CacheEntry() {
        KVRL_FREE(input_type);
        KVRL_FREE(input_structure);
        KVRL_FREE(keytype);
        KVRL_FREE(propquery);
        KVRL_DECODER_CTX_free(templ);
    }
};

struct DecoderCache {
    CRYPTO_LOCK *lock = nullptr;
    kvrl::Growable<CacheEntry *> entries;
    ~DecoderCache() {
        for (CacheEntry *e : entries) {
            kvrl::destroy(e);
        }
        CRYPTO_lock_destroy(lock);
    }
};

struct Key {
    const char *input_type, *input_structure, *keytype;
    int selection;
    const char *propquery;
};

uint32_t hash_of(const Key &k) {
    uint32_t h = 17;
    for (const char *s : {k.propquery, k.input_structure, k.input_type, k.keytype}) {
        h = h * 23 + (s != nullptr ? KOVREL_lhash_str_hash_nocase(s) : 0);
    }
    return h ^ static_cast<uint32_t>(k.selection);
}

// A null text sorts after a non-null one.
int cmp_text(const char *a, const char *b, bool nocase) {
    if (a == nullptr || b == nullptr) {
        return a == nullptr ? (b == nullptr ? 0 : 1) : -1;
    }
    return nocase ? KOVREL_str_compare_nocase(a, b) : std::strcmp(a, b);
}

bool same(const CacheEntry &e, const Key &k) {
    return e.selection == k.selection && cmp_text(e.keytype, k.keytype, true) == 0 &&
           cmp_text(e.input_type, k.input_type, true) == 0 &&
           cmp_text(e.input_structure, k.input_structure, true) == 0 && cmp_text(e.propquery, k.propquery, false) == 0;
}

CacheEntry *find(DecoderCache *cache, const Key &k, uint32_t h) {
    for (CacheEntry *e : cache->entries) {
        if (e->hash == h && same(*e, k)) {
            return e;
        }
    }
    return nullptr;
}

DecoderCache *cache_of(KVRL_LIB_CTX *libctx) {
    return static_cast<DecoderCache *>(kvrl_lib_ctx_get_data(libctx, KVRL_LIB_CTX_DECODER_CACHE_INDEX));
}

// ---- Collection ------------------------------------------------------------

struct Collect {
    KVRL_LIB_CTX *libctx;
    KVRL_DECODER_CTX *ctx;
    const char *keytype;
    int keytype_id = 0, sm2_id = 0;
    bool resolved = false;
    bool error = false;
    size_t added = 0;
    const KVRL_PROPERTY_LIST *query;
    KeyConstructData *data;

    static void keymgmt(EVP_KEYMGMT *keymgmt, void *arg) {
        auto *c = static_cast<Collect *>(arg);
        if (c->error) {
            return;
        }
        if (c->keytype != nullptr) {
            if (!c->resolved) {
                const KVRL_NAMEMAP *map = kvrl_namemap_stored(c->libctx);
                c->keytype_id = kvrl_namemap_name2num(map, c->keytype);
                if (c->keytype_id != 0 && (std::strcmp(c->keytype, "id-ecPublicKey") == 0 ||
                                           std::strcmp(c->keytype, "1.2.840.10045.2.1") == 0)) {
                    c->sm2_id = kvrl_namemap_name2num(map, "SM2");
                }
                c->resolved = true;
            }
            const int id = evp_keymgmt_get_name_id(keymgmt);
            if (c->keytype_id == 0 || (id != c->keytype_id && (c->sm2_id == 0 || id != c->sm2_id))) {
                return;
            }
        }
        if (!EVP_KEYMGMT_add_ref(keymgmt)) {
            c->error = true;
            return;
        }
        if (!c->data->keymgmts->items.push(keymgmt)) {
            EVP_KEYMGMT_release(keymgmt);
            c->error = true;
        }
    }

    static void decoder(KVRL_DECODER *decoder, void *arg) {
        auto *c = static_cast<Collect *>(arg);
        if (c->error) {
            return;
        }
        void *provctx = kvrl_decoder_provctx(decoder);
        if (decoder->does_selection != nullptr && !call_app(decoder->does_selection, provctx, c->ctx->selection)) {
            return;
        }
        for (EVP_KEYMGMT *keymgmt : c->data->keymgmts->items) {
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
                call_app(decoder->freectx, dctx);
                c->error = true;
                return;
            }
            const char *start = c->ctx->start_input_type;
            if (start != nullptr && KOVREL_str_compare_nocase(inst->input_type, start) != 0 &&
                !(KOVREL_str_compare_nocase(inst->input_type, "DER") == 0 &&
                  KOVREL_str_compare_nocase(start, "PEM") == 0)) {
                kvrl_decoder_instance_free(inst);
                continue;
            }
            if (c->query != nullptr && decoder->parsed_propdef != nullptr) {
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

void clean_pkey_construct_arg(void *construct_data) { kvrl::destroy(static_cast<KeyConstructData *>(construct_data)); }

int construct_pkey(KVRL_DECODER_INSTANCE *inst, const KVRL_PARAM *params, void *construct_data) {
    auto *data = static_cast<KeyConstructData *>(construct_data);
    KVRL_DECODER *decoder = KVRL_DECODER_INSTANCE_get_decoder(inst);
    void *decoderctx = KVRL_DECODER_INSTANCE_get_decoder_ctx(inst);
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_DATA_TYPE);
    if (p != nullptr && p->data_type == KVRL_PARAM_UTF8_TEXT && p->data != nullptr) {
        // The text as KVRL_PARAM_get_utf8_string would copy it, without a
        // block for a short one.
        const auto *text = static_cast<const char *>(p->data);
        if (!data->set_object_type(text, strnlen(text, p->data_size))) {
            return 0;
        }
    } else if (p != nullptr) {
        char *object_type = nullptr;
        if (!KVRL_PARAM_get_utf8_string(p, &object_type, 0)) {
            return 0;
        }
        data->drop_object_type();
        data->object_type = object_type;
    }
    p = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_REFERENCE);
    const void *ref = nullptr;
    size_t ref_len = 0;
    if (p == nullptr || p->data_type != KVRL_PARAM_OCTETS || !KVRL_PARAM_get_octet_string_ptr(p, &ref, &ref_len)) {
        return 0;
    }
    EVP_KEYMGMT *keymgmt = nullptr;
    KVRL_PROVIDER *decoder_prov = decoder->prov;
    // The key managements asked are those of the decoder's provider, so
    // the object type's name number is one look-up in that provider's
    // library context, and each candidate is a comparison of numbers (as
    // EVP_KEYMGMT_has_name would find, without looking the name up again
    // for each of the forty key managements in the list).
    const int type_id =
        data->object_type != nullptr
            ? kvrl_namemap_name2num(kvrl_namemap_stored(kvrl_provider_libctx(decoder_prov)), data->object_type)
            : 0;
    for (EVP_KEYMGMT *k : data->keymgmts->items) {
        if (type_id != 0 && k->h.prov == decoder_prov && k->h.name_id == type_id && evp_keymgmt_has_load(k)) {
            keymgmt = k;
            break;
        }
    }
    // A listed key management is the list's for the call; a fetched one
    // is this call's reference.
    EVP_KEYMGMT *fetched = nullptr;
    if (keymgmt == nullptr) {
        if (data->object_type == nullptr ||
            (fetched = EVP_KEYMGMT_fetch_named(data->libctx, data->object_type, data->propq)) == nullptr) {
            return *data->object != nullptr ? 1 : 0;
        }
        keymgmt = fetched;
    }
    void *keydata = nullptr;
    if (EVP_KEYMGMT_get0_prov(keymgmt) == decoder_prov) {
        keydata = evp_keymgmt_load_reference(keymgmt, ref, ref_len);
    } else {
        kvrl_keymgmt_import_state import{keymgmt, nullptr, data->selection == 0 ? kEverything : data->selection};
        (void)KVRL_DECODER_export(inst, ref, ref_len, &evp_keymgmt_util_try_import, &import);
        keydata = import.keydata;
    }
    (void)decoderctx;
    if (keydata == nullptr) {
        kvrl_decoder_ctx_set_harderr(data->ctx);
    }
    EVP_PKEY *pkey = nullptr;
    if (keydata != nullptr && (pkey = evp_keymgmt_util_wrap_keydata(keymgmt, keydata)) == nullptr) {
        evp_keymgmt_free_keydata(keymgmt, keydata);
    }
    if (pkey != nullptr) {
        EVP_PKEY_release(*data->object);
        *data->object = pkey;
    }
    EVP_KEYMGMT_release(fetched);
    return *data->object != nullptr ? 1 : 0;
}

}  // namespace kvrl::decoder

int kvrl_decoder_ctx_setup_for_pkey(KVRL_DECODER_CTX *ctx, const char *keytype, KVRL_LIB_CTX *libctx,
                                    const char *propquery) {
    auto *data = kvrl::create<KeyConstructData>();
    if (data == nullptr) {
        return 0;
    }
    if ((data->keymgmts = kvrl::create<KeymgmtList>()) == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_CRYPTO_LIB);
        kvrl::destroy(data);
        return 0;
    }
    data->own_keymgmts = true;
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
    Collect c{libctx, ctx, keytype, 0, 0, false, false, 0, query.get(), data};
    EVP_KEYMGMT_for_each_provided(libctx, Collect::keymgmt, &c);
    if (!c.error) {
        KVRL_DECODER_do_all_provided(libctx, Collect::decoder, &c);
    }
    if (c.error) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_CRYPTO_LIB);
        kvrl::destroy(data);
        return 0;
    }
    if (c.added == 0) {
        kvrl::destroy(data);
        return 1;
    }
    data->ctx = ctx;
    ctx->construct = kvrl::decoder::construct_pkey;
    ctx->construct_data = data;
    ctx->cleanup = kvrl::decoder::clean_pkey_construct_arg;
    return 1;
}

KVRL_DECODER_CTX *kvrl_decoder_ctx_for_pkey_dup(KVRL_DECODER_CTX *src, EVP_PKEY **pkey, const char *input_type,
                                                const char *input_structure) {
    KVRL_DECODER_CTX *dest = KVRL_DECODER_CTX_new();
    if (dest == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
        return nullptr;
    }
    dest->start_input_type = input_type;
    dest->input_structure = input_structure;
    dest->selection = src->selection;
    if (kvrl_decoder_ctx_copy_instances(dest, src) == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
        KVRL_DECODER_CTX_free(dest);
        return nullptr;
    }
    dest->construct = src->construct;
    if (src->construct_data != nullptr && src->construct == kvrl::decoder::construct_pkey) {
        const auto *s = static_cast<const KeyConstructData *>(src->construct_data);
        auto *d = kvrl::create<KeyConstructData>();
        bool ok = d != nullptr;
        if (ok) {
            d->propq = dup_or_null(s->propq, &ok);
        }
        if (ok) {
            d->keymgmts = s->keymgmts;  // src is dest's lender
        }
        if (!ok) {
            KVRL_RAISE(ERR_LIB_DECODER, ERR_R_CRYPTO_LIB);
            kvrl::destroy(d);
            KVRL_DECODER_CTX_free(dest);
            return nullptr;
        }
        d->object = pkey;
        d->libctx = s->libctx;
        d->selection = s->selection;
        d->ctx = dest;
        dest->construct_data = d;
    }
    dest->cleanup = src->cleanup;
    dest->frozen = src->frozen;
    return dest;
}

void *kvrl_decoder_cache_new(KVRL_LIB_CTX *) {
    auto *cache = kvrl::create<DecoderCache>();
    if (cache == nullptr) {
        return nullptr;
    }
    if ((cache->lock = CRYPTO_lock_create()) == nullptr) {
        kvrl::destroy(cache);
        return nullptr;
    }
    return cache;
}

void kvrl_decoder_cache_free(void *cache) { kvrl::destroy(static_cast<DecoderCache *>(cache)); }

int kvrl_decoder_cache_flush(KVRL_LIB_CTX *libctx) {
    DecoderCache *cache = cache_of(libctx);
    if (cache == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(cache->lock));
    for (CacheEntry *e : cache->entries) {
        kvrl::destroy(e);
    }
    cache->entries.clear();
    return 1;
}

extern "C" KVRL_DECODER_CTX *KVRL_DECODER_CTX_new_for_pkey(EVP_PKEY **pkey, const char *input_type,
                                                           const char *input_structure, const char *keytype,
                                                           int selection, KVRL_LIB_CTX *libctx, const char *propquery) {
    DecoderCache *cache = cache_of(libctx);
    if (cache == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
        return nullptr;
    }
    const Key key{input_type, input_structure, keytype, selection, propquery};
    const uint32_t h = hash_of(key);
    {
        kvrl::MutexLock hold(kvrl::mutex_of(cache->lock));
        if (CacheEntry *e = find(cache, key, h)) {
            return kvrl_decoder_ctx_for_pkey_dup(e->templ, pkey, input_type, input_structure);
        }
    }
    KVRL_DECODER_CTX *templ = KVRL_DECODER_CTX_new();
    if (templ == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
        return nullptr;
    }
    templ->start_input_type = input_type;
    templ->input_structure = input_structure;
    templ->selection = selection;
    bool ok = kvrl_decoder_ctx_setup_for_pkey(templ, keytype, libctx, propquery) &&
              KVRL_DECODER_CTX_add_extra(templ, libctx, propquery);
    // The template's decoder contexts get the structure and the query; its
    // copies get them again (they are kept with the template).
    KVRL_PARAM setup[3];
    size_t n = 0;
    if (input_structure != nullptr) {
        setup[n++] =
            KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, const_cast<char *>(input_structure), 0);
    }
    if (propquery != nullptr) {
        setup[n++] = KVRL_PARAM_make_utf8_string(KVRL_DECODER_PARAM_PROPERTIES, const_cast<char *>(propquery), 0);
    }
    setup[n] = KVRL_PARAM_make_end();
    if (ok && propquery != nullptr) {
        ok = KVRL_DECODER_CTX_set_params(templ, setup) != 0;
    }
    if (ok && n > 0 && (templ->template_params = KVRL_PARAM_dup(setup)) == nullptr) {
        ok = false;
    }
    if (!ok) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_DECODER_LIB);
        KVRL_DECODER_CTX_free(templ);
        return nullptr;
    }
    templ->frozen = 1;
    // Each instance's input type number, found once here rather than by
    // every copy's chain search.
    for (KVRL_DECODER_INSTANCE *inst : templ->decoder_insts) {
        if (inst->input_type_id <= 0 && inst->decoder != nullptr && inst->decoder->prov != nullptr) {
            inst->input_type_id =
                kvrl_namemap_name2num(kvrl_namemap_stored(kvrl_provider_libctx(inst->decoder->prov)), inst->input_type);
        }
    }
    auto *entry = kvrl::create<CacheEntry>();
    bool copied = entry != nullptr;
    if (copied) {
        entry->input_type = dup_or_null(input_type, &copied);
        entry->input_structure = dup_or_null(input_structure, &copied);
        entry->keytype = dup_or_null(keytype, &copied);
        entry->propquery = dup_or_null(propquery, &copied);
        entry->selection = selection;
        entry->hash = h;
        entry->templ = templ;
    }
    if (!copied) {
        if (entry != nullptr) {
            kvrl::destroy(entry);
        } else {
            KVRL_DECODER_CTX_free(templ);
        }
        return nullptr;
    }
    // The template's texts are the entry's copies from now on.
    templ->start_input_type = entry->input_type;
    templ->input_structure = entry->input_structure;
    kvrl::MutexLock hold(kvrl::mutex_of(cache->lock));
    CacheEntry *stored = find(cache, key, h);
    if (stored != nullptr) {
        kvrl::destroy(entry);
        entry = stored;
    } else if (!cache->entries.push(entry)) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_CRYPTO_LIB);
        kvrl::destroy(entry);
        return nullptr;
    }
    return kvrl_decoder_ctx_for_pkey_dup(entry->templ, pkey, input_type, input_structure);
}
