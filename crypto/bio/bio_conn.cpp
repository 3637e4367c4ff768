// The connect BIO, which turns a host:service text into a connected
// socket, and the accept BIO, which listens and accepts connections one at
// a time.  Both advance a state machine one step per call, so non-blocking
// callers can stop and resume.
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/strings.h"

#include <cstring>

namespace {

namespace sk = kvrl::sock;

const char *text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// The socket family for a family selector; -1 raises the reason.
int socket_family(int selector) {
    switch (selector) {
    case BIO_IPFAMILY_V6:
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNAVAILABLE_IP_FAMILY);
        return -1;
    case BIO_IPFAMILY_ANY:
        return BIO_AF_UNSPEC;
    case BIO_IPFAMILY_V4:
        return BIO_AF_INET;
    default:
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_IP_FAMILY);
        return -1;
    }
}

// The family selector of the entry in use, for the target queries.
long family_selector(const BIO_ADDRINFO *entry, int family) {
    const int f = entry != nullptr ? BIO_ADDRINFO_get_family(entry) : 0;
    if (f == 0) {
        return family;
    }
    return f == BIO_AF_INET ? BIO_IPFAMILY_V4 : -1;
}

// Replaces *slot by the text of a host:service split, as the parser leaves it.
long set_hostserv(char **hostname, char **service, const char *text, int priority) {
    char *old_service = *service;
    KVRL_FREE(*hostname);
    *hostname = nullptr;
    int r = BIO_parse_hostserv(text, hostname, service, priority);
    if (*service != old_service) {
        KVRL_FREE(old_service);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Connect BIO.

enum ConnectState {
    CONNECT_STATE_BEFORE = 1,
    CONNECT_STATE_GET_ADDRESS = 2,
    CONNECT_STATE_CREATE_SOCKET = 3,
    CONNECT_STATE_CONNECT = 4,
    CONNECT_STATE_OK = 5,
    CONNECT_STATE_BLOCKED = 6,
    CONNECT_STATE_ERROR = 7,
};

struct connect_state {
    int state;
    int family;
    int socktype;
    char *hostname;
    char *service;
    int options;
    BIO_ADDRINFO *address_list;
    const BIO_ADDRINFO *address_current;
    BIO_info_cb step_callback;
    BIO *datagram_bio;
};

connect_state *cstate(BIO *b) { return static_cast<connect_state *>(b->data); }

void free_addresses(connect_state *c) {
    BIO_ADDRINFO_release(c->address_list);
    c->address_list = nullptr;
    c->address_current = nullptr;
}

void close_connect_socket(BIO *b) {
    if (b->num != -1) {
        BIO_closesocket(b->num);
        b->num = -1;
    }
}

int conn_state(BIO *b, connect_state *c) {
    int r = -1;
    for (;;) {
        bool leave = false;
        bool connected = false;
        switch (c->state) {
        case CONNECT_STATE_BEFORE:
            if (c->hostname == nullptr && c->service == nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_BIO, BIO_R_NO_HOSTNAME_OR_SERVICE_SPECIFIED, "hostname=%s service=%s",
                                text_or_null(c->hostname), text_or_null(c->service));
                leave = true;
                break;
            }
            c->state = CONNECT_STATE_GET_ADDRESS;
            break;
        case CONNECT_STATE_GET_ADDRESS: {
            const int family = socket_family(c->family);
            if (family < 0) {
                leave = true;
                break;
            }
            free_addresses(c);
            if (!BIO_lookup_basic(c->hostname, c->service, BIO_LOOKUP_AS_CLIENT, family, c->socktype,
                                  &c->address_list)) {
                leave = true;
                break;
            }
            if (c->address_list == nullptr) {
                KVRL_RAISE(ERR_LIB_BIO, BIO_R_LOOKUP_RETURNED_NOTHING);
                leave = true;
                break;
            }
            c->address_current = c->address_list;
            c->state = CONNECT_STATE_CREATE_SOCKET;
            break;
        }
        case CONNECT_STATE_CREATE_SOCKET: {
            const BIO_ADDRINFO *e = c->address_current;
            r = BIO_socket(BIO_ADDRINFO_get_family(e), BIO_ADDRINFO_get_socktype(e), BIO_ADDRINFO_get_protocol(e));
            if (r == -1) {
                KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling socket(%s, %s)", text_or_null(c->hostname),
                                text_or_null(c->service));
                KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_CREATE_SOCKET);
                leave = true;
                break;
            }
            b->num = r;
            c->state = CONNECT_STATE_CONNECT;
            break;
        }
        case CONNECT_STATE_CONNECT: {
            const BIO_ADDRINFO *e = c->address_current;
            kvrl::bio::clear_retry(b);
            ERR_place_mark();
            int options = c->options;
            if (BIO_ADDRINFO_get_socktype(e) == sk::kSockStream) {
                options |= BIO_SOCKOPT_KEEPALIVE;
            }
            r = BIO_connect(b->num, BIO_ADDRINFO_get_address(e), options);
            b->retry_reason = 0;
            if (r != 0) {
                ERR_drop_last_mark();
                connected = true;
            } else if (BIO_sock_result_retryable(0)) {
                kvrl::bio::set_retry_special(b);
                c->state = CONNECT_STATE_BLOCKED;
                b->retry_reason = BIO_RETRY_REASON_CONNECT;
                ERR_unwind_to_mark();
                leave = true;
            } else if (BIO_ADDRINFO_get_next(e) != nullptr) {
                // The next address gets its chance; this one's errors go.
                c->address_current = BIO_ADDRINFO_get_next(e);
                close_connect_socket(b);
                c->state = CONNECT_STATE_CREATE_SOCKET;
                ERR_unwind_to_mark();
            } else {
                ERR_drop_last_mark();
                KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling connect(%s, %s)", text_or_null(c->hostname),
                                text_or_null(c->service));
                c->state = CONNECT_STATE_ERROR;
            }
            break;
        }
        case CONNECT_STATE_OK:
            r = 1;
            leave = true;
            break;
        case CONNECT_STATE_BLOCKED: {
            // One look at the socket: a connection still in progress hands
            // control back to the caller with a retry instead of spinning.
            if (BIO_socket_poll_now(b->num, 0) == 0) {
                kvrl::bio::set_retry_special(b);
                b->retry_reason = BIO_RETRY_REASON_CONNECT;
                r = 0;
                leave = true;
                break;
            }
            const int err = BIO_socket_pending_error(b->num);
            if (err == 0) {
                connected = true;
                break;
            }
            kvrl::bio::clear_retry(b);
            c->address_current = BIO_ADDRINFO_get_next(c->address_current);
            if (c->address_current != nullptr) {
                close_connect_socket(b);
                c->state = CONNECT_STATE_CREATE_SOCKET;
                break;
            }
            KVRL_RAISE_DATA(ERR_LIB_SYS, err, "calling connect(%s, %s)", text_or_null(c->hostname),
                            text_or_null(c->service));
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_NBIO_CONNECT_ERROR);
            // The socket reports its error only once: staying here, the
            // next call would find none and take the socket for connected.
            c->state = CONNECT_STATE_ERROR;
            r = 0;
            leave = true;
            break;
        }
        case CONNECT_STATE_ERROR:
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_CONNECT_ERROR);
            r = 0;
            leave = true;
            break;
        default:
            leave = true;
            break;
        }
        if (connected) {
            if (c->socktype == sk::kSockDgram) {
                // A reconnect replaces the datagram BIO of the old socket.
                BIO_free(c->datagram_bio);
                c->datagram_bio = BIO_new_datagram(b->num, BIO_NOCLOSE);
                c->state = c->datagram_bio != nullptr ? CONNECT_STATE_OK : CONNECT_STATE_ERROR;
            } else {
                c->state = CONNECT_STATE_OK;
            }
        }
        if (leave) {
            break;
        }
        if (c->step_callback != nullptr) {
            r = kvrl::call_app(c->step_callback, b, c->state, r);
            if (r == 0) {
                return 0;
            }
        }
    }
    if (c->step_callback != nullptr) {
        r = kvrl::call_app(c->step_callback, b, c->state, r);
    }
    return r;
}

