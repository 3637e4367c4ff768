// Blocking mode and polling of DTLS listeners and the connections they
// make.  Blocking support (a notifier and a condition variable) cannot be
// built on this platform, so the poller registration does nothing; a
// blocking accept, and a blocking accepted connection waiting for its
// datagram, wait on the read BIO's socket instead.
#include "d1_lib.h"
#include "d1_listener.h"
#include "quic/quic_obj_local.h"

#include "record/recordmethod.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/sockets.h"
#include "internal/threads.h"

namespace {

using kvrl::ssl::connection_of;

DTLS_LISTENER *as_listener(SSL *s) { return dtls_listener_from_object(s); }

// The DTLS state of a connection a listener made, or null.
DTLS_CONN_STATE *made_by_listener(SSL *s) {
    SSL_CONNECTION *sc = s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
    return sc != nullptr && sc->dtls_rx != nullptr ? sc->dtls_state : nullptr;
}

// The listener of a listener or of a listener-made connection.
DTLS_LISTENER *listener_of(SSL *s) {
    if (DTLS_LISTENER *l = as_listener(s)) {
        return l;
    }
    DTLS_CONN_STATE *d = made_by_listener(s);
    return d != nullptr ? d->listener : nullptr;
}

bool socket_read_bio(const DTLS_LISTENER *l) {
    if (l->rbio == nullptr) {
        return false;
    }
    BIO_POLL_HANDLE h{};
    return BIO_ctrl(l->rbio, BIO_C_GET_READ_POLL, 0, &h) > 0 && h.kind == BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD;
}

bool blocks(uint32_t mode) { return (mode & DTLS_MODE_MASK) != DTLS_MODE_NONBLOCKING; }

bool net_failed(DTLS_LISTENER *l) {
    kvrl::MutexLock hold(l->lock);
    return l->net_failed != 0 || l->rbio == nullptr;
}

}  // namespace

extern "C" {

int dtls_listener_wait_socket(BIO *b, int write, uint32_t micros) {
    BIO_POLL_HANDLE h{};
    const long got = b != nullptr ? BIO_ctrl(b, write ? BIO_C_GET_WRITE_POLL : BIO_C_GET_READ_POLL, 0, &h) : 0;
    if (got <= 0 || h.kind != BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD || h.value.fd < 0 || h.value.fd >= KVRL_FD_SETSIZE) {
        return -1;
    }
    kvrl_fd_set set;
    kvrl_fd_zero(&set);
    kvrl_fd_set_bit(h.value.fd, &set);
    kvrl_sock_timeval tv{static_cast<int32_t>(micros / 1000000), static_cast<int32_t>(micros % 1000000)};
    const int32_t r = bridge_select(h.value.fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
    return r > 0 ? 1 : (r == 0 ? 0 : -1);
}

int kvrl_dtls_set_blocking_mode(SSL *s, int mode) {
    DTLS_LISTENER *l = listener_of(s);
    if (l == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    DTLS_CONN_STATE *d = made_by_listener(s);
    uint32_t &word = d != nullptr ? d->blocking_mode : l->blocking_mode;
    if (mode == 0) {
        word = (word & ~DTLS_MODE_MASK) | DTLS_MODE_NONBLOCKING;
        return 1;
    }
    if (!socket_read_bio(l)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_UNSUPPORTED);
        return 0;
    }
    word = (word & ~DTLS_MODE_MASK) | DTLS_MODE_BLOCKING;
    return 1;
}

int dtls_get_blocking_mode(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    bool block = false;
    if (l != nullptr) {
        block = blocks(l->blocking_mode);
    } else if (s != nullptr && s->type == kvrl::ssl::kind_connection) {
        DTLS_CONN_STATE *d = made_by_listener(s);
        if (d == nullptr || d->listener == nullptr) {
            return -1;
        }
        if (connection_of(s)->dtls_driven) {
            return 0;
        }
        l = d->listener;
        block = (d->blocking_mode & DTLS_MODE_MASK) != 0 ? (d->blocking_mode & DTLS_MODE_MASK) == DTLS_MODE_BLOCKING
                                                         : blocks(l->blocking_mode);
    } else {
        return -1;
    }
    return block && socket_read_bio(l) ? 1 : 0;
}

int dtls1_should_block(SSL *s) { return dtls_get_blocking_mode(s) == 1 ? 1 : 0; }

int dtls_listener_work_pending(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    return l->work_pending != 0 && l->net_failed == 0 ? 1 : 0;
}

int dtls_listener_handle_events(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr || l->rbio == nullptr) {
        return 0;
    }
    const int r = kvrl_dtls_listener_pump(l);
    if (r < 0) {
        return -1;
    }
    if (r == 0) {
        return -1;
    }
    return r == 2 ? 1 : 0;
}

int dtls_listener_poll_events(SSL *s, uint64_t events, int do_work, uint64_t *revents) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        return 0;
    }
    if (do_work && l->rbio != nullptr) {
        (void)kvrl_dtls_listener_pump(l);
    }
    uint64_t out = 0;
    if ((events & DTLS_POLL_EVENT_IC) != 0 && dtls_listener_get_accept_queue_len(s) > 0) {
        out |= DTLS_POLL_EVENT_IC;
    }
    if ((events & DTLS_POLL_EVENT_R) != 0 && l->rbio != nullptr && BIO_ctrl(l->rbio, BIO_C_PENDING, 0, nullptr) > 0) {
        out |= DTLS_POLL_EVENT_R;
    }
    if (revents != nullptr) {
        *revents = out;
    }
    return 1;
}

