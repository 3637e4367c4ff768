// The connect BIO, which turns a host:service text into a connected
// socket.  It advances a state machine one step per call, so non-blocking
// callers can stop and resume.
#include "bio_conn_local.h"
#include "internal/err.h"

namespace kvrl::bio::conn {
namespace {

enum ConnectState : int32_t {
    CONNECT_STATE_BEFORE = 1,
    CONNECT_STATE_GET_ADDRESS = 2,
    CONNECT_STATE_CREATE_SOCKET = 3,
    CONNECT_STATE_CONNECT = 4,
    CONNECT_STATE_OK = 5,
    CONNECT_STATE_BLOCKED = 6,
    CONNECT_STATE_ERROR = 7,
};
using ConnectStep = Step<ConnectState>;

struct connect_state {
    ConnectState state = CONNECT_STATE_BEFORE;
    int family = BIO_IPFAMILY_ANY;
    int socktype = sk::kSockStream;
    bio::Buffer hostname;
    bio::Buffer service;
    int options = 0;
    own::BioAddrInfo address_list;
    const BIO_ADDRINFO *address_current = nullptr;
    BIO_info_cb step_callback = nullptr;
    own::Bio datagram_bio;  // in datagram mode, over the connected socket
};

connect_state *cstate(BIO *b) { return static_cast<connect_state *>(b->data); }

void free_addresses(connect_state *c) {
    c->address_list.reset();
    c->address_current = nullptr;
}

void close_connect_socket(BIO *b) {
    if (b->num != -1) {
        BIO_closesocket(b->num);
        b->num = -1;
    }
}

// Each step takes the result so far (what the last step or the step
// callback answered) and passes it on unless it has one of its own.

ConnectStep connect_before(connect_state *c, int r) {
    if (c->hostname == nullptr && c->service == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_BIO, BIO_R_NO_HOSTNAME_OR_SERVICE_SPECIFIED, "hostname=%s service=%s",
                        text_or_null(c->hostname.get()), text_or_null(c->service.get()));
        return {CONNECT_STATE_BEFORE, r, true};
    }
    return {CONNECT_STATE_GET_ADDRESS, r, false};
}

ConnectStep connect_get_address(connect_state *c, int r) {
    const int family = socket_family(c->family);
    if (family < 0) {
        return {CONNECT_STATE_GET_ADDRESS, r, true};
    }
    free_addresses(c);
    if (!look_up(c->hostname, c->service, BIO_LOOKUP_AS_CLIENT, family, c->socktype, c->address_list)) {
        return {CONNECT_STATE_GET_ADDRESS, r, true};
    }
    c->address_current = c->address_list.get();
    return {CONNECT_STATE_CREATE_SOCKET, r, false};
}

ConnectStep connect_create_socket(BIO *b, connect_state *c) {
    const BIO_ADDRINFO *e = c->address_current;
    const int s = BIO_socket(BIO_ADDRINFO_get_family(e), BIO_ADDRINFO_get_socktype(e), BIO_ADDRINFO_get_protocol(e));
    if (s == -1) {
        KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling socket(%s, %s)", text_or_null(c->hostname.get()),
                        text_or_null(c->service.get()));
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_CREATE_SOCKET);
        return {CONNECT_STATE_CREATE_SOCKET, -1, true};
    }
    b->num = s;
    return {CONNECT_STATE_CONNECT, s, false};
}

// The socket is connected; in datagram mode a datagram BIO over it takes
// the I/O (a reconnect replaces the one of the old socket).
ConnectStep connect_done(BIO *b, connect_state *c, int r) {
    if (c->socktype != sk::kSockDgram) {
        return {CONNECT_STATE_OK, r, false};
    }
    c->datagram_bio.reset();
    c->datagram_bio.reset(BIO_new_datagram(b->num, BIO_NOCLOSE));
    return {c->datagram_bio != nullptr ? CONNECT_STATE_OK : CONNECT_STATE_ERROR, r, false};
}

