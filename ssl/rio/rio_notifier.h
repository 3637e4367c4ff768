// A socket-pair notifier: a connected pair of loopback TCP sockets.  One
// byte written to the write end makes the read end readable, which wakes a
// thread that has the read end in its poll set.  Both ends are
// non-blocking, so waking never blocks and clearing only drains.
#pragma once

#include "internal/sockets.h"

struct RIO_SOCKET_NOTIFIER {
    int rfd;  // -1 when not set up
    int wfd;
};

// Sets the pair up over the IPv4 loopback address.  1, or 0 with a system
// error ("calling <call>()" and the task's error number) or, when the
// accepted connection is not the one made here, "internal error" with
// "connected address differs from accepted address"; nothing stays open
// on failure.
int kvrl_rio_notifier_init(RIO_SOCKET_NOTIFIER *nfy);
// Closes both sockets; a notifier never set up is left alone.
void kvrl_rio_notifier_release(RIO_SOCKET_NOTIFIER *nfy);
// Sends one byte to the read end.  Returns 1 whatever the outcome: a full
// socket buffer already means the reader will wake.
int kvrl_rio_notifier_wake(RIO_SOCKET_NOTIFIER *nfy);
// Drains the read end.  1 when it is empty now (or the error is one a
// non-blocking socket reports when nothing is there), else 0.
int kvrl_rio_notifier_clear(RIO_SOCKET_NOTIFIER *nfy);

namespace kvrl::rio {
// Whether the connection accepted from the notifier's listening socket is
// the one its write end made: same family, address and port.  Checking the
// port alone would let another host that connects first from that port
// become the peer.
bool notifier_peer_matches(const kvrl_sockaddr_in &accepted, const kvrl_sockaddr_in &own);
// The address the listening socket is bound to: IPv4 loopback, port 0
// (the kernel's choice), so nothing beyond this machine can reach it.
kvrl_sockaddr_in notifier_listen_address();
}  // namespace kvrl::rio
