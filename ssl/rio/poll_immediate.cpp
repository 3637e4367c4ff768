// SSL_poll: waiting on many QUIC objects (connections, streams, listeners)
// and DTLS objects (listeners and their connections) at once.  A call
// first reads out what is ready; when nothing is and the caller lets it
// wait, one blocking round turns every object into the sockets it waits
// on (network sockets and notifier sockets), waits in select until one of
// them moves or the earliest deadline passes, and reads out again.  The
// call takes no lock of its own: each QUIC object answers under its
// engine's mutex, which is never held across the wait.
#include "../d1_lib.h"
#include "../d1_listener.h"
#include "../quic/quic_channel_local.h"
#include "../quic/quic_engine.h"
#include "../quic/quic_obj_local.h"
#include "../quic/quic_port.h"
#include "../ssl_local.h"
#include "rio_poll_set.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/threads.h"

namespace {

using kvrl::ssl::kind_connection;
using kvrl::ssl::kind_dtls_listener;
using kvrl::ssl::kind_quic_connection;
using kvrl::ssl::kind_quic_listener;
using kvrl::ssl::kind_quic_stream;

// All bits set stands for "no deadline". It compares later than any other time, so taking the
// minimum of two deadlines needs no special case for it.
constexpr KVRL_TIME_VALUE kInfinite = ~KVRL_TIME_VALUE(0);

// The test subtracts instead of adding, so it cannot overflow itself. With a = kInfinite - 5 and b
// = 10, a exceeds kInfinite - 10 and the result is kInfinite; a plain sum would wrap to 4, a time
// long past.
KVRL_TIME_VALUE add_sat(KVRL_TIME_VALUE a, KVRL_TIME_VALUE b) { return a > kInfinite - b ? kInfinite : a + b; }

// The stride is in bytes and chosen by the caller, so entries may sit inside larger structures.
// Indexing the array directly would land on the wrong address whenever stride differs from
// sizeof(SSL_POLL_ENTRY).
SSL_POLL_ENTRY *entry_at(SSL_POLL_ENTRY *entries, size_t stride, size_t i) {
    return reinterpret_cast<SSL_POLL_ENTRY *>(reinterpret_cast<unsigned char *>(entries) + i * stride);
}

// Meaningful only once the descriptor kind is known to be SSL; the loops check that first. The
// result may be null, which the loops accept as an entry that is never ready.
SSL *object_of(const SSL_POLL_ENTRY *e) { return static_cast<SSL *>(e->desc.value.custom); }

bool is_quic_pollable(const SSL *s) {
    return s->type == kind_quic_connection || s->type == kind_quic_stream || s->type == kind_quic_listener;
}

// TLS and DTLS connections share kind_connection, so the type alone does not decide. The method
// table is checked for null before is_dtls is asked.
bool is_dtls_connection(SSL *s) {
    if (s->type != kind_connection) {
        return false;
    }
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    return sc != nullptr && sc->base.method != nullptr && sc->base.method->enc != nullptr && kvrl::ssl::is_dtls(sc);
}

// The listener that serves a DTLS connection, or null.
DTLS_LISTENER *serving_listener(SSL *s) {
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    return dtls1_listener_of(sc);
}

// Whether the listener has already taken datagrams of this connection off
// its socket and queued them for it: waiting on the socket would not see
// them.
bool records_queued(SSL *s) {
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    return sc != nullptr && sc->dtls_rx != nullptr && dtls_record_rx_count(sc->dtls_rx) != 0;
}

// Both conditions are needed: without a descriptor there is nothing to add to the wait set, and
// the caller then waits on the listener's socket without entering a blocking section.
bool listener_has_notifier(const DTLS_LISTENER *l) {
    return (l->flags & DTLS_LISTENER_BLOCKING_SUPPORT) != 0 && l->notifier.rfd >= 0;
}

// A socket poll descriptor of bio's read (or write) side: 1 found, 0 no
// descriptor, -1 a descriptor of another type.
int socket_of(BIO *bio, bool write, int *fd) {
    // *fd is written only on the return of 1. Callers preset it to -1, and add_sockets reads a
    // remaining -1 as a direction nobody waits for.
    BIO_POLL_HANDLE h{};
    if (bio == nullptr) {
        return 0;
    }
    const int ok = write ? BIO_get_wpoll_descriptor(bio, &h) : BIO_get_rpoll_descriptor(bio, &h);
    if (ok <= 0) {
        return 0;
    }
    if (h.kind != BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD) {
        return -1;
    }
    *fd = h.value.fd;
    return 1;
}

// The record of one blocking round.
struct DtlsWait {
    DtlsWait *next;
    SSL *listener;
    // This and wait_others are filled in when the section is left, and are then handed to the wait
    // that follows in clean_up.
    uint64_t generation;
    int wait_others;
};

// Lives for one poll_translate call. The translate functions add descriptors, entered sections and
// deadlines to it; the wait then uses fds and earliest, and clean_up undoes the sections.
struct WaitRecord {
    QUIC_REACTOR_WAIT_CTX wctx;
    DtlsWait *dtls;
    RIO_FD_POLL_SET fds;
    KVRL_TIME_VALUE earliest;
};

bool dtls_entered(const WaitRecord &w, SSL *listener) {
    for (const DtlsWait *d = w.dtls; d != nullptr; d = d->next) {
        if (d->listener == listener) {
            return true;
        }
    }
    return false;
}

// Enters the blocking section of a DTLS listener once per round.
bool dtls_enter(WaitRecord &w, SSL *listener) {
    // Several connections in one call can share a listener. Entering it once, with one list node,
    // keeps enter and leave paired one to one.
    if (dtls_entered(w, listener)) {
        return true;
    }
    // The node is allocated before the section is entered, so a failed allocation leaves no
    // section that clean_up would not know about.
    DtlsWait *d = kvrl::create<DtlsWait>();
    if (d == nullptr) {
        return false;
    }
    *d = DtlsWait{w.dtls, listener, 0, 0};
    w.dtls = d;
    dtls_listener_poll_enter(listener);
    return true;
}

// Socket fds for reading and wfd (when not -1) for writing; a descriptor
// the set cannot hold fails the entry.
bool add_sockets(WaitRecord &w, int rfd, int wfd) {
    // When both directions use the same descriptor it is added once with both flags, and the
    // second test then skips it. With rfd = 7 and wfd = 7 there is one entry, for reading and
    // writing.
    if (rfd >= 0 && !kvrl_rio_fd_poll_add(&w.fds, rfd, 1, rfd == wfd ? 1 : 0)) {
        return false;
    }
    if (wfd >= 0 && wfd != rfd && !kvrl_rio_fd_poll_add(&w.fds, wfd, 0, 1)) {
        return false;
    }
    return true;
}

void note_deadline(WaitRecord &w, SSL *s) {
    SSL_TIME_VALUE tv{};
    int infinite = 1;
    // The call reports time left, while the round keeps absolute times, so the current time is
    // added. One second and 500000 microseconds become 1500000000 ns from now. An object without a
    // running timer leaves the round's deadline alone.
    if (SSL_event_timeout(s, &tv, &infinite) != 1 || infinite) {
        return;
    }
    const KVRL_TIME_VALUE wait = static_cast<KVRL_TIME_VALUE>(tv.seconds) * 1000000000ULL +
                                 static_cast<KVRL_TIME_VALUE>(tv.microseconds) * 1000ULL;
    const KVRL_TIME_VALUE at = add_sat(kvrl_time_now(), wait);
    if (at < w.earliest) {
        w.earliest = at;
    }
}

// The casts treat the SSL as the start of a QUIC_OBJ_COMMON, so these two helpers may be used only
// on objects that is_quic_pollable accepts.
QUIC_ENGINE *engine_of(SSL *s) { return reinterpret_cast<QUIC_OBJ_COMMON *>(s)->engine; }
QUIC_PORT *port_of(SSL *s) { return reinterpret_cast<QUIC_OBJ_COMMON *>(s)->port; }

// Result of translating one entry: next goes on to the following entry, ready ends the round
// without waiting because an event is already there, failed ends the call with an error.
enum class Step { next, ready, failed };

// Socket descriptors and unknown types, refused under the caller's name.
Step refuse_descriptor(const SSL_POLL_ENTRY *e, const char *func) {
    if (e->desc.kind == BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD) {
        kvrl_err_raise(ERR_LIB_SSL, SSL_R_POLL_REQUEST_NOT_SUPPORTED, KVRL_SOURCE_FILE, __LINE__, func, "%s",
                       "SSL_poll currently does not support polling sockets");
    } else {
        kvrl_err_raise(ERR_LIB_SSL, SSL_R_POLL_REQUEST_NOT_SUPPORTED, KVRL_SOURCE_FILE, __LINE__, func,
                       "SSL_poll does not support unknown poll descriptor type %d", static_cast<int>(e->desc.kind));
    }
    return Step::failed;
}

Step poll_translate_ssl_quic(WaitRecord &w, SSL *s, uint64_t events, bool use_timeouts, bool *entered) {
    QUIC_ENGINE *eng = engine_of(s);
    if (eng == nullptr) {
        return Step::failed;
    }
    // Held until this function returns, so reading the reactor's wishes, entering its blocking
    // section and checking the events again form one step for other users of the engine. It is
    // released before poll_translate starts to wait.
    kvrl::MutexLock hold(kvrl_quic_engine_get0_mutex(eng));
    QUIC_REACTOR *rtor = kvrl_quic_engine_get0_reactor(eng);
    QUIC_PORT *port = port_of(s);
    int rfd = -1;
    int wfd = -1;
    // A direction the reactor does not want is skipped and keeps its -1, so a missing write BIO is
    // no error while nothing waits to be written.
    const struct {
        bool wanted;
        bool write;
        int *fd;
    } sides[] = {
        {kvrl_quic_reactor_net_read_desired(rtor) != 0, false, &rfd},
        {kvrl_quic_reactor_net_write_desired(rtor) != 0, true, &wfd},
    };
    for (const auto &side : sides) {
        if (!side.wanted) {
            continue;
        }
        BIO *bio = port == nullptr ? nullptr
                   : side.write    ? kvrl_quic_port_get_net_wbio(port)
                                   : kvrl_quic_port_get_net_rbio(port);
        const int r = socket_of(bio, side.write, side.fd);
        if (r == 0) {
            KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_POLL_REQUEST_NOT_SUPPORTED, "%s",
                            "SSL_poll requires the network BIOs underlying a QUIC SSL object provide poll descriptors");
            return Step::failed;
        }
        if (r < 0) {
            KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_POLL_REQUEST_NOT_SUPPORTED, "%s",
                            "SSL_poll requires the poll descriptors of the network BIOs underlying a QUIC SSL "
                            "object be of socket type");
            return Step::failed;
        }
    }
    if (!add_sockets(w, rfd, wfd)) {
        return Step::failed;
    }
    // The section is entered before the events are checked again. Another thread may have changed
    // the object since the last readout; with the check first, a change between check and enter
    // could go unnoticed and the wait would sleep through it.
    if (RIO_SOCKET_NOTIFIER *n = kvrl_quic_reactor_get0_notifier(rtor)) {
        if (!kvrl_rio_fd_poll_add(&w.fds, n->rfd, 1, 0) || !kvrl_quic_reactor_wait_ctx_enter(&w.wctx, rtor)) {
            return Step::failed;
        }
        *entered = true;
        uint64_t rev = 0;
        QUIC_OP_CONTEXT ctx;
        // The mutex is already held, hence the locked variant. The 0 asks for no event handling;
        // this is a look at the current state.
        if (!expect_quic_as(s, &ctx, QCTX_C | QCTX_S | QCTX_L) ||
            !kvrl::quic::poll_object_events_locked(&ctx, events, 0, &rev)) {
            kvrl_quic_reactor_wait_ctx_leave(&w.wctx, rtor);
            *entered = false;
            return Step::failed;
        }
        // Left right here, while the mutex is still held. Clearing *entered then keeps clean_up
        // from leaving the same section a second time.
        if (rev != 0) {
            kvrl_quic_reactor_wait_ctx_leave(&w.wctx, rtor);
            *entered = false;
            return Step::ready;
        }
    }
    // The tick deadline is on the engine's clock, which may differ from kvrl_time_now, so only the
    // remaining time is carried over. A deadline of 5000 at engine time 3000 becomes 2000 from
    // now; one already past becomes now, and the wait ends at once.
    if (use_timeouts) {
        const KVRL_TIME_VALUE dl = kvrl_quic_reactor_get_tick_deadline(rtor);
        if (dl != kInfinite) {
            const KVRL_TIME_VALUE now = kvrl_quic_engine_get_time(eng);
            const KVRL_TIME_VALUE at = add_sat(kvrl_time_now(), dl > now ? dl - now : 0);
            if (at < w.earliest) {
                w.earliest = at;
            }
        }
    }
    return Step::next;
}

