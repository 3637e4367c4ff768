// The address-token store: a hash table of reference-counted tokens keyed
// by the server's address, under the store's own mutex.
#include "quic_token_store.h"

#include <kovrel/lhash.h>

#include "internal/hashtable.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/threads.h"
#include "ssl_local.h"

#include <atomic>
#include <cstring>

// Keeps entries that are each built completely by make_entry before the lock is taken, so the
// mutex covers only table access and the taking of a reference on a found entry. A lookup builds
// an entry too, without token bytes, only to serve as the key. The table owns one reference to
// each entry it holds and a successful get adds one for its caller; whichever release brings the
// count to zero wipes and frees the entry. The counts are atomic, so releases need no lock.
struct KVRL_QUIC_TOKEN_STORE {
    KOVREL_LHASH_TABLE *cache;
    int32_t references;  // atomic
    kvrl::sys::Mutex *mutex;
};

namespace {

// Room for an IPv6 address; make_entry refuses a longer raw form.
constexpr size_t kMaxRawAddress = 16;
constexpr size_t kKeyHead = 4 + 2;  // family, port

// Returns the new value: a count of 2 with amount -1 gives 1. The acquire-release order lets the
// thread that reaches zero see the other holders' writes before it frees.
int32_t atomic_add(int32_t &word, int32_t amount) {
    return std::atomic_ref<int32_t>(word).fetch_add(amount, std::memory_order_acq_rel) + amount;
}

uint32_t token_hash(const void *item) {
    const auto *t = static_cast<const QUIC_PEER_TOKEN *>(item);
    return static_cast<uint32_t>(kvrl_fnv1a_hash64(t->hashkey, t->hashkey_len));
}

// 0 means equal. Lengths are compared first, so memcmp never reads past the shorter key.
int token_cmp(const void *stored, const void *key) {
    const auto *a = static_cast<const QUIC_PEER_TOKEN *>(stored);
    const auto *b = static_cast<const QUIC_PEER_TOKEN *>(key);
    return a->hashkey_len == b->hashkey_len && std::memcmp(a->hashkey, b->hashkey, a->hashkey_len) == 0 ? 0 : 1;
}

// One allocation: the record, the key and the token.  A null token (a
// key for lookups) needs length 0, a real one a length above 0.
QUIC_PEER_TOKEN *make_entry(const BIO_ADDR *peer, const uint8_t *token, size_t token_len) {
    if ((token == nullptr) != (token_len == 0) || peer == nullptr) {
        return nullptr;
    }
    uint8_t raw[kMaxRawAddress];
    size_t raw_len = 0;
    // The first call asks only for the length, so the bound is checked before anything is written
    // to raw.
    if (BIO_ADDR_rawaddress(peer, nullptr, &raw_len) != 1 || raw_len > sizeof(raw) ||
        BIO_ADDR_rawaddress(peer, raw, &raw_len) != 1) {
        return nullptr;
    }
    const size_t key_len = kKeyHead + raw_len;
    // key_len is at most 22 here, so the subtractions cannot wrap, and passing this test means the
    // sum below cannot either.
    if (token_len > SIZE_MAX - sizeof(QUIC_PEER_TOKEN) - key_len) {
        return nullptr;
    }
    auto *e = static_cast<QUIC_PEER_TOKEN *>(KVRL_ZALLOC(sizeof(QUIC_PEER_TOKEN) + key_len + token_len));
    if (e == nullptr) {
        return nullptr;
    }
    auto *key = reinterpret_cast<uint8_t *>(e + 1);
    const int32_t family = BIO_ADDR_family(peer);
    const unsigned short port = BIO_ADDR_rawport(peer);
    // Fields are copied one after another, leaving no padding bytes to upset the hash or memcmp.
    // An IPv4 peer gives a key of 4 + 2 + 4 = 10 bytes, with the token starting at offset 10.
    std::memcpy(key, &family, 4);
    const uint16_t port16 = port;
    std::memcpy(key + 4, &port16, 2);
    std::memcpy(key + kKeyHead, raw, raw_len);
    e->references = 1;
    e->hashkey = key;
    e->hashkey_len = key_len;
    e->token = key + key_len;
    e->token_len = token_len;
    if (token != nullptr) {
        std::memcpy(key + key_len, token, token_len);
    }
    return e;
}

void release_cb(void *item) { kvrl_quic_peer_token_release(static_cast<QUIC_PEER_TOKEN *>(item)); }

}  // namespace