// A refused address gives way to the next one, if there is one, and its
// errors go with it.
ConnectStep connect_connect(BIO *b, connect_state *c) {
    const BIO_ADDRINFO *e = c->address_current;
    kvrl::bio::clear_retry(b);
    kvrl::err::Mark mark;
    int options = c->options;
    if (BIO_ADDRINFO_get_socktype(e) == sk::kSockStream) {
        options |= BIO_SOCKOPT_KEEPALIVE;
    }
    const int r = BIO_connect(b->num, BIO_ADDRINFO_get_address(e), options);
    b->retry_reason = 0;
    if (r != 0) {
        mark.keep();
        return connect_done(b, c, r);
    }
    if (BIO_sock_result_retryable(0)) {
        kvrl::bio::set_retry_special(b);
        b->retry_reason = BIO_RETRY_REASON_CONNECT;
        mark.unwind();
        return {CONNECT_STATE_BLOCKED, 0, true};
    }
    if (BIO_ADDRINFO_get_next(e) != nullptr) {
        c->address_current = BIO_ADDRINFO_get_next(e);
        close_connect_socket(b);
        mark.unwind();
        return {CONNECT_STATE_CREATE_SOCKET, 0, false};
    }
    mark.keep();
    KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling connect(%s, %s)", text_or_null(c->hostname.get()),
                    text_or_null(c->service.get()));
    return {CONNECT_STATE_ERROR, 0, false};
}

// A connection in progress: the step looks at the socket without waiting
// and stays here until it is writable, so the call that resumes a pending
// connection returns once the connection is made or has failed.
ConnectStep connect_blocked(BIO *b, connect_state *c, int r) {
    if (BIO_socket_wait_until(b->num, 0, static_cast<unsigned int>(kvrl::bio::now_seconds())) == 0) {
        return {CONNECT_STATE_BLOCKED, r, false};
    }
    const int err = BIO_socket_pending_error(b->num);
    if (err == 0) {
        return connect_done(b, c, r);
    }
    kvrl::bio::clear_retry(b);
    c->address_current = BIO_ADDRINFO_get_next(c->address_current);
    if (c->address_current != nullptr) {
        close_connect_socket(b);
        return {CONNECT_STATE_CREATE_SOCKET, r, false};
    }
    KVRL_RAISE_DATA(ERR_LIB_SYS, err, "calling connect(%s, %s)", text_or_null(c->hostname.get()),
                    text_or_null(c->service.get()));
    KVRL_RAISE(ERR_LIB_BIO, BIO_R_NBIO_CONNECT_ERROR);
    // The socket reports its error only once: staying here, the next call
    // would find none and take the socket for connected.
    return {CONNECT_STATE_ERROR, 0, true};
}

ConnectStep connect_failed() {
    KVRL_RAISE(ERR_LIB_BIO, BIO_R_CONNECT_ERROR);
    return {CONNECT_STATE_ERROR, 0, true};
}

ConnectStep connect_step(BIO *b, connect_state *c, int r) {
    switch (c->state) {
    case CONNECT_STATE_BEFORE:
        return connect_before(c, r);
    case CONNECT_STATE_GET_ADDRESS:
        return connect_get_address(c, r);
    case CONNECT_STATE_CREATE_SOCKET:
        return connect_create_socket(b, c);
    case CONNECT_STATE_CONNECT:
        return connect_connect(b, c);
    case CONNECT_STATE_OK:
        return {CONNECT_STATE_OK, 1, true};
    case CONNECT_STATE_BLOCKED:
        return connect_blocked(b, c, r);
    case CONNECT_STATE_ERROR:
        return connect_failed();
    default:
        return {c->state, r, true};
    }
}

// Steps until one stops.  The step callback hears of every state reached
// and may stop the machine by answering 0; its answer becomes the result.
int conn_state(BIO *b, connect_state *c) {
    int r = -1;
    for (;;) {
        const ConnectStep step = connect_step(b, c, r);
        c->state = step.next;
        r = step.result;
        if (step.stop) {
            break;
        }
        if (c->step_callback != nullptr) {
            r = kvrl::call_app(c->step_callback, b, static_cast<int>(c->state), r);
            if (r == 0) {
                return 0;
            }
        }
    }
    return c->step_callback != nullptr ? kvrl::call_app(c->step_callback, b, static_cast<int>(c->state), r) : r;
}

