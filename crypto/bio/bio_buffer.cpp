// The buffering filter, which collects small writes and reads ahead, and
// the read-buffer filter, which keeps everything it has read so that a
// reader can seek back.
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/mem.h"
#include "internal/owned.h"

#include <climits>
#include <cstring>
#include <utility>

namespace {

constexpr int kDefaultSize = 4096;
constexpr int kReadBufferLimit = 0x7FFFF000;

// ---------------------------------------------------------------------------
// Buffering filter.

namespace bio = kvrl::bio;

struct buffer_state {
    int in_size = kDefaultSize;
    int out_size = kDefaultSize;
    bio::Buffer in_buf = bio::new_buffer(kDefaultSize);
    int in_len = 0;  // bytes held and not read yet
    int in_off = 0;  // first unread byte
    bio::Buffer out_buf = bio::new_buffer(kDefaultSize);
    int out_len = 0;          // bytes held for output
    int out_off = 0;          // first byte not passed on yet
    kvrl::own::BioAddr peer;  // when set, every block leaves as one datagram to it
    bool complete() const { return in_buf != nullptr && out_buf != nullptr; }
    char *in() const { return in_buf.get() + in_off; }
    char *out_end() const { return out_buf.get() + out_off + out_len; }
    char *out() const { return out_buf.get() + out_off; }
    // What passes through may be content on its way into a message: the
    // blocks are wiped before they go.
    void wipe_in() const {
        if (in_buf != nullptr) {
            KOVREL_mem_wipe(in_buf.get(), static_cast<size_t>(in_size));
        }
    }
    void wipe_out() const {
        if (out_buf != nullptr) {
            KOVREL_mem_wipe(out_buf.get(), static_cast<size_t>(out_size));
        }
    }
    buffer_state() = default;
    buffer_state(const buffer_state &) = delete;
    buffer_state &operator=(const buffer_state &) = delete;
    ~buffer_state() {
        wipe_in();
        wipe_out();
    }
};

buffer_state *bstate(BIO *b) { return static_cast<buffer_state *>(b->data); }

bool same_endpoint(const BIO_ADDR *a, const BIO_ADDR *b) {
    return a->sin.sin_family == b->sin.sin_family && a->sin.sin_port == b->sin.sin_port &&
           std::memcmp(&a->sin.sin_addr, &b->sin.sin_addr, sizeof a->sin.sin_addr) == 0;
}

int buffer_new(BIO *b) { return bio::attach(b, kvrl::create<buffer_state>()); }

// Passes a block to next: one write, or one datagram to the peer.  A
// failure leaves next's retry state on the filter.
int pass_on(BIO *b, const char *data, int len) {
    buffer_state *s = bstate(b);
    int r;
    if (s->peer == nullptr) {
        r = BIO_write(b->next, data, len);
    } else {
        BIO_MSG m{const_cast<char *>(data), static_cast<size_t>(len), s->peer.get(), nullptr, 0};
        size_t done = 0;
        r = BIO_sendmmsg(b->next, &m, sizeof m, 1, 0, &done) != 0 && done == 1 ? len : -1;
    }
    if (r <= 0) {
        BIO_copy_next_retry(b);
    }
    return r;
}

int buffer_read(BIO *b, char *out, int outl) {
    buffer_state *s = bstate(b);
    if (out == nullptr || s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    int num = 0;
    auto failed = [&](int r) {
        BIO_copy_next_retry(b);
        return r == 0 || num > 0 ? num : r;
    };
    for (;;) {
        if (s->in_len > 0) {
            int i = s->in_len < outl ? s->in_len : outl;
            std::memcpy(out, s->in(), static_cast<size_t>(i));
            s->in_off += i;
            s->in_len -= i;
            num += i;
            if (i == outl) {
                return num;
            }
            out += i;
            outl -= i;
        }
        if (outl > s->in_size) {
            // Too big for the buffer: straight into the caller's.
            while (outl > 0) {
                int r = BIO_read(b->next, out, outl);
                if (r <= 0) {
                    return failed(r);
                }
                num += r;
                if (r == outl) {
                    return num;
                }
                out += r;
                outl -= r;
            }
        }
        int r = BIO_read(b->next, s->in_buf.get(), s->in_size);
        if (r <= 0) {
            return failed(r);
        }
        s->in_off = 0;
        s->in_len = r;
    }
}

// Passes every held byte on; > 0 when nothing is held any more.
int flush_held(BIO *b) {
    buffer_state *s = bstate(b);
    while (s->out_len > 0) {
        int r = pass_on(b, s->out(), s->out_len);
        if (r <= 0) {
            return r;
        }
        s->out_off += r;
        s->out_len -= r;
    }
    s->out_off = 0;
    return 1;
}

int buffer_write(BIO *b, const char *in, int inl) {
    buffer_state *s = bstate(b);
    if (in == nullptr || inl <= 0 || s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    int num = 0;
    auto failed = [&](int r) {
        BIO_copy_next_retry(b);
        return r == 0 || num > 0 ? num : r;
    };
    for (;;) {
        int room = s->out_size - (s->out_off + s->out_len);
        if (inl <= room) {
            std::memcpy(s->out_end(), in, static_cast<size_t>(inl));
            s->out_len += inl;
            return num + inl;
        }
        if (s->out_len > 0) {
            if (room > 0) {
                std::memcpy(s->out_end(), in, static_cast<size_t>(room));
                s->out_len += room;
                in += room;
                inl -= room;
                num += room;
            }
            int r = flush_held(b);
            if (r <= 0) {
                return failed(r);
            }
        }
        s->out_off = 0;
        while (inl >= s->out_size) {
            int r = pass_on(b, in, inl);
            if (r <= 0) {
                return failed(r);
            }
            num += r;
            in += r;
            inl -= r;
            if (inl == 0) {
                return num;
            }
        }
    }
}

int buffer_puts(BIO *b, const char *text) { return buffer_write(b, text, kvrl::bio::text_length(text)); }

// One message into the output, whole or not at all, so that the count of
// messages processed is exact.  Held bytes leave first when the message
// does not fit behind them; a message as big as the buffer leaves alone.
bool buffer_message(BIO *b, const char *data, int len) {
    buffer_state *s = bstate(b);
    if (data == nullptr || len <= 0) {
        return false;
    }
    if (len > s->out_size - (s->out_off + s->out_len) && flush_held(b) <= 0) {
        return false;
    }
    if (len >= s->out_size) {
        return pass_on(b, data, len) == len;
    }
    std::memcpy(s->out_end(), data, static_cast<size_t>(len));
    s->out_len += len;
    return true;
}

int buffer_gets(BIO *b, char *buf, int size) {
    buffer_state *s = bstate(b);
    kvrl::bio::clear_retry(b);
    if (size <= 0) {
        return 0;
    }
    if (size == 1 || s == nullptr || b->next == nullptr) {
        *buf = '\0';
        return 0;
    }
    int n = size - 1;
    int num = 0;
    for (;;) {
        if (s->in_len > 0) {
            const char *p = s->in();
            bool line = false;
            int i = 0;
            while (i < s->in_len && n > 0 && !line) {
                char c = p[i++];
                *buf++ = c;
                --n;
                ++num;
                line = c == '\n';
            }
            s->in_len -= i;
            s->in_off += i;
            if (line || n == 0) {
                *buf = '\0';
                return num;
            }
        } else {
            int r = BIO_read(b->next, s->in_buf.get(), s->in_size);
            if (r <= 0) {
                BIO_copy_next_retry(b);
                *buf = '\0';
                return r == 0 || num > 0 ? num : r;
            }
            s->in_len = r;
            s->in_off = 0;
        }
    }
}

// Datagrams handed to the filter join its output buffer and leave, as one
// datagram per block, to the peer of the messages.  A message for another
// peer first sends what is held to the old one: bytes never go to a peer
// they were not meant for.
int buffer_sendmmsg(BIO *b, BIO_MSG *msg, size_t stride, size_t num_msg, uint64_t, size_t *processed) {
    buffer_state *s = bstate(b);
    *processed = 0;
    if (b->next == nullptr || s == nullptr || msg == nullptr || num_msg == 0) {
        return 0;
    }
    if (s->peer == nullptr) {
        if (msg->peer == nullptr) {
            return 0;
        }
        s->peer.reset(BIO_ADDR_clone(msg->peer));
        if (s->peer == nullptr) {
            return 0;
        }
    }
    kvrl::bio::clear_retry(b);  // as the writes of the messages do
    for (size_t i = 0; i < num_msg; ++i) {
        auto *m = reinterpret_cast<BIO_MSG *>(reinterpret_cast<char *>(msg) + i * stride);
        if (m->data_len > INT_MAX) {
            break;
        }
        if (m->peer != nullptr && !same_endpoint(m->peer, s->peer.get())) {
            if (flush_held(b) <= 0 || !BIO_ADDR_copy(s->peer.get(), m->peer)) {
                break;
            }
        }
        if (!buffer_message(b, static_cast<const char *>(m->data), static_cast<int>(m->data_len))) {
            break;
        }
        ++*processed;
    }
    return *processed > 0 ? 1 : 0;
}

long forward(BIO *b, int cmd, long num, void *ptr) { return b->next != nullptr ? BIO_ctrl(b->next, cmd, num, ptr) : 0; }

long buffer_ctrl(BIO *b, int cmd, long num, void *ptr) {
    buffer_state *s = bstate(b);
    switch (cmd) {
    case BIO_C_RESET:
        s->in_off = s->in_len = s->out_off = s->out_len = 0;
        s->peer.reset();
        return forward(b, cmd, num, ptr);
    case BIO_C_EOF:
        if (s->in_len > 0) {
            return 0;
        }
        return b->next == nullptr ? 1 : forward(b, cmd, num, ptr);
    case BIO_C_INFO:
        return s->out_len;
    case BIO_C_PENDING:
        return s->in_len != 0 ? s->in_len : forward(b, cmd, num, ptr);
    case BIO_C_WPENDING:
        return s->out_len != 0 ? s->out_len : forward(b, cmd, num, ptr);
    case BIO_C_FLUSH: {
        if (b->next == nullptr) {
            return 0;
        }
        // The peer goes with the held data it was taken for; a flush with
        // nothing held keeps it for what is written next.
        const bool held = s->out_len > 0;
        while (s->out_len > 0) {
            kvrl::bio::clear_retry(b);
            int r = pass_on(b, s->out(), s->out_len);
            BIO_copy_next_retry(b);
            if (r <= 0) {
                return r;
            }
            s->out_off += r;
            s->out_len -= r;
        }
        s->out_len = s->out_off = 0;
        long r = BIO_ctrl(b->next, cmd, num, ptr);
        BIO_copy_next_retry(b);
        if (held) {
            s->peer.reset();
        }
        return r;
    }
    case BIO_C_DUP_STATE: {
        auto *copy = static_cast<BIO *>(ptr);
        return BIO_int_ctrl(copy, BIO_C_SET_BUFFER_SIZE, s->in_size, 0) > 0 &&
                       BIO_int_ctrl(copy, BIO_C_SET_BUFFER_SIZE, s->out_size, 1) > 0
                   ? 1
                   : 0;
    }
    case BIO_C_PEEK: {
        if (s->in_len == 0 && b->next != nullptr) {
            // Filled as a read fills it, retry state included.
            kvrl::bio::clear_retry(b);
            int r = BIO_read(b->next, s->in_buf.get(), s->in_size);
            if (r > 0) {
                s->in_off = 0;
                s->in_len = r;
            } else {
                BIO_copy_next_retry(b);
            }
        }
        long n = num < s->in_len ? num : s->in_len;
        if (n <= 0) {
            return 0;
        }
        std::memcpy(ptr, s->in(), static_cast<size_t>(n));
        return n;
    }
    case BIO_C_RUN_STATE_MACHINE: {
        if (b->next == nullptr) {
            return 0;
        }
        kvrl::bio::clear_retry(b);
        long r = BIO_ctrl(b->next, cmd, num, ptr);
        BIO_copy_next_retry(b);
        return r;
    }
    case BIO_C_COUNT_LINES: {
        long lines = 0;
        for (int i = 0; i < s->in_len; ++i) {
            lines += s->in()[i] == '\n' ? 1 : 0;
        }
        return lines;
    }
    case BIO_C_SET_BUFFER_SIZE: {
        if (num <= 0 || num > INT_MAX) {
            return 0;
        }
        const int size = static_cast<int>(num);
        int in_size = s->in_size;
        int out_size = s->out_size;
        if (ptr == nullptr) {
            in_size = out_size = size;
        } else if (*static_cast<int *>(ptr) == 0) {
            in_size = size;
        } else {
            out_size = size;
        }
        // New blocks first, so that a refusal changes nothing.
        bio::Buffer in_buf;
        bio::Buffer out_buf;
        if (in_size > kDefaultSize && in_size != s->in_size) {
            in_buf = bio::new_buffer(static_cast<size_t>(in_size));
            if (in_buf == nullptr) {
                return 0;
            }
        }
        if (out_size > kDefaultSize && out_size != s->out_size) {
            out_buf = bio::new_buffer(static_cast<size_t>(out_size));
            if (out_buf == nullptr) {
                return 0;
            }
        }
        if (in_buf != nullptr) {
            s->wipe_in();
            s->in_buf = std::move(in_buf);
            s->in_size = in_size;
            s->in_off = s->in_len = 0;
        }
        if (out_buf != nullptr) {
            s->wipe_out();
            s->out_buf = std::move(out_buf);
            s->out_size = out_size;
            s->out_off = s->out_len = 0;
            s->peer.reset();
        }
        return 1;
    }
    case BIO_C_PRELOAD_INPUT: {
        // A negative length or missing data would be copied from nothing.
        if (num < 0 || num > INT_MAX || (num > 0 && ptr == nullptr)) {
            return 0;
        }
        if (num > s->in_size) {
            bio::Buffer p = bio::new_buffer(static_cast<size_t>(num));
            if (p == nullptr) {
                return 0;
            }
            s->in_buf = std::move(p);
        }
        if (num > 0) {
            std::memcpy(s->in_buf.get(), ptr, static_cast<size_t>(num));
        }
        s->in_off = 0;
        s->in_len = static_cast<int>(num);
        return 1;
    }
    default:
        return forward(b, cmd, num, ptr);
    }
}

long forward_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) {
    return b->next != nullptr ? BIO_callback_ctrl(b->next, cmd, fp) : 0;
}

constexpr BIO_METHOD kBuffer = {
    .type = BIO_TYPE_BUFFER,
    .name = "buffer",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = buffer_write,
    .bread_ex = bio_read_old_adapter,
    .bread = buffer_read,
    .bputs = buffer_puts,
    .bgets = buffer_gets,
    .ctrl = buffer_ctrl,
    .create = buffer_new,
    .destroy = bio::free_state<buffer_state>,
    .callback_ctrl = forward_callback_ctrl,
    .sendmmsg = buffer_sendmmsg,
};

// ---------------------------------------------------------------------------
// Read-buffer filter: its buffer keeps every byte read from next; the
// position can move back over them.

struct readbuffer_state {
    int in_size = kDefaultSize;  // a multiple of 4096
    bio::Buffer in_buf = bio::new_buffer(kDefaultSize);
    int in_len = 0;  // bytes held after the position
    int in_off = 0;  // the position: bytes before it were read and are kept
    bool complete() const { return in_buf != nullptr; }
    char *at() const { return in_buf.get() + in_off; }
};

readbuffer_state *rstate(BIO *b) { return static_cast<readbuffer_state *>(b->data); }

int readbuffer_new(BIO *b) { return bio::attach(b, kvrl::create<readbuffer_state>()); }

// Room for required bytes, in whole blocks of 4096.
bool readbuffer_room(readbuffer_state *s, long required) {
    if (required > kReadBufferLimit) {
        return false;
    }
    long size = (required + kDefaultSize - 1) / kDefaultSize * kDefaultSize;
    if (size > s->in_size) {
        auto *p = static_cast<char *>(KVRL_REALLOC(s->in_buf.get(), static_cast<size_t>(size)));
        if (p == nullptr) {
            return false;
        }
        (void)s->in_buf.release();  // moved by the allocator
        s->in_buf.reset(p);
        s->in_size = static_cast<int>(size);
    }
    return true;
}

int readbuffer_read(BIO *b, char *out, int outl) {
    readbuffer_state *s = rstate(b);
    if (out == nullptr || outl == 0 || s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    int num = 0;
    for (;;) {
        if (s->in_len > 0) {
            int i = s->in_len < outl ? s->in_len : outl;
            std::memcpy(out, s->at(), static_cast<size_t>(i));
            s->in_off += i;
            s->in_len -= i;
            num += i;
            out += i;
            outl -= i;
            if (outl == 0) {
                return num;
            }
        }
        // Bytes already handed out stay counted when the buffer cannot grow.
        if (!readbuffer_room(s, static_cast<long>(s->in_off) + outl)) {
            return num;
        }
        int r = BIO_read(b->next, s->at(), outl);
        if (r <= 0) {
            BIO_copy_next_retry(b);
            return r == 0 || num > 0 ? num : r;
        }
        s->in_len = r;
    }
}

int readbuffer_gets(BIO *b, char *buf, int size) {
    readbuffer_state *s = rstate(b);
    if (buf == nullptr || size <= 0 || s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    int n = size - 1;
    int num = 0;
    while (s->in_len > 0 && n > 0) {
        char c = *s->at();
        ++s->in_off;
        --s->in_len;
        *buf++ = c;
        --n;
        ++num;
        if (c == '\n') {
            *buf = '\0';
            return num;
        }
    }
    if (n == 0) {
        *buf = '\0';
        return num;
    }
    if (!readbuffer_room(s, static_cast<long>(s->in_off) + n + 1)) {
        *buf = '\0';
        return num;
    }
    while (n > 0) {
        int r = BIO_read(b->next, s->at(), 1);
        if (r <= 0) {
            BIO_copy_next_retry(b);
            *buf = '\0';
            return num > 0 ? num : r;
        }
        char c = *s->at();
        ++s->in_off;
        *buf++ = c;
        --n;
        ++num;
        if (c == '\n') {
            break;
        }
    }
    *buf = '\0';
    return num;
}

int readbuffer_write(BIO *, const char *, int) { return 0; }
int readbuffer_puts(BIO *, const char *) { return 0; }

long readbuffer_ctrl(BIO *b, int cmd, long num, void *ptr) {
    readbuffer_state *s = rstate(b);
    switch (cmd) {
    case BIO_C_RESET:
    case BIO_C_SEEK:
        if (num >= 0 && num <= static_cast<long>(s->in_off) + s->in_len) {
            s->in_len = s->in_off + s->in_len - static_cast<int>(num);
            s->in_off = static_cast<int>(num);
            return 1;
        }
        return 0;
    case BIO_C_EOF:
        if (s->in_len > 0) {
            return 0;
        }
        return b->next == nullptr ? 1 : BIO_ctrl(b->next, cmd, num, ptr);
    case BIO_C_INFO:
    case BIO_C_TELL:
        return s->in_off;
    case BIO_C_PENDING:
        return s->in_len != 0 ? s->in_len : forward(b, cmd, num, ptr);
    case BIO_C_FLUSH:
    case BIO_C_DUP_STATE:
        return 1;
    default:
        return 0;
    }
}

constexpr BIO_METHOD kReadBuffer = {
    .type = BIO_TYPE_BUFFER,
    .name = "readbuffer",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = readbuffer_write,
    .bread_ex = bio_read_old_adapter,
    .bread = readbuffer_read,
    .bputs = readbuffer_puts,
    .bgets = readbuffer_gets,
    .ctrl = readbuffer_ctrl,
    .create = readbuffer_new,
    .destroy = bio::free_state<readbuffer_state>,
    .callback_ctrl = forward_callback_ctrl,
};

}  // namespace

extern "C" {

const BIO_METHOD *BIO_f_buffer(void) { return &kBuffer; }
const BIO_METHOD *BIO_f_readbuffer(void) { return &kReadBuffer; }

}  // extern "C"
