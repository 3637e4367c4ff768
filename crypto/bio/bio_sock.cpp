// Socket calls over the task's socket library, the classification of
// socket errors into retryable conditions and failures, and the socket BIO
// over a connected stream socket.
//
// Every failure of the socket library is reported as a system error with
// the task's error number and the call's name, followed where it matters by
// a BIO reason; a call that would block reports nothing.
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"

#include <climits>

namespace {

namespace sk = kvrl::sock;
namespace en = kvrl::errnum;

// The address length passed to connect and bind, and the room offered to accept and getsockname.
constexpr kvrl_socklen kAddrLen = 16;
constexpr int kListenBacklog = 5;

// Hands back the library's own result, 0 on success, and raises nothing; callers that want an
// error on the queue raise it themselves.
int set_int_option(int sock, int level, int name, int32_t value) {
    return bridge_setsockopt(sock, level, name, &value, sizeof value);
}

// Keep-alive and no-delay, as connect and listen set them.
bool set_stream_options(int sock, int options) {
    // An option whose bit is clear is left as the socket has it, not switched off. The errno is
    // read straight after the failing call, before anything else can change it.
    if ((options & BIO_SOCKOPT_KEEPALIVE) && set_int_option(sock, sk::kSolSocket, sk::kSoKeepAlive, 1) != 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "setsockopt");
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_KEEPALIVE);
        return false;
    }
    if ((options & BIO_SOCKOPT_NODELAY) && set_int_option(sock, sk::kIpProtoTcp, sk::kTcpNoDelay, 1) != 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "setsockopt");
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_NODELAY);
        return false;
    }
    return true;
}

// Waits for one socket to become readable or writable and returns the select result: positive when
// ready, 0 on timeout, -1 on failure.
int select_one(int sock, int for_read, int32_t seconds) {
    // The set has one bit per descriptor below KVRL_FD_SETSIZE, so a larger number would write
    // outside it. The unsigned cast catches negative values in the same test: -1 becomes
    // 4294967295.
    if (static_cast<unsigned>(sock) >= static_cast<unsigned>(KVRL_FD_SETSIZE)) {
        return -1;
    }
    kvrl_fd_set set;
    kvrl_fd_zero(&set);
    kvrl_fd_set_bit(sock, &set);
    kvrl_sock_timeval tv{seconds, 0};
    // The first argument is the highest descriptor in the set plus one, not a count of sockets.
    return bridge_select(sock + 1, for_read ? &set : nullptr, for_read ? nullptr : &set, nullptr, &tv);
}

// Socket BIO.

struct socket_state {
    // Stored and handed back by the target controls when num is 2; a new descriptor clears it.
    BIO_ADDR fastopen_peer;
    // Passed to every send of this BIO. It starts from the created state and stays in force when
    // the descriptor is replaced.
    int32_t send_flags;
};

socket_state *state(BIO *b) { return static_cast<socket_state *>(b->data); }

// Ready once it is given a socket.
int sock_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<socket_state>(), 0); }

// Returns the byte count, 0 at the end of the stream, or -1. After a -1 the retry flag tells "try
// again" from a real failure.
int sock_read(BIO *b, char *out, int outl) {
    if (out == nullptr || outl <= 0) {
        return 0;
    }
    // Cleared so that an error left by an earlier call is not taken for this one's.
    set_task_errno(0);
    b->flags &= ~BIO_FLAG_END_SEEN;
    int r = bridge_recv(b->num, out, outl, 0);
    kvrl::bio::clear_retry(b);
    if (r > 0) {
        return r;
    }
    // A receive of 0 bytes into a non-empty buffer means the peer has finished sending. The flag
    // is what BIO_C_EOF reports until the next read clears it.
    if (r == 0) {
        b->flags |= BIO_FLAG_END_SEEN;
        return 0;
    }
    if (r == -1 && BIO_sock_retryable_error(get_task_errno())) {
        kvrl::bio::set_retry_read(b);
    }
    return r;
}