Step poll_translate_ssl_dtls_listener(WaitRecord &w, SSL *s, uint64_t events) {
    DTLS_LISTENER *l = dtls_listener_from_object(s);
    int fd = -1;
    const int r = socket_of(l->rbio, false, &fd);
    // A listener with no read BIO fails without an error being raised here; one whose BIO gives no
    // socket raises the reason.
    if (r <= 0) {
        if (l->rbio != nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_POLL_REQUEST_NOT_SUPPORTED, "%s",
                            "DTLS listener requires a socket BIO for blocking poll");
        }
        return Step::failed;
    }
    if (kvrl_dtls_listener_has_incoming(s)) {
        return Step::ready;
    }
    if (!add_sockets(w, fd, -1)) {
        return Step::failed;
    }
    if (listener_has_notifier(l)) {
        if (!kvrl_rio_fd_poll_add(&w.fds, l->notifier.rfd, 1, 0) || !dtls_enter(w, s)) {
            return Step::failed;
        }
        // Checked again after dtls_enter, for a connection that arrived between the first check
        // and the entry into the section.
        uint64_t rev = 0;
        if (!dtls_listener_poll_events(s, events, 0, &rev)) {
            return Step::failed;
        }
        if (rev != 0 || kvrl_dtls_listener_has_incoming(s)) {
            return Step::ready;
        }
    }
    return Step::next;
}

