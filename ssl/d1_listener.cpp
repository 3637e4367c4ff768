// The DTLS listener: datagrams routed by peer address to the connections
// it creates, handshakes driven in processing passes, and the accept queue.
#include "d1_listener.h"

#include "d1_lib.h"
#include "quic/quic_obj_local.h"
#include "record/recordmethod.h"
#include "ssl_methods.h"
#include "statem/statem_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/threads.h"

#include <climits>

namespace {

using kvrl::ssl::connection_of;

// Serves many DTLS peers over one pair of BIOs. The demultiplexer hands received datagrams to
// dtls_listener_create_conn_ssl, which queues each on the connection known for its address or
// makes a new pending one. dtls_listener_process then steps the pending handshakes and moves
// connections whose peer is proved into the accepted table and the accept queue, from which
// kvrl_dtls_accept_connection takes them. The listener's lock guards the tables, the queue and the
// flags, but it is let go while a handshake step or the pending-connection callback runs;
// dtls_queued keeps other passes off a connection meanwhile. A connection refers to its listener
// from the start but holds a counted reference only once it is taken from the queue.
constexpr uint32_t kDefaultDatagramSize = 2000;
constexpr uint32_t kMaxDatagramSize = 65535;
constexpr uint32_t kSpareLimit = 64;
constexpr uint32_t kDefaultMaxPending = 256;
constexpr KVRL_TIME_VALUE kDefaultHandshakeTimeout = 30'000'000'000ULL;
constexpr KVRL_TIME_VALUE kNsPerMs = 1'000'000;
// The largest millisecond count whose nanoseconds fit in 64 bits.
constexpr uint64_t kMaxTimeoutMs = 18'446'744'073'709ULL;
constexpr int kPasses = 4;

// The cast back from SSL works only while base sits at the very start of DTLS_LISTENER, and the
// type tag is checked before it is made.
DTLS_LISTENER *as_listener(SSL *s) {
    return s != nullptr && s->type == kvrl::ssl::kind_dtls_listener ? reinterpret_cast<DTLS_LISTENER *>(s) : nullptr;
}
const DTLS_LISTENER *as_listener(const SSL *s) { return as_listener(const_cast<SSL *>(s)); }

// Both callers hold the listener's lock, so a time callback runs under it and must not call a
// listener function that takes the lock.
KVRL_TIME_VALUE now_of(const DTLS_LISTENER *l) {
    return l->time_cb != nullptr ? kvrl::call_app(l->time_cb, l->time_arg) : kvrl_time_now();
}

// A plain connection with a DTLS state, or null.
SSL_CONNECTION *dtls_conn_of(SSL *s) {
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
    return sc != nullptr && sc->dtls_state != nullptr ? sc : nullptr;
}

// The peer address a listener-made connection is known by (its DTLS
// state's), or null.
const BIO_ADDR *peer_of(SSL *s) {
    // An address whose family is 0 is an empty one and counts as no address, so callers need to
    // test only for null.
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
    const DTLS_CONN_STATE *d = sc != nullptr ? sc->dtls_state : nullptr;
    return d != nullptr && d->peer != nullptr && BIO_ADDR_family(d->peer) != 0 ? d->peer : nullptr;
}

// Notifies blocked pollers (only with blocking support); under the lock.
void notify_pollers(DTLS_LISTENER *l) {
    // One wake is enough for everybody waiting: notified stays set after it and holds back further
    // wakes until it is cleared.
    if ((l->flags & DTLS_LISTENER_BLOCKING_SUPPORT) == 0 || l->waiting_pollers == 0 || l->notified) {
        return;
    }
    kvrl_rio_notifier_wake(&l->notifier);
    l->notified = 1;
}

// Clears the listener of a connection the listener gives up (so that its
// deinit does not release the listener), then drops the listener's
// reference on it.
void dtls_listener_unlink_conn(SSL *s) {
    // The field is cleared before the release, because a connection that still names its listener
    // is dissolved by taking the listener's lock and giving back a reference that was never taken
    // for it.
    if (SSL_CONNECTION *sc = dtls_conn_of(s)) {
        sc->dtls_state->listener = nullptr;
    }
    SSL_release(s);
}

// Whether the connection was ready to be accepted after its last step.
bool peer_proved(const DTLS_LISTENER *l, const SSL_CONNECTION *sc) {
    // With validation off every connection counts as proved. Otherwise either proof will do: a
    // verified cookie from the cookie extension or one from a HelloVerifyRequest, each only if the
    // listener has that kind enabled.
    if ((l->flags & DTLS_LISTENER_VALIDATE) == 0) {
        return true;
    }
    if ((l->flags & DTLS_LISTENER_VALIDATE_COOKIE) != 0 && sc->extension_state.cookie_ok != 0) {
        return true;
    }
    return (l->flags & DTLS_LISTENER_VALIDATE_HVR) != 0 && sc->dtls_state != nullptr &&
           sc->dtls_state->cookie_verified != 0;
}

// One pass's sorting result. Entries in work carry a reference of their own, entries in drop do
// not; both lists are borrowed from dtls_listener_process.
struct Sort {
    DTLS_LISTENER *l;
    KOVREL_SK *work;
    KOVREL_SK *drop;
    KVRL_TIME_VALUE now;
};

// Puts one pending connection into the work or drop list; under the lock.
void dtls_listener_sort_pending(SSL *s, DTLS_CONN_ENTRY *, void *arg) {
    auto *st = static_cast<Sort *>(arg);
    SSL_CONNECTION *sc = dtls_conn_of(s);
    // dtls_queued means that another pass or the pending-connection callback has the connection at
    // the moment, so two tasks never step it at once.
    if (sc == nullptr || sc->dtls_queued || sc->dtls_rx == nullptr) {
        return;
    }
    if (st->l->handshake_timeout != DTLS_LISTENER_NO_TIMEOUT) {
        const KVRL_TIME_VALUE created = sc->dtls_state->created;
        // Clamped to 0 when the clock reads earlier than the creation time; the unsigned
        // subtraction would otherwise wrap to a huge age and drop a new connection. With the
        // default limit, an age of exactly 30 seconds stays and anything more is dropped.
        const KVRL_TIME_VALUE age = st->now > created ? st->now - created : 0;
        if (age > st->l->handshake_timeout) {
            // The mark is set only if the append worked. After a failed append the connection
            // remains pending and the next pass tries again.
            if (KOVREL_sk_append(st->drop, s) > 0) {
                sc->dtls_queued = 1;
            }
            return;
        }
    }
    // Nothing to do: the last step ended waiting for input, no datagram has arrived since and no
    // retransmission is due.
    if (sc->dtls_waiting_read && dtls1_timer_expired_at(sc, st->now) == 0 && dtls_record_rx_count(sc->dtls_rx) == 0) {
        return;
    }
    // The step runs without the lock, so the work list needs its own reference to keep the
    // connection alive whatever happens to the pending table in between.
    SSL_add_ref(s);
    if (KOVREL_sk_append(st->work, s) <= 0) {
        SSL_release(s);
        return;
    }
    sc->dtls_queued = 1;
}

// One handshake step of a pending connection; without the lock.  Returns
// 1 ready, 0 stays pending, -1 drop.
int step(DTLS_LISTENER *l, SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    const bool validating = (l->flags & DTLS_LISTENER_VALIDATE) != 0;
    // The flag is set for the length of this step only and cleared below, so the handshake an
    // accepted connection goes on with does not carry it.
    if (validating) {
        sc->tls_state.state_flags |= S3FLAG_STATELESS;
    }
    // A pending handshake that fails is dropped without notice: what it
    // raised does not reach the application's error queue.
    kvrl::err::Mark mark;
    // While this is set, dtls_listener_conn_next_datagram hands out only datagrams already queued,
    // so a handshake step never starts a receive on the listener's socket.
    sc->dtls_driven = 1;
    const int r = SSL_run_server_handshake(s);
    sc->dtls_driven = 0;
    // A result of 2 marks the connection as waiting for a datagram, which lets the next sort skip
    // it until one arrives or its timer runs out.
    const int kind = r == 1 ? 0 : SSL_classify_result(s, r);
    sc->dtls_waiting_read = kind == 2;
    sc->tls_state.state_flags &= ~S3FLAG_STATELESS;
    if (peer_proved(l, sc)) {
        return 1;
    }
    // A handshake that has just asked its client for a cookie stays pending whatever the result
    // says, as long as the state machine has not failed; the client's next hello takes it further.
    if ((sc->hrr_state == 1 || sc->handshake_machine.hand_state == HS_SW_HELLO_VERIFY_REQUEST) &&
        !kvrl_statem_has_failed(sc)) {
        return 0;
    }
    return kind == 1 || kind == 5 ? -1 : 0;
}

int list_append_ref(KOVREL_SK *list, SSL *s) { return KOVREL_sk_append(list, s) > 0; }

// The accept queue's element adapters: whatever element functions a
// caller hands the queue are called through the callback bridge.
int dtls_listener_queue_cmp_thunk(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) {
    return kvrl::call_app(fn, a, b);
}
void *dtls_listener_queue_copy_thunk(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }
void dtls_listener_queue_free_thunk(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }

}  // namespace