int sock_write(BIO *b, const char *in, int inl) {
    set_task_errno(0);
    int r = bridge_send(b->num, in, inl, state(b)->send_flags);
    kvrl::bio::clear_retry(b);
    // A result of 0 is tested too, but it becomes a retry only if the send set a retryable error,
    // because the errno was zeroed beforehand.
    if ((r == 0 || r == -1) && BIO_sock_retryable_error(get_task_errno())) {
        kvrl::bio::set_retry_write(b);
    }
    return r;
}

int sock_puts(BIO *b, const char *text) { return sock_write(b, text, kvrl::bio::text_length(text)); }

long sock_ctrl(BIO *b, int cmd, long num, void *ptr) {
    socket_state *s = state(b);
    switch (cmd) {
    case BIO_C_EOF:
        return (b->flags & BIO_FLAG_END_SEEN) ? 1 : 0;
    case BIO_C_GET_CLOSE:
        return b->shutdown;
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_FLUSH:
    case BIO_C_DUP_STATE:
        return 1;
    case BIO_C_GET_READ_POLL:
    case BIO_C_GET_WRITE_POLL: {
        // Without a descriptor there is nothing to poll, so the handle is left untouched.
        if (!b->init || ptr == nullptr) {
            return 0;
        }
        auto *h = static_cast<BIO_POLL_HANDLE *>(ptr);
        h->kind = BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD;
        h->value.fd = b->num;
        return 1;
    }
    case BIO_C_SET_TARGET:
        // Of the target numbers only 2, the fast-open peer, is kept here; the others answer 0, and
        // BIO_C_GET_TARGET follows the same rule.
        if (num == 2 && ptr != nullptr) {
            return bio_addr_from_sockaddr(&s->fastopen_peer, bio_addr_sockaddr(static_cast<const BIO_ADDR *>(ptr)));
        }
        return 0;
    case BIO_C_SET_DESCRIPTOR:
        if (ptr == nullptr) {
            return 0;
        }
        // The old socket must go before num is overwritten, or its descriptor would be lost. It is
        // closed only if the BIO owned it. For example, a BIO owning socket 5 that is given 7 with
        // num 0 closes 5, then uses 7 without ever closing it. The release may clear init, so init
        // is set after it.
        kvrl_bio_release_socket(b);
        b->num = *static_cast<int *>(ptr);
        b->init = 1;
        b->shutdown = static_cast<int>(num);
        BIO_ADDR_clear(&s->fastopen_peer);
        return 1;
    case BIO_C_GET_DESCRIPTOR:
        // An unset descriptor answers -1, since 0 could be a real socket number.
        if (!b->init) {
            return -1;
        }
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = b->num;
        }
        return b->num;
    case BIO_C_GET_TARGET:
        // The caller receives a pointer into this BIO's state, not a copy, so it lasts only as
        // long as the state and changes with it.
        if (num == 2 && ptr != nullptr) {
            *static_cast<BIO_ADDR **>(ptr) = &s->fastopen_peer;
            return 1;
        }
        return 0;
    case BIO_C_SET_SEND_FLAGS:
        s->send_flags = static_cast<int32_t>(num);
        return 1;
    default:
        return 0;
    }
}

// Slots that are not named, such as bgets, are null: this BIO has no line reads.
constexpr BIO_METHOD kSocket = {
    .type = BIO_TYPE_SOCKET,
    .name = "socket",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = sock_write,
    .bread_ex = bio_read_old_adapter,
    .bread = sock_read,
    .bputs = sock_puts,
    .ctrl = sock_ctrl,
    .create = sock_new,
    .destroy = kvrl::bio::free_socket_kind<socket_state>,
};

}  // namespace

extern "C" {

int BIO_socket(int domain, int socktype, int protocol) {
    if (BIO_socket_startup() != 1) {
        return -1;
    }
    int s = bridge_socket(domain, socktype, protocol);
    if (s == -1) {
        KVRL_RAISE_SOCKET(get_task_errno(), "socket");
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_CREATE_SOCKET);
        return -1;
    }
    return s;
}

