// Small filters in front of another BIO: the line buffer, the prefix
// filter, the pass-through filter and the filter that tests callers'
// retry handling by moving data in random small pieces.
#include "internal/bio.h"

#include <kovrel/bio.h>
#include <kovrel/rand.h>

#include "internal/mem.h"
#include "internal/strings.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace {

long forward(BIO *b, int cmd, long num, void *ptr) { return b->next != nullptr ? BIO_ctrl(b->next, cmd, num, ptr) : 0; }

long forward_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) {
    return b->next != nullptr ? BIO_callback_ctrl(b->next, cmd, fp) : 0;
}

// A forwarded control whose retry state the filter takes over.
long forward_with_retry(BIO *b, int cmd, long num, void *ptr) {
    kvrl::bio::clear_retry(b);
    long r = BIO_ctrl(b->next, cmd, num, ptr);
    BIO_copy_next_retry(b);
    return r;
}

// ---------------------------------------------------------------------------
// Line buffer: output is held until a newline completes a line, so that
// lines reach next whole.

constexpr int kLineSize = 10240;

struct line_state {
    kvrl::bio::Buffer buf = kvrl::bio::new_buffer(kLineSize);
    int size = kLineSize;
    int len = 0;
    bool complete() const { return buf != nullptr; }
};

line_state *lstate(BIO *b) { return static_cast<line_state *>(b->data); }

int line_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<line_state>()); }

int line_read(BIO *b, char *out, int outl) {
    if (out == nullptr || b->next == nullptr) {
        return 0;
    }
    int r = BIO_read(b->next, out, outl);
    kvrl::bio::clear_retry(b);
    BIO_copy_next_retry(b);
    return r;
}

int line_gets(BIO *b, char *buf, int size) {
    if (b->next == nullptr) {
        return 0;
    }
    int r = BIO_gets(b->next, buf, size);
    kvrl::bio::clear_retry(b);
    BIO_copy_next_retry(b);
    return r;
}

// Drops the first n held bytes, which next has taken.
void line_consumed(line_state *s, int n) {
    if (n < s->len) {
        std::memmove(s->buf.get(), s->buf.get() + n, static_cast<size_t>(s->len - n));
    }
    s->len -= n;
}