int conn_new(BIO *b) {
    b->num = -1;
    b->flags = 0;
    b->init = 0;
    auto *c = static_cast<connect_state *>(KVRL_ZALLOC(sizeof(connect_state)));
    if (c == nullptr) {
        return 0;
    }
    c->state = CONNECT_STATE_BEFORE;
    c->family = BIO_IPFAMILY_ANY;
    c->socktype = sk::kSockStream;
    b->data = c;
    return 1;
}

int conn_free(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    connect_state *c = cstate(b);
    if (c == nullptr) {
        return 1;
    }
    BIO_free(c->datagram_bio);
    c->datagram_bio = nullptr;
    // Without the close flag the socket stays open; the BIO's own records
    // go either way.
    if (b->shutdown && b->num != -1) {
        if (c->state == CONNECT_STATE_OK) {
            bridge_shutdown(b->num, sk::kShutRdWr);
        }
        close_connect_socket(b);
    }
    KVRL_FREE(c->hostname);
    KVRL_FREE(c->service);
    BIO_ADDRINFO_release(c->address_list);
    KVRL_FREE(c);
    b->data = nullptr;
    b->init = 0;
    b->flags = 0;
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
    if (c->datagram_bio != nullptr) {
        kvrl::bio::clear_retry(b);
        r = BIO_read(c->datagram_bio, out, outl);
        take_datagram_retry(b, c->datagram_bio);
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
    if (c->datagram_bio != nullptr) {
        kvrl::bio::clear_retry(b);
        r = BIO_write(c->datagram_bio, in, inl);
        take_datagram_retry(b, c->datagram_bio);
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
    return r > 0 || (b->flags & BIO_FLAG_END_SEEN) ? static_cast<int>(p - buf) : r;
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
    return send ? BIO_sendmmsg(c->datagram_bio, msg, stride, num_msg, flags, processed)
                : BIO_recvmmsg(c->datagram_bio, msg, stride, num_msg, flags, processed);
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
            BIO_ctrl(copy, BIO_C_SET_TARGET, 0, c->hostname);
        }
        if (c->service != nullptr) {
            BIO_ctrl(copy, BIO_C_SET_TARGET, 1, c->service);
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
            return set_hostserv(&c->hostname, &c->service, static_cast<const char *>(ptr), BIO_HOSTSERV_PREFER_HOST);
        case 1: {
            char *copy = KVRL_STRDUP(static_cast<const char *>(ptr));
            if (copy == nullptr) {
                return 0;
            }
            KVRL_FREE(c->service);
            c->service = copy;
            return 1;
        }
        case 2: {
            const auto *addr = static_cast<const BIO_ADDR *>(ptr);
            char *host = BIO_ADDR_host_text(addr, 1);
            char *serv = BIO_ADDR_service_text(addr, 1);
            if (host == nullptr || serv == nullptr) {
                KVRL_FREE(host);
                KVRL_FREE(serv);
                return 0;
            }
            KVRL_FREE(c->hostname);
            KVRL_FREE(c->service);
            c->hostname = host;
            c->service = serv;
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
        return c->datagram_bio != nullptr ? BIO_ctrl(c->datagram_bio, cmd, num, ptr) : 1;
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
            *static_cast<const char **>(ptr) = c->hostname;
            return 1;
        case 1:
            *static_cast<const char **>(ptr) = c->service;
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
        *static_cast<BIO **>(ptr) = c->datagram_bio;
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

// ---------------------------------------------------------------------------
// Accept BIO.

enum AcceptState {
    ACCEPT_STATE_BEFORE = 1,
    ACCEPT_STATE_GET_ADDRESS = 2,
    ACCEPT_STATE_CREATE_SOCKET = 3,
    ACCEPT_STATE_LISTEN = 4,
    ACCEPT_STATE_ACCEPT = 5,
    ACCEPT_STATE_OK = 6,
};

struct accept_state {
    int state;
    int family;
    int listen_options;
    int accepted_options;
    char *hostname;
    char *service;
    int listen_socket;
    BIO_ADDRINFO *address_list;
    const BIO_ADDRINFO *address_current;
    BIO_ADDR local_address;
    char *local_host_text;
    char *local_service_text;
    BIO_ADDR peer_addr;
    char *peer_host_text;
    char *peer_service_text;
    BIO *chain_template;
};

accept_state *astate(BIO *b) { return static_cast<accept_state *>(b->data); }

void free_texts(char **a, char **b) {
    KVRL_FREE(*a);
    KVRL_FREE(*b);
    *a = nullptr;
    *b = nullptr;
}

void close_listener(BIO *b, accept_state *a) {
    if (a->listen_socket != -1) {
        bridge_shutdown(a->listen_socket, sk::kShutRdWr);
        BIO_closesocket(a->listen_socket);
        a->listen_socket = -1;
        b->num = -1;
    }
}

int acpt_state(BIO *b, accept_state *a) {
    for (;;) {
        switch (a->state) {
        case ACCEPT_STATE_BEFORE:
            if (a->hostname == nullptr && a->service == nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_BIO, BIO_R_NO_ACCEPT_ADDR_OR_SERVICE_SPECIFIED, "hostname=%s, service=%s",
                                text_or_null(a->hostname), text_or_null(a->service));
                return -1;
            }
            free_texts(&a->local_host_text, &a->local_service_text);
            free_texts(&a->peer_host_text, &a->peer_service_text);
            a->state = ACCEPT_STATE_GET_ADDRESS;
            break;
        case ACCEPT_STATE_GET_ADDRESS: {
            const int family = socket_family(a->family);
            if (family < 0) {
                return -1;
            }
            BIO_ADDRINFO_release(a->address_list);
            a->address_list = nullptr;
            a->address_current = nullptr;
            if (!BIO_lookup_basic(a->hostname, a->service, BIO_LOOKUP_AS_SERVER, family, sk::kSockStream,
                                  &a->address_list)) {
                return -1;
            }
            if (a->address_list == nullptr) {
                KVRL_RAISE(ERR_LIB_BIO, BIO_R_LOOKUP_RETURNED_NOTHING);
                return -1;
            }
            a->address_current = a->address_list;
            a->state = ACCEPT_STATE_CREATE_SOCKET;
            break;
        }
        case ACCEPT_STATE_CREATE_SOCKET: {
            const BIO_ADDRINFO *e = a->address_current;
            ERR_place_mark();
            int s = BIO_socket(BIO_ADDRINFO_get_family(e), BIO_ADDRINFO_get_socktype(e), BIO_ADDRINFO_get_protocol(e));
            if (s == -1) {
                a->address_current = BIO_ADDRINFO_get_next(e);
                if (a->address_current != nullptr) {
                    ERR_unwind_to_mark();
                    break;
                }
                ERR_drop_last_mark();
                KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling socket(%s, %s)", text_or_null(a->hostname),
                                text_or_null(a->service));
                KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_CREATE_SOCKET);
                return -1;
            }
            ERR_drop_last_mark();
            a->listen_socket = b->num = s;
            a->state = ACCEPT_STATE_LISTEN;
            break;
        }
        case ACCEPT_STATE_LISTEN: {
            BIO_SOCKINFO info{&a->local_address};
            if (!BIO_listen(a->listen_socket, BIO_ADDRINFO_get_address(a->address_current), a->listen_options) ||
                !BIO_sock_info(a->listen_socket, BIO_SOCKINFO_LOCAL_ADDRESS, &info)) {
                BIO_closesocket(a->listen_socket);
                a->listen_socket = b->num = -1;
                return -1;
            }
            free_texts(&a->local_host_text, &a->local_service_text);
            bio_addr_texts(&a->local_address, 1, &a->local_host_text, &a->local_service_text);
            a->state = ACCEPT_STATE_ACCEPT;
            return 1;  // the first call only prepares the listening socket
        }
        case ACCEPT_STATE_ACCEPT: {
            if (b->next != nullptr) {
                a->state = ACCEPT_STATE_OK;
                break;
            }
            kvrl::bio::clear_retry(b);
            b->retry_reason = 0;
            free_texts(&a->peer_host_text, &a->peer_service_text);
            int s = BIO_accept_ex(a->listen_socket, &a->peer_addr, a->accepted_options);
            if (s < 0) {
                if (BIO_sock_result_retryable(s)) {
                    kvrl::bio::set_retry_special(b);
                    b->retry_reason = BIO_RETRY_REASON_ACCEPT;
                    return -1;
                }
                return s;
            }
            BIO *conn = BIO_new_over_socket(s, BIO_CLOSE_ON_FREE);
            if (conn == nullptr) {
                BIO_closesocket(s);
                return -1;
            }
            conn->callback = b->callback;
            conn->callback_arg = b->callback_arg;
            BIO *chain = conn;
            if (a->chain_template != nullptr) {
                BIO *copy = BIO_duplicate_chain(a->chain_template);
                if (copy == nullptr) {
                    BIO_free(conn);
                    return -1;
                }
                chain = BIO_push(copy, conn);
            }
            BIO_push(b, chain);
            bio_addr_texts(&a->peer_addr, 1, &a->peer_host_text, &a->peer_service_text);
            a->state = ACCEPT_STATE_OK;
            return 1;
        }
        case ACCEPT_STATE_OK:
            if (b->next != nullptr) {
                return 1;
            }
            a->state = ACCEPT_STATE_ACCEPT;  // the application took the connection
            break;
        default:
            return 0;
        }
    }
}

int acpt_new(BIO *b) {
    b->flags = 0;
    b->init = 0;
    b->num = -1;
    auto *a = static_cast<accept_state *>(KVRL_ZALLOC(sizeof(accept_state)));
    if (a == nullptr) {
        return 0;
    }
    a->listen_socket = -1;
    a->family = BIO_IPFAMILY_ANY;
    a->state = ACCEPT_STATE_BEFORE;
    b->data = a;
    b->shutdown = 1;
    return 1;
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
    KVRL_FREE(a->hostname);
    KVRL_FREE(a->service);
    BIO_ADDRINFO_release(a->address_list);
    free_texts(&a->local_host_text, &a->local_service_text);
    free_texts(&a->peer_host_text, &a->peer_service_text);
    BIO_free(a->chain_template);
    KVRL_FREE(a);
    b->data = nullptr;
    b->init = 0;
    b->flags = 0;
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
        BIO_ADDRINFO_release(a->address_list);
        a->address_list = nullptr;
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
            long r =
                set_hostserv(&a->hostname, &a->service, static_cast<const char *>(ptr), BIO_HOSTSERV_PREFER_SERVICE);
            if (r > 0) {
                b->init = 1;
            }
            return r;
        }
        case 1: {
            char *copy = KVRL_STRDUP(static_cast<const char *>(ptr));
            if (copy == nullptr) {
                return 0;
            }
            KVRL_FREE(a->service);
            a->service = copy;
            b->init = 1;
            return 1;
        }
        case 2:
            a->listen_options |= BIO_SOCKOPT_NONBLOCK;
            return 1;
        case 3:
            BIO_free(a->chain_template);
            a->chain_template = static_cast<BIO *>(ptr);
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
        char *const texts[] = {a->local_host_text, a->local_service_text, a->peer_host_text, a->peer_service_text};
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

extern "C" {

const BIO_METHOD *BIO_s_connector(void) { return &kConnect; }
const BIO_METHOD *BIO_s_acceptor(void) { return &kAccept; }

BIO *BIO_new_connector(const char *host_port) {
    BIO *b = BIO_new(BIO_s_connector());
    if (b == nullptr) {
        return nullptr;
    }
    if (BIO_ctrl(b, BIO_C_SET_TARGET, 0, const_cast<char *>(host_port)) == 0) {
        BIO_free(b);
        return nullptr;
    }
    return b;
}

BIO *BIO_new_acceptor(const char *host_port) {
    BIO *b = BIO_new(BIO_s_acceptor());
    if (b == nullptr) {
        return nullptr;
    }
    if (BIO_ctrl(b, BIO_C_SET_LISTEN_TARGET, 0, const_cast<char *>(host_port)) <= 0) {
        BIO_free(b);
        return nullptr;
    }
    return b;
}

}  // extern "C"
