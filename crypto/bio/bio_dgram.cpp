// The datagram BIO over a UDP socket of the task's socket library: one
// datagram per write, one per read, and the controls that DTLS and QUIC
// use (peer, timeouts, read deadline, MTU figures, peek mode, capabilities).
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"

#include <climits>
#include <cstring>

namespace {

namespace sk = kvrl::sock;
namespace en = kvrl::errnum;

constexpr kvrl_socklen kAddrLen = 16;
constexpr uint64_t kNanos = 1000000000u;
// Without IPv6 the MTU figures are those of IPv4 and UDP.
constexpr long kFallbackMtu = 576 - 20 - 8;
constexpr long kMtuOverhead = 20 + 8;
// A datagram BIO over a socket can take a destination and report the
// source of what it receives; local addresses it has none of.
constexpr long kEffectiveCaps = BIO_DGRAM_CAPS_ACCEPTS_DESTINATION | BIO_DGRAM_CAPS_REPORTS_SOURCE;

struct dgram_state {
    BIO_ADDR peer;  // destination of unconnected writes, sender of the last read
    BIO_ADDR local_address;
    int connected;
    int last_error;  // the error number of the last retryable failure
    int mtu;
    KVRL_TIME_VALUE read_deadline;          // nanoseconds since 1970; 0: none
    KVRL_TIME_VALUE saved_receive_timeout;  // nanoseconds; 0: none
    int peek_mode;
};

dgram_state *dstate(BIO *b) { return static_cast<dgram_state *>(b->data); }

kvrl_sock_timeval to_timeval(uint64_t ns) {
    // Whole microseconds, rounded up.
    uint64_t v = ns > UINT64_MAX - 999 ? UINT64_MAX : ns + 999;
    uint64_t sec = v / kNanos;
    return {sec > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sec), static_cast<int32_t>((v % kNanos) / 1000)};
}

bool set_receive_timeout(BIO *b, uint64_t ns) {
    kvrl_sock_timeval tv = ns == 0 ? kvrl_sock_timeval{0, 0} : to_timeval(ns);
    if (bridge_setsockopt(b->num, sk::kSolSocket, sk::kSoRcvTimeo, &tv, sizeof tv) != 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "setsockopt");
        return false;
    }
    return true;
}

// Shortens the socket's receive timeout to what is left of the deadline.
void dgram_adjust_rcv_timeout(BIO *b) {
    dgram_state *d = dstate(b);
    kvrl_sock_timeval tv{};
    kvrl_socklen len = sizeof tv;
    if (bridge_getsockopt(b->num, sk::kSolSocket, sk::kSoRcvTimeo, &tv, &len) != 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "getsockopt");
    } else {
        d->saved_receive_timeout =
            uint64_t(tv.tv_sec < 0 ? 0 : tv.tv_sec) * kNanos + uint64_t(tv.tv_usec < 0 ? 0 : tv.tv_usec) * 1000u;
    }
    const KVRL_TIME_VALUE now = kvrl_time_now();
    uint64_t left = d->read_deadline > now ? d->read_deadline - now : 0;
    if (left < 1000) {
        left = 1000;
    }
    if (!(d->saved_receive_timeout != 0 && d->saved_receive_timeout < left)) {
        set_receive_timeout(b, left);
    }
}

// Gives the socket its own receive timeout back after a read.
void dgram_reset_rcv_timeout(BIO *b) { set_receive_timeout(b, dstate(b)->saved_receive_timeout); }

void record_retry(BIO *b, dgram_state *d, bool read) {
    const int err = get_task_errno();
    if (BIO_dgram_retryable_error(err)) {
        read ? kvrl::bio::set_retry_read(b) : kvrl::bio::set_retry_write(b);
        d->last_error = err;
    }
}

// Ready once it is given a socket.
int dgram_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<dgram_state>(), 0); }