// Returns 1 once connected and 0 otherwise. A 0 covers both a failure and a connect still in
// progress; only the failure leaves errors on the queue, and BIO_sock_result_retryable(-1) tells
// them apart while the errno is fresh.
int BIO_connect(int sock, const BIO_ADDR *addr, int options) {
    if (sock == -1) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_SOCKET);
        return 0;
    }
    // The mode is set either way, so leaving out BIO_SOCKOPT_NONBLOCK makes the socket blocking.
    // It has to come before the connect, which would otherwise wait or not according to the old
    // mode.
    if (!BIO_socket_nbio(sock, (options & BIO_SOCKOPT_NONBLOCK) != 0) || !set_stream_options(sock, options)) {
        return 0;
    }
    if (bridge_connect(sock, bio_addr_sockaddr(addr), kAddrLen) != -1) {
        return 1;
    }
    if (BIO_sock_result_retryable(-1)) {
        return 0;  // in progress on a non-blocking socket
    }
    KVRL_RAISE_SOCKET(get_task_errno(), "connect");
    KVRL_RAISE(ERR_LIB_BIO, BIO_R_CONNECT_ERROR);
    return 0;
}

int BIO_bind(int sock, const BIO_ADDR *addr, int options) {
    if (sock == -1) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_SOCKET);
        return 0;
    }
    // Address reuse is consulted when the address is bound, so it has to be set first.
    if ((options & BIO_SOCKOPT_REUSEADDR) && set_int_option(sock, sk::kSolSocket, sk::kSoReuseAddr, 1) != 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "setsockopt");
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_REUSEADDR);
        return 0;
    }
    if (bridge_bind(sock, bio_addr_sockaddr(addr), kAddrLen) != 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "bind");
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_BIND_SOCKET);
        return 0;
    }
    return 1;
}

// Prepares a socket for incoming traffic: mode and stream options, then the bind, then the listen
// for socket types that take connections.
int BIO_listen(int sock, const BIO_ADDR *addr, int options) {
    if (sock == -1) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_SOCKET);
        return 0;
    }
    int32_t type = 0;
    kvrl_socklen len = sizeof type;
    // A reply of another size is refused as well, because type would then not hold a whole value.
    if (bridge_getsockopt(sock, sk::kSolSocket, sk::kSoType, &type, &len) != 0 || len != sizeof type) {
        KVRL_RAISE_SOCKET(get_task_errno(), "getsockopt");
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_GETTING_SOCKTYPE);
        return 0;
    }
    // Each of these steps raises its own errors, so nothing is added here. The first failure stops
    // the rest.
    if (!BIO_socket_nbio(sock, (options & BIO_SOCKOPT_NONBLOCK) != 0) || !set_stream_options(sock, options) ||
        !BIO_bind(sock, addr, options)) {
        return 0;
    }
    if (type == sk::kSockDgram) {
        return 1;  // a datagram socket only binds
    }
    if (bridge_listen(sock, kListenBacklog) == -1) {
        KVRL_RAISE_SOCKET(get_task_errno(), "listen");
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNABLE_TO_LISTEN_SOCKET);
        return 0;
    }
    return 1;
}

int BIO_accept_ex(int accept_sock, BIO_ADDR *addr, int options) {
    BIO_ADDR scratch;
    // The peer address is always collected; a caller that passes null has it dropped with the
    // scratch copy.
    BIO_ADDR *peer = addr != nullptr ? addr : &scratch;
    kvrl_socklen len = kAddrLen;
    int s = bridge_accept(accept_sock, bio_addr_sockaddr_out(peer), &len);
    if (s != -1) {
        // The mode of the accepted socket is set explicitly from options. If that fails the socket
        // is closed here, because the caller gets only -1 and could not close it.
        if (!BIO_socket_nbio(s, (options & BIO_SOCKOPT_NONBLOCK) != 0)) {
            bridge_close(s);
            return -1;
        }
        return s;
    }
    // No connection waiting on a non-blocking socket gives -1 with nothing on the error queue.
    if (BIO_sock_result_retryable(s)) {
        return -1;
    }
    KVRL_RAISE_SOCKET(get_task_errno(), "accept");
    KVRL_RAISE(ERR_LIB_BIO, BIO_R_ACCEPT_ERROR);
    return -1;
}