int conn_new(BIO *b) {
    b->num = -1;
    return bio::attach(b, kvrl::create<connect_state>(), 0);
}

int conn_free(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    connect_state *c = cstate(b);
    if (c == nullptr) {
        return 1;
    }
    c->datagram_bio.reset();
    // Without the close flag the socket stays open; the BIO's own records
    // go either way.
    if (b->shutdown && b->num != -1) {
        if (c->state == CONNECT_STATE_OK) {
            bridge_shutdown(b->num, sk::kShutRdWr);
        }
        close_connect_socket(b);
    }
    kvrl::destroy(c);
    bio::detach(b);
    return 1;
}

// Runs the machine up to the connection; > 0 when connected.
int ensure_connected(BIO *b, connect_state *c, int *step) {
    *step = 0;
    if (c->state != CONNECT_STATE_OK) {
        *step = conn_state(b, c);
        if (*step <= 0) {
            return *step;
        }
    }
    return 1;
}

void take_datagram_retry(BIO *b, const BIO *dgram) {
    b->flags |= dgram->flags & (BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
}

int conn_read(BIO *b, char *out, int outl) {
    connect_state *c = cstate(b);
    int step;
    int r = ensure_connected(b, c, &step);
    if (r <= 0) {
        return r;
    }
    if (BIO *dgram = c->datagram_bio.get()) {
        kvrl::bio::clear_retry(b);
        r = BIO_read(dgram, out, outl);
        take_datagram_retry(b, dgram);
        return r;
    }
    if (out == nullptr || outl <= 0) {
        return step;
    }
    set_task_errno(0);
    b->flags &= ~BIO_FLAG_END_SEEN;
    r = bridge_recv(b->num, out, outl, 0);
    kvrl::bio::clear_retry(b);
    if (r <= 0) {
        if (BIO_sock_result_retryable(r)) {
            kvrl::bio::set_retry_read(b);
        } else if (r == 0) {
            b->flags |= BIO_FLAG_END_SEEN;
        }
    }
    return r;
}

int conn_write(BIO *b, const char *in, int inl) {
    connect_state *c = cstate(b);
    int step;
    int r = ensure_connected(b, c, &step);
    if (r <= 0) {
        return r;
    }
    if (BIO *dgram = c->datagram_bio.get()) {
        kvrl::bio::clear_retry(b);
        r = BIO_write(dgram, in, inl);
        take_datagram_retry(b, dgram);
        return r;
    }
    set_task_errno(0);
    r = bridge_send(b->num, in, inl, 0);
    kvrl::bio::clear_retry(b);
    if (r <= 0 && BIO_sock_result_retryable(r)) {
        kvrl::bio::set_retry_write(b);
    }
    return r;
}

int conn_puts(BIO *b, const char *text) { return conn_write(b, text, kvrl::bio::text_length(text)); }

int conn_gets(BIO *b, char *buf, int size) {
    if (buf == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (size < 1) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return -1;
    }
    *buf = '\0';
    connect_state *c = b != nullptr ? cstate(b) : nullptr;
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (c->state != CONNECT_STATE_OK) {
        int r = conn_state(b, c);
        if (r < 1) {
            return r;
        }
    }
    if (c->datagram_bio != nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return -1;
    }
    set_task_errno(0);
    b->flags &= ~BIO_FLAG_END_SEEN;
    char *p = buf;
    int r = 1;
    while (p - buf < size - 1) {
        r = bridge_recv(b->num, p, 1, 0);
        if (r < 1) {
            if (BIO_sock_result_retryable(r)) {
                kvrl::bio::set_retry_read(b);
            } else if (r == 0) {
                b->flags |= BIO_FLAG_END_SEEN;
            }
            break;
        }
        if (*p++ == '\n') {
            break;
        }
    }
    *p = '\0';
    // Bytes already taken are handed on even when the socket stopped
    // (retry) before the newline: they are gone from the socket.
    return r > 0 || p > buf || (b->flags & BIO_FLAG_END_SEEN) ? static_cast<int>(p - buf) : r;
}

int conn_mmsg(BIO *b, bool send, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t flags, size_t *processed) {
    if (b == nullptr) {
        *processed = 0;
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    connect_state *c = cstate(b);
    if (c->state != CONNECT_STATE_OK && conn_state(b, c) < 1) {
        *processed = 0;
        return 0;
    }
    if (c->datagram_bio == nullptr) {
        *processed = 0;
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return send ? BIO_sendmmsg(c->datagram_bio.get(), msg, stride, num_msg, flags, processed)
                : BIO_recvmmsg(c->datagram_bio.get(), msg, stride, num_msg, flags, processed);
}

int conn_sendmmsg(BIO *b, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t flags, size_t *processed) {
    return conn_mmsg(b, true, msg, stride, num_msg, flags, processed);
}

int conn_recvmmsg(BIO *b, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t flags, size_t *processed) {
    return conn_mmsg(b, false, msg, stride, num_msg, flags, processed);
}

long conn_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) {
    if (cmd != BIO_C_SET_INFO_CALLBACK) {
        return 0;
    }
    cstate(b)->step_callback = fp;
    return 1;
}

long copy_peer(const BIO_ADDR *addr, long num, void *ptr) {
    const size_t n = (num == 0 || num > 16) ? 16 : static_cast<size_t>(num);
    std::memcpy(ptr, addr, n);
    return static_cast<long>(n);
}

long conn_ctrl(BIO *b, int cmd, long num, void *ptr) {
    connect_state *c = cstate(b);
    switch (cmd) {
    case BIO_C_RESET:
        c->state = CONNECT_STATE_BEFORE;
        close_connect_socket(b);
        free_addresses(c);
        b->flags = 0;
        return 0;
    case BIO_C_EOF:
        return (b->flags & BIO_FLAG_END_SEEN) ? 1 : 0;
    case BIO_C_GET_CLOSE:
        return b->shutdown;
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_FLUSH:
        return 1;
    case BIO_C_DUP_STATE: {
        auto *copy = static_cast<BIO *>(ptr);
        if (c->hostname != nullptr) {
            BIO_ctrl(copy, BIO_C_SET_TARGET, 0, c->hostname.get());
        }
        if (c->service != nullptr) {
            BIO_ctrl(copy, BIO_C_SET_TARGET, 1, c->service.get());
        }
        BIO_int_ctrl(copy, BIO_C_SET_TARGET, 3, c->family);
        BIO_ctrl(copy, BIO_C_SET_CONNECT_OPTIONS, c->options, nullptr);
        BIO_callback_ctrl(copy, BIO_C_SET_INFO_CALLBACK, c->step_callback);
        return 1;
    }
    case BIO_C_GET_INFO_CALLBACK:
        if (ptr == nullptr) {
            return 0;
        }
        *static_cast<BIO_info_cb *>(ptr) = c->step_callback;
        return 1;
    case BIO_DGRAM_C_GET_PEER:
    case BIO_DGRAM_C_FIND_PEER:
        if (c->state != CONNECT_STATE_OK) {
            conn_state(b, c);
        }
        if (c->state <= CONNECT_STATE_GET_ADDRESS || c->address_current == nullptr ||
            BIO_ADDRINFO_get_address(c->address_current) == nullptr || ptr == nullptr) {
            return 0;
        }
        return copy_peer(BIO_ADDRINFO_get_address(c->address_current), num, ptr);
    case BIO_C_GET_READ_POLL:
    case BIO_C_GET_WRITE_POLL: {
        if (c->state != CONNECT_STATE_OK) {
            conn_state(b, c);
        }
        if (c->state <= CONNECT_STATE_GET_ADDRESS || ptr == nullptr) {
            return 0;
        }
        auto *h = static_cast<BIO_POLL_HANDLE *>(ptr);
        h->kind = BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD;
        h->value.fd = b->num;
        return 1;
    }
    case BIO_C_SET_TARGET:
        if (ptr == nullptr) {
            return 1;
        }
        b->init = 1;
        switch (num) {
        case 0:
            return set_hostserv(c->hostname, c->service, static_cast<const char *>(ptr), BIO_HOSTSERV_PREFER_HOST);
        case 1:
            return set_text(c->service, static_cast<const char *>(ptr)) ? 1 : 0;
        case 2: {
            const auto *addr = static_cast<const BIO_ADDR *>(ptr);
            bio::Buffer host(BIO_ADDR_host_text(addr, 1));
            bio::Buffer serv(BIO_ADDR_service_text(addr, 1));
            if (host == nullptr || serv == nullptr) {
                return 0;
            }
            c->hostname = std::move(host);
            c->service = std::move(serv);
            free_addresses(c);
            return 1;
        }
        case 3:
            c->family = *static_cast<const int *>(ptr);
            return 1;
        default:
            return 0;
        }
    case BIO_C_RUN_STATE_MACHINE:
        return c->state == CONNECT_STATE_OK ? 1 : conn_state(b, c);
    case BIO_C_SET_NONBLOCKING:
        if (num != 0) {
            c->options |= BIO_SOCKOPT_NONBLOCK;
        } else {
            c->options &= ~BIO_SOCKOPT_NONBLOCK;
        }
        return c->datagram_bio != nullptr ? BIO_ctrl(c->datagram_bio.get(), cmd, num, ptr) : 1;
    case BIO_C_GET_DESCRIPTOR:
        if (!b->init) {
            return -1;
        }
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = b->num;
        }
        return b->num;
    case BIO_C_GET_TARGET:
        if (ptr == nullptr) {
            return 0;
        }
        switch (num) {
        case 0:
            *static_cast<const char **>(ptr) = c->hostname.get();
            return 1;
        case 1:
            *static_cast<const char **>(ptr) = c->service.get();
            return 1;
        case 2:
            *static_cast<const BIO_ADDR **>(ptr) =
                c->address_current != nullptr ? BIO_ADDRINFO_get_address(c->address_current) : nullptr;
            return 1;
        case 3:
            return family_selector(c->address_current, c->family);
        case 4:
            return c->options;
        default:
            return 0;
        }
    case BIO_C_SET_CONNECT_OPTIONS:
        c->options = static_cast<int>(num);
        return 1;
    case BIO_C_SET_CONNECT_SOCKTYPE:
        if ((num != sk::kSockStream && num != sk::kSockDgram) || c->state > CONNECT_STATE_BEFORE) {
            return 0;
        }
        c->socktype = static_cast<int>(num);
        return 1;
    case BIO_C_GET_CONNECT_SOCKTYPE:
        return c->socktype;
    case BIO_C_GET_CONNECT_DGRAM_BIO:
        if (c->datagram_bio == nullptr || ptr == nullptr) {
            return 0;
        }
        *static_cast<BIO **>(ptr) = c->datagram_bio.get();
        return 1;
    default:
        return 0;
    }
}

constexpr BIO_METHOD kConnect = {
    .type = BIO_TYPE_CONNECT,
    .name = "socket connect",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = conn_write,
    .bread_ex = bio_read_old_adapter,
    .bread = conn_read,
    .bputs = conn_puts,
    .bgets = conn_gets,
    .ctrl = conn_ctrl,
    .create = conn_new,
    .destroy = conn_free,
    .callback_ctrl = conn_callback_ctrl,
    .sendmmsg = conn_sendmmsg,
    .recvmmsg = conn_recvmmsg,
};

}  // namespace
}  // namespace kvrl::bio::conn

extern "C" {

const BIO_METHOD *BIO_s_connector(void) { return &kvrl::bio::conn::kConnect; }

BIO *BIO_new_connector(const char *host_port) {
    return kvrl::bio::conn::new_with_target(BIO_s_connector(), BIO_C_SET_TARGET, host_port);
}

}  // extern "C"