QUIC_TOKEN_STORE *kvrl_quic_token_store_new(void) {
    auto *store = static_cast<QUIC_TOKEN_STORE *>(KVRL_ZALLOC(sizeof(QUIC_TOKEN_STORE)));
    if (store == nullptr) {
        return nullptr;
    }
    store->cache = KOVREL_lhash_create(token_hash, token_cmp);
    store->mutex = kvrl::sys::mutex_create();
    if (store->cache == nullptr || store->mutex == nullptr) {
        KOVREL_lhash_release(store->cache);
        kvrl::free_mutex(store->mutex);
        KVRL_FREE(store);
        return nullptr;
    }
    store->references = 1;
    return store;
}

void kvrl_quic_token_store_free(QUIC_TOKEN_STORE *store) {
    if (store == nullptr || atomic_add(store->references, -1) > 0) {
        return;
    }
    kvrl::free_mutex(store->mutex);
    KOVREL_lhash_set_down_load(store->cache, 0);
    // Entries may be freed while the table still points at them, so nothing may hash or compare
    // them between this walk and the table's release. Entries held by a connection survive it.
    KOVREL_lhash_for_each(store->cache, release_cb);
    KOVREL_lhash_release(store->cache);
    KVRL_FREE(store);
}

int kvrl_quic_peer_token_put(SSL_CTX *ctx, const BIO_ADDR *peer, const uint8_t *token, size_t token_len) {
    QUIC_TOKEN_STORE *store = ctx != nullptr ? ctx->token_store : nullptr;
    if (store == nullptr) {
        return 0;
    }
    QUIC_PEER_TOKEN *entry = make_entry(peer, token, token_len);
    if (entry == nullptr) {
        return 0;
    }
    QUIC_PEER_TOKEN *old = nullptr;
    bool stored;
    {
        kvrl::MutexLock lock(store->mutex);
        // The new entry doubles as the key. Taking the old one out hands its table reference to
        // this function; if the insert then fails, the address is left with no token.
        old = static_cast<QUIC_PEER_TOKEN *>(KOVREL_lhash_remove(store->cache, entry));
        (void)KOVREL_lhash_put(store->cache, entry);
        stored = KOVREL_lhash_error(store->cache) == 0;
    }
    // References are dropped outside the lock: freeing needs no table.
    kvrl_quic_peer_token_release(old);
    if (!stored) {
        // The entry never joined the table, so this drops its only reference.
        kvrl_quic_peer_token_release(entry);
        return 0;
    }
    return 1;
}

int kvrl_quic_peer_token_get(SSL_CTX *ctx, const BIO_ADDR *peer, QUIC_PEER_TOKEN **token) {
    if (token == nullptr) {
        return 0;
    }
    *token = nullptr;
    QUIC_TOKEN_STORE *store = ctx != nullptr ? ctx->token_store : nullptr;
    if (store == nullptr) {
        return 0;
    }
    QUIC_PEER_TOKEN *key = make_entry(peer, nullptr, 0);
    if (key == nullptr) {
        return 0;
    }
    {
        kvrl::MutexLock lock(store->mutex);
        auto *found = static_cast<QUIC_PEER_TOKEN *>(KOVREL_lhash_find(store->cache, key));
        if (found != nullptr) {
            // Taken under the lock, so a concurrent replacement cannot free
            // it first.
            atomic_add(found->references, 1);
            *token = found;
        }
    }
    // The key was never in the table, so this frees it; the found entry is a separate object.
    kvrl_quic_peer_token_release(key);
    return *token != nullptr ? 1 : 0;
}

void kvrl_quic_peer_token_release(QUIC_PEER_TOKEN *token) {
    // Going from 2 to 1 stops here; going from 1 to 0 continues to the wipe, which spans record,
    // key and token because they share one allocation.
    if (token == nullptr || atomic_add(token->references, -1) > 0) {
        return;
    }
    // The token lets its holder skip address validation at that server.
    KOVREL_mem_wipe(token, sizeof(*token) + token->hashkey_len + token->token_len);
    KVRL_FREE(token);
}