extern "C" {

DTLS_LISTENER *dtls_listener_from_object(SSL *s) { return as_listener(s); }

SSL *kvrl_dtls_new_listener(SSL_CTX *ctx, uint64_t flags) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    auto *l = static_cast<DTLS_LISTENER *>(KVRL_ZALLOC(sizeof(DTLS_LISTENER)));
    if (l == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // Set before anything can fail, since a zeroed descriptor would be 0, which is a valid one.
    l->notifier.rfd = l->notifier.wfd = -1;
    if (kvrl_ssl_base_init(&l->base, ctx, ctx->method, kvrl::ssl::kind_dtls_listener) == 0) {
        // Until the base is set up there is no reference count to release, so the block is freed
        // directly; later failures go through SSL_release.
        KVRL_FREE(l);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    SSL *s = &l->base;
    // Each part is made only if the one before it exists. A failure anywhere thus leaves accepted
    // null, and the single check below covers the whole chain.
    l->lock = kvrl::sys::mutex_create();
    if (l->lock != nullptr) {
        l->demux = kvrl_dgram_demux_new(nullptr, 1, nullptr, nullptr);
    }
    if (l->demux != nullptr) {
        kvrl_dgram_demux_set_spare_limit(l->demux, kSpareLimit);
        kvrl_dgram_demux_set_default_handler(l->demux, dtls_listener_create_conn_ssl, l);
        l->accept_queue = KOVREL_sk_set_free_thunk(
            KOVREL_sk_set_copy_thunk(KOVREL_sk_set_cmp_thunk(KOVREL_sk_create(), dtls_listener_queue_cmp_thunk),
                                     dtls_listener_queue_copy_thunk),
            dtls_listener_queue_free_thunk);
    }
    if (l->accept_queue != nullptr) {
        l->pending = dtls_conn_lookup_new();
    }
    if (l->pending != nullptr) {
        l->accepted = dtls_conn_lookup_new();
    }
    if (l->accepted == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        SSL_release(s);
        return nullptr;
    }
    l->handshake_timeout = kDefaultHandshakeTimeout;
    l->max_pending = kDefaultMaxPending;
    l->datagram_size = kDefaultDatagramSize;
    (void)kvrl_dgram_demux_set_datagram_size(l->demux, kDefaultDatagramSize);
    // Validation is the default. The flag that turns it off has no effect when the flag that asks
    // for it is given as well.
    const bool no_validation =
        (flags & SSL_LISTENER_FLAG_NO_VALIDATE) != 0 && (flags & SSL_LISTENER_FLAG_VALIDATE) == 0;
    if (!no_validation) {
        l->flags |= DTLS_LISTENER_VALIDATE;
    }
    if ((flags & SSL_LISTENER_FLAG_NO_BLOCKING) != 0) {
        return s;
    }
    // Blocking support needs a notifier and a condition variable; the
    // platform has no condition variables, so this fails here.
    if (kvrl_rio_notifier_init(&l->notifier) == 0 || (l->condvar = kvrl_condvar_create()) == nullptr) {
        kvrl_rio_notifier_release(&l->notifier);
        l->notifier.rfd = l->notifier.wfd = -1;
        SSL_release(s);
        return nullptr;
    }
    l->flags |= DTLS_LISTENER_BLOCKING_SUPPORT;
    return s;
}

void dtls_listener_free(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        return;
    }
    if (l->accept_queue != nullptr) {
        // Connections nobody took still belong to the queue and go with it. A connection the
        // application took holds a reference on the listener and keeps this from running.
        while (KOVREL_sk_count(l->accept_queue) > 0) {
            dtls_listener_unlink_conn(static_cast<SSL *>(KOVREL_sk_take_first(l->accept_queue)));
        }
        KOVREL_sk_release(l->accept_queue);
        l->accept_queue = nullptr;
    }
    if (l->pending != nullptr) {
        // The queued and pending connections go before the demultiplexer because their receive
        // queues were made from it.
        dtls_conn_lookup_for_each(
            l->pending, [](SSL *c, DTLS_CONN_ENTRY *, void *) { dtls_listener_unlink_conn(c); }, nullptr);
        dtls_conn_lookup_free(l->pending);
        l->pending = nullptr;
    }
    dtls_conn_lookup_free(l->accepted);
    l->accepted = nullptr;
    kvrl::free_mutex(l->lock);
    // The demultiplexer goes before the read BIO it receives from.
    kvrl_dgram_demux_free(l->demux);
    l->demux = nullptr;
    BIO_free_all(l->wbio);
    l->wbio = nullptr;
    BIO_free_all(l->rbio);
    l->rbio = nullptr;
    if ((l->flags & DTLS_LISTENER_BLOCKING_SUPPORT) != 0) {
        kvrl_condvar_destroy(l->condvar);
        kvrl_rio_notifier_release(&l->notifier);
    }
}

int kvrl_dtls_listen(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    l->listening = 1;
    return 1;
}

BIO *dtls_listener_get_read_bio(const SSL *s) {
    const DTLS_LISTENER *l = as_listener(s);
    return l != nullptr ? l->rbio : nullptr;
}

BIO *dtls_listener_get_write_bio(const SSL *s) {
    const DTLS_LISTENER *l = as_listener(s);
    return l != nullptr ? l->wbio : nullptr;
}

// Takes over the caller's reference on the BIO, even when the object is not a listener. Waiting is
// done by polling, so the BIO itself is switched to non-blocking mode.
void dtls_listener_set0_read_bio(SSL *s, BIO *bio) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        BIO_free_all(bio);
        return;
    }
    if (bio != nullptr) {
        (void)BIO_ctrl(bio, BIO_C_SET_NONBLOCKING, 1, nullptr);
    }
    BIO *old = nullptr;
    {
        kvrl::MutexLock hold(l->lock);
        // The demultiplexer is moved to the new BIO under the lock before the old one is freed,
        // and the configured datagram size is applied again for the new BIO.
        kvrl_dgram_demux_set_bio(l->demux, bio);
        (void)kvrl_dgram_demux_set_datagram_size(l->demux, l->datagram_size);
        old = l->rbio;
        l->rbio = bio;
    }
    // Setting the same BIO again must not free it, because the listener still uses it.
    if (old != bio) {
        BIO_free_all(old);
    }
}

