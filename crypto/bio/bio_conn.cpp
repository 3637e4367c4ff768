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
#include <utility>

namespace {

namespace sk = kvrl::sock;
namespace bio = kvrl::bio;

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

// Replaces the host and service texts by a host:service split, as the
// parser leaves them.
long set_hostserv(bio::Buffer &hostname, bio::Buffer &service, const char *text, int priority) {
    hostname.reset();
    char *host = nullptr;
    char *serv = service.get();
    const int r = BIO_parse_hostserv(text, &host, &serv, priority);
    hostname.reset(host);
    if (serv != service.get()) {
        service.reset(serv);
    }
    return r;
}

// Replaces a text by a copy of another; false when the copy cannot be made.
bool set_text(bio::Buffer &slot, const char *text) {
    char *copy = KVRL_STRDUP(text);
    if (copy == nullptr) {
        return false;
    }
    slot.reset(copy);
    return true;
}

// The numeric host and service texts of an address (both null when they
// cannot be made).
void set_texts(const BIO_ADDR *addr, bio::Buffer &host, bio::Buffer &service) {
    char *h = nullptr;
    char *s = nullptr;
    bio_addr_texts(addr, 1, &h, &s);
    host.reset(h);
    service.reset(s);
}

// Looks host and service up for the given use into list; false with the
// reason raised when nothing came back.
bool look_up(const bio::Buffer &hostname, const bio::Buffer &service, int use, int family, int socktype,
             bio::OwnedAddrInfo &list) {
    BIO_ADDRINFO *found = nullptr;
    const bool ok = BIO_lookup_basic(hostname.get(), service.get(), use, family, socktype, &found) != 0;
    list.reset(found);
    if (ok && found == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_LOOKUP_RETURNED_NOTHING);
        return false;
    }
    return ok;
}

// What one step of a state machine did: the state to be in next, the
// result so far, and whether the call ends here (the goal, a failure, or a
// condition the caller must wait out).
template <class State>
struct Step {
    State next;
    int result;
    bool stop;
};

// ---------------------------------------------------------------------------
// Connect BIO.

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
    bio::OwnedAddrInfo address_list;
    const BIO_ADDRINFO *address_current = nullptr;
    BIO_info_cb step_callback = nullptr;
    bio::OwnedBio datagram_bio;  // in datagram mode, over the connected socket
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
    ERR_place_mark();
    int options = c->options;
    if (BIO_ADDRINFO_get_socktype(e) == sk::kSockStream) {
        options |= BIO_SOCKOPT_KEEPALIVE;
    }
    const int r = BIO_connect(b->num, BIO_ADDRINFO_get_address(e), options);
    b->retry_reason = 0;
    if (r != 0) {
        ERR_drop_last_mark();
        return connect_done(b, c, r);
    }
    if (BIO_sock_result_retryable(0)) {
        kvrl::bio::set_retry_special(b);
        b->retry_reason = BIO_RETRY_REASON_CONNECT;
        ERR_unwind_to_mark();
        return {CONNECT_STATE_BLOCKED, 0, true};
    }
    if (BIO_ADDRINFO_get_next(e) != nullptr) {
        c->address_current = BIO_ADDRINFO_get_next(e);
        close_connect_socket(b);
        ERR_unwind_to_mark();
        return {CONNECT_STATE_CREATE_SOCKET, 0, false};
    }
    ERR_drop_last_mark();
    KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling connect(%s, %s)", text_or_null(c->hostname.get()),
                    text_or_null(c->service.get()));
    return {CONNECT_STATE_ERROR, 0, false};
}

// One look at the socket: a connection still in progress hands control
// back to the caller with a retry instead of spinning.
ConnectStep connect_blocked(BIO *b, connect_state *c, int r) {
    if (BIO_socket_poll_now(b->num, 0) == 0) {
        kvrl::bio::set_retry_special(b);
        b->retry_reason = BIO_RETRY_REASON_CONNECT;
        return {CONNECT_STATE_BLOCKED, 0, true};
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

// ---------------------------------------------------------------------------
// Accept BIO.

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
    bio::OwnedAddrInfo address_list;
    const BIO_ADDRINFO *address_current = nullptr;
    BIO_ADDR local_address{};
    bio::Buffer local_host_text;
    bio::Buffer local_service_text;
    BIO_ADDR peer_addr{};
    bio::Buffer peer_host_text;
    bio::Buffer peer_service_text;
    bio::OwnedBio chain_template;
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
    ERR_place_mark();
    const int s = BIO_socket(BIO_ADDRINFO_get_family(e), BIO_ADDRINFO_get_socktype(e), BIO_ADDRINFO_get_protocol(e));
    if (s != -1) {
        ERR_drop_last_mark();
        a->listen_socket = b->num = s;
        return {ACCEPT_STATE_LISTEN, 1, false};
    }
    a->address_current = BIO_ADDRINFO_get_next(e);
    if (a->address_current != nullptr) {
        ERR_unwind_to_mark();
        return {ACCEPT_STATE_CREATE_SOCKET, 1, false};
    }
    ERR_drop_last_mark();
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
    bio::OwnedBio conn(BIO_new_over_socket(s, BIO_CLOSE_ON_FREE));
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
