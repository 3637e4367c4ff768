// The waits of one SSL_poll call over several reactors: each reactor whose
// blocking section the call entered, how often, and whether leaving it asks
// the call to wait for the reactor's other waiters before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

struct QUIC_REACTOR;

struct QUIC_REACTOR_WAIT_CTX_ENTRY {
    QUIC_REACTOR_WAIT_CTX_ENTRY *next;
    QUIC_REACTOR_WAIT_CTX_ENTRY *prev;
    QUIC_REACTOR *rtor;
    size_t entry_count;
    uint64_t epoch;
    unsigned wait_pending : 1;
};

struct QUIC_REACTOR_WAIT_CTX {
    QUIC_REACTOR_WAIT_CTX_ENTRY *first;
    QUIC_REACTOR_WAIT_CTX_ENTRY *last;
    size_t count;
};

void kvrl_quic_reactor_wait_ctx_init(QUIC_REACTOR_WAIT_CTX *ctx);
// 1, or 0 when memory runs out.
int kvrl_quic_reactor_wait_ctx_enter(QUIC_REACTOR_WAIT_CTX *ctx, QUIC_REACTOR *rtor);
void kvrl_quic_reactor_wait_ctx_leave(QUIC_REACTOR_WAIT_CTX *ctx, QUIC_REACTOR *rtor);
void kvrl_quic_reactor_wait_ctx_wait_pending(QUIC_REACTOR_WAIT_CTX *ctx);
void kvrl_quic_reactor_wait_ctx_cleanup(QUIC_REACTOR_WAIT_CTX *ctx);
