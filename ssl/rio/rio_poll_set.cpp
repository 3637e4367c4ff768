// Waiting on socket descriptors through the socket library's select.
#include "rio_poll_set.h"

#include <kovrel/crypto.h>

#include "internal/platform.h"

#include <cstdint>

int kvrl_rio_fd_poll_init(RIO_FD_POLL_SET *fps) {
    kvrl_fd_zero(&fps->rfd);
    kvrl_fd_zero(&fps->wfd);
    kvrl_fd_zero(&fps->efd);
    fps->hwm_fd = -1;
    return 1;
}

void kvrl_rio_fd_poll_release(RIO_FD_POLL_SET *) {}

int kvrl_rio_fd_poll_add(RIO_FD_POLL_SET *fps, int fd, int want_read, int want_write) {
    if (fd < 0 || fd >= KVRL_FD_SETSIZE) {
        return 0;
    }
    if (want_read) {
        kvrl_fd_set_bit(fd, &fps->rfd);
    }
    if (want_write) {
        kvrl_fd_set_bit(fd, &fps->wfd);
    }
    // A failed connect shows as an exception, so every descriptor is
    // watched for one.
    kvrl_fd_set_bit(fd, &fps->efd);
    if (fd > fps->hwm_fd) {
        fps->hwm_fd = fd;
    }
    return 1;
}

namespace {

constexpr KVRL_TIME_VALUE kInfinite = ~KVRL_TIME_VALUE(0);

// The time left until the deadline in whole microseconds, rounded up so
// that the wait does not end just before the deadline.
kvrl_sock_timeval timeout_until(KVRL_TIME_VALUE deadline) {
    const KVRL_TIME_VALUE now = kvrl_time_now();
    const KVRL_TIME_VALUE left = deadline > now ? deadline - now : 0;
    const uint64_t usec = left / 1000u + (left % 1000u != 0 ? 1u : 0u);
    const uint64_t sec = usec / 1000000u;
    kvrl_sock_timeval tv;
    tv.tv_sec = sec > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sec);
    tv.tv_usec = static_cast<int32_t>(usec % 1000000u);
    return tv;
}

}  // namespace

int kvrl_rio_fd_poll_wait(RIO_FD_POLL_SET *fps, KVRL_TIME_VALUE deadline) {
    if (fps->hwm_fd < 0) {
        if (deadline == kInfinite) {
            return 0;
        }
        const KVRL_TIME_VALUE now = kvrl_time_now();
        KVRL_pause_ms(deadline > now ? (deadline - now) / 1000000u : 0);
        return 1;
    }
    // select overwrites the sets, and leaves them undefined when it is
    // interrupted: each attempt starts from the sets as they were built.
    const RIO_FD_POLL_SET wanted = *fps;
    int r;
    do {
        fps->rfd = wanted.rfd;
        fps->wfd = wanted.wfd;
        fps->efd = wanted.efd;
        kvrl_sock_timeval tv{};
        kvrl_sock_timeval *tvp = nullptr;
        if (deadline != kInfinite) {
            tv = timeout_until(deadline);
            tvp = &tv;
        }
        r = bridge_select(fps->hwm_fd + 1, &fps->rfd, &fps->wfd, &fps->efd, tvp);
    } while (r < 0 && get_task_errno() == kvrl::errnum::kEINTR);
    return r >= 0 ? 1 : 0;
}