int line_write(BIO *b, const char *in, int inl) {
    line_state *s = lstate(b);
    if (in == nullptr || inl <= 0 || s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    int num = 0;
    auto failed = [&](int r) {
        BIO_copy_next_retry(b);
        return r == 0 || num > 0 ? num : r;
    };
    bool complete;
    do {
        const auto *nl = static_cast<const char *>(std::memchr(in, '\n', static_cast<size_t>(inl)));
        complete = nl != nullptr;
        int seg = complete ? static_cast<int>(nl - in) + 1 : inl;
        // Complete the held bytes and pass them on.
        while ((complete || seg > s->size - s->len) && s->len > 0) {
            int take = seg < s->size - s->len ? seg : s->size - s->len;
            std::memcpy(s->buf.get() + s->len, in, static_cast<size_t>(take));
            s->len += take;
            in += take;
            inl -= take;
            seg -= take;
            num += take;
            int r = BIO_write(b->next, s->buf.get(), s->len);
            if (r <= 0) {
                // What this pass appended is given back: held bytes unchanged.
                s->len -= take;
                in -= take;
                inl += take;
                num -= take;
                return failed(r);
            }
            line_consumed(s, r);
        }
        // A whole line, or more than the buffer holds, goes on directly.
        if ((complete || seg > s->size) && seg > 0) {
            int r = BIO_write(b->next, in, seg);
            if (r <= 0) {
                return failed(r);
            }
            num += r;
            in += r;
            inl -= r;
        }
    } while (complete && inl > 0);
    while (inl > 0) {
        if (s->len == s->size) {
            int r = BIO_write(b->next, s->buf.get(), s->len);
            if (r <= 0) {
                BIO_copy_next_retry(b);
                return num > 0 ? num : r;
            }
            line_consumed(s, r);
        } else {
            int take = inl < s->size - s->len ? inl : s->size - s->len;
            std::memcpy(s->buf.get() + s->len, in, static_cast<size_t>(take));
            s->len += take;
            in += take;
            inl -= take;
            num += take;
        }
    }
    return num;
}

int line_puts(BIO *b, const char *text) { return line_write(b, text, kvrl::bio::text_length(text)); }

long line_ctrl(BIO *b, int cmd, long num, void *ptr) {
    line_state *s = lstate(b);
    switch (cmd) {
    case BIO_C_RESET:
        s->len = 0;
        return forward(b, cmd, num, ptr);
    case BIO_C_EOF:
        return b->next == nullptr ? 1 : forward(b, cmd, num, ptr);
    case BIO_C_INFO:
        return s->len;
    case BIO_C_FLUSH: {
        if (b->next == nullptr) {
            return 0;
        }
        while (s->len > 0) {
            kvrl::bio::clear_retry(b);
            int r = BIO_write(b->next, s->buf.get(), s->len);
            BIO_copy_next_retry(b);
            if (r <= 0) {
                return r;
            }
            line_consumed(s, r);
        }
        s->len = 0;
        long r = BIO_ctrl(b->next, cmd, num, ptr);
        BIO_copy_next_retry(b);
        return r;
    }
    case BIO_C_DUP_STATE:
        return BIO_int_ctrl(static_cast<BIO *>(ptr), BIO_C_SET_BUFFER_SIZE, s->size, 1) > 0 ? 1 : 0;
    case BIO_C_WPENDING:
        return s->len != 0 ? s->len : forward(b, cmd, num, ptr);
    case BIO_C_RUN_STATE_MACHINE:
        return b->next == nullptr ? 0 : forward_with_retry(b, cmd, num, ptr);
    case BIO_C_SET_BUFFER_SIZE: {
        if (num > kLineSize && num <= INT_MAX && num != s->size) {
            const int size = static_cast<int>(num);
            kvrl::bio::Buffer p = kvrl::bio::new_buffer(static_cast<size_t>(size));
            if (p == nullptr) {
                return 0;
            }
            const int keep = s->len < size ? s->len : size;
            std::memcpy(p.get(), s->buf.get(), static_cast<size_t>(keep));
            s->buf = std::move(p);
            s->size = size;
            s->len = keep;
        }
        return 1;
    }
    default:
        return forward(b, cmd, num, ptr);
    }
}

constexpr BIO_METHOD kLineBuffer = {
    .type = BIO_TYPE_LINE_BUFFER,
    .name = "linebuffer",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = line_write,
    .bread_ex = bio_read_old_adapter,
    .bread = line_read,
    .bputs = line_puts,
    .bgets = line_gets,
    .ctrl = line_ctrl,
    .create = line_new,
    .destroy = kvrl::bio::free_state<line_state>,
    .callback_ctrl = forward_callback_ctrl,
};

// ---------------------------------------------------------------------------
// Prefix filter: a prefix text and an indentation in front of every line.
// Each line's lead (the prefix, then the indentation) is passed on like
// data: a next that takes part of it gets the rest on the following
// write, so no byte of a lead is lost or repeated over short writes.

struct prefix_state {
    kvrl::bio::Buffer prefix;  // or null
    unsigned int indent = 0;
    bool line_start = true;  // the next byte written begins a line
    size_t lead_done = 0;    // bytes of the current lead already passed on
};

prefix_state *pstate(BIO *b) { return static_cast<prefix_state *>(b->data); }

int prefix_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<prefix_state>()); }

// Reads pass through; a temporary failure of next is the filter's own, so
// that a caller of a non-blocking chain knows to come back.
int prefix_read(BIO *b, char *out, size_t outl, size_t *readbytes) {
    if (b->next == nullptr) {
        *readbytes = 0;
        return 0;
    }
    kvrl::bio::clear_retry(b);
    const int r = BIO_read_ex(b->next, out, outl, readbytes);
    BIO_copy_next_retry(b);
    return r;
}

