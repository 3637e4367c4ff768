// The BIO object: creation and release with reference counts, the
// callback before and after every operation, the read, write, line and
// control paths, chains, retry state, waiting and connecting with retries.
#include "internal/bio.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/ex_data.h"
#include "internal/mem.h"
#include "internal/platform.h"

#include <atomic>
#include <climits>
#include <cstring>

namespace {

// Every method operation and callback may be application code.
long call_callback(BIO *b, int oper, const void *argp, size_t len, int argi, long argl, int ret, size_t *processed) {
    return kvrl::call_app(b->callback, b, oper, static_cast<const char *>(argp), len, argi, argl, ret, processed);
}

int add_reference(int *refs, int delta) {
    return std::atomic_ref<int>(*refs).fetch_add(delta, std::memory_order_acq_rel) + delta;
}

// Drops one reference; *left receives the count after the decrement.
int release(BIO *b, int *left) {
    *left = 0;
    if (b == nullptr) {
        return 0;
    }
    *left = add_reference(&b->references, -1);
    if (*left > 0) {
        return 1;
    }
    if (b->callback != nullptr && call_callback(b, BIO_OP_FREE, nullptr, 0, 0, 0, 1, nullptr) <= 0) {
        return 0;  // vetoed: the object stays, with no references
    }
    if (b->method != nullptr && b->method->destroy != nullptr) {
        kvrl::call_app(b->method->destroy, b);
    }
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_BIO, b, &b->ex_data);
    KVRL_FREE(b);
    return 1;
}

int read_intern(BIO *b, void *data, size_t dlen, size_t *readbytes) {
    if (b == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (b->method == nullptr || b->method->bread_ex == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD);
        return -2;
    }
    if (b->callback != nullptr) {
        int r = static_cast<int>(call_callback(b, BIO_OP_READ, data, dlen, 0, 0, 1, nullptr));
        if (r <= 0) {
            return r;
        }
    }
    if (!b->init) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return -1;
    }
    *readbytes = 0;
    int r = kvrl::call_app(b->method->bread_ex, b, static_cast<char *>(data), dlen, readbytes);
    if (r > 0) {
        b->bytes_read += *readbytes;
    }
    // A zero read of a new-style method that is not the end of the input
    // is a failure (or a retry the method has flagged).
    if (r == 0 && dlen != 0 && !(b->flags & BIO_FLAG_ZERO_READ_EOF) && BIO_ctrl(b, BIO_C_EOF, 0, nullptr) == 0) {
        r = -1;
    }
    if (b->callback != nullptr) {
        r = static_cast<int>(call_callback(b, BIO_OP_READ | BIO_OP_AFTER, data, dlen, 0, 0, r, readbytes));
    }
    if (r > 0 && *readbytes > dlen) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR);
        r = -1;
    }
    return r;
}

int write_intern(BIO *b, const void *data, size_t dlen, size_t *written) {
    size_t count = 0;
    if (written != nullptr) {
        *written = 0;
    }
    if (b == nullptr) {
        return 0;
    }
    if (b->method == nullptr || b->method->bwrite_ex == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD);
        return -2;
    }
    if (b->callback != nullptr) {
        int r = static_cast<int>(call_callback(b, BIO_OP_WRITE, data, dlen, 0, 0, 1, nullptr));
        if (r <= 0) {
            return r;
        }
    }
    if (!b->init) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return -1;
    }
    int r = kvrl::call_app(b->method->bwrite_ex, b, static_cast<const char *>(data), dlen, &count);
    if (r > 0) {
        b->bytes_written += count;
    }
    if (b->callback != nullptr) {
        r = static_cast<int>(call_callback(b, BIO_OP_WRITE | BIO_OP_AFTER, data, dlen, 0, 0, r, &count));
    }
    if (written != nullptr) {
        *written = count;
    }
    return r;
}