int dgram_read(BIO *b, char *out, int outl) {
    if (out == nullptr || outl <= 0) {
        return 0;
    }
    dgram_state *d = dstate(b);
    set_task_errno(0);
    BIO_ADDR sender;
    BIO_ADDR_clear(&sender);
    if (d->read_deadline != 0) {
        dgram_adjust_rcv_timeout(b);
    }
    kvrl_socklen len = kAddrLen;
    int r = bridge_recvfrom(b->num, out, outl, d->peek_mode ? sk::kMsgPeek : 0, bio_addr_sockaddr_out(&sender), &len);
    const int err = get_task_errno();
    // An unconnected socket answers whoever wrote last, as a server on one
    // socket must; through the control, so that a BIO callback sees it.  A
    // caller that wants one fixed peer connects its socket: the kernel then
    // drops everyone else's datagrams.
    if (!d->connected && r >= 0) {
        BIO_ctrl(b, BIO_DGRAM_C_SET_PEER, 0, &sender);
    }
    kvrl::bio::clear_retry(b);
    if (r == -1) {
        record_retry(b, d, true);
    }
    if (d->read_deadline != 0) {
        dgram_reset_rcv_timeout(b);
    }
    set_task_errno(err);
    return r;
}

int dgram_write(BIO *b, const char *in, int inl) {
    dgram_state *d = dstate(b);
    set_task_errno(0);
    int r = d->connected ? bridge_send(b->num, in, inl, 0)
                         : bridge_sendto(b->num, in, inl, 0, bio_addr_sockaddr(&d->peer), kAddrLen);
    kvrl::bio::clear_retry(b);
    if (r == 0 || r == -1) {
        record_retry(b, d, false);
        // A datagram too big for the path is kept for the MTU control.
        if (r == -1 && get_task_errno() == en::kEMSGSIZE) {
            d->last_error = en::kEMSGSIZE;
        }
    }
    return r;
}

int dgram_puts(BIO *b, const char *text) { return dgram_write(b, text, kvrl::bio::text_length(text)); }

int checked_len(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// One datagram per call.  A failure, would-block included, is a system
// error with the error number, which BIO_err_is_non_fatal classifies.
// A retryable one also asks for a retry, as a read or write does: a
// non-blocking send without room must reach SSL_get_error as a wish to
// write, not as a failed system call.
void mmsg_failed(BIO *b, bool read) {
    const int err = get_task_errno();
    kvrl::bio::clear_retry(b);
    record_retry(b, dstate(b), read);
    KVRL_RAISE(ERR_LIB_SYS, err);
}

int dgram_recvmmsg(BIO *b, BIO_MSG *msg, size_t, size_t num_msg, uint64_t, size_t *processed) {
    *processed = 0;
    if (num_msg == 0) {
        return 1;
    }
    if (msg->local != nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_LOCAL_ADDR_NOT_AVAILABLE);
        return 0;
    }
    set_task_errno(0);  // an empty datagram raises error number 0, not a stale one
    kvrl_socklen len = kAddrLen;
    int r = bridge_recvfrom(b->num, msg->data, checked_len(msg->data_len), 0,
                            msg->peer != nullptr ? bio_addr_sockaddr_out(msg->peer) : nullptr,
                            msg->peer != nullptr ? &len : nullptr);
    if (r > 0) {
        msg->data_len = static_cast<size_t>(r);
        msg->flags = 0;
        *processed = 1;
        return 1;
    }
    mmsg_failed(b, true);
    return 0;
}

int dgram_sendmmsg(BIO *b, BIO_MSG *msg, size_t, size_t num_msg, uint64_t, size_t *processed) {
    *processed = 0;
    if (num_msg == 0) {
        return 1;
    }
    if (msg->local != nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_LOCAL_ADDR_NOT_AVAILABLE);
        return 0;
    }
    set_task_errno(0);
    int r = bridge_sendto(b->num, msg->data, checked_len(msg->data_len), 0,
                          msg->peer != nullptr ? bio_addr_sockaddr(msg->peer) : nullptr,
                          msg->peer != nullptr ? kAddrLen : 0);
    if (r > 0) {
        msg->data_len = static_cast<size_t>(r);
        msg->flags = 0;
        *processed = 1;
        return 1;
    }
    mmsg_failed(b, false);
    return 0;
}

