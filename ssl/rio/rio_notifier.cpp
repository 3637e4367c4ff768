// The socket-pair notifier over loopback TCP.
#include "rio_notifier.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bio.h"
#include "internal/err.h"
#include "internal/platform.h"

#include <cstring>

namespace en = kvrl::errnum;

namespace kvrl::rio {

// Compares family, port and address field by field rather than the whole structure, so length and
// padding bytes cannot cause a false mismatch.
bool notifier_peer_matches(const kvrl_sockaddr_in &accepted, const kvrl_sockaddr_in &own) {
    return accepted.sin_family == kvrl::sock::kAfInet && own.sin_family == kvrl::sock::kAfInet &&
           accepted.sin_port == own.sin_port && accepted.sin_addr.s_addr == own.sin_addr.s_addr;
}

kvrl_sockaddr_in notifier_listen_address() {
    kvrl_sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    // The port stays 0 from the memset, so bind picks a free one.
    a.sin_len = sizeof(a);
    a.sin_family = kvrl::sock::kAfInet;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(&a.sin_addr.s_addr, loopback, 4);  // network byte order
    return a;
}

}  // namespace kvrl::rio

namespace {

int create_socket(int family, int type, int protocol) {
    const int s = BIO_socket(family, type, protocol);
    if (s == -1) {
        KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling BIO_socket()");
    }
    return s;
}

kvrl_sockaddr *as_sockaddr(kvrl_sockaddr_in *a) { return reinterpret_cast<kvrl_sockaddr *>(a); }

void close_if_open(int s) {
    if (s >= 0) {
        BIO_closesocket(s);
    }
}

}  // namespace

int kvrl_rio_notifier_init(RIO_SOCKET_NOTIFIER *nfy) {
    int lfd = -1;
    int wfd = -1;
    int rfd = -1;
    // Raised under this function's name, not the lambda's.
    const auto fail = [&](const char *call) {
        // The error number is read before the sockets are closed, since closing may change it.
        // Descriptors not yet opened are still -1 and are skipped.
        kvrl_err_raise(ERR_LIB_SYS, get_task_errno(), __FILE__, __LINE__, "kvrl_rio_notifier_init", "calling %s()",
                       call);
        close_if_open(lfd);
        close_if_open(wfd);
        close_if_open(rfd);
        return 0;
    };

    lfd = create_socket(kvrl::sock::kAfInet, kvrl::sock::kSockStream, kvrl::sock::kIpProtoTcp);
    if (lfd == -1) {
        return fail("create_socket");
    }
    // Loopback only: a listener on the any-address would take a
    // connection from any host that can reach this one.
    kvrl_sockaddr_in addr = kvrl::rio::notifier_listen_address();
    kvrl_socklen len = sizeof(addr);
    if (bridge_bind(lfd, as_sockaddr(&addr), sizeof(addr)) != 0) {
        return fail("bind");
    }
    // Reads back the port that bind chose; addr is then the address the write side connects to.
    if (bridge_getsockname(lfd, as_sockaddr(&addr), &len) != 0) {
        return fail("getsockname");
    }
    if (bridge_listen(lfd, 1) != 0) {
        return fail("listen");
    }

    wfd = create_socket(kvrl::sock::kAfInet, kvrl::sock::kSockStream, kvrl::sock::kIpProtoTcp);
    if (wfd == -1) {
        return fail("create_socket");
    }
    // Without this a one-byte wake-up could be held back to be merged with later data.
    if (!BIO_set_tcp_ndelay(wfd, 1)) {
        return fail("BIO_set_tcp_ndelay");
    }
    // Connecting before accepting works in a single thread because the listening socket's backlog
    // completes the connection. Both ends are still blocking at this point.
    if (bridge_connect(wfd, as_sockaddr(&addr), sizeof(addr)) != 0) {
        return fail("connect");
    }

    kvrl_sockaddr_in accepted;
    std::memset(&accepted, 0, sizeof(accepted));
    len = sizeof(accepted);
    rfd = bridge_accept(lfd, as_sockaddr(&accepted), &len);
    if (rfd == -1) {
        return fail("accept");
    }

    kvrl_sockaddr_in own;
    std::memset(&own, 0, sizeof(own));
    len = sizeof(own);
    if (bridge_getsockname(wfd, as_sockaddr(&own), &len) != 0) {
        return fail("getsockname");
    }
    BIO_closesocket(lfd);
    lfd = -1;

    // Another local connection could have reached the port first. The accepted peer must therefore
    // be the write socket's own address, or wake-ups would go to a different socket than the one
    // being read.
    if (!kvrl::rio::notifier_peer_matches(accepted, own)) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "connected address differs from accepted address");
        close_if_open(wfd);
        close_if_open(rfd);
        return 0;
    }

    if (!BIO_socket_nbio(rfd, 1) || !BIO_socket_nbio(wfd, 1)) {
        return fail("BIO_socket_nbio");
    }
    // Stored only after every step has succeeded; on failure the structure is left untouched.
    nfy->rfd = rfd;
    nfy->wfd = wfd;
    return 1;
}

void kvrl_rio_notifier_release(RIO_SOCKET_NOTIFIER *nfy) {
    // Both fields become -1 below, so a second release does nothing.
    if (nfy->rfd < 0) {
        return;
    }
    BIO_closesocket(nfy->wfd);
    BIO_closesocket(nfy->rfd);
    nfy->wfd = -1;
    nfy->rfd = -1;
}

int kvrl_rio_notifier_wake(RIO_SOCKET_NOTIFIER *nfy) {
    const uint8_t byte = 0;
    // Only an interrupted send is repeated. If the buffer is full the byte is not needed: unread
    // bytes already keep rfd readable.
    while (bridge_send(nfy->wfd, &byte, 1, 0) < 0 && get_task_errno() == en::kEINTR) {
    }
    return 1;
}

// Drains all pending wake-ups, so many of them count as one. With 35 bytes waiting the reads give
// 16, 16 and 3, and the short read ends the loop. With exactly 16, the next read finds nothing and
// its retryable error counts as success.
int kvrl_rio_notifier_clear(RIO_SOCKET_NOTIFIER *nfy) {
    uint8_t buf[16];
    int r;
    do {
        r = bridge_recv(nfy->rfd, buf, sizeof(buf), 0);
    } while (r == static_cast<int>(sizeof(buf)) || (r < 0 && get_task_errno() == en::kEINTR));
    return r >= 0 || BIO_sock_retryable_error(get_task_errno()) != 0 ? 1 : 0;
}