namespace {

void dtls_listener_update_conn_write_bio(SSL *c, DTLS_CONN_ENTRY *, void *arg) {
    auto *bio = static_cast<BIO *>(arg);
    SSL_CONNECTION *sc = c != nullptr && c->type == kvrl::ssl::kind_connection ? connection_of(c) : nullptr;
    if (sc == nullptr || SSL_get_write_bio(c) == bio) {
        return;
    }
    // SSL_set_write_bio takes over a reference, so each connection gets one of its own. A null BIO
    // needs none and simply detaches the connection from the old one.
    if (bio == nullptr || BIO_up_ref(bio)) {
        SSL_set_write_bio(c, bio);
    }
}

}  // namespace

void dtls_listener_set0_write_bio(SSL *s, BIO *bio) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        BIO_free_all(bio);
        return;
    }
    if (bio != nullptr) {
        (void)BIO_ctrl(bio, BIO_C_SET_NONBLOCKING, 1, nullptr);
    }
    if (bio == l->wbio) {
        return;
    }
    BIO *old = nullptr;
    {
        kvrl::MutexLock hold(l->lock);
        // Every connection in both tables is moved to the new BIO before the listener gives up the
        // old one. Connections in the accept queue are covered too, as they are also in the
        // accepted table.
        dtls_conn_lookup_for_each(l->pending, dtls_listener_update_conn_write_bio, bio);
        dtls_conn_lookup_for_each(l->accepted, dtls_listener_update_conn_write_bio, bio);
        old = l->wbio;
        l->wbio = bio;
    }
    BIO_free_all(old);
}