Step translate_dtls_connection(WaitRecord &w, SSL *s, uint64_t events, bool use_timeouts) {
    int rfd = -1;
    int wfd = -1;
    if ((events & SSL_POLL_EVENT_R) != 0) {
        BIO *rbio = SSL_get_read_bio(s);
        DTLS_LISTENER *l = serving_listener(s);
        // No read BIO of its own but a serving listener means the datagrams arrive through the
        // listener's socket, so that socket is what the read side must wait on.
        if (rbio == nullptr && l != nullptr) {
            SSL *ls = &l->base;
            (void)kvrl_dtls_listener_pump(l);
            // The pump may just have moved datagrams from the socket to a queue. The socket would
            // then stay quiet although there is work, so the queues are looked at before any wait.
            if (records_queued(s) || kvrl_dtls_listener_has_incoming(ls)) {
                return Step::ready;
            }
            if (listener_has_notifier(l)) {
                if (!kvrl_rio_fd_poll_add(&w.fds, l->notifier.rfd, 1, 0) || !dtls_enter(w, ls)) {
                    return Step::failed;
                }
                // The same look again, now inside the section, closes the gap between the pump and
                // dtls_enter.
                if (records_queued(s) || kvrl_dtls_listener_has_incoming(ls)) {
                    return Step::ready;
                }
            }
            rbio = l->rbio;
            // Another task driving the listener may take this connection's
            // datagram off the socket and queue it, which wakes no one: the
            // wait ends at least this often to look at the queue again.
            const KVRL_TIME_VALUE look_again =
                add_sat(kvrl_time_now(), KVRL_TIME_VALUE(DTLS_WAIT_SLICE_MICROS) * 1000u);
            if (look_again < w.earliest) {
                w.earliest = look_again;
            }
        }
        if (socket_of(rbio, false, &rfd) <= 0) {
            return Step::failed;
        }
    }
    // Writing uses the connection's own write BIO even when a listener does its reading, so the
    // two descriptors may differ.
    if ((events & SSL_POLL_EVENT_W) != 0 && socket_of(SSL_get_write_bio(s), true, &wfd) <= 0) {
        return Step::failed;
    }
    if (!add_sockets(w, rfd, wfd)) {
        return Step::failed;
    }
    if (use_timeouts) {
        note_deadline(w, s);
    }
    return Step::next;
}