int kvrl_dtls_listener_has_incoming(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    return l->net_failed == 0 && KOVREL_sk_count(l->accept_queue) > 0 ? 1 : 0;
}

// The readiness of a DTLS connection: readable when records wait in its
// record layer, or datagrams in its queue (a listener-made connection's,
// which the listener fills), or on its own socket; always writable (a
// datagram socket takes a write at any time; one that finds no room is a
// retry, or a wait in blocking mode); terminating once it failed or shut
// down.
int dtls1_poll_events(SSL *s, uint64_t events, int do_work, uint64_t *revents) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->dtls_state == nullptr) {
        return 0;
    }
    if (do_work) {
        if (DTLS_LISTENER *l = dtls1_listener_of(sc); l != nullptr && l->rbio != nullptr) {
            (void)kvrl_dtls_listener_pump(l);
        }
        // Its timers too: a retransmission due now goes out.
        (void)SSL_process_events(s);
    }
    uint64_t out = 0;
    if ((events & DTLS_POLL_EVENT_R) != 0) {
        bool readable = ssl_rlayer_has_processed_input(&sc->record_front) != 0 ||
                        ssl_rlayer_has_unprocessed_input(&sc->record_front) != 0 ||
                        (SSL_is_handshake_done(s) != 0 && dtls_rlayer_has_buffered_app_data(sc) != 0);
        if (!readable) {
            if (sc->dtls_rx != nullptr) {
                readable = dtls_record_rx_count(sc->dtls_rx) != 0;
            } else if (BIO *rbio = SSL_get_read_bio(s); rbio != nullptr) {
                BIO_POLL_HANDLE h{};
                readable = BIO_get_rpoll_descriptor(rbio, &h) > 0 && h.kind == BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD
                               ? BIO_socket_poll_now(h.value.fd, 1) > 0
                               : BIO_pending_bytes(rbio) > 0;
            }
        }
        if (readable) {
            out |= DTLS_POLL_EVENT_R;
        }
    }
    if ((events & DTLS_POLL_EVENT_W) != 0) {
        out |= DTLS_POLL_EVENT_W;
    }
    if ((events & (SSL_POLL_EVENT_F | SSL_POLL_EVENT_EC)) != 0 &&
        (SSL_classify_result(s, 0) == 1 || SSL_get_shutdown_state(s) != 0)) {
        out |= SSL_POLL_EVENT_EC;
    }
    *revents = out;
    return 1;
}

