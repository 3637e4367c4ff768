// Asynchronous mode: a connection's handshake, reads, writes and shutdown
// run inside a job of the I/O layer, so that a provider operation that must
// wait can pause it and the call returns as one that would block; the
// application repeats the call once the wait descriptors are ready.  Also
// the calls that hand out those descriptors and the notification callback.
#include "ssl_local.h"

#include <kovrel/async.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/bridge.h"
#include "internal/err.h"

namespace {

using kvrl::ssl::connection_of;

// The wait reasons the result classification reports.
constexpr int32_t kWaitNothing = 1;
constexpr int32_t kWaitPausedJob = 5;
constexpr int32_t kWaitNoJobs = 6;

// What a job runs; the job system copies it (20 bytes on the target).  The
// handshake's record carries no operation: its job runs the connection's
// handshake function.
struct JobArgs {
    SSL *s;
    void *buf;
    size_t len;
    int32_t kind;  // kJobRead, kJobWrite or kJobNoData
    union {
        int (*read)(SSL *, void *, size_t, size_t *);
        int (*write)(SSL *, const void *, size_t, size_t *);
        int (*plain)(SSL *);
    } op;
};
static_assert(sizeof(void *) != 4 || sizeof(JobArgs) == 20);

constexpr int32_t kJobRead = 0;  // read or peek
constexpr int32_t kJobWrite = 1;
constexpr int32_t kJobNoData = 2;  // shutdown, or the handshake

// The job of reading, peeking, writing and shutting down.
int ssl_io_job(void *arg) {
    const auto *a = static_cast<const JobArgs *>(arg);
    SSL_CONNECTION *sc = connection_of(a->s);
    if (sc == nullptr) {
        return -1;
    }
    switch (a->kind) {
    case kJobRead:
        return a->op.read(a->s, a->buf, a->len, &sc->async_result);
    case kJobWrite:
        return a->op.write(a->s, a->buf, a->len, &sc->async_result);
    default:
        return a->op.plain(a->s);
    }
}

// The job of the handshake: the connection's handshake function.
int ssl_handshake_job(void *arg) {
    const auto *a = static_cast<const JobArgs *>(arg);
    SSL_CONNECTION *sc = connection_of(a->s);
    if (sc == nullptr) {
        return -1;
    }
    return sc->handshake_entry(a->s);
}

int ssl_async_wait_notify(void *arg) {
    auto *s = static_cast<SSL *>(arg);
    SSL_CONNECTION *sc = connection_of(s);
    // The callback may have been cleared since it was installed.
    if (sc == nullptr || sc->async_cb == nullptr) {
        return 0;
    }
    return kvrl::call_app(sc->async_cb, s, sc->async_cb_arg);
}

int ssl_start_async_job(SSL *s, JobArgs *args, int (*job)(void *)) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    if (sc->wait_ctx == nullptr) {
        sc->wait_ctx = ASYNC_WAIT_CTX_new();
        if (sc->wait_ctx == nullptr) {
            return -1;
        }
    }
    if (sc->async_cb != nullptr && ASYNC_WAIT_CTX_install_callback(sc->wait_ctx, ssl_async_wait_notify, s) == 0) {
        return -1;
    }
    sc->io_wait_reason = kWaitNothing;
    int ret = 0;
    switch (ASYNC_start_job(&sc->job, sc->wait_ctx, &ret, job, args, sizeof *args)) {
    case ASYNC_RESULT_ERROR:
        sc->io_wait_reason = kWaitNothing;
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_FAILED_TO_INIT_ASYNC);
        sc->error_kind = 1;
        return -1;
    case ASYNC_RESULT_NO_JOBS:
        sc->io_wait_reason = kWaitNoJobs;
        return -1;
    case ASYNC_RESULT_PAUSED:
        sc->io_wait_reason = kWaitPausedJob;
        return -1;
    case ASYNC_RESULT_FINISHED:
        sc->job = nullptr;
        return ret;
    default:
        sc->io_wait_reason = kWaitNothing;
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        sc->error_kind = 1;
        return -1;
    }
}

}  // namespace

bool ssl_runs_async(const SSL_CONNECTION *s) {
    return (s->mode & SSL_MODE_ASYNC_JOBS) != 0 && ASYNC_get_current_job() == nullptr;
}

int ssl_async_handshake(SSL *s) {
    JobArgs a{s, nullptr, 0, kJobNoData, {}};
    return ssl_start_async_job(s, &a, ssl_handshake_job);
}

int ssl_async_op(SSL *s, int (*op)(SSL *)) {
    JobArgs a{s, nullptr, 0, kJobNoData, {}};
    a.op.plain = op;
    return ssl_start_async_job(s, &a, ssl_io_job);
}

int ssl_async_read(SSL *s, void *buf, size_t len, int (*op)(SSL *, void *, size_t, size_t *), size_t *count) {
    JobArgs a{s, buf, len, kJobRead, {}};
    a.op.read = op;
    const int r = ssl_start_async_job(s, &a, ssl_io_job);
    if (SSL_CONNECTION *sc = connection_of(s); sc != nullptr && count != nullptr) {
        *count = sc->async_result;
    }
    return r;
}

int ssl_async_write(SSL *s, const void *buf, size_t len, int (*op)(SSL *, const void *, size_t, size_t *),
                    size_t *count) {
    // The record has one buffer field; the write operation gets it back
    // as the constant buffer it was given.
    JobArgs a{s, const_cast<void *>(buf), len, kJobWrite, {}};
    a.op.write = op;
    const int r = ssl_start_async_job(s, &a, ssl_io_job);
    if (SSL_CONNECTION *sc = connection_of(s); sc != nullptr && count != nullptr) {
        *count = sc->async_result;
    }
    return r;
}

extern "C" {

int SSL_has_paused_job(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->job != nullptr ? 1 : 0;
}

int SSL_get_async_wait_fds(SSL *s, int *fds, size_t *numfds) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->wait_ctx == nullptr) {
        return 0;
    }
    return ASYNC_WAIT_CTX_list_fds(sc->wait_ctx, fds, numfds);
}

int SSL_get_changed_async_wait_fds(SSL *s, int *addfd, size_t *numaddfds, int *delfd, size_t *numdelfds) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->wait_ctx == nullptr) {
        return 0;
    }
    return ASYNC_WAIT_CTX_list_changes(sc->wait_ctx, addfd, numaddfds, delfd, numdelfds);
}

int SSL_get_async_notify_status(SSL *s, int *status) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->wait_ctx == nullptr) {
        return 0;
    }
    *status = ASYNC_WAIT_CTX_read_status(sc->wait_ctx);
    return 1;
}

int SSL_set_async_notify_callback(SSL *s, SSL_ASYNC_NOTIFY_CB cb) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->async_cb = cb;
    return 1;
}

int SSL_set_async_notify_arg(SSL *s, void *arg) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->async_cb_arg = arg;
    return 1;
}

int SSL_CTX_set_async_notify_callback(SSL_CTX *ctx, SSL_ASYNC_NOTIFY_CB cb) {
    if (ctx == nullptr) {
        return 0;
    }
    ctx->async_cb = cb;
    return 1;
}

int SSL_CTX_set_async_notify_arg(SSL_CTX *ctx, void *arg) {
    if (ctx == nullptr) {
        return 0;
    }
    ctx->async_cb_arg = arg;
    return 1;
}

}  // extern "C"
