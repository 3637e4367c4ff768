// The TLS filter BIO: a connection used through the BIO interface.  Writes
// to the filter are sent by the connection, reads return what it received;
// the connection's own read and write BIOs sit behind the filter in the
// chain.  It can start a renegotiation after a number of bytes or seconds.
#include "ssl_methods.h"

#include <kovrel/bio.h>

#include "internal/bio.h"
#include "internal/core.h"
#include "internal/mem.h"

#include <cstring>

extern "C" SSL *ssl_dane_dup(SSL *s);

namespace {

// Set by a read when the connection reports closure and tested by BIO_C_EOF. clear_retry does not
// name it, so ssl_bio_read clears it separately.
constexpr int kFlagEof = 0x800;
// Smallest byte limit command 125 accepts; a lower request leaves the current limit as it was.
constexpr int kMinByteLimit = 512;
constexpr long kMinInterval = 60;
constexpr long kShortInterval = 5;
// SSL_classify_result's answers.
constexpr int kWantRead = 2, kWantWrite = 3, kWantX509 = 4, kClosed = 6, kWantConnect = 7, kWantAccept = 8;

// Per-filter state, held in the BIO's data pointer. A zero limit or interval switches that rule
// off, which is how a zero-filled new state starts. Whether the filter owns tls_connection is kept
// in the BIO's shutdown field, not here.
struct BIO_SSL_STATE {
    SSL *tls_connection;
    uint32_t auto_renegotiations;
    uint32_t renegotiate_byte_limit;
    // Counts application bytes of reads and writes together, and only while a byte limit is set.
    uint32_t bytes_since_renegotiation;
    uint32_t renegotiate_interval;
    uint32_t last_renegotiation_time;
};

BIO_SSL_STATE *state_of(BIO *b) { return static_cast<BIO_SSL_STATE *>(b->data); }

// The clock is divided down from nanoseconds to whole seconds, to match the interval and the
// stored time.
uint32_t now_seconds() { return static_cast<uint32_t>(kvrl_time_now() / 1000000000u); }

// Run before each new operation, so that a retry request left from an earlier one is not taken for
// the result of this one.
void clear_retry(BIO *b) { b->flags &= ~(BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY); }
void set_retry(BIO *b, int kind) { b->flags |= kind | BIO_FLAGS_SHOULD_RETRY; }

// Gives null for a null pointer and for objects of another kind, so callers can refuse what is not
// an ordinary TLS connection.
SSL_CONNECTION *plain(SSL *s) {
    return s != nullptr && s->type == kvrl::ssl::kind_connection ? kvrl::ssl::connection_of(s) : nullptr;
}

// The byte count and time rules of automatic renegotiation: both apply
// when both are set, but a call requests at most one renegotiation, so the
// time rule is asked only when the byte rule did not request one.
void count_and_renegotiate(BIO_SSL_STATE *st, int moved) {
    if (st->renegotiate_byte_limit != 0) {
        st->bytes_since_renegotiation += static_cast<uint32_t>(moved);
        // The limit itself is still allowed: with a limit of 512, a total of 512 does nothing and
        // 513 starts a renegotiation. The count then restarts at zero and the excess is not
        // carried over.
        if (st->bytes_since_renegotiation > st->renegotiate_byte_limit) {
            st->bytes_since_renegotiation = 0;
            st->auto_renegotiations++;
            SSL_start_renegotiation(st->tls_connection);
            // The time of the last renegotiation is left alone here, so the interval keeps running
            // from its own last start.
            return;
        }
    }
    if (st->renegotiate_interval != 0) {
        const uint32_t now = now_seconds();
        if (now > st->last_renegotiation_time + st->renegotiate_interval) {
            st->last_renegotiation_time = now;
            st->auto_renegotiations++;
            SSL_start_renegotiation(st->tls_connection);
        }
    }
}

// The filter's retry state from the connection's result.
void map_result(BIO *b, SSL *s, int r, bool reading) {
    // The reason has meaning only beside BIO_FLAGS_IO_SPECIAL, so it starts at zero and just the
    // special cases below set it.
    b->retry_reason = 0;
    switch (SSL_classify_result(s, r)) {
    case kWantRead:
        set_retry(b, BIO_FLAGS_READ);
        break;
    case kWantWrite:
        set_retry(b, BIO_FLAGS_WRITE);
        break;
    case kWantX509:
        set_retry(b, BIO_FLAGS_IO_SPECIAL);
        b->retry_reason = 1;
        break;
    case kWantConnect:
        set_retry(b, BIO_FLAGS_IO_SPECIAL);
        b->retry_reason = 2;
        break;
    // Only a read turns a pending accept into a retry; for a write the flags stay clear and the
    // result is a plain failure.
    case kWantAccept:
        if (reading) {
            set_retry(b, BIO_FLAGS_IO_SPECIAL);
            b->retry_reason = 3;
        }
        break;
    case kClosed:
        // Closure sets the end-of-file mark and no retry flag, so a reader can tell the end of the
        // stream from a wait. A write just fails.
        if (reading) {
            b->flags |= kFlagEof;
        }
        break;
    default:
        break;
    }
}

// The filter stays uninitialised until set_connection gives it a connection; until then reads and
// writes return 0.
int ssl_bio_create(BIO *b) {
    b->data = KVRL_ZALLOC(sizeof(BIO_SSL_STATE));
    if (b->data == nullptr) {
        return 0;
    }
    b->init = 0;
    b->flags = 0;
    return 1;
}

// Ends the connection if the filter owns it. With shutdown at 0 the connection belongs to the
// caller and is neither shut down nor released.
void release_connection(BIO *b) {
    BIO_SSL_STATE *st = state_of(b);
    if (st == nullptr || st->tls_connection == nullptr || b->shutdown == 0) {
        return;
    }
    SSL *s = st->tls_connection;
    // A closing alert is sent only once the handshake is over.
    if (SSL_is_handshaking(s) == 0) {
        SSL_shutdown(s);
    }
    if (b->init != 0) {
        SSL_release(s);
    }
    st->tls_connection = nullptr;
}

int ssl_bio_destroy(BIO *b) {
    if (b == nullptr) {
        return 0;
    }
    release_connection(b);
    b->init = 0;
    b->flags = 0;
    // The state block is the filter's own and is freed even when the connection stays with the
    // caller.
    KVRL_FREE(b->data);
    b->data = nullptr;
    return 1;
}

int ssl_bio_read(BIO *b, char *buf, size_t len, size_t *done) {
    *done = 0;
    BIO_SSL_STATE *st = state_of(b);
    if (buf == nullptr || st == nullptr || st->tls_connection == nullptr) {
        return 0;
    }
    clear_retry(b);
    // Each read decides afresh whether the stream has ended, so the mark reflects the latest read
    // alone.
    b->flags &= ~kFlagEof;
    SSL *s = st->tls_connection;
    // SSL_read takes an int, so a larger request is cut to 2147483647 bytes; the caller learns the
    // real count from done.
    const int want = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    const int r = SSL_read(s, buf, want);
    if (r > 0) {
        // Counted only after bytes have moved, so a read that must be retried never triggers a
        // renegotiation.
        count_and_renegotiate(st, r);
        *done = static_cast<size_t>(r);
        b->retry_reason = 0;
        return 1;
    }
    map_result(b, s, r, true);
    return 0;
}

int ssl_bio_write(BIO *b, const char *buf, size_t len, size_t *done) {
    *done = 0;
    BIO_SSL_STATE *st = state_of(b);
    if (buf == nullptr || st == nullptr || st->tls_connection == nullptr) {
        return 0;
    }
    clear_retry(b);
    SSL *s = st->tls_connection;
    // The same cut as for reads: a longer buffer is written in part, and done tells how much was
    // taken.
    const int want = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    const int r = SSL_write(s, buf, want);
    if (r > 0) {
        count_and_renegotiate(st, r);
        *done = static_cast<size_t>(r);
        b->retry_reason = 0;
        return 1;
    }
    map_result(b, s, r, false);
    return 0;
}

int ssl_bio_puts(BIO *b, const char *str) {
    size_t done = 0;
    // The string must not be null, since its length is taken before ssl_bio_write checks the
    // pointer.
    const size_t n = std::strlen(str);
    if (ssl_bio_write(b, str, n, &done) == 0) {
        return -1;
    }
    // The cast cannot overflow, because ssl_bio_write moves at most 0x7fffffff bytes in a call.
    return static_cast<int>(done);
}

// Attaches a connection, replacing one already there. larg becomes the shutdown field: nonzero
// makes the filter the owner, zero leaves the connection to the caller.
long set_connection(BIO *b, long larg, void *parg) {
    BIO_SSL_STATE *st = state_of(b);
    if (st->tls_connection != nullptr) {
        // This must run before the new shutdown value is stored, because the old value decides
        // whether the old connection is released. The fresh zeroed state also drops the
        // renegotiation settings and counts.
        release_connection(b);
        KVRL_FREE(b->data);
        b->data = KVRL_ZALLOC(sizeof(BIO_SSL_STATE));
        st = state_of(b);
        if (st == nullptr) {
            return 0;
        }
    }
    SSL *s = static_cast<SSL *>(parg);
    b->shutdown = static_cast<int>(larg);
    st->tls_connection = s;
    if (BIO *rbio = SSL_get_read_bio(s); rbio != nullptr) {
        // The read BIO now hangs in the chain as well as in the connection, so the chain takes a
        // reference of its own.
        if (BIO_up_ref(rbio) == 0) {
            return 0;
        }
        // Whatever followed the filter is moved behind the read BIO: filter, then X becomes
        // filter, read BIO, X.
        BIO_push(rbio, b->next);
        b->next = rbio;
        rbio->prev = b;
    }
    b->init = 1;
    return 1;
}

long ssl_bio_ctrl(BIO *b, int cmd, long larg, void *parg) {
    BIO_SSL_STATE *st = state_of(b);
    // Handled before the connection check below, since a new filter has no connection yet and this
    // command supplies it.
    if (cmd == 109) {
        return st != nullptr && parg != nullptr ? set_connection(b, larg, parg) : 0;
    }
    SSL *s = st != nullptr ? st->tls_connection : nullptr;
    // Without a connection every other command answers 0, even those that touch only the BIO's own
    // fields.
    if (s == nullptr) {
        return 0;
    }
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    BIO *rbio = SSL_get_read_bio(s);
    switch (cmd) {
    // Shuts the connection down and clears it for a new handshake in the same role, then passes
    // the reset on to the BIO behind the filter, or to the read BIO if none follows. Connections
    // that are not plain TLS are refused.
    case BIO_C_RESET: {
        SSL_CONNECTION *pc = plain(s);
        if (pc == nullptr) {
            return 0;
        }
        SSL_shutdown(s);
        // The role is read from the current handshake entry and set again; if neither entry
        // matches, no role is set.
        if (pc->handshake_entry == s->method->connect) {
            SSL_set_client_role(s);
        } else if (pc->handshake_entry == s->method->accept) {
            SSL_set_server_role(s);
        }
        if (SSL_clear(s) == 0) {
            return 0;
        }
        if (b->next != nullptr) {
            return BIO_ctrl(b->next, cmd, larg, parg);
        }
        return rbio != nullptr ? BIO_ctrl(rbio, cmd, larg, parg) : 1;
    }
    case BIO_C_EOF:
        if ((b->flags & kFlagEof) != 0) {
            return 1;
        }
        return rbio != nullptr ? BIO_ctrl(rbio, cmd, larg, parg) : 0;
    case BIO_C_INFO:
    case BIO_C_SET_INFO_CALLBACK:
        return 0;
    case BIO_C_PUSHED:
        // The BIO pushed behind the filter becomes both read and write BIO of the connection. The
        // extra reference is for the connection, as the chain keeps its own. Nothing is done if
        // the next BIO is the read BIO already, as after set_connection.
        if (b->next != nullptr && b->next != rbio) {
            if (BIO_up_ref(b->next) == 0) {
                return 0;
            }
            SSL_set_bio_pair(s, b->next, b->next);
        }
        return 1;
    case BIO_C_POPPED:
        // Only the removal of this filter itself detaches the connection.
        if (parg == b && sc != nullptr) {
            // The BIOs behind the filter stay in the chain: the connection
            // lets go of its references only.
            SSL_set_bio_pair(s, nullptr, nullptr);
        }
        return 1;
    case BIO_C_GET_CLOSE:
        return b->shutdown;
    case BIO_C_SET_CLOSE:
        b->shutdown = static_cast<int>(larg);
        return 1;
    case BIO_C_PENDING: {
        const long n = SSL_pending_bytes(s);
        // Bytes the connection already holds for the reader come first; only when there are none
        // is the read BIO asked for its own count.
        return n != 0 || rbio == nullptr ? n : BIO_ctrl(rbio, cmd, larg, parg);
    }
    case BIO_C_FLUSH: {
        clear_retry(b);
        BIO *wbio = SSL_get_write_bio(s);
        const long r = wbio != nullptr ? BIO_ctrl(wbio, cmd, larg, parg) : 1;
        if (b->next != nullptr) {
            // The flush happens below the filter, so the next BIO's retry state is copied up for a
            // caller that looks only at the filter.
            b->flags |= b->next->flags & (BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
            b->retry_reason = b->next->retry_reason;
        }
        return r;
    }
    case BIO_C_DUP_STATE: {
        BIO *to = static_cast<BIO *>(parg);
        BIO_SSL_STATE *dst = to != nullptr ? state_of(to) : nullptr;
        if (dst == nullptr) {
            return 0;
        }
        // The copy is made before the target is touched, so a failure leaves the target with its
        // old connection and settings.
        SSL *copy = ssl_dane_dup(s);
        if (copy == nullptr) {
            return 0;
        }
        SSL_release(dst->tls_connection);
        *dst = *st;
        // The assignment above copied the limits, counts and times but also the source's
        // connection pointer, which must be replaced or both filters would share one connection.
        dst->tls_connection = copy;
        to->init = 1;
        return 1;
    }
    case BIO_C_WPENDING: {
        BIO *wbio = SSL_get_write_bio(s);
        return wbio != nullptr ? BIO_ctrl(wbio, cmd, larg, parg) : 0;
    }
    case BIO_C_GET_READ_POLL:
        return rbio != nullptr && BIO_get_rpoll_descriptor(rbio, static_cast<BIO_POLL_HANDLE *>(parg)) != 0 ? 1 : 0;
    case BIO_C_GET_WRITE_POLL: {
        BIO *wbio = SSL_get_write_bio(s);
        return wbio != nullptr && BIO_get_wpoll_descriptor(wbio, static_cast<BIO_POLL_HANDLE *>(parg)) != 0 ? 1 : 0;
    }
    case BIO_C_RUN_STATE_MACHINE: {
        clear_retry(b);
        b->retry_reason = 0;
        const int r = SSL_do_handshake(s);
        switch (SSL_classify_result(s, r)) {
        case kWantRead:
            set_retry(b, BIO_FLAGS_READ);
            break;
        case kWantWrite:
            set_retry(b, BIO_FLAGS_WRITE);
            break;
        case kWantX509:
            set_retry(b, BIO_FLAGS_IO_SPECIAL);
            b->retry_reason = 1;
            break;
        case kWantConnect:
            set_retry(b, BIO_FLAGS_IO_SPECIAL);
            // The wait comes from the BIO below, so its own reason is passed up, or 0 when nothing
            // follows the filter.
            b->retry_reason = b->next != nullptr ? b->next->retry_reason : 0;
            break;
        default:
            break;
        }
        // The handshake's own result is returned unchanged; the retry flags tell whether to call
        // again.
        return r;
    }
    case BIO_C_GET_DESCRIPTOR:
        return rbio != nullptr ? BIO_ctrl(rbio, cmd, larg, parg) : 0;
    // Lends the connection without taking a reference, so the caller must not release it on the
    // strength of this call.
    case 110:
        if (parg == nullptr) {
            return 0;
        }
        *static_cast<SSL **>(parg) = s;
        return 1;
    case 119:
        if (larg != 0) {
            SSL_set_client_role(s);
        } else {
            SSL_set_server_role(s);
        }
        return 1;
    // Returns the previous limit whether or not it changes: 511 is ignored, 512 is stored.
    case 125: {
        const long old = st->renegotiate_byte_limit;
        if (larg >= kMinByteLimit) {
            st->renegotiate_byte_limit = static_cast<uint32_t>(larg);
        }
        return old;
    }
    case 126:
        return st->auto_renegotiations;
    // Any value under 60 is stored as 5 seconds: 59 gives 5, 60 stays 60. The clock restarts now,
    // so the first timed renegotiation waits a full interval.
    case 127: {
        const long old = st->renegotiate_interval;
        st->renegotiate_interval = static_cast<uint32_t>(larg < kMinInterval ? kShortInterval : larg);
        st->last_renegotiation_time = now_seconds();
        return old;
    }
    default:
        return rbio != nullptr ? BIO_ctrl(rbio, cmd, larg, parg) : 0;
    }
}

// Function pointers travel by this route, which is why ssl_bio_ctrl answers 0 to the same command.
// The callback is installed on the read BIO.
long ssl_bio_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) {
    BIO_SSL_STATE *st = state_of(b);
    SSL *s = st != nullptr ? st->tls_connection : nullptr;
    BIO *rbio = s != nullptr ? SSL_get_read_bio(s) : nullptr;
    if (cmd == BIO_C_SET_INFO_CALLBACK && rbio != nullptr) {
        return BIO_callback_ctrl(rbio, cmd, fp);
    }
    return 0;
}

constexpr BIO_METHOD kTlsFilter = {
    .type = BIO_TYPE_SSL,
    .name = "ssl",
    .bwrite_ex = ssl_bio_write,
    .bread_ex = ssl_bio_read,
    .bputs = ssl_bio_puts,
    .ctrl = ssl_bio_ctrl,
    .create = ssl_bio_create,
    .destroy = ssl_bio_destroy,
    .callback_ctrl = ssl_bio_callback_ctrl,
};

bool is_quic_context(const SSL_CTX *ctx) { return kvrl::ssl::is_quic_method(ctx->method); }

}  // namespace