size_t dtls_listener_get_accept_queue_len(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    return static_cast<size_t>(KOVREL_sk_count(l->accept_queue));
}

size_t dtls_listener_pending_count(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    return dtls_conn_lookup_count(l->pending);
}

// Takes the listener's lock itself, so a caller must not hold it. A null or empty address is
// ignored.
void dtls_listener_forget_peer(DTLS_LISTENER *l, const BIO_ADDR *addr) {
    if (l == nullptr || addr == nullptr || BIO_ADDR_family(addr) == 0) {
        return;
    }
    kvrl::MutexLock hold(l->lock);
    (void)dtls_conn_lookup_remove(l->accepted, addr);
}

SSL *dtls_listener_find_accepted(DTLS_LISTENER *l, const BIO_ADDR *addr) {
    if (l == nullptr || addr == nullptr) {
        return nullptr;
    }
    // The lookup is keyed by a datagram's peer, so an otherwise empty datagram stands in for one.
    // The connection comes back without an added reference.
    KVRL_RX_DATAGRAM probe{};
    BIO_ADDR_copy(&probe.peer, addr);
    kvrl::MutexLock hold(l->lock);
    return dtls_conn_lookup_find(l->accepted, &probe);
}

// Afterwards the listener no longer recognises its accepted peers: a further datagram from one of
// them is treated as coming from a new peer. The connections themselves are not released here.
void dtls_listener_reset_accepted_table(DTLS_LISTENER *l) {
    if (l == nullptr) {
        return;
    }
    kvrl::MutexLock hold(l->lock);
    dtls_conn_lookup_free(l->accepted);
    l->accepted = dtls_conn_lookup_new();
}

int dtls_listener_set_time_source(SSL *s, DTLS_LISTENER_TIME_CB cb, void *arg) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    l->time_cb = cb;
    l->time_arg = arg;
    return 1;
}

KVRL_DGRAM_DEMUX *dtls_listener_get_demux(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    return l != nullptr ? l->demux : nullptr;
}

