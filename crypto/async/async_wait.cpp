// Wait contexts: the descriptors a job asks its caller to wait on, the
// changes since the last settle, a wake-up callback and a status word.
//
// A descriptor's clean-up runs only at ASYNC_WAIT_CTX_free, for those still
// registered.  Whoever removes a descriptor takes it back and releases it
// itself; running the clean-up there too would close it twice (and a
// closed number may already belong to another file).  An entry removed
// after a settle stays listed (marked removed) until the next settle, so
// that the caller learns of the change.
#include "internal/async.h"

#include "internal/bridge.h"
#include "internal/mem.h"

namespace {

using Entry = kvrl_async_wait_entry;

// The first entry with the key that is not marked removed, as the link
// that points at it; null when there is none.
Entry **find_live(ASYNC_WAIT_CTX *ctx, const void *key) noexcept {
    for (Entry **link = &ctx->entries; *link != nullptr; link = &(*link)->next) {
        if (!(*link)->removed && (*link)->key == key) {
            return link;
        }
    }
    return nullptr;
}

}  // namespace

namespace kvrl::async {

void async_wait_ctx_settle(ASYNC_WAIT_CTX *ctx) noexcept {
    ctx->added_count = 0;
    ctx->removed_count = 0;
    for (Entry **link = &ctx->entries; *link != nullptr;) {
        Entry *e = *link;
        if (e->removed) {
            *link = e->next;
            KVRL_FREE(e);
        } else {
            e->added = false;
            link = &e->next;
        }
    }
}

}  // namespace kvrl::async

extern "C" {

ASYNC_WAIT_CTX *ASYNC_WAIT_CTX_new(void) { return static_cast<ASYNC_WAIT_CTX *>(KVRL_ZALLOC(sizeof(ASYNC_WAIT_CTX))); }

void ASYNC_WAIT_CTX_free(ASYNC_WAIT_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    while (Entry *e = ctx->entries) {
        ctx->entries = e->next;
        if (!e->removed && e->cleanup != nullptr) {
            kvrl::call_app(e->cleanup, ctx, e->key, e->fd, e->user_data);
        }
        KVRL_FREE(e);
    }
    KVRL_FREE(ctx);
}

int ASYNC_WAIT_CTX_add_fd(ASYNC_WAIT_CTX *ctx, const void *key, int fd, void *custom_data,
                          ASYNC_WAIT_CTX_cleanup_fn cleanup) {
    if (ctx == nullptr) {
        return 0;
    }
    auto *e = static_cast<Entry *>(KVRL_MALLOC(sizeof(Entry)));
    if (e == nullptr) {
        return 0;
    }
    *e = {key, fd, custom_data, cleanup, true, false, ctx->entries};
    ctx->entries = e;
    ++ctx->added_count;
    return 1;
}

int ASYNC_WAIT_CTX_find_fd(ASYNC_WAIT_CTX *ctx, const void *key, int *fd, void **custom_data) {
    Entry **link = ctx != nullptr ? find_live(ctx, key) : nullptr;
    if (link == nullptr) {
        return 0;
    }
    if (fd != nullptr) {
        *fd = (*link)->fd;
    }
    if (custom_data != nullptr) {
        *custom_data = (*link)->user_data;
    }
    return 1;
}

int ASYNC_WAIT_CTX_list_fds(ASYNC_WAIT_CTX *ctx, int *fds, size_t *numfds) {
    if (ctx == nullptr || numfds == nullptr) {
        return 0;
    }
    size_t n = 0;
    for (const Entry *e = ctx->entries; e != nullptr; e = e->next) {
        if (!e->removed) {
            if (fds != nullptr) {
                fds[n] = e->fd;
            }
            ++n;
        }
    }
    *numfds = n;
    return 1;
}

int ASYNC_WAIT_CTX_list_changes(ASYNC_WAIT_CTX *ctx, int *addfd, size_t *numaddfds, int *delfd, size_t *numdelfds) {
    if (ctx == nullptr || numaddfds == nullptr || numdelfds == nullptr) {
        return 0;
    }
    *numaddfds = ctx->added_count;
    *numdelfds = ctx->removed_count;
    size_t added = 0;
    size_t removed = 0;
    for (const Entry *e = ctx->entries; e != nullptr; e = e->next) {
        if (e->removed && !e->added && delfd != nullptr) {
            delfd[removed++] = e->fd;
        } else if (e->added && !e->removed && addfd != nullptr) {
            addfd[added++] = e->fd;
        }
    }
    return 1;
}

int ASYNC_WAIT_CTX_remove_fd(ASYNC_WAIT_CTX *ctx, const void *key) {
    Entry **link = ctx != nullptr ? find_live(ctx, key) : nullptr;
    if (link == nullptr) {
        return 0;
    }
    Entry *e = *link;
    if (e->added) {
        // Added since the last settle: the caller never saw it, so it goes
        // at once.
        *link = e->next;
        --ctx->added_count;
        KVRL_FREE(e);
    } else {
        e->removed = true;
        ++ctx->removed_count;
    }
    return 1;
}

int ASYNC_WAIT_CTX_install_callback(ASYNC_WAIT_CTX *ctx, ASYNC_callback_fn callback, void *callback_arg) {
    if (ctx == nullptr) {
        return 0;
    }
    ctx->callback = callback;
    ctx->callback_arg = callback_arg;
    return 1;
}

int ASYNC_WAIT_CTX_query_callback(ASYNC_WAIT_CTX *ctx, ASYNC_callback_fn *callback, void **callback_arg) {
    if (ctx == nullptr || ctx->callback == nullptr) {
        return 0;
    }
    if (callback != nullptr) {
        *callback = ctx->callback;
    }
    if (callback_arg != nullptr) {
        *callback_arg = ctx->callback_arg;
    }
    return 1;
}

int ASYNC_WAIT_CTX_store_status(ASYNC_WAIT_CTX *ctx, int status) {
    if (ctx == nullptr) {
        return 0;
    }
    ctx->status = status;
    return 1;
}

int ASYNC_WAIT_CTX_read_status(ASYNC_WAIT_CTX *ctx) { return ctx != nullptr ? ctx->status : 0; }

}  // extern "C"
