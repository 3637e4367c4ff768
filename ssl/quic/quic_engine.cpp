// The QUIC engine and its tick.
#include "quic_engine.h"

#include "quic_port.h"

#include "internal/bridge.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// Ties a reactor, a borrowed mutex and a replaceable clock together, and passes the reactor's
// ticks on to the ports in the engine's list. Creation hands qeng_tick to the reactor with the
// engine as its argument, so the inhibit flag and the port list are read afresh at every tick.
// Where a time callback is installed, a deadline has to go through kvrl_quic_engine_make_real_time
// before it can be compared with the system clock.
constexpr KVRL_TIME_VALUE kInfinite = ~KVRL_TIME_VALUE(0);

// The reactor's tick: every port in list order, their answers merged.
void qeng_tick(QUIC_TICK_RESULT *res, void *arg, uint32_t flags) {
    auto *qeng = static_cast<QUIC_ENGINE *>(arg);
    *res = QUIC_TICK_RESULT{kInfinite, 0, 0, 0};
    // The result is filled in before this test, so an inhibited tick still answers with no
    // deadline and zeroes elsewhere.
    if (qeng->inhibit_tick) {
        return;
    }
    for (QUIC_PORT *port = qeng->port_first; port != nullptr; port = kvrl_quic_port_get_next(port)) {
        QUIC_TICK_RESULT sub{};
        kvrl_quic_port_subtick(port, &sub, flags);
        kvrl_quic_tick_result_merge_into(res, &sub);
    }
}

}  // namespace

QUIC_ENGINE *kvrl_quic_engine_create(const QUIC_ENGINE_ARGS *args) {
    QUIC_ENGINE *qeng = kvrl::create<QUIC_ENGINE>();
    if (qeng == nullptr) {
        return nullptr;
    }
    qeng->libctx = args->libctx;
    qeng->mutex = args->mutex;
    if (args->propq != nullptr && (qeng->propq = KOVREL_str_clone(args->propq, __FILE__, __LINE__)) == nullptr) {
        kvrl::destroy(qeng);
        return nullptr;
    }
    if (!kvrl_quic_reactor_setup(&qeng->rtor, qeng_tick, qeng, qeng->mutex, 0, args->reactor_flags)) {
        KVRL_FREE(qeng->propq);
        kvrl::destroy(qeng);
        return nullptr;
    }
    return qeng;
}

void kvrl_quic_engine_free(QUIC_ENGINE *qeng) {
    if (qeng == nullptr) {
        return;
    }
    // The reactor is embedded in the engine, so it is cleaned up before the memory goes. The mutex
    // is borrowed and stays with its owner.
    kvrl_quic_reactor_cleanup(&qeng->rtor);
    KVRL_FREE(qeng->propq);
    kvrl::destroy(qeng);
}

QUIC_PORT *kvrl_quic_engine_create_port(QUIC_ENGINE *qeng, const QUIC_PORT_ARGS *args) {
    if (args->engine != nullptr || qeng->port_count > 0) {
        return nullptr;
    }
    QUIC_PORT_ARGS a = *args;
    a.engine = qeng;
    return kvrl_quic_port_create(&a);
}

QUIC_REACTOR *kvrl_quic_engine_get0_reactor(QUIC_ENGINE *qeng) { return &qeng->rtor; }
kvrl::sys::Mutex *kvrl_quic_engine_get0_mutex(QUIC_ENGINE *qeng) { return qeng->mutex; }
KVRL_LIB_CTX *kvrl_quic_engine_get0_libctx(QUIC_ENGINE *qeng) { return qeng->libctx; }
const char *kvrl_quic_engine_get0_propq(QUIC_ENGINE *qeng) { return qeng->propq; }

KVRL_TIME_VALUE kvrl_quic_engine_get_time(QUIC_ENGINE *qeng) {
    if (qeng->now_cb == nullptr) {
        return kvrl_time_now();
    }
    return kvrl::call_app(qeng->now_cb, qeng->now_cb_arg);
}

void kvrl_quic_engine_set_time_cb(QUIC_ENGINE *qeng, QUIC_ENGINE_TIME_CB cb, void *arg) {
    qeng->now_cb = cb;
    qeng->now_cb_arg = arg;
}

void kvrl_quic_engine_set_inhibit_tick(QUIC_ENGINE *qeng, int inhibit) { qeng->inhibit_tick = inhibit != 0; }

void kvrl_quic_engine_update_poll_descriptors(QUIC_ENGINE *qeng, int force) {
    for (QUIC_PORT *port = qeng->port_first; port != nullptr; port = kvrl_quic_port_get_next(port)) {
        (void)kvrl_quic_port_update_poll_descriptors(port, force);
    }
}

// Keeps the distance to the deadline and moves it to the system clock. With the callback at 1000
// and the system at 5000, a tm of 1300 becomes 5300, and an overdue 900 becomes 5000, which is
// now. The values 0 and infinite pass through unchanged.
KVRL_TIME_VALUE kvrl_quic_engine_make_real_time(QUIC_ENGINE *qeng, KVRL_TIME_VALUE tm) {
    if (qeng->now_cb == nullptr || tm == 0 || tm == kInfinite) {
        return tm;
    }
    const KVRL_TIME_VALUE offset = kvrl::call_app(qeng->now_cb, qeng->now_cb_arg);
    const KVRL_TIME_VALUE now = kvrl_time_now();
    if (tm < offset) {
        return now;
    }
    const KVRL_TIME_VALUE d = tm - offset;
    // Tested before the addition, so a far deadline becomes infinite instead of wrapping round to
    // an early time.
    return d > kInfinite - now ? kInfinite : d + now;
}