// Owns the datagram from here on: it ends up in a connection's receive queue or goes back to the
// demultiplexer. The lock is taken by hand and not by a scope, because it has to be let go around
// the application callback.
void dtls_listener_create_conn_ssl(KVRL_RX_DATAGRAM *dgram, void *arg) {
    auto *l = static_cast<DTLS_LISTENER *>(arg);
    kvrl::sys::mutex_obtain(l->lock);
    auto give_back = [l, dgram]() {
        kvrl::sys::mutex_release(l->lock);
        kvrl_dgram_demux_release_datagram(l->demux, dgram);
    };
    bool from_pending = false;
    SSL *known = dtls_conn_lookup_find(l->accepted, dgram);
    if (known == nullptr) {
        known = dtls_conn_lookup_find(l->pending, dgram);
        from_pending = known != nullptr;
    }
    if (known != nullptr) {
        SSL_CONNECTION *sc = dtls_conn_of(known);
        if (sc == nullptr || sc->dtls_rx == nullptr) {
            give_back();
            return;
        }
        dtls_record_rx_push(sc->dtls_rx, dgram);
        // A connection that is in a step right now needs no flag here: dtls_listener_process looks
        // at its receive queue again once the step is over.
        if (from_pending && !sc->dtls_queued) {
            l->work_pending = 1;
        }
        notify_pollers(l);
        kvrl::sys::mutex_release(l->lock);
        return;
    }
    // Connections still in the handshake and connections waiting to be accepted share one limit.
    // With 200 pending and 56 queued the default of 256 is reached and a new peer's datagram is
    // dropped; connections already taken no longer count.
    if (dtls_conn_lookup_count(l->pending) + size_t(KOVREL_sk_count(l->accept_queue)) >= l->max_pending) {
        give_back();
        return;
    }

    SSL *s = SSL_new(l->base.ctx);
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
    auto drop = [&]() {
        // The listener is detached before the release because the lock is still held here, and
        // dissolving a connection that names its listener would take it again. give_back then
        // unlocks and returns the datagram.
        if (sc != nullptr && sc->dtls_state != nullptr) {
            sc->dtls_state->listener = nullptr;
        }
        SSL_release(s);
        give_back();
    };
    if (sc == nullptr || !kvrl::ssl::is_dtls(sc) || sc->dtls_state == nullptr) {
        drop();
        return;
    }
    SSL_set_server_role(s);
    DTLS_CONN_STATE *d = sc->dtls_state;
    if ((d->rx = dtls_record_rx_new(l->demux)) == nullptr) {
        drop();
        return;
    }
    sc->dtls_rx = d->rx;
    SSL_RLAYER &rl = sc->record_front;
    // These connections get no read BIO (it is set to null below), so the read layer is switched
    // to fetching whole datagrams through callbacks from the receive queue.
    if (rl.read_layer != nullptr && rl.read_method != nullptr &&
        rl.read_method->set_use_datagram_callbacks != nullptr) {
        rl.read_method->set_use_datagram_callbacks(rl.read_layer, 1);
    }
    d->listener = l;
    d->created = now_of(l);
    if (l->wbio == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BIO_NOT_SET);
        drop();
        return;
    }
    // Connections driven by different tasks write at once: over a socket
    // each gets a datagram BIO of its own on the listener's descriptor, so
    // that no two writers share one BIO's state.  Other kinds are shared.
    BIO *wbio = nullptr;
    int fd = -1;
    const long got_fd = BIO_ctrl(l->wbio, BIO_C_GET_DESCRIPTOR, 0, &fd);
    if (BIO_method_type(l->wbio) == BIO_TYPE_DATAGRAM && got_fd >= 0 && fd == got_fd) {
        // BIO_NOCLOSE keeps the listener's descriptor open when this connection's BIO is freed.
        wbio = BIO_new_datagram(fd, BIO_NOCLOSE);
    } else if (BIO_up_ref(l->wbio)) {
        wbio = l->wbio;
    }
    if (wbio == nullptr) {
        drop();
        return;
    }
    SSL_set_read_bio(s, nullptr);
    SSL_set_write_bio(s, wbio);
    if (!SSL_set_initial_peer_address(s, &dgram->peer)) {
        drop();
        return;
    }
    if ((l->flags & DTLS_LISTENER_VALIDATE) != 0) {
        SSL_add_option_bits(s, SSL_OPTION_COOKIE_EXCHANGE);
    }
    if (!dtls_conn_lookup_insert(l->pending, &dgram->peer, s)) {
        drop();
        return;
    }
    SSL_CTX *ctx = l->base.ctx;
    if (ctx->pending_conn_cb != nullptr) {
        // The connection is already in the pending table when the lock is let go for the callback.
        // The mark stops a concurrent pass from stepping it before the application has agreed to
        // it.
        sc->dtls_queued = 1;
        kvrl::sys::mutex_release(l->lock);
        const int keep = kvrl::call_app(ctx->pending_conn_cb, ctx, s, ctx->pending_conn_cb_arg);
        kvrl::sys::mutex_obtain(l->lock);
        sc->dtls_queued = 0;
        // The entry leaves the table before drop, which releases the connection and also gives
        // back the datagram whose address serves as the key here.
        if (keep == 0) {
            (void)dtls_conn_lookup_remove(l->pending, &dgram->peer);
            drop();
            return;
        }
    }
    // Only now does the first datagram reach the connection, so a refused connection never sees
    // any input.
    dtls_record_rx_push(sc->dtls_rx, dgram);
    l->work_pending = 1;
    notify_pollers(l);
    kvrl::sys::mutex_release(l->lock);
}