// Leaves every blocking section the round entered, then waits for the
// other waiters of those that ask for it.
void clean_up(WaitRecord &w, SSL_POLL_ENTRY *entries, size_t stride, size_t upto, const bool *entered) {
    // Two passes on purpose: every section, DTLS and QUIC, is left before the first wait for
    // others. This thread therefore never waits for other waiters while it still counts as one
    // itself.
    for (DtlsWait *d = w.dtls; d != nullptr; d = d->next) {
        d->wait_others = dtls_listener_poll_leave(d->listener, &d->generation);
    }
    for (size_t i = 0; i < upto; ++i) {
        // The flag is false for entries without a notifier, for null objects, and for those that
        // already left while being translated.
        if (!entered[i]) {
            continue;
        }
        kvrl_quic_leave_wait_section(object_of(entry_at(entries, stride, i)), &w.wctx);
    }
    kvrl_quic_reactor_wait_ctx_wait_pending(&w.wctx);
    while (DtlsWait *d = w.dtls) {
        w.dtls = d->next;
        if (d->wait_others) {
            dtls_listener_poll_wait(d->listener, d->generation);
        }
        kvrl::destroy(d);
    }
}

// A failed entry: 0x1 for it, 0 for every later one.
void fail_from(SSL_POLL_ENTRY *entries, size_t count, size_t stride, size_t i) {
    // Later entries are set to 0 so that the caller does not read stale results from an earlier
    // call in them.
    entry_at(entries, stride, i)->revents = SSL_POLL_EVENT_F;
    for (size_t j = i + 1; j < count; ++j) {
        entry_at(entries, stride, j)->revents = 0;
    }
}