int mmsg_intern(BIO *b, bool send, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t flags, size_t *processed) {
    size_t scratch = 0;
    size_t *done = processed != nullptr ? processed : &scratch;
    if (b == nullptr) {
        *done = 0;
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    BIO_mmsg_fn op = b->method == nullptr ? nullptr : (send ? b->method->sendmmsg : b->method->recvmmsg);
    if (op == nullptr) {
        *done = 0;
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD);
        return 0;
    }
    const int code = send ? BIO_OP_SENDMMSG : BIO_OP_RECVMMSG;
    BIO_MMSG_CALLBACK_ARGS args{msg, stride, num_msg, flags, done};
    if (b->callback != nullptr && call_callback(b, code, &args, 0, 0, 0, 1, nullptr) == 0) {
        return 0;  // only an answer of exactly 0 stops the call
    }
    if (!b->init) {
        *done = 0;
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return 0;
    }
    int r = kvrl::call_app(op, b, msg, stride, num_msg, flags, done);
    if (b->callback != nullptr) {
        r = static_cast<int>(call_callback(b, code | BIO_OP_AFTER, &args, static_cast<size_t>(r), 0, 0, r, done));
    }
    return r != 0 ? 1 : 0;
}

}  // namespace

namespace kvrl::bio {

int text_length(const char *s) noexcept {
    size_t n = std::strlen(s);
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

uint16_t to_net16(uint16_t host) noexcept {
    uint8_t b[2] = {static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    uint16_t v;
    std::memcpy(&v, b, 2);
    return v;
}

uint16_t from_net16(uint16_t net) noexcept {
    uint8_t b[2];
    std::memcpy(b, &net, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

int64_t now_seconds() noexcept {
    kvrl_timeval tv;
    return task_gettimeofday(&tv, nullptr) == 0 ? tv.tv_sec : 0;
}

}  // namespace kvrl::bio

extern "C" {

BIO *BIO_new_ex(KVRL_LIB_CTX *libctx, const BIO_METHOD *method) {
    if (method == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    auto *b = static_cast<BIO *>(KVRL_ZALLOC(sizeof(BIO)));
    if (b == nullptr) {
        return nullptr;
    }
    b->library_context = libctx;
    b->method = method;
    b->references = 1;
    b->shutdown = 1;
    if (!kvrl_ex_data_create_ex(libctx, CRYPTO_EX_INDEX_BIO, b, &b->ex_data)) {
        KVRL_FREE(b);
        return nullptr;
    }
    if (method->create != nullptr) {
        if (kvrl::call_app(method->create, b) == 0) {
            KVRL_RAISE(ERR_LIB_BIO, ERR_R_INIT_FAIL);
            CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_BIO, b, &b->ex_data);
            KVRL_FREE(b);
            return nullptr;
        }
    } else {
        b->init = 1;
    }
    return b;
}

BIO *BIO_new(const BIO_METHOD *method) { return BIO_new_ex(nullptr, method); }

int BIO_up_ref(BIO *bio) { return add_reference(&bio->references, 1) > 1 ? 1 : 0; }

int BIO_free(BIO *bio) {
    int left;
    return release(bio, &left);
}

void BIO_free_void(BIO *bio) { BIO_free(bio); }

void BIO_free_all(BIO *bio) {
    while (bio != nullptr) {
        BIO *next = bio->next;
        int left;
        release(bio, &left);
        if (left > 0) {
            return;  // this member and the rest are someone else's too
        }
        bio = next;
    }
}

int BIO_read(BIO *bio, void *data, int dlen) {
    if (dlen < 0) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_INVALID_ARGUMENT);
        return -1;
    }
    size_t n = 0;
    int r = read_intern(bio, data, static_cast<size_t>(dlen), &n);
    return r > 0 ? static_cast<int>(n) : r;
}

int BIO_read_ex(BIO *bio, void *data, size_t dlen, size_t *readbytes) {
    size_t n = 0;
    int r = read_intern(bio, data, dlen, &n);
    if (readbytes != nullptr) {
        *readbytes = r > 0 ? n : 0;
    }
    return r > 0 ? 1 : 0;
}

int BIO_write(BIO *bio, const void *data, int dlen) {
    if (dlen <= 0) {
        return 0;
    }
    size_t n = 0;
    int r = write_intern(bio, data, static_cast<size_t>(dlen), &n);
    return r > 0 ? static_cast<int>(n) : r;
}

int BIO_write_ex(BIO *bio, const void *data, size_t dlen, size_t *written) {
    int r = write_intern(bio, data, dlen, written);
    return r > 0 || (bio != nullptr && dlen == 0) ? 1 : 0;
}

int BIO_puts(BIO *bio, const char *text) {
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (bio->method == nullptr || bio->method->bputs == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD);
        return -2;
    }
    if (bio->callback != nullptr) {
        int r = static_cast<int>(call_callback(bio, BIO_OP_PUTS, text, 0, 0, 0, 1, nullptr));
        if (r <= 0) {
            return r;
        }
    }
    if (!bio->init) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return -1;
    }
    size_t written = 0;
    int r = kvrl::call_app(bio->method->bputs, bio, text);
    if (r > 0) {
        bio->bytes_written += static_cast<uint64_t>(r);
        written = static_cast<size_t>(r);
        r = 1;
    }
    if (bio->callback != nullptr) {
        r = static_cast<int>(call_callback(bio, BIO_OP_PUTS | BIO_OP_AFTER, text, 0, 0, 0, r, &written));
    }
    if (r <= 0) {
        return r;
    }
    if (written > INT_MAX) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_LENGTH_TOO_LONG);
        return -1;
    }
    return static_cast<int>(written);
}