int dtls1_block_until_datagram(SSL_CONNECTION *sc) {
    DTLS_LISTENER *l = dtls1_listener_of(sc);
    if (l == nullptr || sc->dtls_rx == nullptr || sc->dtls_state == nullptr) {
        return 0;
    }
    for (;;) {
        if (net_failed(l)) {
            return 0;
        }
        if (dtls_record_rx_count(sc->dtls_rx) != 0) {
            return 1;
        }
        // A running retransmission timer bounds the wait.
        uint32_t slice = DTLS_WAIT_SLICE_MICROS;
        KVRL_TIME_VALUE left = 0;
        if (dtls1_timer_remaining(sc, &left)) {
            if (left == 0) {
                return 0;
            }
            const KVRL_TIME_VALUE micros = left / 1000 + 1;
            slice = micros < slice ? static_cast<uint32_t>(micros) : slice;
        }
        const int ready = dtls_listener_wait_socket(l->rbio, 0, slice);
        if (ready < 0) {
            return 0;
        }
        if (ready > 0 && kvrl_dgram_demux_receive(l->demux) == -2) {
            kvrl::MutexLock hold(l->lock);
            l->net_failed = 1;
            return 0;
        }
    }
}

int dtls1_wait_writable(SSL_CONNECTION *sc) {
    DTLS_LISTENER *l = dtls1_listener_of(sc);
    if (l == nullptr) {
        return 0;
    }
    {
        kvrl::MutexLock hold(l->lock);
        if (l->net_failed != 0) {
            return 0;
        }
    }
    // One poll of the connection for room to write, a slice at most: a
    // network that fails meanwhile (another task reading the socket finds
    // it dead) wakes no one, so it is looked at again before the send is
    // retried.  A slice that passes without room still answers 1: the
    // send is tried again and, finding no room, comes back.
    const KVRL_TIME_VALUE until = kvrl_time_now() + KVRL_TIME_VALUE(DTLS_WAIT_SLICE_MICROS) * 1000u;
    if (kvrl_rio_block_on_object(&sc->base, DTLS_POLL_EVENT_W, until, 0) == 0) {
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    return l->net_failed != 0 ? 0 : 1;
}

long dtls1_flush_write_bio(SSL_CONNECTION *sc) {
    for (;;) {
        const long r = sc->wbio != nullptr ? BIO_ctrl(sc->wbio, BIO_C_FLUSH, 0, nullptr) : 0;
        if (r > 0 || sc->wbio == nullptr || BIO_test_flags(sc->wbio, BIO_FLAGS_SHOULD_RETRY) == 0 ||
            sc->dtls_rx == nullptr || !dtls1_should_block(&sc->base) || !dtls1_wait_writable(sc)) {
            return r;
        }
    }
}

void dtls_listener_poll_enter(SSL *s) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr || (l->flags & DTLS_LISTENER_BLOCKING_SUPPORT) == 0) {
        return;
    }
    kvrl::MutexLock hold(l->lock);
    ++l->waiting_pollers;
}

int dtls_listener_poll_leave(SSL *s, uint64_t *generation) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr || (l->flags & DTLS_LISTENER_BLOCKING_SUPPORT) == 0) {
        return 0;
    }
    kvrl::MutexLock hold(l->lock);
    if (l->waiting_pollers > 0) {
        --l->waiting_pollers;
    }
    if (!l->notified) {
        return 0;
    }
    if (l->waiting_pollers > 0) {
        if (generation != nullptr) {
            *generation = l->wake_generation;
        }
        return 1;
    }
    kvrl_rio_notifier_clear(&l->notifier);
    l->notified = 0;
    ++l->wake_generation;
    kvrl_condvar_notify(l->condvar);
    return 0;
}

void dtls_listener_poll_wait(SSL *s, uint64_t generation) {
    DTLS_LISTENER *l = as_listener(s);
    if (l == nullptr || (l->flags & DTLS_LISTENER_BLOCKING_SUPPORT) == 0) {
        return;
    }
    kvrl::MutexLock hold(l->lock);
    while (l->notified && l->wake_generation == generation) {
        kvrl_condvar_wait(l->condvar, l->lock);
    }
}

void dtls_listener_poll_leave_and_wait(SSL *s) {
    uint64_t generation = 0;
    if (dtls_listener_poll_leave(s, &generation) != 0) {
        dtls_listener_poll_wait(s, generation);
    }
}

}  // extern "C"