int prefix_gets(BIO *b, char *buf, int size) {
    if (b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    const int r = BIO_gets(b->next, buf, size);
    BIO_copy_next_retry(b);
    return r;
}

// One write of at most len bytes to next; the count taken, 0 when next
// took nothing.
size_t write_some(BIO *b, const char *data, size_t len) {
    size_t n = 0;
    return BIO_write_ex(b->next, data, len, &n) ? n : 0;
}

// Passes on what is left of the current line's lead; false when next
// stops taking bytes before the lead is complete.
bool write_lead(BIO *b, prefix_state *s) {
    const char *prefix = s->prefix.get();
    const size_t prefix_len = prefix != nullptr ? std::strlen(prefix) : 0;
    const size_t lead_len = prefix_len + s->indent;
    while (s->lead_done < lead_len) {
        size_t n;
        if (s->lead_done < prefix_len) {
            n = write_some(b, prefix + s->lead_done, prefix_len - s->lead_done);
        } else {
            const int r =
                BIO_printf(b->next, "%*s", static_cast<int>(std::min<size_t>(lead_len - s->lead_done, INT_MAX)), "");
            n = r > 0 ? static_cast<size_t>(r) : 0;
        }
        if (n == 0) {
            return false;
        }
        s->lead_done += n;
    }
    s->lead_done = 0;
    s->line_start = false;
    return true;
}

// Answers 1 when every byte was taken, or some were (the count says how
// many, as a short write does); 0 with next's retry state when none was.
int prefix_write(BIO *b, const char *data, size_t len, size_t *written) {
    prefix_state *s = pstate(b);
    *written = 0;
    if (s == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    const bool plain = (s->prefix == nullptr || *s->prefix == '\0') && s->indent == 0;
    while (len > 0) {
        if (s->line_start && !plain && !write_lead(b, s)) {
            break;
        }
        // Without a lead to add everything goes in one write; otherwise up
        // to and including the next newline.
        const auto *nl = plain ? nullptr : static_cast<const char *>(std::memchr(data, '\n', len));
        const size_t n = write_some(b, data, nl != nullptr ? static_cast<size_t>(nl - data) + 1 : len);
        if (n == 0) {
            break;
        }
        s->line_start = data[n - 1] == '\n';  // a line ends only when its newline was taken
        data += n;
        len -= n;
        *written += n;
        if (plain) {
            return 1;
        }
    }
    if (len > 0) {
        BIO_copy_next_retry(b);
        return *written > 0 ? 1 : 0;
    }
    return 1;
}

int prefix_puts(BIO *b, const char *text) {
    size_t n = std::strlen(text);
    if (n > INT_MAX) {
        return -1;
    }
    return BIO_write(b, text, static_cast<int>(n));  // through the filter, prefix and all
}

long prefix_ctrl(BIO *b, int cmd, long num, void *ptr) {
    prefix_state *s = b != nullptr ? pstate(b) : nullptr;
    if (s == nullptr) {
        return -1;
    }
    switch (cmd) {
    case BIO_C_RESET:
    case BIO_C_SEEK:
        s->line_start = true;
        s->lead_done = 0;
        return forward(b, cmd, num, ptr);
    case BIO_C_SET_PREFIX:
        s->lead_done = 0;  // a new lead goes out whole
        s->prefix.reset(ptr != nullptr ? KVRL_STRDUP(static_cast<const char *>(ptr)) : nullptr);
        return ptr == nullptr || s->prefix != nullptr ? 1 : 0;
    case BIO_C_SET_INDENT:
        if (num < 0) {
            return 0;
        }
        s->indent = static_cast<unsigned int>(num);
        s->lead_done = 0;
        return 1;
    case BIO_C_GET_INDENT:
        return static_cast<long>(s->indent);
    case BIO_C_FLUSH:
    case BIO_C_RUN_STATE_MACHINE:
        return b->next == nullptr ? 0 : forward_with_retry(b, cmd, num, ptr);
    default:
        return forward(b, cmd, num, ptr);
    }
}

long prefix_callback_ctrl(BIO *b, int cmd, BIO_info_cb fp) { return BIO_callback_ctrl(b->next, cmd, fp); }

constexpr BIO_METHOD kPrefix = {
    .type = BIO_TYPE_BUFFER,
    .name = "prefix",
    .bwrite_ex = prefix_write,
    .bread_ex = prefix_read,
    .bputs = prefix_puts,
    .bgets = prefix_gets,
    .ctrl = prefix_ctrl,
    .create = prefix_new,
    .destroy = kvrl::bio::free_state<prefix_state>,
    .callback_ctrl = prefix_callback_ctrl,
};

// ---------------------------------------------------------------------------
// Pass-through filter, and the controls it shares with the test filter.

template <class F>
int pass(BIO *b, F call) {
    int r = call();
    kvrl::bio::clear_retry(b);
    BIO_copy_next_retry(b);
    return r;
}

int null_filter_read(BIO *b, char *out, int outl) {
    if (out == nullptr || b->next == nullptr) {
        return 0;
    }
    return pass(b, [&] { return BIO_read(b->next, out, outl); });
}

int null_filter_write(BIO *b, const char *in, int inl) {
    if (in == nullptr || inl <= 0 || b->next == nullptr) {
        return 0;
    }
    return pass(b, [&] { return BIO_write(b->next, in, inl); });
}

int null_filter_gets(BIO *b, char *buf, int size) {
    if (b->next == nullptr) {
        return 0;
    }
    return pass(b, [&] { return BIO_gets(b->next, buf, size); });
}

int null_filter_puts(BIO *b, const char *text) {
    if (b->next == nullptr) {
        return 0;
    }
    return pass(b, [&] { return BIO_puts(b->next, text); });
}

long null_filter_ctrl(BIO *b, int cmd, long num, void *ptr) {
    if (b->next == nullptr) {
        return cmd == BIO_C_EOF ? 1 : 0;
    }
    switch (cmd) {
    case BIO_C_FLUSH:
    case BIO_C_RUN_STATE_MACHINE:
        return forward_with_retry(b, cmd, num, ptr);
    case BIO_C_DUP_STATE:
        return 0;
    default:
        return BIO_ctrl(b->next, cmd, num, ptr);
    }
}

constexpr BIO_METHOD kPassThrough = {
    .type = BIO_TYPE_PASS_THROUGH,
    .name = "NULL filter",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = null_filter_write,
    .bread_ex = bio_read_old_adapter,
    .bread = null_filter_read,
    .bputs = null_filter_puts,
    .bgets = null_filter_gets,
    .ctrl = null_filter_ctrl,
    .callback_ctrl = forward_callback_ctrl,
};

// ---------------------------------------------------------------------------
// The retry-test filter: pieces of 1 to 7 bytes, and a retry one time in
// eight, paced by draws from the private generator.  A draw that fails
// fails the call.

// The pacing draw: 0 to 7, or -1 when the generator fails.
int pacing_draw() {
    unsigned char b = 0;
    return RAND_priv_bytes(&b, 1) == 1 ? (b & 7) : -1;
}

struct retry_test_state {
    int unused = -1;
    int retry_size = -1;  // the size of a refused write that must be repeated; -1 or 0: none
};

retry_test_state *tstate(BIO *b) { return static_cast<retry_test_state *>(b->data); }

int retry_test_new(BIO *b) { return kvrl::bio::attach(b, kvrl::create<retry_test_state>()); }

int retry_test_read(BIO *b, char *out, int outl) {
    if (out == nullptr || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    const int n = pacing_draw();
    if (n < 0) {
        return -1;
    }
    if (n == 0) {
        kvrl::bio::set_retry_read(b);
        return -1;
    }
    int r = BIO_read(b->next, out, n < outl ? n : outl);
    if (r < 0) {
        BIO_copy_next_retry(b);
    }
    return r;
}

int retry_test_write(BIO *b, const char *in, int inl) {
    retry_test_state *s = tstate(b);
    if (in == nullptr || inl <= 0 || b->next == nullptr) {
        return 0;
    }
    kvrl::bio::clear_retry(b);
    int n;
    if (s->retry_size > 0) {
        n = s->retry_size;  // a refused write is repeated with the same size
        s->retry_size = 0;
    } else {
        n = pacing_draw();
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            kvrl::bio::set_retry_write(b);
            return -1;
        }
    }
    int m = n < inl ? n : inl;
    int r = BIO_write(b->next, in, m);
    if (r <= 0) {
        // A refusal of a next with the size_t-based operations reads as 0.
        BIO_copy_next_retry(b);
        s->retry_size = m;
    }
    return r;
}

constexpr BIO_METHOD kRetryTest = {
    .type = BIO_TYPE_RETRY_TEST,
    .name = "non-blocking IO test filter",
    .bwrite_ex = bio_write_old_adapter,
    .bwrite = retry_test_write,
    .bread_ex = bio_read_old_adapter,
    .bread = retry_test_read,
    .bputs = null_filter_puts,
    .bgets = null_filter_gets,
    .ctrl = null_filter_ctrl,
    .create = retry_test_new,
    .destroy = kvrl::bio::free_state<retry_test_state>,
    .callback_ctrl = forward_callback_ctrl,
};

}  // namespace

extern "C" {

const BIO_METHOD *BIO_f_line_buffer(void) { return &kLineBuffer; }
const BIO_METHOD *BIO_f_prefix(void) { return &kPrefix; }
const BIO_METHOD *BIO_f_pass_through(void) { return &kPassThrough; }
const BIO_METHOD *BIO_f_retry_test(void) { return &kRetryTest; }

}  // extern "C"