int dtls_listener_process(DTLS_LISTENER *l, int final_pass, int *more_work) {
    // These holders free the lists alone, not the connections in them; the references of the work
    // list are given back by hand at the end.
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> work{KOVREL_sk_create()};
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> ready{KOVREL_sk_create()};
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> drop{KOVREL_sk_create()};
    if (more_work != nullptr) {
        *more_work = 0;
    }
    if (work == nullptr || ready == nullptr || drop == nullptr) {
        return -1;
    }
    {
        kvrl::MutexLock hold(l->lock);
        // Cleared before sorting, so a datagram that arrives during the steps can set it again and
        // is not lost to the next pass.
        l->work_pending = 0;
        Sort st{l, work.get(), drop.get(), now_of(l)};
        dtls_conn_lookup_for_each(l->pending, dtls_listener_sort_pending, &st);
    }
    const int n = KOVREL_sk_count(work.get());
    // The handshakes run without the lock, which leaves the listener free to route datagrams and
    // serve other tasks in the meantime.
    for (int i = 0; i < n; ++i) {
        auto *s = static_cast<SSL *>(KOVREL_sk_get(work.get(), i));
        const int verdict = step(l, s);
        if (verdict > 0) {
            (void)list_append_ref(ready.get(), s);
        } else if (verdict < 0) {
            (void)list_append_ref(drop.get(), s);
        }
    }

    kvrl::MutexLock hold(l->lock);
    for (int i = 0; i < n; ++i) {
        auto *s = static_cast<SSL *>(KOVREL_sk_get(work.get(), i));
        SSL_CONNECTION *sc = connection_of(s);
        sc->dtls_queued = 0;
        // Catches a datagram that came in while the connection was being stepped: its arrival set
        // no flag, so the need for another pass is recorded here.
        if (sc->dtls_waiting_read && dtls_record_rx_count(sc->dtls_rx) != 0) {
            l->work_pending = 1;
        }
    }
    // The work list's references go only after the ready and drop lists
    // are done with the connections (the pending table still holds one).
    int queued = 0;
    // The reference that belonged to the pending table passes to the accept queue. The connection
    // enters the accepted table first, so its peer's datagrams still find it; if either insertion
    // fails, that reference is released and the connection is given up.
    for (int i = 0; i < KOVREL_sk_count(ready.get()); ++i) {
        auto *s = static_cast<SSL *>(KOVREL_sk_get(ready.get(), i));
        const BIO_ADDR *peer = peer_of(s);
        if (peer == nullptr) {
            continue;
        }
        (void)dtls_conn_lookup_remove(l->pending, peer);
        if (!dtls_conn_lookup_insert(l->accepted, peer, s)) {
            dtls_listener_unlink_conn(s);
            continue;
        }
        if (KOVREL_sk_append(l->accept_queue, s) <= 0) {
            (void)dtls_conn_lookup_remove(l->accepted, peer);
            dtls_listener_unlink_conn(s);
            continue;
        }
        ++queued;
    }
    if (queued > 0) {
        notify_pollers(l);
    }
    for (int i = 0; i < KOVREL_sk_count(drop.get()); ++i) {
        auto *s = static_cast<SSL *>(KOVREL_sk_get(drop.get(), i));
        connection_of(s)->dtls_queued = 0;
        const BIO_ADDR *peer = peer_of(s);
        // Only the caller that actually takes the entry out of the table releases its reference,
        // so it cannot be given back twice.
        if (peer != nullptr && dtls_conn_lookup_remove(l->pending, peer)) {
            dtls_listener_unlink_conn(s);
        }
    }
    for (int i = 0; i < n; ++i) {
        SSL_release(static_cast<SSL *>(KOVREL_sk_get(work.get(), i)));
    }
    if (more_work != nullptr) {
        *more_work = l->work_pending != 0;
    }
    // After the last pass nobody loops again for the remaining work, so pollers are woken to drive
    // the listener once more.
    if (l->work_pending && final_pass) {
        notify_pollers(l);
    }
    return queued > 0 ? 1 : 0;
}