int BIO_gets(BIO *bio, char *buf, int size) {
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (bio->method == nullptr || bio->method->bgets == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD);
        return -2;
    }
    if (size < 0) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return -1;
    }
    if (bio->callback != nullptr) {
        int r = static_cast<int>(call_callback(bio, BIO_OP_GETS, buf, static_cast<size_t>(size), 0, 0, 1, nullptr));
        if (r <= 0) {
            return r;
        }
    }
    if (!bio->init) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return -1;
    }
    size_t count = 0;
    int r = kvrl::call_app(bio->method->bgets, bio, buf, size);
    if (r > 0) {
        count = static_cast<size_t>(r);
        r = 1;
    }
    if (bio->callback != nullptr) {
        r = static_cast<int>(
            call_callback(bio, BIO_OP_GETS | BIO_OP_AFTER, buf, static_cast<size_t>(size), 0, 0, r, &count));
    }
    if (r > 0) {
        return count > static_cast<size_t>(size) ? -1 : static_cast<int>(count);
    }
    return r;
}

int BIO_get_line(BIO *bio, char *buf, int size) {
    if (buf == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (size <= 0) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return -1;
    }
    *buf = '\0';
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (!bio->init) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNINITIALIZED);
        return -1;
    }
    // One byte at a time, so that nothing past the newline is consumed.
    char *p = buf;
    int r = 0;
    while (p - buf < size - 1) {
        size_t n = 0;
        r = read_intern(bio, p, 1, &n);
        if (r <= 0) {
            break;
        }
        if (n == 0) {
            // A read that succeeds without a byte would repeat for ever.
            r = 0;
            break;
        }
        r = 1;
        if (*p++ == '\n') {
            break;
        }
    }
    *p = '\0';
    // Bytes already read are handed on even when the BIO asked for a retry
    // before the newline: they cannot be read again.
    return r > 0 || p > buf || BIO_eof(bio) ? static_cast<int>(p - buf) : r;
}

int BIO_sendmmsg(BIO *bio, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t flags, size_t *msgs_processed) {
    return mmsg_intern(bio, true, msg, stride, num_msg, flags, msgs_processed);
}

int BIO_recvmmsg(BIO *bio, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t flags, size_t *msgs_processed) {
    return mmsg_intern(bio, false, msg, stride, num_msg, flags, msgs_processed);
}

long BIO_ctrl(BIO *bio, int cmd, long larg, void *parg) {
    if (bio == nullptr) {
        return -1;
    }
    if (bio->method == nullptr || bio->method->ctrl == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD);
        return -2;
    }
    if (bio->callback != nullptr) {
        long r = call_callback(bio, BIO_OP_CTRL, parg, 0, cmd, larg, 1, nullptr);
        if (r <= 0) {
            return r;
        }
    }
    long r = kvrl::call_app(bio->method->ctrl, bio, cmd, larg, parg);
    if (bio->callback != nullptr) {
        r = call_callback(bio, BIO_OP_CTRL | BIO_OP_AFTER, parg, 0, cmd, larg, static_cast<int>(r), nullptr);
    }
    return r;
}

