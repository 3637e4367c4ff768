// The waits of one SSL_poll call over several reactors: entering a
// reactor's blocking section once however many polled objects share it, and
// waiting for its other waiters only after every section has been left.
#include "quic_reactor.h"

#include "internal/mem.h"

namespace {

// Keeps a list with one entry for each reactor, found by pointer, and counts how often each was
// entered, so that only the first enter and the last leave reach the reactor itself. A leave that
// finds other waiters just stores the epoch; the waiting is done later, in one pass over the list.
// The order is init, enters, leaves, wait_pending, cleanup, and entries live until cleanup.
QUIC_REACTOR_WAIT_CTX_ENTRY *find_entry(QUIC_REACTOR_WAIT_CTX *ctx, const QUIC_REACTOR *rtor) {
    for (QUIC_REACTOR_WAIT_CTX_ENTRY *e = ctx->first; e != nullptr; e = e->next) {
        if (e->rtor == rtor) {
            return e;
        }
    }
    return nullptr;
}

}  // namespace

void kvrl_quic_reactor_wait_ctx_init(QUIC_REACTOR_WAIT_CTX *ctx) { *ctx = QUIC_REACTOR_WAIT_CTX{}; }

int kvrl_quic_reactor_wait_ctx_enter(QUIC_REACTOR_WAIT_CTX *ctx, QUIC_REACTOR *rtor) {
    QUIC_REACTOR_WAIT_CTX_ENTRY *e = find_entry(ctx, rtor);
    if (e == nullptr) {
        e = kvrl::create<QUIC_REACTOR_WAIT_CTX_ENTRY>();
        if (e == nullptr) {
            return 0;
        }
        *e = QUIC_REACTOR_WAIT_CTX_ENTRY{};
        e->rtor = rtor;
        e->prev = ctx->last;
        if (ctx->last != nullptr) {
            ctx->last->next = e;
        } else {
            ctx->first = e;
        }
        ctx->last = e;
        ++ctx->count;
    }
    // Two enters and two leaves call the reactor once each way: the count goes 0, 1, 2, 1, 0.
    if (e->entry_count++ == 0) {
        kvrl_quic_reactor_enter_blocking_section(rtor);
    }
    return 1;
}

void kvrl_quic_reactor_wait_ctx_leave(QUIC_REACTOR_WAIT_CTX *ctx, QUIC_REACTOR *rtor) {
    QUIC_REACTOR_WAIT_CTX_ENTRY *e = find_entry(ctx, rtor);
    if (e == nullptr || e->entry_count == 0) {
        return;
    }
    if (--e->entry_count == 0) {
        uint64_t epoch = 0;
        if (kvrl_quic_reactor_leave_blocking_section(rtor, &epoch)) {
            e->epoch = epoch;
            e->wait_pending = 1;
        }
    }
}

void kvrl_quic_reactor_wait_ctx_wait_pending(QUIC_REACTOR_WAIT_CTX *ctx) {
    for (QUIC_REACTOR_WAIT_CTX_ENTRY *e = ctx->first; e != nullptr; e = e->next) {
        if (e->wait_pending) {
            kvrl_quic_reactor_wait_for_notifier(e->rtor, e->epoch);
            e->wait_pending = 0;
        }
    }
}

// Frees the entries without leaving sections still entered, so each enter needs its leave first.
// The context ends up zeroed and can be used again.
void kvrl_quic_reactor_wait_ctx_cleanup(QUIC_REACTOR_WAIT_CTX *ctx) {
    while (QUIC_REACTOR_WAIT_CTX_ENTRY *e = ctx->first) {
        ctx->first = e->next;
        kvrl::destroy(e);
    }
    *ctx = QUIC_REACTOR_WAIT_CTX{};
}