// One round of receiving and processing. Returns 2 when at least one connection was queued, 1 when
// none was, 0 when a pass could not allocate its lists and -1 when the network failed.
int kvrl_dtls_listener_pump(DTLS_LISTENER *l) {
    // Only -2 counts as a network failure. Any other result, such as nothing received, still leads
    // to processing, because timers and handshake time limits may be due.
    if (kvrl_dgram_demux_receive(l->demux) == -2) {
        kvrl::MutexLock hold(l->lock);
        l->net_failed = 1;
        return -1;
    }
    int any = 0;
    // The bound keeps a steady stream of datagrams from holding the caller here: after four passes
    // it returns even if work is left.
    for (int pass = 1; pass <= kPasses; ++pass) {
        int more = 0;
        const int r = dtls_listener_process(l, pass == kPasses, &more);
        if (r < 0) {
            return 0;
        }
        any |= r;
        if (!more) {
            break;
        }
    }
    return any ? 2 : 1;
}

}  // extern "C"

namespace {

// The first connection of the accept queue, handed to the caller with a
// reference on the listener; null when none is queued.
SSL *take_queued(DTLS_LISTENER *l) {
    SSL *s = nullptr;
    {
        kvrl::MutexLock hold(l->lock);
        if (KOVREL_sk_count(l->accept_queue) > 0) {
            s = static_cast<SSL *>(KOVREL_sk_take_first(l->accept_queue));
        }
    }
    if (s == nullptr) {
        return nullptr;
    }
    SSL_CONNECTION *sc = dtls_conn_of(s);
    // The listener reference is taken here, at the moment of hand-over. Connections still in the
    // queue hold none, since otherwise a listener with unaccepted connections could never be
    // freed.
    if (sc == nullptr || sc->dtls_state->listener != l || !SSL_add_ref(&l->base)) {
        if (sc != nullptr) {
            // The peer is removed from the table before the release, while its address, which the
            // connection owns, still exists.
            dtls_listener_forget_peer(l, peer_of(s));
            sc->dtls_state->listener = nullptr;
        }
        SSL_release(s);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    return s;
}

bool network_failed(DTLS_LISTENER *l) {
    kvrl::MutexLock hold(l->lock);
    return l->net_failed != 0;
}

}  // namespace

extern "C" {

SSL *kvrl_dtls_accept_connection(SSL *s, uint64_t flags) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    {
        kvrl::MutexLock hold(l->lock);
        // Accepting starts listening by itself, so kvrl_dtls_listen need not have been called
        // before.
        l->listening = 1;
        if (l->net_failed) {
            return nullptr;
        }
    }
    bool empty = false;
    {
        kvrl::MutexLock hold(l->lock);
        empty = KOVREL_sk_count(l->accept_queue) == 0;
    }
    if (!empty) {
        return take_queued(l);
    }
    const bool no_block = (flags & SSL_ACCEPT_FLAG_NO_BLOCK) != 0;
    if (no_block || !dtls1_should_block(s)) {
        if (l->rbio == nullptr) {
            // With the explicit no-block flag a missing read BIO is not an error: the caller gets
            // a connection another task may just have queued, or null.
            if (no_block) {
                return take_queued(l);
            }
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_BIO_NOT_SET);
            return nullptr;
        }
        if (kvrl_dtls_listener_pump(l) <= 0) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        return take_queued(l);
    }
    if (l->rbio == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BIO_NOT_SET);
        return nullptr;
    }
    // Blocking: drive until a connection is queued, polling the listener
    // for an incoming connection between rounds.  Each poll ends after a
    // slice at most: without a notifier (this platform has none) another
    // task that drives the listener and queues the connection wakes no one.
    for (;;) {
        if (kvrl_dtls_listener_pump(l) <= 0) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        if (SSL *c = take_queued(l)) {
            return c;
        }
        // The slice is in microseconds and the clock in nanoseconds, hence the factor of 1000. The
        // platform clock is used even if the listener has its own time source, because this limits
        // a real wait.
        const KVRL_TIME_VALUE until = kvrl_time_now() + KVRL_TIME_VALUE(DTLS_WAIT_SLICE_MICROS) * 1000u;
        if (network_failed(l) || kvrl_rio_block_on_object(s, DTLS_POLL_EVENT_IC, until, 1) == 0) {
            return nullptr;
        }
    }
}

int kvrl_dtls_get_value_uint(SSL *s, uint32_t cls, uint32_t id, uint64_t *value) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_LISTENER_USE_ONLY);
        return 0;
    }
    if (cls != SSL_VALUE_CLASS_GENERIC) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS);
        return 0;
    }
    if (value == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    switch (id) {
    case SSL_VALUE_DTLS_MAX_PENDING:
        *value = l->max_pending;
        return 1;
    case SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS:
        *value = l->handshake_timeout == DTLS_LISTENER_NO_TIMEOUT ? UINT64_MAX : l->handshake_timeout / kNsPerMs;
        return 1;
    case SSL_VALUE_DTLS_DATAGRAM_SIZE:
        *value = l->datagram_size;
        return 1;
    default:
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNSUPPORTED_CONFIG_VALUE);
        return 0;
    }
}

