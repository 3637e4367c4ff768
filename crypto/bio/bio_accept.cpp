// The accept BIO, which listens on a host:service and accepts connections
// one at a time.  It advances a state machine one step per call, so
// non-blocking callers can stop and resume.
#include "bio_conn_local.h"
#include "internal/err.h"

namespace kvrl::bio::conn {
namespace {

enum AcceptState : int32_t {
    ACCEPT_STATE_BEFORE = 1,
    ACCEPT_STATE_GET_ADDRESS = 2,
    ACCEPT_STATE_CREATE_SOCKET = 3,
    ACCEPT_STATE_LISTEN = 4,
    ACCEPT_STATE_ACCEPT = 5,
    ACCEPT_STATE_OK = 6,
};
using AcceptStep = Step<AcceptState>;

struct accept_state {
    AcceptState state = ACCEPT_STATE_BEFORE;
    int family = BIO_IPFAMILY_ANY;
    int listen_options = 0;
    int accepted_options = 0;
    bio::Buffer hostname;
    bio::Buffer service;
    int listen_socket = -1;
    own::BioAddrInfo address_list;
    const BIO_ADDRINFO *address_current = nullptr;
    BIO_ADDR local_address{};
    bio::Buffer local_host_text;
    bio::Buffer local_service_text;
    BIO_ADDR peer_addr{};
    bio::Buffer peer_host_text;
    bio::Buffer peer_service_text;
    own::Bio chain_template;
};

accept_state *astate(BIO *b) { return static_cast<accept_state *>(b->data); }

void close_listener(BIO *b, accept_state *a) {
    if (a->listen_socket != -1) {
        bridge_shutdown(a->listen_socket, sk::kShutRdWr);
        BIO_closesocket(a->listen_socket);
        a->listen_socket = -1;
        b->num = -1;
    }
}

// A step that fails ends the call with -1 and leaves the state as it is.
constexpr AcceptStep accept_failed(AcceptState state) { return {state, -1, true}; }

AcceptStep accept_before(accept_state *a) {
    if (a->hostname == nullptr && a->service == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_BIO, BIO_R_NO_ACCEPT_ADDR_OR_SERVICE_SPECIFIED, "hostname=%s, service=%s",
                        text_or_null(a->hostname.get()), text_or_null(a->service.get()));
        return accept_failed(ACCEPT_STATE_BEFORE);
    }
    a->local_host_text.reset();
    a->local_service_text.reset();
    a->peer_host_text.reset();
    a->peer_service_text.reset();
    return {ACCEPT_STATE_GET_ADDRESS, 1, false};
}

AcceptStep accept_get_address(accept_state *a) {
    const int family = socket_family(a->family);
    if (family < 0) {
        return accept_failed(ACCEPT_STATE_GET_ADDRESS);
    }
    a->address_current = nullptr;
    if (!look_up(a->hostname, a->service, BIO_LOOKUP_AS_SERVER, family, sk::kSockStream, a->address_list)) {
        return accept_failed(ACCEPT_STATE_GET_ADDRESS);
    }
    a->address_current = a->address_list.get();
    return {ACCEPT_STATE_CREATE_SOCKET, 1, false};
}

// An address whose socket cannot be made gives way to the next one, and
// its errors go with it.
AcceptStep accept_create_socket(BIO *b, accept_state *a) {
    const BIO_ADDRINFO *e = a->address_current;
    kvrl::err::Mark mark;
    const int s = BIO_socket(BIO_ADDRINFO_get_family(e), BIO_ADDRINFO_get_socktype(e), BIO_ADDRINFO_get_protocol(e));
    if (s != -1) {
        mark.keep();
        a->listen_socket = b->num = s;
        return {ACCEPT_STATE_LISTEN, 1, false};
    }
    a->address_current = BIO_ADDRINFO_get_next(e);
    if (a->address_current != nullptr) {
        mark.unwind();
        return {ACCEPT_STATE_CREATE_SOCKET, 1, false};
    }
    mark.keep();
    KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling socket(%s, %s)", text_or_null(a->hostname.get()),
                    text_or_null(a->service.get()));
    KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_CREATE_SOCKET);
    return accept_failed(ACCEPT_STATE_CREATE_SOCKET);
}