// Writes revents for the entries in order and counts those that are not zero. A failing entry
// counts too: if entry 0 is ready, entry 1 idle and entry 2 fails, the count is 2, entry 2 holds
// SSL_POLL_EVENT_F and the later ones 0.
int poll_readout(SSL_POLL_ENTRY *entries, size_t count, size_t stride, int do_tick, size_t *result_count) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        SSL_POLL_ENTRY *e = entry_at(entries, stride, i);
        uint64_t rev = 0;
        bool ok = true;
        if (e->desc.kind != BIO_POLL_DESCRIPTOR_TYPE_SSL) {
            (void)refuse_descriptor(e, "poll_readout");
            ok = false;
        } else if (SSL *s = object_of(e); s == nullptr) {
            rev = 0;
        } else if (s->type == kind_dtls_listener) {
            ok = dtls_listener_poll_events(s, e->events, do_tick, &rev) == 1;
        } else if (is_dtls_connection(s)) {
            ok = dtls1_poll_events(s, e->events, do_tick, &rev) == 1;
        } else if (is_quic_pollable(s)) {
            ok = kvrl_quic_poll_object_events(s, e->events, do_tick, &rev) == 1;
        } else {
            KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_POLL_REQUEST_NOT_SUPPORTED, "%s",
                            "SSL_poll currently only supports QUIC and DTLS SSL objects");
            ok = false;
        }
        if (!ok) {
            fail_from(entries, count, stride, i);
            *result_count = n + 1;
            return 0;
        }
        e->revents = rev;
        if (rev != 0) {
            ++n;
        }
    }
    *result_count = n;
    return 1;
}

// Does one blocking round. A return of 1 does not say that anything is ready, only that it is time
// to read out again: an event was seen, a descriptor moved or a deadline passed. The revents
// fields are written only on failure of an entry.
int poll_translate(SSL_POLL_ENTRY *entries, size_t count, size_t stride, KVRL_TIME_VALUE deadline, int use_timeouts,
                   size_t *result_count) {
    WaitRecord w{};
    kvrl_quic_reactor_wait_ctx_init(&w.wctx);
    (void)kvrl_rio_fd_poll_init(&w.fds);
    w.earliest = kInfinite;
    // Which entries entered their reactor's blocking section.
    kvrl::OwnedBlock<bool> entered_block(static_cast<bool *>(KVRL_ZALLOC_ARRAY(count, sizeof(bool))));
    bool *entered = entered_block.get();
    if (entered == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        *result_count = 0;
        return 0;
    }
    Step outcome = Step::next;
    size_t i = 0;
    for (; i < count && outcome == Step::next; ++i) {
        SSL_POLL_ENTRY *e = entry_at(entries, stride, i);
        if (e->desc.kind != BIO_POLL_DESCRIPTOR_TYPE_SSL) {
            outcome = refuse_descriptor(e, "poll_translate");
            break;
        }
        SSL *s = object_of(e);
        if (s == nullptr) {
            continue;
        }
        if (is_quic_pollable(s)) {
            outcome = poll_translate_ssl_quic(w, s, e->events, use_timeouts != 0, &entered[i]);
        } else if (s->type == kind_dtls_listener) {
            outcome = poll_translate_ssl_dtls_listener(w, s, e->events);
        } else if (is_dtls_connection(s)) {
            outcome = translate_dtls_connection(w, s, e->events, use_timeouts != 0);
        } else if (s->type == kind_connection) {
            // A plain TLS connection has nothing to wait on here: the refusal
            // is recorded and the round goes on with the other entries.
            KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_POLL_REQUEST_NOT_SUPPORTED, "%s",
                            "SSL_poll currently only supports DTLS listeners for DTLS connections");
            continue;
        } else {
            KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_POLL_REQUEST_NOT_SUPPORTED, "%s",
                            "SSL_poll currently only supports QUIC SSL objects");
            outcome = Step::failed;
        }
        if (outcome != Step::next) {
            break;
        }
    }
    // A break skips the loop's increment, so i is the entry that stopped the round and must be
    // included in the clean-up, as it may have entered a section before stopping. With count 5 and
    // a stop at i = 2, three entries are covered.
    const size_t translated = i < count ? i + 1 : count;
    int ret = 1;
    if (outcome == Step::failed) {
        fail_from(entries, count, stride, i);
        clean_up(w, entries, stride, translated, entered);
        *result_count = 1;
        ret = 0;
    } else if (outcome == Step::ready) {
        clean_up(w, entries, stride, translated, entered);
        *result_count = 0;
    } else {
        // The caller's deadline and the objects' own timers compete here. If a timer is earlier,
        // the wait returns early so that SSL_poll can handle the timer and wait again.
        const KVRL_TIME_VALUE until = deadline < w.earliest ? deadline : w.earliest;
        ret = kvrl_rio_fd_poll_wait(&w.fds, until);
        // Runs whether or not the wait succeeded; ret keeps the wait's result, and a failed wait
        // still leaves its sections.
        clean_up(w, entries, stride, translated, entered);
        *result_count = 0;
    }
    kvrl_rio_fd_poll_release(&w.fds);
    kvrl_quic_reactor_wait_ctx_cleanup(&w.wctx);
    return ret;
}

}  // namespace

