// Test support: an idle round of a QUIC helper waits for its sockets
// instead of napping.  A round that moved nothing waits until a datagram
// arrives on one of the sockets or the earliest event deadline of the
// objects passes, at most the cap, so that a loop never sleeps through
// the peer's packets (a fixed one-millisecond nap each time the socket
// ran dry held bulk transfers to a fraction of what loopback carries).
#pragma once

#include <kovrel/ssl.h>

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/host/socket.h"

namespace kvrl_test {

// The wait left before the object's next timer, in microseconds, capped.
inline int64_t quic_event_wait_us(SSL *s, int64_t cap_us) {
    SSL_TIME_VALUE tv{};
    int infinite = 0;
    if (s == nullptr || SSL_event_timeout(s, &tv, &infinite) != 1 || infinite != 0) {
        return cap_us;
    }
    const int64_t us = int64_t(tv.seconds) * 1000000 + int64_t(tv.microseconds);
    return us < cap_us ? us : cap_us;
}

// Waits up to us microseconds for one of the sockets (the library's socket
// numbers) to become readable; negative numbers are left out.
inline void wait_readable(std::initializer_list<int> sockets, int64_t us) {
    std::vector<pollfd> fds;
    for (int s : sockets) {
        const int fd = s >= 0 ? hostos::testing::socket_host_descriptor(s) : -1;
        if (fd >= 0) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
    }
    if (us <= 0) {
        return;
    }
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    (void)::ppoll(fds.data(), fds.size(), &ts, nullptr);
}

}  // namespace kvrl_test