int kvrl_dtls_set_value_uint(SSL *s, uint32_t cls, uint32_t id, uint64_t value) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_LISTENER_USE_ONLY);
        return 0;
    }
    if (cls != SSL_VALUE_CLASS_GENERIC) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS);
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    switch (id) {
    case SSL_VALUE_DTLS_MAX_PENDING:
        // Zero is refused because the limit check is pending plus queued >= limit, which would
        // then turn away every new peer.
        if (value == 0) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        l->max_pending = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
        return 1;
    case SSL_VALUE_DTLS_HANDSHAKE_TIMEOUT_MS:
        if (value == 0) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        // Values too large to express in nanoseconds mean no limit, so writing UINT64_MAX, the
        // value the getter reports for that, restores the same setting.
        l->handshake_timeout = value <= kMaxTimeoutMs ? value * kNsPerMs : DTLS_LISTENER_NO_TIMEOUT;
        return 1;
    case SSL_VALUE_DTLS_DATAGRAM_SIZE: {
        // Larger values are cut and not refused: 70000 becomes 65535. The listener stores the size
        // only after the demultiplexer has accepted it.
        const uint32_t size = value > kMaxDatagramSize ? kMaxDatagramSize : static_cast<uint32_t>(value);
        if (!kvrl_dgram_demux_set_datagram_size(l->demux, size)) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        l->datagram_size = size;
        return 1;
    }
    default:
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNSUPPORTED_CONFIG_VALUE);
        return 0;
    }
}

// Returns 1 with one datagram, or 0 when there is none. The bytes belong to the datagram behind
// handle, which the caller gives back through dtls_listener_conn_release_datagram when it is done
// with them.
int dtls_listener_conn_next_datagram(SSL_CONNECTION *sc, const unsigned char **data, size_t *len, void **handle) {
    if (sc == nullptr || sc->dtls_rx == nullptr) {
        return 0;
    }
    KVRL_RX_DATAGRAM *g = dtls_record_rx_pop(sc->dtls_rx);
    // A connection in a step of the listener, or still pending, gets only
    // what the listener routed to it; an accepted one may receive itself.
    DTLS_LISTENER *l = dtls1_listener_of(sc);
    if (g == nullptr && l != nullptr && !sc->dtls_driven && !sc->dtls_queued &&
        dtls_listener_find_accepted(l, peer_of(&sc->base)) == &sc->base) {
        bool readable = false;
        if (l != nullptr) {
            kvrl::MutexLock hold(l->lock);
            readable = l->rbio != nullptr && l->net_failed == 0;
        }
        // The receive may bring datagrams for other peers as well. Each is routed to its own
        // connection, so this one looks in its own queue again afterwards.
        if (readable && kvrl_dgram_demux_receive(l->demux) == -2) {
            kvrl::MutexLock hold(l->lock);
            l->net_failed = 1;
        }
        g = dtls_record_rx_pop(sc->dtls_rx);
        // A connection in blocking mode waits for its datagram (or for its
        // retransmission timer, which the record front end then serves).
        if (g == nullptr && dtls1_should_block(&sc->base) && dtls1_block_until_datagram(sc)) {
            g = dtls_record_rx_pop(sc->dtls_rx);
        }
    }
    if (g == nullptr) {
        return 0;
    }
    *data = g->data();
    *len = g->length;
    *handle = g;
    return 1;
}

void dtls_listener_conn_release_datagram(SSL_CONNECTION *sc, void *handle) {
    if (sc != nullptr && sc->dtls_rx != nullptr && handle != nullptr) {
        dtls_record_rx_release(sc->dtls_rx, static_cast<KVRL_RX_DATAGRAM *>(handle));
    }
}

void dtls_listener_conn_dissolve(SSL_CONNECTION *sc, DTLS_LISTENER *l, const BIO_ADDR *peer, DTLS_RECORD_RX *rx) {
    if (l != nullptr) {
        // The peer is forgotten first, so that no later datagram is routed to this connection. It
        // happens before the lock is taken below because the call takes the lock itself.
        dtls_listener_forget_peer(l, peer);
        kvrl::MutexLock hold(l->lock);
        // Cleared under the lock, since the listener pushes into dtls_rx while holding it; after
        // that nobody can reach the queue and it can be freed.
        if (sc->dtls_rx == rx) {
            sc->dtls_rx = nullptr;
        }
    } else if (sc->dtls_rx == rx) {
        sc->dtls_rx = nullptr;
    }
    dtls_record_rx_free(rx);
    if (l != nullptr) {
        // Comes last: this gives back the reference taken when the connection was accepted, and it
        // may free the listener together with the demultiplexer that the receive queue was made
        // from.
        SSL_release(&l->base);
    }
}

}  // extern "C"