long copy_address(const BIO_ADDR *addr, long num, void *ptr) {
    const size_t n = (num == 0 || num > 16) ? 16 : static_cast<size_t>(num);
    std::memcpy(ptr, addr, n);
    return static_cast<long>(n);
}

long set_timeout(BIO *b, int option, const void *ptr) {
    if (bridge_setsockopt(b->num, sk::kSolSocket, option, ptr, sizeof(kvrl_sock_timeval)) != 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "setsockopt");
        return -1;
    }
    return 0;
}

long get_timeout(BIO *b, int option, void *ptr, const char *size_message) {
    kvrl_socklen len = sizeof(kvrl_sock_timeval);
    if (bridge_getsockopt(b->num, sk::kSolSocket, option, ptr, &len) != 0) {
        KVRL_RAISE_SOCKET(get_task_errno(), "getsockopt");
        return -1;
    }
    if (len != static_cast<kvrl_socklen>(sizeof(kvrl_sock_timeval))) {
        KVRL_RAISE_DATA(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR, "%s", size_message);
        return -1;
    }
    return static_cast<long>(sizeof(kvrl_sock_timeval));
}

long non_negative(long v) { return v < 0 ? -1 : v; }

long dgram_ctrl(BIO *b, int cmd, long num, void *ptr) {
    dgram_state *d = dstate(b);
    switch (cmd) {
    case BIO_C_GET_CLOSE:
        return non_negative(b->shutdown);
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(num);
        return 1;
    case BIO_C_FLUSH:
    case BIO_C_DUP_STATE:
        return 1;
    case BIO_DGRAM_C_CONNECT:
    case BIO_DGRAM_C_SET_PEER:
        if (ptr == nullptr) {
            return 0;
        }
        bio_addr_from_sockaddr(&d->peer, bio_addr_sockaddr(static_cast<const BIO_ADDR *>(ptr)));
        return 1;
    case BIO_DGRAM_C_SET_CONNECTED:
        if (ptr != nullptr) {
            d->connected = 1;
            bio_addr_from_sockaddr(&d->peer, bio_addr_sockaddr(static_cast<const BIO_ADDR *>(ptr)));
        } else {
            d->connected = 0;
            BIO_ADDR_clear(&d->peer);
        }
        return 1;
    case BIO_DGRAM_C_SET_RECV_TIMEOUT:
        return set_timeout(b, sk::kSoRcvTimeo, ptr);
    case BIO_DGRAM_C_GET_RECV_TIMEOUT:
        return get_timeout(b, sk::kSoRcvTimeo, ptr, "Unexpected getsockopt(SO_RCVTIMEO) return size");
    case BIO_DGRAM_C_SET_SEND_TIMEOUT:
        return set_timeout(b, sk::kSoSndTimeo, ptr);
    case BIO_DGRAM_C_GET_SEND_TIMEOUT:
        return get_timeout(b, sk::kSoSndTimeo, ptr, "Unexpected getsockopt(SO_SNDTIMEO) return size");
    case BIO_DGRAM_C_RECV_TIMER_EXPIRED:
    case BIO_DGRAM_C_SEND_TIMER_EXPIRED:
        if (d->last_error == en::kEWOULDBLOCK) {
            d->last_error = 0;
            return 1;
        }
        return 0;
    case 39:  // an MTU query of kinds this socket does not have
    case 48:
        return -1;
    case BIO_DGRAM_C_GET_MTU:
        return d->mtu;
    case BIO_DGRAM_C_SET_MTU:
        d->mtu = static_cast<int>(num);
        return non_negative(num);
    case BIO_DGRAM_C_MTU_EXCEEDED:
        if (d->last_error == en::kEMSGSIZE) {
            d->last_error = 0;
            return 1;
        }
        return 0;
    case BIO_DGRAM_C_SET_NEXT_TIMEOUT: {
        if (ptr == nullptr) {
            return 0;
        }
        kvrl_sock_timeval tv;
        std::memcpy(&tv, ptr, sizeof tv);
        const int64_t ns = int64_t(tv.tv_sec) * int64_t(kNanos) + int64_t(tv.tv_usec) * 1000;
        d->read_deadline = ns > 0 ? static_cast<KVRL_TIME_VALUE>(ns) : 0;
        return 1;
    }
    case BIO_DGRAM_C_GET_PEER:
        return ptr != nullptr ? copy_address(&d->peer, num, ptr) : 0;
    case BIO_DGRAM_C_GET_FALLBACK_MTU:
        return kFallbackMtu;
    case BIO_DGRAM_C_GET_MTU_OVERHEAD:
        return kMtuOverhead;
    case 50:  // the older number of the peek switch
    case BIO_DGRAM_C_SET_PEEK_MODE:
        d->peek_mode = static_cast<int>(num);
        return 1;
    case BIO_DGRAM_C_GET_LOCAL_ADDR_ENABLE:
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = 0;
        }
        return 1;
    case BIO_DGRAM_C_GET_EFFECTIVE_CAPS:
        return kEffectiveCaps;
    case BIO_C_GET_READ_POLL:
    case BIO_C_GET_WRITE_POLL: {
        if (ptr == nullptr) {
            return 0;
        }
        auto *h = static_cast<BIO_POLL_HANDLE *>(ptr);
        h->kind = BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD;
        h->value.fd = b->num;
        return 1;
    }
    case BIO_DGRAM_C_FIND_PEER: {
        if (ptr == nullptr) {
            return 0;
        }
        if (d->peer.sin.sin_family != 0) {
            return copy_address(&d->peer, num, ptr);
        }
        BIO_ADDR asked;
        BIO_ADDR_clear(&asked);
        kvrl_socklen len = kAddrLen;
        if (bridge_getpeername(b->num, bio_addr_sockaddr_out(&asked), &len) != 0 || asked.sin.sin_family == 0) {
            return 0;
        }
        return copy_address(&asked, num, ptr);
    }
    case BIO_C_SET_NONBLOCKING:
        return BIO_socket_nbio(b->num, num != 0) ? 1 : 0;
    case BIO_C_SET_DESCRIPTOR: {
        if (ptr == nullptr) {
            return 0;
        }
        kvrl_bio_release_socket(b);
        b->num = *static_cast<int *>(ptr);
        b->shutdown = static_cast<int>(num);
        b->init = 1;
        kvrl_socklen len = kAddrLen;
        if (bridge_getsockname(b->num, bio_addr_sockaddr_out(&d->local_address), &len) != 0) {
            BIO_ADDR_clear(&d->local_address);
        }
        BIO_ADDR asked;
        BIO_ADDR_clear(&asked);
        len = kAddrLen;
        if (bridge_getpeername(b->num, bio_addr_sockaddr_out(&asked), &len) == 0) {
            d->peer = asked;
            d->connected = 1;
        }
        return 1;
    }
    case BIO_C_GET_DESCRIPTOR:
        if (!b->init) {
            return -1;
        }
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = b->num;
        }
        return non_negative(b->num);
    default:
        return 0;
    }
}

constexpr BIO_METHOD kDatagram = {
    .type = BIO_TYPE_DATAGRAM,
    .name = "datagram socket",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = dgram_write,
    .bread_ex = bio_read_old_adapter,
    .bread = dgram_read,
    .bputs = dgram_puts,
    .ctrl = dgram_ctrl,
    .create = dgram_new,
    .destroy = kvrl::bio::free_socket_kind<dgram_state>,
    .sendmmsg = dgram_sendmmsg,
    .recvmmsg = dgram_recvmmsg,
};

}  // namespace

extern "C" {

const BIO_METHOD *BIO_s_datagram(void) { return &kDatagram; }

BIO *BIO_new_datagram(int fd, int close_flag) { return kvrl::bio::new_over_descriptor(&kDatagram, fd, close_flag); }

int BIO_dgram_retryable_error(int error) {
    switch (error) {
    case en::kEINTR:
    case en::kEWOULDBLOCK:
    case en::kEINPROGRESS:
    case en::kEALREADY:
        return 1;
    default:
        return 0;
    }
}

}  // extern "C"