// The first call ends here, with the socket listening.
AcceptStep accept_listen(BIO *b, accept_state *a) {
    BIO_SOCKINFO info{&a->local_address};
    if (!BIO_listen(a->listen_socket, BIO_ADDRINFO_get_address(a->address_current), a->listen_options) ||
        !BIO_sock_info(a->listen_socket, BIO_SOCKINFO_LOCAL_ADDRESS, &info)) {
        BIO_closesocket(a->listen_socket);
        a->listen_socket = b->num = -1;
        return accept_failed(ACCEPT_STATE_LISTEN);
    }
    set_texts(&a->local_address, a->local_host_text, a->local_service_text);
    return {ACCEPT_STATE_ACCEPT, 1, true};
}

// A socket BIO over the accepted socket, behind a copy of the template
// chain when there is one; null (the socket closed) on failure.
BIO *connection_chain(BIO *b, accept_state *a, int s) {
    own::Bio conn(BIO_new_over_socket(s, BIO_CLOSE_ON_FREE));
    if (conn == nullptr) {
        BIO_closesocket(s);
        return nullptr;
    }
    conn->callback = b->callback;
    conn->callback_arg = b->callback_arg;
    if (a->chain_template == nullptr) {
        return conn.release();
    }
    BIO *copy = BIO_duplicate_chain(a->chain_template.get());
    if (copy == nullptr) {
        return nullptr;
    }
    return BIO_push(copy, conn.release());
}

// One connection, pushed behind the accept BIO; a listener without one
// waiting answers with a retry.
AcceptStep accept_accept(BIO *b, accept_state *a) {
    if (b->next != nullptr) {
        return {ACCEPT_STATE_OK, 1, false};
    }
    kvrl::bio::clear_retry(b);
    b->retry_reason = 0;
    a->peer_host_text.reset();
    a->peer_service_text.reset();
    const int s = BIO_accept_ex(a->listen_socket, &a->peer_addr, a->accepted_options);
    if (s < 0) {
        if (BIO_sock_result_retryable(s)) {
            kvrl::bio::set_retry_special(b);
            b->retry_reason = BIO_RETRY_REASON_ACCEPT;
            return accept_failed(ACCEPT_STATE_ACCEPT);
        }
        return {ACCEPT_STATE_ACCEPT, s, true};
    }
    BIO *chain = connection_chain(b, a, s);
    if (chain == nullptr) {
        return accept_failed(ACCEPT_STATE_ACCEPT);
    }
    BIO_push(b, chain);
    set_texts(&a->peer_addr, a->peer_host_text, a->peer_service_text);
    return {ACCEPT_STATE_OK, 1, true};
}

// Connected while the connection is behind the accept BIO; once the
// application has popped it, the next call accepts another.
AcceptStep accept_ok(BIO *b) {
    return b->next != nullptr ? AcceptStep{ACCEPT_STATE_OK, 1, true} : AcceptStep{ACCEPT_STATE_ACCEPT, 1, false};
}

AcceptStep accept_step(BIO *b, accept_state *a) {
    switch (a->state) {
    case ACCEPT_STATE_BEFORE:
        return accept_before(a);
    case ACCEPT_STATE_GET_ADDRESS:
        return accept_get_address(a);
    case ACCEPT_STATE_CREATE_SOCKET:
        return accept_create_socket(b, a);
    case ACCEPT_STATE_LISTEN:
        return accept_listen(b, a);
    case ACCEPT_STATE_ACCEPT:
        return accept_accept(b, a);
    case ACCEPT_STATE_OK:
        return accept_ok(b);
    default:
        return {a->state, 0, true};
    }
}

int acpt_state(BIO *b, accept_state *a) {
    for (;;) {
        const AcceptStep step = accept_step(b, a);
        a->state = step.next;
        if (step.stop) {
            return step.result;
        }
    }
}

int acpt_new(BIO *b) {
    b->num = -1;
    b->shutdown = 1;
    return bio::attach(b, kvrl::create<accept_state>(), 0);
}

int acpt_free(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    accept_state *a = astate(b);
    if (a == nullptr) {
        return 1;
    }
    // Without the close flag the listening socket stays open; the BIO's
    // own records go either way.
    if (b->shutdown) {
        close_listener(b, a);
    }
    kvrl::destroy(a);
    bio::detach(b);
    return 1;
}

// Reads and writes go to the accepted connection, accepting one first.
template <class F>
int on_connection(BIO *b, F io) {
    kvrl::bio::clear_retry(b);
    while (b->next == nullptr) {
        int r = acpt_state(b, astate(b));
        if (r <= 0) {
            return r;
        }
    }
    int r = io(b->next);
    BIO_copy_next_retry(b);
    return r;
}

int acpt_read(BIO *b, char *out, int outl) {
    return on_connection(b, [&](BIO *next) { return BIO_read(next, out, outl); });
}

