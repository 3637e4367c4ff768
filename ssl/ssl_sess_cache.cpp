// A context's session cache: the table by session id, the list by expiry
// with eviction from its tail, removal, lookup, flushing.  Everything that
// touches the table or the list holds the context's lock; the removal
// callback runs only after the lock is released.
#include "ssl_session.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/mem.h"

#include <atomic>
#include <cstring>

namespace {

void count(int32_t &counter) { std::atomic_ref<int32_t>(counter).fetch_add(1, std::memory_order_relaxed); }

// Sessions taken out of a cache wait on a stack until the lock is
// released.  When the stack is missing or cannot grow, the session's
// reference is dropped at once instead (it then misses its callback).
void set_aside(KOVREL_SK *removed, SSL_SESSION *ss) {
    if (removed == nullptr || KOVREL_sk_append(removed, ss) == 0) {
        SSL_SESSION_release(ss);
    }
}

// Runs the removal callback on each session of the stack, the last pushed
// first, drops the cache's reference and frees the stack.
void release_removed(SSL_CTX *ctx, KOVREL_SK *removed) {
    if (removed == nullptr) {
        return;
    }
    while (auto *ss = static_cast<SSL_SESSION *>(KOVREL_sk_take_last(removed))) {
        if (ctx->remove_session_cb != nullptr) {
            kvrl::call_app(ctx->remove_session_cb, ctx, ss);
        }
        SSL_SESSION_release(ss);
    }
    KOVREL_sk_release(removed);
}

// Takes a session out of the table and the list for good.
void take_out(SSL_CTX *ctx, SSL_SESSION *ss) {
    kvrl::ssl::ssl_session_list_unlink(ctx, ss);
    kvrl::ssl::session_mark_unresumable(ss);
}

}  // namespace

