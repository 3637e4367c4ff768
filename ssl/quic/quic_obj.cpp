// The common part of every QUIC object: set-up in the object tree,
// re-parenting, and the blocking and event-handling decisions.
#include "quic_obj_local.h"

#include "../ssl_methods.h"

namespace {

bool is_quic_obj(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }

// Checks nothing itself. The cast holds because ssl is the first member of QUIC_OBJ_COMMON, which
// is the first member of every QUIC object; callers must test the kind first.
QUIC_OBJ_COMMON *common_of(const SSL *s) { return reinterpret_cast<QUIC_OBJ_COMMON *>(const_cast<SSL *>(s)); }

// The first object, from obj up, marked by the leader bit; null when an
// ancestor is not set up or none is marked.
QUIC_OBJ_COMMON *find_leader(QUIC_OBJ_COMMON *obj, bool event) {
    for (QUIC_OBJ_COMMON *o = obj; o != nullptr; o = o->parent) {
        // obj itself is exempt because set-up calls this before init_done is set; an ancestor must
        // be complete.
        if (o != obj && o->init_done == 0) {
            return nullptr;
        }
        if (event ? o->is_event_leader != 0 : o->is_port_leader != 0) {
            return o;
        }
    }
    return nullptr;
}

// Steps 4 and 5 of set-up: the cached leaders with their engine and port.
bool resolve_leaders(QUIC_OBJ_COMMON *obj) {
    QUIC_OBJ_COMMON *ev = find_leader(obj, true);
    // An engine is required, a port is not: a root with an engine but no port succeeds with a null
    // port.
    if (ev == nullptr) {
        return false;
    }
    obj->cached_event_leader = ev;
    obj->engine = ev->engine;
    QUIC_OBJ_COMMON *pl = find_leader(obj, false);
    obj->cached_port_leader = pl;
    obj->port = pl != nullptr ? pl->port : nullptr;
    return true;
}

}  // namespace

namespace kvrl::ssl {

QUIC_OBJ_COMMON *quic_common_of(const SSL *s) { return is_quic_obj(s) ? common_of(s) : nullptr; }

}  // namespace kvrl::ssl

extern "C" {

// An engine makes obj an event leader and a port makes it a port leader. With a parent and a port,
// obj leads for the port and takes its engine from an ancestor; with a parent alone, it takes both
// from above. The memory must be zero-filled, since init_done is read first.
int kvrl_quic_obj_setup(QUIC_OBJ_COMMON *obj, SSL_CTX *ctx, int32_t type, QUIC_OBJ_COMMON *parent, QUIC_ENGINE *engine,
                        QUIC_PORT *port) {
    if (obj == nullptr || obj->init_done != 0 || (type & kvrl::ssl::kind_quic_bit) == 0 ||
        (parent != nullptr && (!is_quic_obj(&parent->ssl) || parent->init_done == 0)) ||
        (parent != nullptr && engine != nullptr) || ctx == nullptr) {
        return 0;
    }
    if (kvrl_ssl_base_init(&obj->ssl, ctx, ctx->method, type) == 0) {
        obj->is_event_leader = 0;
        obj->is_port_leader = 0;
        return 0;
    }
    obj->domain_flags = parent != nullptr ? parent->domain_flags : ctx->domain_flags;
    obj->parent = parent;
    obj->engine = engine;
    obj->port = port;
    // The leader bits, engine and port must be stored before resolve_leaders, whose search starts
    // at obj itself.
    obj->is_event_leader = engine != nullptr ? 1 : 0;
    obj->is_port_leader = port != nullptr ? 1 : 0;
    obj->req_blocking_mode = kQuicBlockingInherit;
    if (!resolve_leaders(obj)) {
        obj->is_event_leader = 0;
        obj->is_port_leader = 0;
        return 0;
    }
    obj->init_done = 1;
    return 1;
}

// Applies only to a parentless object that leads for both engine and port; otherwise nothing
// changes, and the returned pointer does not tell the difference. The old engine and port are not
// released here.
QUIC_OBJ_COMMON *kvrl_quic_obj_reparent(QUIC_OBJ_COMMON *obj, QUIC_OBJ_COMMON *new_parent) {
    if (obj == nullptr || new_parent == nullptr || obj->init_done == 0 || new_parent->init_done == 0 ||
        obj->is_event_leader == 0 || obj->is_port_leader == 0 || obj->parent != nullptr) {
        return obj;
    }
    obj->parent = new_parent;
    // Cleared before the search, or find_leader would stop at obj and keep the old engine and
    // port.
    obj->is_event_leader = 0;
    obj->is_port_leader = 0;
    obj->domain_flags = new_parent->domain_flags;
    (void)resolve_leaders(obj);
    return obj;
}

SSL *kvrl_quic_obj_get0_tls_connection(const SSL *s) {
    if (s == nullptr || s->type != kvrl::ssl::kind_quic_connection) {
        return nullptr;
    }
    SSL *tls = reinterpret_cast<const QUIC_CONNECTION *>(s)->tls;
    return tls != nullptr && tls->type == kvrl::ssl::kind_connection ? tls : nullptr;
}

// The nearest explicit mode wins, and Inherit at the root counts as on: a stream at 0 under a
// connection at 1 gives 0, while 0 all the way up gives 1.
int kvrl_quic_obj_wants_blocking(const QUIC_OBJ_COMMON *obj) {
    const QUIC_OBJ_COMMON *o = obj;
    while (o->req_blocking_mode == kQuicBlockingInherit && o->parent != nullptr) {
        o = o->parent;
    }
    return o->req_blocking_mode != kQuicBlockingOff ? 1 : 0;
}

void kvrl_quic_obj_request_blocking_mode(QUIC_OBJ_COMMON *obj, unsigned mode) { obj->req_blocking_mode = mode & 3; }

int kvrl_quic_obj_blocking_possible(const QUIC_OBJ_COMMON *obj) {
    if ((obj->domain_flags & (kQuicDomainFlagBlocking | kQuicDomainFlagLegacyBlocking)) == 0 ||
        obj->engine == nullptr) {
        return 0;
    }
    const QUIC_REACTOR *rtor = kvrl_quic_engine_get0_reactor(obj->engine);
    return kvrl_quic_reactor_can_poll_r(rtor) != 0 || kvrl_quic_reactor_can_poll_w(rtor) != 0 ? 1 : 0;
}

int kvrl_quic_obj_is_blocking(const QUIC_OBJ_COMMON *obj) {
    if (kvrl_quic_obj_wants_blocking(obj) == 0) {
        return 0;
    }
    if (obj->engine != nullptr) {
        // Refreshed before the reactor is asked whether it can poll, so the answer follows the
        // current descriptors.
        kvrl_quic_engine_update_poll_descriptors(obj->engine, 0);
    }
    return kvrl_quic_obj_blocking_possible(obj);
}

unsigned kvrl_quic_obj_event_handling_mode(const QUIC_OBJ_COMMON *obj) {
    const QUIC_OBJ_COMMON *o = obj;
    while (o->event_handling_mode == kQuicEventsInherit && o->parent != nullptr) {
        o = o->parent;
    }
    // Inherit left at the root becomes implicit, so callers never see kQuicEventsInherit.
    return o->event_handling_mode == kQuicEventsExplicit ? kQuicEventsExplicit : kQuicEventsImplicit;
}

}  // extern "C"
