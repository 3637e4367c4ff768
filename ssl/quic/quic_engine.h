// The QUIC engine: the root of the QUIC object tree.  It holds the mutex
// that serialises every QUIC call (borrowed from the object that made the
// engine), the time source, the reactor and at most one port.  Every call
// but create and free is made with the engine mutex held.
#pragma once

#include "quic_reactor.h"

#include <kovrel/crypto.h>

#include "internal/core.h"
#include "internal/platform.h"

#include <cstdint>

struct QUIC_PORT;
struct QUIC_PORT_ARGS;

struct QUIC_ENGINE_ARGS {
    KVRL_LIB_CTX *libctx;  // null for the default
    const char *propq;     // may be null
    kvrl::sys::Mutex *mutex;
    uint64_t reactor_flags;  // QUIC_REACTOR_FLAG_*
};

typedef KVRL_TIME_VALUE (*QUIC_ENGINE_TIME_CB)(void *arg);

struct QUIC_ENGINE {
    KVRL_LIB_CTX *libctx;
    char *propq;  // owned copy
    kvrl::sys::Mutex *mutex;
    QUIC_ENGINE_TIME_CB now_cb;
    void *now_cb_arg;
    QUIC_REACTOR rtor;
    QUIC_PORT *port_first;
    QUIC_PORT *port_last;
    size_t port_count;
    unsigned inhibit_tick : 1;
};

// Null when memory runs out or the reactor cannot be set up (always when a
// notifier is asked for: this platform has no condition variables).
QUIC_ENGINE *kvrl_quic_engine_create(const QUIC_ENGINE_ARGS *args);
// Null accepted; the port must be gone.
void kvrl_quic_engine_free(QUIC_ENGINE *qeng);
// The engine's one port; null (without an error) when the arguments name
// an engine already or the engine has a port.
QUIC_PORT *kvrl_quic_engine_create_port(QUIC_ENGINE *qeng, const QUIC_PORT_ARGS *args);

QUIC_REACTOR *kvrl_quic_engine_get0_reactor(QUIC_ENGINE *qeng);
kvrl::sys::Mutex *kvrl_quic_engine_get0_mutex(QUIC_ENGINE *qeng);
KVRL_LIB_CTX *kvrl_quic_engine_get0_libctx(QUIC_ENGINE *qeng);
const char *kvrl_quic_engine_get0_propq(QUIC_ENGINE *qeng);
// The time callback's answer, else the system clock.
KVRL_TIME_VALUE kvrl_quic_engine_get_time(QUIC_ENGINE *qeng);
void kvrl_quic_engine_set_time_cb(QUIC_ENGINE *qeng, QUIC_ENGINE_TIME_CB cb, void *arg);
// While set, ticks do nothing.
void kvrl_quic_engine_set_inhibit_tick(QUIC_ENGINE *qeng, int inhibit);
void kvrl_quic_engine_update_poll_descriptors(QUIC_ENGINE *qeng, int force);
// A deadline on the engine's time base as system time.
KVRL_TIME_VALUE kvrl_quic_engine_make_real_time(QUIC_ENGINE *qeng, KVRL_TIME_VALUE tm);