long BIO_callback_ctrl(BIO *bio, int cmd, BIO_info_cb fp) {
    if (bio == nullptr) {
        return -2;
    }
    if (cmd != BIO_C_SET_INFO_CALLBACK || bio->method == nullptr || bio->method->callback_ctrl == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD);
        return -2;
    }
    if (bio->callback != nullptr) {
        long r = call_callback(bio, BIO_OP_CTRL, &fp, 0, cmd, 0, 1, nullptr);
        if (r <= 0) {
            return r;
        }
    }
    long r = kvrl::call_app(bio->method->callback_ctrl, bio, cmd, fp);
    if (bio->callback != nullptr) {
        r = call_callback(bio, BIO_OP_CTRL | BIO_OP_AFTER, &fp, 0, cmd, 0, static_cast<int>(r), nullptr);
    }
    return r;
}

long BIO_int_ctrl(BIO *bio, int cmd, long larg, int iarg) {
    int i = iarg;
    return BIO_ctrl(bio, cmd, larg, &i);
}

void *BIO_ctrl_get_ptr(BIO *bio, int cmd, long larg) {
    void *p = nullptr;
    return BIO_ctrl(bio, cmd, larg, &p) > 0 ? p : nullptr;
}

size_t BIO_pending_bytes(BIO *bio) {
    long r = BIO_ctrl(bio, BIO_C_PENDING, 0, nullptr);
    return r < 0 ? 0 : static_cast<size_t>(r);
}

size_t BIO_wpending_bytes(BIO *bio) {
    long r = BIO_ctrl(bio, BIO_C_WPENDING, 0, nullptr);
    return r < 0 ? 0 : static_cast<size_t>(r);
}

int BIO_eof(BIO *bio) {
    if (bio != nullptr && (bio->flags & BIO_FLAG_ZERO_READ_EOF)) {
        return 1;
    }
    return static_cast<int>(BIO_ctrl(bio, BIO_C_EOF, 0, nullptr));
}

int BIO_get_rpoll_descriptor(BIO *bio, BIO_POLL_HANDLE *desc) {
    return static_cast<int>(BIO_ctrl(bio, BIO_C_GET_READ_POLL, 0, desc));
}

int BIO_get_wpoll_descriptor(BIO *bio, BIO_POLL_HANDLE *desc) {
    return static_cast<int>(BIO_ctrl(bio, BIO_C_GET_WRITE_POLL, 0, desc));
}

int BIO_set_send_flags(BIO *bio, int flags) {
    return static_cast<int>(BIO_ctrl(bio, BIO_C_SET_SEND_FLAGS, flags, nullptr));
}

void BIO_set_data(BIO *bio, void *ptr) { bio->data = ptr; }
void *BIO_get_data(BIO *bio) { return bio->data; }
void BIO_set_init(BIO *bio, int init) { bio->init = init; }
int BIO_get_init(BIO *bio) { return bio->init; }
void BIO_set_shutdown(BIO *bio, int shut) { bio->shutdown = shut; }
int BIO_get_shutdown(BIO *bio) { return bio->shutdown; }
void BIO_set_flags(BIO *bio, int flags) { bio->flags |= flags; }
void BIO_clear_flags(BIO *bio, int flags) { bio->flags &= ~flags; }
int BIO_test_flags(const BIO *bio, int flags) { return bio->flags & flags; }
void BIO_set_retry_reason(BIO *bio, int reason) { bio->retry_reason = reason; }
int BIO_get_retry_reason(BIO *bio) { return bio->retry_reason; }
void BIO_set_op_callback(BIO *bio, BIO_op_callback callback) { bio->callback = callback; }
BIO_op_callback BIO_get_op_callback(const BIO *bio) { return bio->callback; }
void BIO_set_op_callback_arg(BIO *bio, void *arg) { bio->callback_arg = arg; }
void *BIO_get_op_callback_arg(const BIO *bio) { return bio->callback_arg; }
int BIO_method_type(const BIO *bio) { return bio->method->type; }
const char *BIO_method_name(const BIO *bio) { return bio->method->name; }
uint64_t BIO_bytes_read(const BIO *bio) { return bio != nullptr ? bio->bytes_read : 0; }
uint64_t BIO_bytes_written(const BIO *bio) { return bio != nullptr ? bio->bytes_written : 0; }