int acpt_write(BIO *b, const char *in, int inl) {
    return on_connection(b, [&](BIO *next) { return BIO_write(next, in, inl); });
}

int acpt_puts(BIO *b, const char *text) {
    return on_connection(b, [&](BIO *next) { return BIO_write(next, text, kvrl::bio::text_length(text)); });
}

long acpt_ctrl(BIO *b, int cmd, long num, void *ptr) {
    accept_state *a = astate(b);
    switch (cmd) {
    case BIO_C_RESET:
        a->state = ACCEPT_STATE_BEFORE;
        close_listener(b, a);
        a->address_list.reset();
        a->address_current = nullptr;
        b->flags = 0;
        return 0;
    case BIO_C_EOF:
        return b->next != nullptr ? BIO_ctrl(b->next, cmd, num, ptr) : 0;
    case BIO_C_GET_CLOSE:
        return b->shutdown;
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_FLUSH:
    case BIO_C_DUP_STATE:
        return 1;
    case BIO_C_RUN_STATE_MACHINE:
        return acpt_state(b, a);
    case BIO_C_SET_NONBLOCKING:
        if (num != 0) {
            a->accepted_options |= BIO_SOCKOPT_NONBLOCK;
        } else {
            a->accepted_options &= ~BIO_SOCKOPT_NONBLOCK;
        }
        return 1;
    case BIO_C_SET_DESCRIPTOR:
        if (ptr == nullptr) {
            return 0;
        }
        a->listen_socket = b->num = *static_cast<int *>(ptr);
        a->state = ACCEPT_STATE_ACCEPT;
        b->init = 1;
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_GET_DESCRIPTOR:
        if (!b->init) {
            return -1;
        }
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = a->listen_socket;
        }
        return a->listen_socket;
    case BIO_C_SET_LISTEN_TARGET:
        if (ptr == nullptr) {
            if (num == 2) {
                a->listen_options &= ~BIO_SOCKOPT_NONBLOCK;
            } else if (num == 5) {
                a->listen_options &= ~BIO_SOCKOPT_FASTOPEN;
            }
            return 1;
        }
        switch (num) {
        case 0: {
            long r = set_hostserv(a->hostname, a->service, static_cast<const char *>(ptr), BIO_HOSTSERV_PREFER_SERVICE);
            if (r > 0) {
                b->init = 1;
            }
            return r;
        }
        case 1:
            if (!set_text(a->service, static_cast<const char *>(ptr))) {
                return 0;
            }
            b->init = 1;
            return 1;
        case 2:
            a->listen_options |= BIO_SOCKOPT_NONBLOCK;
            return 1;
        case 3:
            a->chain_template.reset(static_cast<BIO *>(ptr));
            return 1;
        case 4:
            a->family = *static_cast<const int *>(ptr);
            return 1;
        case 5:
            a->listen_options |= BIO_SOCKOPT_FASTOPEN;
            return 1;
        default:
            return 1;
        }
    case BIO_C_GET_LISTEN_TARGET: {
        if (!b->init) {
            return -1;
        }
        const char *const texts[] = {a->local_host_text.get(), a->local_service_text.get(), a->peer_host_text.get(),
                                     a->peer_service_text.get()};
        if (num >= 0 && num <= 3) {
            if (ptr == nullptr) {
                return -1;
            }
            *static_cast<const char **>(ptr) = texts[num];
            return 1;
        }
        return num == 4 ? family_selector(a->address_current, a->family) : -1;
    }
    case BIO_C_SET_LISTEN_OPTIONS:
        a->listen_options = static_cast<int>(num);
        return 1;
    case BIO_C_GET_LISTEN_OPTIONS:
        return a->listen_options;
    default:
        return 0;
    }
}

constexpr BIO_METHOD kAccept = {
    .type = BIO_TYPE_ACCEPT,
    .name = "socket accept",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = acpt_write,
    .bread_ex = bio_read_old_adapter,
    .bread = acpt_read,
    .bputs = acpt_puts,
    .ctrl = acpt_ctrl,
    .create = acpt_new,
    .destroy = acpt_free,
};

}  // namespace
}  // namespace kvrl::bio::conn

extern "C" {

const BIO_METHOD *BIO_s_acceptor(void) { return &kvrl::bio::conn::kAccept; }

BIO *BIO_new_acceptor(const char *host_port) {
    return kvrl::bio::conn::new_with_target(BIO_s_acceptor(), BIO_C_SET_LISTEN_TARGET, host_port);
}

}  // extern "C"