namespace kvrl::ssl {

uint32_t ssl_session_hash(const void *p) {
    const auto *ss = static_cast<const SSL_SESSION *>(p);
    unsigned char b[4] = {};
    std::memcpy(b, ss->session_id, ss->session_id_length < 4 ? ss->session_id_length : 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

int ssl_session_compare(const void *stored, const void *key) {
    const auto *a = static_cast<const SSL_SESSION *>(stored);
    const auto *b = static_cast<const SSL_SESSION *>(key);
    if (a->ssl_version != b->ssl_version || a->session_id_length != b->session_id_length) {
        return 1;
    }
    return CRYPTO_mem_differ(a->session_id, b->session_id, a->session_id_length) != 0 ? 1 : 0;
}

void ssl_session_list_unlink(SSL_CTX *ctx, SSL_SESSION *ss) {
    if (ss->owner_cache == nullptr) {
        return;
    }
    if (ss->cache_prev != nullptr) {
        ss->cache_prev->cache_next = ss->cache_next;
    } else {
        ctx->session_cache_head = ss->cache_next;
    }
    if (ss->cache_next != nullptr) {
        ss->cache_next->cache_prev = ss->cache_prev;
    } else {
        ctx->session_cache_tail = ss->cache_prev;
    }
    ss->cache_prev = nullptr;
    ss->cache_next = nullptr;
    ss->owner_cache = nullptr;
}

void ssl_session_list_insert(SSL_CTX *ctx, SSL_SESSION *ss) {
    ssl_session_list_unlink(ctx, ss);
    SSL_SESSION *head = ctx->session_cache_head;
    SSL_SESSION *tail = ctx->session_cache_tail;
    if (head == nullptr) {
        ctx->session_cache_head = ss;
        ctx->session_cache_tail = ss;
    } else if (ss->expiry >= head->expiry) {
        ss->cache_next = head;
        head->cache_prev = ss;
        ctx->session_cache_head = ss;
    } else if (ss->expiry < tail->expiry) {
        ss->cache_prev = tail;
        tail->cache_next = ss;
        ctx->session_cache_tail = ss;
    } else {
        // Before the first session that expires at or before it; the tail
        // does, so the walk ends there at the latest.
        SSL_SESSION *next = head->cache_next;
        while (next->expiry > ss->expiry) {
            next = next->cache_next;
        }
        ss->cache_next = next;
        ss->cache_prev = next->cache_prev;
        next->cache_prev->cache_next = ss;
        next->cache_prev = ss;
    }
    ss->owner_cache = ctx;
}

SSL_SESSION *ssl_session_cache_lookup(SSL_CONNECTION *sc, const unsigned char *id, size_t id_len) {
    SSL_CTX *ctx = sc->cache_context;
    SSL_SESSION *found = nullptr;
    if ((ctx->session_cache_mode & cache_no_internal_lookup) == 0) {
        if (id_len > max_session_id) {
            return nullptr;
        }
        SSL_SESSION key{};
        key.ssl_version = sc->version;
        key.session_id_length = static_cast<uint32_t>(id_len);
        if (id_len > 0) {
            std::memcpy(key.session_id, id, id_len);
        }
        if (CRYPTO_lock_shared(ctx->lock) == 0) {
            return nullptr;
        }
        found = static_cast<SSL_SESSION *>(KOVREL_lhash_find(ctx->sessions, &key));
        if (found != nullptr && SSL_SESSION_add_ref(found) == 0) {
            found = nullptr;
            CRYPTO_lock_leave(ctx->lock);
            return nullptr;
        }
        CRYPTO_lock_leave(ctx->lock);
        if (found == nullptr) {
            count(ctx->stat_miss);
        }
    }
    if (found != nullptr || ctx->get_session_cb == nullptr) {
        return found;
    }
    int copy = 1;
    found = kvrl::call_app(ctx->get_session_cb, sc->user_object, id, static_cast<int>(id_len), &copy);
    if (found == nullptr) {
        return nullptr;
    }
    if (session_unresumable(found)) {
        if (copy == 0) {
            SSL_SESSION_release(found);
        }
        return nullptr;
    }
    count(ctx->stat_callback_hit);
    if (copy != 0 && SSL_SESSION_add_ref(found) == 0) {
        return nullptr;
    }
    if ((ctx->session_cache_mode & cache_no_internal_store) == 0) {
        SSL_CTX_cache_session(ctx, found);
    }
    return found;
}

SSL_SESSION *session_dup_shared(SSL_CONNECTION *sc, const SSL_SESSION *src, bool with_ticket) {
    SSL_CTX *ctx = session_context(sc);
    if (CRYPTO_lock_shared(ctx->lock) == 0) {
        return nullptr;
    }
    SSL_SESSION plain{};
    std::memcpy(&plain, src, session_plain_bytes);
    CRYPTO_lock_leave(ctx->lock);
    return session_dup_from(plain, src, with_ticket);
}

SSL_SESSION *session_to_write(SSL_CONNECTION *sc) {
    SSL_SESSION *ss = sc->session;
    if (ss == nullptr || std::atomic_ref<int32_t>(ss->reference_count).load(std::memory_order_acquire) == 1) {
        // Nobody else holds it (a cache would hold a reference).
        return ss;
    }
    SSL_SESSION *own = session_dup_shared(sc, ss, true);
    if (own == nullptr) {
        return nullptr;
    }
    SSL_SESSION_release(ss);
    sc->session = own;
    return own;
}

int ssl_evict_bad_session(SSL_CONNECTION *sc) {
    const SSL_STATEM &st = sc->handshake_machine;
    const bool before_first = st.hand_state == HS_BEFORE && st.flow == MSG_FLOW_UNSET;
    if (sc->session != nullptr && (sc->shutdown & SSL_SHUTDOWN_SENT_FLAG) == 0 && st.in_handshake == 0 &&
        !before_first && sc->cache_context != nullptr) {
        return SSL_CTX_evict_session(sc->cache_context, sc->session);
    }
    return 0;
}

}  // namespace kvrl::ssl

extern "C" {

int SSL_CTX_cache_session(SSL_CTX *ctx, SSL_SESSION *ss) {
    if (SSL_SESSION_add_ref(ss) == 0) {
        return 0;
    }
    if (CRYPTO_lock_exclusive(ctx->lock) == 0) {
        SSL_SESSION_release(ss);
        return 0;
    }
    auto *replaced = static_cast<SSL_SESSION *>(KOVREL_lhash_put(ctx->sessions, ss));
    bool added = replaced != ss;
    if (replaced != nullptr && replaced != ss) {
        // Another object with the same id leaves the cache for this one.
        take_out(ctx, replaced);
        SSL_SESSION_release(replaced);
    } else if (replaced == nullptr && KOVREL_lhash_find(ctx->sessions, ss) == nullptr) {
        added = false;
    }
    if ((ctx->session_cache_mode & kvrl::ssl::cache_update_time) != 0) {
        ss->time = kvrl_time_now();
        kvrl::ssl::ssl_session_compute_expiry(ss);
    }
    KOVREL_SK *evicted = nullptr;
    if (added) {
        const uint32_t limit = ctx->session_cache_size;
        while (limit > 0 && KOVREL_lhash_count(ctx->sessions) >= limit) {
            SSL_SESSION *tail = ctx->session_cache_tail;
            if (tail == nullptr || tail->session_id_length == 0) {
                break;
            }
            const bool in_table = KOVREL_lhash_remove(ctx->sessions, tail) != nullptr;
            take_out(ctx, tail);
            if (!in_table) {
                break;
            }
            count(ctx->stat_cache_full);
            if (evicted == nullptr) {
                evicted = KOVREL_sk_create();
            }
            set_aside(evicted, tail);
        }
        kvrl::ssl::ssl_session_list_insert(ctx, ss);
    } else {
        SSL_SESSION_release(ss);
    }
    CRYPTO_lock_leave(ctx->lock);
    release_removed(ctx, evicted);
    return added ? 1 : 0;
}

int SSL_CTX_evict_session(SSL_CTX *ctx, SSL_SESSION *ss) {
    if (ctx == nullptr || ss == nullptr || ss->session_id_length == 0) {
        return 0;
    }
    if (CRYPTO_lock_exclusive(ctx->lock) == 0) {
        return 0;
    }
    auto *found = static_cast<SSL_SESSION *>(KOVREL_lhash_find(ctx->sessions, ss));
    if (found != nullptr) {
        // The cached one may be another object with the id (the one a
        // connection copied its session from): it is done with as well.
        KOVREL_lhash_remove(ctx->sessions, found);
        take_out(ctx, found);
    }
    kvrl::ssl::session_mark_unresumable(ss);
    CRYPTO_lock_leave(ctx->lock);
    if (ctx->remove_session_cb != nullptr) {
        kvrl::call_app(ctx->remove_session_cb, ctx, ss);
    }
    if (found != nullptr) {
        SSL_SESSION_release(found);
        return 1;
    }
    return 0;
}

void SSL_CTX_purge_sessions(SSL_CTX *ctx, int64_t seconds) {
    if (ctx == nullptr || ctx->sessions == nullptr || CRYPTO_lock_exclusive(ctx->lock) == 0) {
        return;
    }
    // No session expires before a negative time: such a flush removes
    // nothing (converted to the unsigned clock it would remove nearly all).
    const KVRL_TIME_VALUE limit = static_cast<KVRL_TIME_VALUE>(seconds < 0 ? 0 : seconds) * kvrl::ssl::ns_per_second;
    // The table must not shrink while the walk takes sessions out of it.
    const unsigned long down_load = KOVREL_lhash_get_down_load(ctx->sessions);
    KOVREL_lhash_set_down_load(ctx->sessions, 0);
    KOVREL_SK *removed = KOVREL_sk_create();
    while (SSL_SESSION *ss = ctx->session_cache_tail) {
        if (seconds != 0 && ss->expiry >= limit) {
            break;
        }
        KOVREL_lhash_remove(ctx->sessions, ss);
        take_out(ctx, ss);
        set_aside(removed, ss);
    }
    KOVREL_lhash_set_down_load(ctx->sessions, down_load);
    CRYPTO_lock_leave(ctx->lock);
    release_removed(ctx, removed);
}

}  // extern "C"