int BIO_set_ex_data(BIO *bio, int idx, void *data) {
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return CRYPTO_set_ex_data(&bio->ex_data, idx, data);
}

void *BIO_fetch_ex_data(const BIO *bio, int idx) {
    return bio != nullptr ? CRYPTO_fetch_ex_data(&bio->ex_data, idx) : nullptr;
}

void *BIO_get_ex_data(const BIO *bio, int idx) { return BIO_fetch_ex_data(bio, idx); }

BIO *BIO_push(BIO *bio, BIO *appended) {
    if (bio == nullptr) {
        return appended;
    }
    BIO *last = bio;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = appended;
    if (appended != nullptr) {
        appended->prev = last;
    }
    BIO_ctrl(bio, BIO_C_PUSHED, 0, last);
    return bio;
}

BIO *BIO_pop(BIO *bio) {
    if (bio == nullptr) {
        return nullptr;
    }
    BIO *next = bio->next;
    BIO_ctrl(bio, BIO_C_POPPED, 0, bio);
    if (bio->prev != nullptr) {
        bio->prev->next = bio->next;
    }
    if (bio->next != nullptr) {
        bio->next->prev = bio->prev;
    }
    bio->next = nullptr;
    bio->prev = nullptr;
    return next;
}

BIO *BIO_next(BIO *bio) { return bio != nullptr ? bio->next : nullptr; }

void BIO_set_next(BIO *bio, BIO *next) { bio->next = next; }

BIO *BIO_find_type(BIO *bio, int type) {
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const bool exact = (type & 0xFF) != 0;
    for (BIO *b = bio; b != nullptr; b = b->next) {
        if (b->method == nullptr) {
            continue;
        }
        int mt = b->method->type;
        if (exact ? mt == type : (mt & type) != 0) {
            return b;
        }
    }
    return nullptr;
}

BIO *BIO_find_retry_member(BIO *bio, int *reason) {
    BIO *last = bio;
    BIO *b = bio;
    while (b != nullptr && (b->flags & BIO_FLAGS_SHOULD_RETRY)) {
        last = b;
        if (b->next == nullptr) {
            break;
        }
        b = b->next;
    }
    if (reason != nullptr && last != nullptr) {
        *reason = last->retry_reason;
    }
    return last;
}

void BIO_copy_next_retry(BIO *bio) {
    BIO *next = bio->next;
    bio->flags |= next->flags & (BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    bio->retry_reason = next->retry_reason;
}

BIO *BIO_duplicate_chain(BIO *bio) {
    BIO *head = nullptr;
    for (BIO *src = bio; src != nullptr; src = src->next) {
        BIO *copy = BIO_new(src->method);
        if (copy == nullptr) {
            BIO_free_all(head);
            return nullptr;
        }
        copy->callback = src->callback;
        copy->callback_arg = src->callback_arg;
        copy->init = src->init;
        copy->shutdown = src->shutdown;
        copy->flags = src->flags;
        copy->num = src->num;
        if (BIO_ctrl(src, BIO_C_DUP_STATE, 0, copy) <= 0 ||
            !CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_BIO, &copy->ex_data, &src->ex_data)) {
            BIO_free(copy);
            BIO_free_all(head);
            return nullptr;
        }
        head = BIO_push(head, copy);
    }
    return head;
}

int BIO_err_is_non_fatal(uint32_t errcode) {
    if (errcode & ERR_SYSTEM_FLAG) {
        return BIO_sock_retryable_error(static_cast<int>(errcode & ~ERR_SYSTEM_FLAG));
    }
    return ERR_CODE_LIB(errcode) == ERR_LIB_BIO && ERR_CODE_REASON(errcode) == BIO_R_NON_FATAL ? 1 : 0;
}