// Closes the descriptor only when the BIO owns it (shutdown) and has one (init). A BIO that does
// not own its socket keeps init and flags as they are.
void kvrl_bio_release_socket(BIO *b) {
    if (b->shutdown) {
        if (b->init) {
            BIO_closesocket(b->num);
        }
        b->init = 0;
        b->flags = 0;
    }
}

int BIO_closesocket(int sock) {
    if (sock < 0) {
        return 0;
    }
    return bridge_close(sock) < 0 ? 0 : 1;
}

int BIO_socket_ioctl(int sock, long type, void *arg) {
    int r = bridge_ioctl(sock, static_cast<uint32_t>(type), arg);
    if (r < 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "ioctlsocket");
    }
    return r;
}

// The ioctl takes the mode through a pointer, hence the local copy. Any non-zero mode turns
// non-blocking on, and a failure is raised by BIO_socket_ioctl.
int BIO_socket_nbio(int sock, int mode) {
    int32_t m = mode;
    return BIO_socket_ioctl(sock, static_cast<long>(sk::kFionbio), &m) == 0 ? 1 : 0;
}

// Reports failure only by its result; unlike the connect and listen path it puts nothing on the
// error queue.
int BIO_set_tcp_ndelay(int sock, int turn_on) {
    return set_int_option(sock, sk::kIpProtoTcp, sk::kTcpNoDelay, turn_on) == 0 ? 1 : 0;
}

int BIO_sock_info(int sock, int type, BIO_SOCKINFO *info) {
    if (type != BIO_SOCKINFO_LOCAL_ADDRESS) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNKNOWN_INFO_TYPE);
        return 0;
    }
    kvrl_socklen len = kAddrLen;
    if (bridge_getsockname(sock, bio_addr_sockaddr_out(info->addr), &len) == -1) {
        KVRL_RAISE_SOCKET(get_task_errno(), "getsockname");
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_GETSOCKNAME_ERROR);
        return 0;
    }
    // The call writes no more than the room given but reports the full length, so a larger len
    // means the address was cut.
    if (len > kAddrLen) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_GETSOCKNAME_TRUNCATED_ADDRESS);
        return 0;
    }
    return 1;
}

// The deadline is an absolute time in seconds. With deadline 103 and the clock at 100, it waits up
// to 3 seconds; a deadline equal to now polls once, and one already past gives 0 without looking
// at the socket.
int BIO_socket_wait_until(int sock, int for_read, unsigned int deadline) {
    if (static_cast<unsigned>(sock) >= static_cast<unsigned>(KVRL_FD_SETSIZE)) {
        return -1;
    }
    // A deadline of 0 means none is set: the answer is 1 at once, without waiting.
    if (deadline == 0) {
        return 1;
    }
    const auto now = static_cast<unsigned int>(kvrl::bio::now_seconds());
    if (deadline < now) {
        return 0;
    }
    // The select's seconds are signed: a wait longer than that can hold is
    // cut to the longest it can.
    const unsigned int left = deadline - now;
    return select_one(sock, for_read, left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left));
}

// A timeout of zero seconds makes the select return at once with the present state.
int BIO_socket_poll_now(int sock, int for_read) { return select_one(sock, for_read, 0); }

// EINPROGRESS, EALREADY and ENOTCONN count as retryable because a connection still being set up
// gives them.
int BIO_sock_retryable_error(int error) {
    switch (error) {
    case en::kEINTR:
    case en::kEWOULDBLOCK:
    case en::kEINPROGRESS:
    case en::kEALREADY:
    case en::kENOTCONN:
        return 1;
    default:
        return 0;
    }
}

// Only 0 and -1 can stand for a blocked call; a positive result is success whatever the errno
// holds. Call it directly after the socket call, since it reads the current errno.
int BIO_sock_result_retryable(int result) {
    if (result != 0 && result != -1) {
        return 0;
    }
    return BIO_sock_retryable_error(get_task_errno());
}

const BIO_METHOD *BIO_s_socket(void) { return &kSocket; }

BIO *BIO_new_over_socket(int sock, int close_flag) {
    return kvrl::bio::new_over_descriptor(&kSocket, sock, close_flag);
}

}  // extern "C"