extern "C" {

// Blocks for a single object by wrapping it in a one-entry array. The entry and its revents are
// dropped, so after a return of 1 the caller has to check for itself whether the object is ready.
int kvrl_rio_block_on_object(SSL *s, uint64_t events, KVRL_TIME_VALUE deadline, int use_timeouts) {
    SSL_POLL_ENTRY e{};
    e.desc.kind = BIO_POLL_DESCRIPTOR_TYPE_SSL;
    e.desc.value.custom = s;
    e.events = events;
    size_t n = 0;
    return poll_translate(&e, 1, sizeof e, deadline, use_timeouts, &n);
}

int SSL_poll(SSL_POLL_ENTRY *entries, size_t count, size_t stride, const SSL_TIME_VALUE *timeout, uint64_t flags,
             size_t *result_count) {
    size_t n = 0;
    const auto done = [&](int r) {
        if (result_count != nullptr) {
            *result_count = n;
        }
        return r;
    };
    if (count == 0) {
        // With no entries the call is a plain sleep: 1 second and 500000 microseconds pause for
        // 1500 ms. A null timeout returns at once here, while with entries it means waiting
        // without limit.
        if (timeout != nullptr) {
            KVRL_pause_ms(static_cast<uint64_t>(timeout->seconds) * 1000 + timeout->microseconds / 1000);
        }
        return done(1);
    }
    if (entries == nullptr || stride < sizeof(SSL_POLL_ENTRY)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return done(0);
    }
    KVRL_TIME_VALUE deadline = kInfinite;
    if (timeout != nullptr) {
        const KVRL_TIME_VALUE wait = static_cast<KVRL_TIME_VALUE>(timeout->seconds) * 1000000000ULL +
                                     static_cast<KVRL_TIME_VALUE>(timeout->microseconds) * 1000ULL;
        // Zero is kept as a deadline of its own and means "read out once, never block". Other
        // timeouts become absolute, so repeated rounds do not stretch the total wait.
        deadline = wait == 0 ? 0 : add_sat(kvrl_time_now(), wait);
    }
    int do_tick = (flags & SSL_POLL_FLAG_NO_HANDLE_EVENT) == 0 ? 1 : 0;
    for (;;) {
        if (!poll_readout(entries, count, stride, do_tick, &n)) {
            return done(0);
        }
        // Running out of time is a success with a count of 0. The check comes after the readout,
        // so even an expired call reports what is ready.
        if (n > 0 || deadline == 0 || kvrl_time_now() >= deadline) {
            return done(1);
        }
        // SSL_POLL_FLAG_NO_HANDLE_EVENT covers just the first readout. After a blocking round the
        // incoming data and timers must be processed, or the same wake-up could repeat without any
        // progress.
        do_tick = 1;
        size_t m = 0;
        if (!poll_translate(entries, count, stride, deadline, 1, &m)) {
            n = m;
            return done(0);
        }
    }
}

}  // extern "C"