int bio_wait_until(BIO *bio, int64_t deadline, unsigned int nap_milliseconds) {
    if (deadline == 0) {
        return 1;
    }
    // Kinds without a descriptor answer 0 or less to the query; they nap.
    int out = -1;
    const long fd = BIO_ctrl(bio, BIO_C_GET_DESCRIPTOR, 0, &out);
    if (fd > 0 && fd <= INT_MAX) {
        int r = BIO_socket_wait_until(static_cast<int>(fd), (bio->flags & BIO_FLAGS_READ) ? 1 : 0,
                                      static_cast<unsigned int>(deadline));
        if (r != -1) {
            return r;
        }
    }
    int64_t now = kvrl::bio::now_seconds();
    if (now > deadline) {
        return 0;
    }
    uint64_t nap = nap_milliseconds;
    if (deadline == now) {
        nap = nap < 1000 ? nap : 1000;
    } else {
        uint64_t left = static_cast<uint64_t>(deadline - now) * 1000u;
        nap = nap < left ? nap : left;
    }
    KVRL_pause_ms(nap);
    return 1;
}

int BIO_wait(BIO *bio, int64_t deadline, unsigned int nap_milliseconds) {
    int r = bio_wait_until(bio, deadline, nap_milliseconds);
    if (r <= 0) {
        KVRL_RAISE(ERR_LIB_BIO, r == 0 ? BIO_R_TRANSFER_TIMEOUT : BIO_R_TRANSFER_ERROR);
    }
    return r;
}

int BIO_do_connect_retry(BIO *bio, int timeout, int nap_milliseconds) {
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    const int64_t deadline = timeout > 0 ? kvrl::bio::now_seconds() + timeout : 0;
    const unsigned int nap = nap_milliseconds < 0 ? 100u : static_cast<unsigned int>(nap_milliseconds);
    BIO_ctrl(bio, BIO_C_SET_NONBLOCKING, timeout > 0 ? 1 : 0, nullptr);
    for (;;) {
        kvrl::err::Mark mark;
        int r = static_cast<int>(BIO_ctrl(bio, BIO_C_RUN_STATE_MACHINE, 0, nullptr));
        if (r > 0) {
            mark.keep();
            return r;
        }
        const uint32_t err = ERR_peek_newest_code();
        bool retry = (bio->flags & BIO_FLAGS_SHOULD_RETRY) != 0;
        if (ERR_CODE_LIB(err) == ERR_LIB_BIO && !(err & ERR_SYSTEM_FLAG)) {
            const int reason = ERR_CODE_REASON(err);
            if (reason == BIO_R_CONNECT_ERROR || reason == BIO_R_NBIO_CONNECT_ERROR || reason == ERR_R_SYS_LIB) {
                BIO_ctrl(bio, BIO_C_RESET, 0, nullptr);
                retry = true;
            }
        }
        if (timeout >= 0 && retry) {
            // Without a deadline the wait answers 1 at once: timeout 0
            // retries for as long as the failures are retryable.
            mark.unwind();
            int w = bio_wait_until(bio, deadline, nap);
            if (w > 0) {
                continue;
            }
            KVRL_RAISE(ERR_LIB_BIO, w == 0 ? BIO_R_CONNECT_TIMEOUT : BIO_R_CONNECT_ERROR);
            return w;
        }
        mark.keep();
        if (err == 0) {
            KVRL_RAISE(ERR_LIB_BIO, BIO_R_CONNECT_ERROR);
        }
        return -1;
    }
}

int BIO_socket_startup(void) { return 1; }

int BIO_socket_pending_error(int sock) {
    int32_t value = 0;
    kvrl_socklen len = sizeof value;
    if (bridge_getsockopt(sock, kvrl::sock::kSolSocket, kvrl::sock::kSoError, &value, &len) != 0) {
        return get_task_errno();
    }
    return value;
}

void kvrl_bio_socket_cleanup(void) {}

}  // extern "C"
