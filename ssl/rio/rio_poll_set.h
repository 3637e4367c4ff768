// A set of socket descriptors to wait on with the socket library's select:
// read, write and exception sets of the platform's fixed size, and the
// highest descriptor added.  The set owns nothing.
#pragma once

#include "internal/core.h"
#include "internal/sockets.h"

struct RIO_FD_POLL_SET {
    kvrl_fd_set rfd;
    kvrl_fd_set wfd;
    kvrl_fd_set efd;
    int hwm_fd;  // -1 while empty
};

// Empties the set.  Returns 1.
int kvrl_rio_fd_poll_init(RIO_FD_POLL_SET *fps);
// Nothing to free; kept for the owner's symmetry.
void kvrl_rio_fd_poll_release(RIO_FD_POLL_SET *fps);
// Watches fd for reading and/or writing; every descriptor is watched for
// exceptions.  0 for a descriptor outside 0 .. KVRL_FD_SETSIZE - 1.
int kvrl_rio_fd_poll_add(RIO_FD_POLL_SET *fps, int fd, int want_read, int want_write);
// Waits until a descriptor is ready or the deadline (KVRL_TIME_VALUE, all
// ones for none) passes; an interrupted select is repeated.  1, or 0 when
// select failed.  Without descriptors it sleeps until the deadline (1), and
// answers 0 at once for an infinite deadline, which nothing could end.
// The sets are left as select returned them.
int kvrl_rio_fd_poll_wait(RIO_FD_POLL_SET *fps, KVRL_TIME_VALUE deadline);
