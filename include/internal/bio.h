// The BIO object, its method records and the helpers that the BIO kinds
// share: calling methods and callbacks, retry flags, socket addresses and
// the socket error numbers.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ex_data.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/sockets.h"

#include <cstddef>
#include <cstdint>

struct bio_st {
    KVRL_LIB_CTX *library_context;  // borrowed; null: the default context
    const BIO_METHOD *method;       // borrowed, never freed by the BIO
    BIO_op_callback callback;
    void *callback_arg;
    int init;      // nonzero when ready for I/O
    int shutdown;  // close flag: release what the BIO was handed
    int flags;
    int retry_reason;
    int num;     // descriptor, socket or the memory BIO's empty-read value
    void *data;  // the method's private record
    BIO *next;
    BIO *prev;
    int references;  // changed atomically only
    uint64_t bytes_read;
    uint64_t bytes_written;
    CRYPTO_EXTRA_DATA ex_data;  // slots of class CRYPTO_EX_INDEX_BIO
};

// Any operation may be null.  Old-style records keep their int-length
// read and write in bread/bwrite and the adapters in bread_ex/bwrite_ex.
// Every member starts null, so a designated-initialiser table names only
// the operations its kind has.
struct bio_method_st {
    int type = 0;
    const char *name = nullptr;
    BIO_write_ex_fn bwrite_ex = nullptr;
    BIO_write_fn bwrite = nullptr;
    BIO_read_ex_fn bread_ex = nullptr;
    BIO_read_fn bread = nullptr;
    BIO_puts_fn bputs = nullptr;
    BIO_gets_fn bgets = nullptr;
    BIO_ctrl_fn ctrl = nullptr;
    BIO_create_fn create = nullptr;
    BIO_destroy_fn destroy = nullptr;
    BIO_callback_ctrl_fn callback_ctrl = nullptr;
    BIO_mmsg_fn sendmmsg = nullptr;
    BIO_mmsg_fn recvmmsg = nullptr;
};

// A socket address in the socket library's own layout (IPv4 only), handed
// to its calls as it is.
struct bio_addr_st {
    kvrl_sockaddr_in sin;
};
static_assert(sizeof(BIO_ADDR) == 16);

struct bio_addrinfo_st {
    int family;
    int socktype;
    int protocol;
    int addrlen;
    BIO_ADDR *address;
    BIO_ADDRINFO *next;
};

extern "C" {

// The adapters that let an old-style record serve the size_t-based layer.
int bio_write_old_adapter(BIO *b, const char *data, size_t len, size_t *written);
int bio_read_old_adapter(BIO *b, char *data, size_t len, size_t *readbytes);

// Waits until the BIO's socket is ready, the deadline (seconds since 1970,
// 0: none) passes, or a nap has gone by: 1 go on, 0 timed out, -1 failure.
int bio_wait_until(BIO *bio, int64_t deadline, unsigned int nap_milliseconds);

// Socket addresses as the socket library sees them.
int bio_addr_from_sockaddr(BIO_ADDR *ap, const kvrl_sockaddr *sa);
const kvrl_sockaddr *bio_addr_sockaddr(const BIO_ADDR *ap);
kvrl_sockaddr *bio_addr_sockaddr_out(BIO_ADDR *ap);
kvrl_socklen bio_addr_sockaddr_len(const BIO_ADDR *ap);
int bio_addr_texts(const BIO_ADDR *ap, int numeric, char **hostname, char **service);
int bio_addrinfo_sockaddr_len(const BIO_ADDRINFO *bai);
const kvrl_sockaddr *bio_addrinfo_sockaddr(const BIO_ADDRINFO *bai);

// Library clean-up of the BIO layer.
void kvrl_bio_socket_cleanup(void);
// Closes the socket a socket-holding BIO owns (its close flag is set and it
// holds one) and marks it empty; the descriptor itself stays in num.
void kvrl_bio_release_socket(BIO *b);
// Two BIOs of a pair method, each with its buffer size (0: the default),
// joined; on any failure both are freed and the outputs are null.
int kvrl_bio_new_joined_pair(const BIO_METHOD *method, BIO **bio1, size_t writebuf1, BIO **bio2, size_t writebuf2);
void kvrl_bio_cleanup(void);

}  // extern "C"

namespace kvrl::bio {

// Retry flags.
inline void clear_retry(BIO *b) noexcept { b->flags &= ~(BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY); }
inline void set_retry_read(BIO *b) noexcept { b->flags |= BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY; }
inline void set_retry_write(BIO *b) noexcept { b->flags |= BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY; }
inline void set_retry_special(BIO *b) noexcept { b->flags |= BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY; }

// A kind's private record lives in `data`.  It owns what it holds (its
// members free themselves), so create and destroy read
//
//     int line_new(BIO *b) { return bio::attach(b, kvrl::create<line_state>()); }
//     .destroy = bio::free_state<line_state>,
//
// A record whose constructor allocates says with `complete()` whether it
// got everything; attach destroys one that did not.  `init` is 1 for kinds
// that work at once, 0 for those that wait for a descriptor or a target.
template <class T>
[[nodiscard]] bool attach(BIO *b, T *state, int init = 1) noexcept {
    if constexpr (requires(const T &t) { t.complete(); }) {
        if (state != nullptr && !state->complete()) {
            kvrl::destroy(state);
            state = nullptr;
        }
    }
    if (state == nullptr) {
        return false;
    }
    b->data = state;
    b->flags = 0;
    b->init = init;
    return true;
}

// Undoes attach once the record is destroyed: no record, not ready, no
// retry state.
inline void detach(BIO *b) noexcept {
    b->data = nullptr;
    b->init = 0;
    b->flags = 0;
}

// The destroy operation of a kind whose private record is a T.
template <class T>
int free_state(BIO *b) noexcept {
    if (b == nullptr) {
        return 0;
    }
    kvrl::destroy(static_cast<T *>(b->data));
    detach(b);
    return 1;
}

// A new BIO of a kind over a socket, on descriptor fd (closed with the BIO
// when close_flag says so); null when it cannot be made.
inline BIO *new_over_descriptor(const BIO_METHOD *method, int fd, int close_flag) noexcept {
    BIO *b = BIO_new(method);
    if (b != nullptr) {
        BIO_int_ctrl(b, BIO_C_SET_DESCRIPTOR, close_flag, fd);
    }
    return b;
}

// The destroy operation of the kinds over a socket: the socket goes when
// the BIO owns it, the record of type T always.
template <class T>
int free_socket_kind(BIO *b) noexcept {
    if (b != nullptr) {
        kvrl_bio_release_socket(b);
    }
    return free_state<T>(b);
}

// Members of private records that free themselves.
using Buffer = kvrl::OwnedBlock<char>;  // a byte buffer, or a text

// A buffer of n bytes from the library's allocator; null when refused.
inline Buffer new_buffer(size_t n) noexcept { return Buffer(static_cast<char *>(KVRL_MALLOC(n))); }

// The length of a text as the int that the old-style operations take; -1
// when it does not fit.
int text_length(const char *s) noexcept;

// Numbers in network byte order, as the socket library stores them.
uint16_t to_net16(uint16_t host) noexcept;
uint16_t from_net16(uint16_t net) noexcept;

// The current time in seconds since 1970 (0 when the task has no clock).
int64_t now_seconds() noexcept;

}  // namespace kvrl::bio

// A failed socket call: a system error with the task's error number and
// the call's name.
#define KVRL_RAISE_SOCKET(errnum, call) KVRL_RAISE_DATA(ERR_LIB_SYS, (errnum), "calling %s()", (call))