extern "C" {

const BIO_METHOD *BIO_tls_filter_method(void) { return &kTlsFilter; }

BIO *BIO_new_ssl_filter(SSL_CTX *ctx, int client) {
    BIO *b = BIO_new(&kTlsFilter);
    if (b == nullptr) {
        return nullptr;
    }
    SSL *s = SSL_new(ctx);
    if (s == nullptr) {
        BIO_free(b);
        return nullptr;
    }
    if (client != 0) {
        SSL_set_client_role(s);
    } else {
        SSL_set_server_role(s);
    }
    // The 1 goes into the shutdown field, so from here the filter owns the connection and freeing
    // the filter releases it.
    if (BIO_ctrl(b, 109, 1, s) != 1) {
        SSL_release(s);
        BIO_free(b);
        return nullptr;
    }
    return b;
}

BIO *BIO_new_ssl_connect_chain(SSL_CTX *ctx) {
    BIO *conn = BIO_new(BIO_s_connector());
    if (conn == nullptr) {
        return nullptr;
    }
    // QUIC runs over datagrams, so the connector's socket type is changed before it is used; for
    // TLS it keeps its default.
    if (is_quic_context(ctx) && BIO_ctrl(conn, BIO_C_SET_CONNECT_SOCKTYPE, 2, nullptr) <= 0) {
        BIO_free(conn);
        return nullptr;
    }
    BIO *filter = BIO_new_ssl_filter(ctx, 1);
    if (filter == nullptr) {
        BIO_free(conn);
        return nullptr;
    }
    // The connector goes in as the filter's next BIO, where BIO_C_PUSHED picks it up as the
    // connection's transport.
    BIO_push(filter, conn);
    return filter;
}

BIO *BIO_new_buffered_ssl_connect_chain(SSL_CTX *ctx) {
    // A QUIC chain gets no buffer in front; the caller receives the filter itself as the head.
    if (is_quic_context(ctx)) {
        return BIO_new_ssl_connect_chain(ctx);
    }
    BIO *buf = BIO_new(BIO_f_buffer());
    if (buf == nullptr) {
        return nullptr;
    }
    BIO *chain = BIO_new_ssl_connect_chain(ctx);
    if (chain == nullptr) {
        BIO_free(buf);
        return nullptr;
    }
    BIO_push(buf, chain);
    return buf;
}

int BIO_tls_filter_copy_session(BIO *to, BIO *from) {
    // The filters are searched for by type, so either argument may be the head of a longer chain,
    // such as one that starts with a buffer.
    BIO *t = BIO_find_type(to, BIO_TYPE_SSL);
    BIO *f = BIO_find_type(from, BIO_TYPE_SSL);
    if (t == nullptr || f == nullptr || t->data == nullptr || f->data == nullptr) {
        return 0;
    }
    SSL *ts = state_of(t)->tls_connection, *fs = state_of(f)->tls_connection;
    if (ts == nullptr || fs == nullptr) {
        return 0;
    }
    return SSL_copy_session_id(ts, fs);
}

void BIO_ssl_shutdown_chain(BIO *b) {
    // Walks the whole chain and shuts down every filter that has a connection, not just the first.
    // Nothing is released, so the chain must still be freed afterwards.
    for (; b != nullptr; b = b->next) {
        if (b->method == &kTlsFilter && b->data != nullptr && state_of(b)->tls_connection != nullptr) {
            SSL_shutdown(state_of(b)->tls_connection);
        }
    }
}

}  // extern "C"
