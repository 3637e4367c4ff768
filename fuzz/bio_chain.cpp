// Filter chains over memory BIOs, driven by a script of operations.
//
// The input builds a chain of one to four filters (buffering, line buffer,
// read buffer, prefix, retry test, pass-through, and a pacer of our own
// whose piece sizes and refusals come from the input), sets them up, and
// then runs a script of operations on its head.  A chain is either written
// through, into a memory BIO, or read through, from a memory BIO holding a
// text S taken from the input.
//
// Written chains: every write continues S where the accepted bytes end, so
// what the memory BIO holds is always a prefix of S as the prefix filters
// turn it out, and once all of S is accepted and flushed, exactly that.
// Read chains: every read and line read gives the next bytes of S, and
// reading to the end gives all of S.  In both, a refusal carries the retry
// state of the filter that refused, and the pending counts stay within
// what is held.
//
// Layout: byte 0 picks the direction (bit 0) and the number of filters
// (bits 1-2, plus one); one byte per filter picks its kind; then each
// filter's settings in chain order (prefix: a length of 0-15, the text and
// an indent; buffers: a size choice; pacer: eight pacing bytes); then two
// bytes of S's length (big-endian), S, and the script: pairs of an
// operation byte (low nibble: the operation, high nibble: size high bits)
// and a size byte.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxStream = 1 << 14;
constexpr size_t kMaxOps = 1000;
// Refusals tolerated in a row while draining: a chain of pacers that each
// move one piece in eight passes a byte in 8^n calls, so the count starts
// again whenever bytes move rather than bounding the whole drain.
constexpr int kPatience = 100000;

// Bytes from the input; 0 once it is used up.
class Input {
  public:
    explicit Input(std::span<const uint8_t> d) : d_(d) {}
    uint8_t byte() { return pos_ < d_.size() ? d_[pos_++] : 0; }
    std::string take(size_t n) {
        n = std::min(n, d_.size() - pos_);
        std::string s(reinterpret_cast<const char *>(d_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    size_t left() const { return d_.size() - pos_; }

  private:
    std::span<const uint8_t> d_;
    size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// The pacer: a filter that passes data on in pieces whose sizes come from
// the input, and refuses (with a retry) where a pacing byte is 0.

struct Pacer {
    uint8_t steps[8];
    size_t next = 0;
    uint8_t piece() { return steps[next++ % sizeof steps]; }
};

int pacer_write(BIO *b, const char *in, int inl) {
    auto *p = static_cast<Pacer *>(BIO_get_data(b));
    BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    if (p == nullptr || BIO_next(b) == nullptr || inl <= 0) {
        return 0;
    }
    const int n = p->piece();
    if (n == 0) {
        BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    const int r = BIO_write(BIO_next(b), in, std::min(n, inl));
    BIO_copy_next_retry(b);
    return r;
}

int pacer_read(BIO *b, char *out, int outl) {
    auto *p = static_cast<Pacer *>(BIO_get_data(b));
    BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    if (p == nullptr || BIO_next(b) == nullptr || outl <= 0) {
        return 0;
    }
    const int n = p->piece();
    if (n == 0) {
        BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    const int r = BIO_read(BIO_next(b), out, std::min(n, outl));
    BIO_copy_next_retry(b);
    return r;
}

int pacer_puts(BIO *b, const char *text) { return pacer_write(b, text, static_cast<int>(std::strlen(text))); }

// Lines pass whole, but a refusal behind carries its retry state forward
// like any filter's.
int pacer_gets(BIO *b, char *buf, int size) {
    if (BIO_next(b) == nullptr) {
        return 0;
    }
    BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const int r = BIO_gets(BIO_next(b), buf, size);
    BIO_copy_next_retry(b);
    return r;
}

long pacer_ctrl(BIO *b, int cmd, long num, void *ptr) {
    if (cmd == BIO_C_DUP_STATE || BIO_next(b) == nullptr) {
        return 0;  // a copy would share the pacing
    }
    BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const long r = BIO_ctrl(BIO_next(b), cmd, num, ptr);
    BIO_copy_next_retry(b);
    return r;
}

BIO_METHOD *new_pacer_method() {
    BIO_METHOD *m = BIO_meth_new(0x70 | BIO_CLASS_FILTER, "pacer");
    FUZZ_CHECK(m != nullptr);
    BIO_meth_assign_write(m, pacer_write);
    BIO_meth_assign_read(m, pacer_read);
    BIO_meth_assign_puts(m, pacer_puts);
    BIO_meth_assign_gets(m, pacer_gets);
    BIO_meth_assign_ctrl(m, pacer_ctrl);
    return m;
}

// ---------------------------------------------------------------------------
// The chain.

enum class Kind { kBuffer, kLineBuffer, kReadBuffer, kPrefix, kRetryTest, kPassThrough, kPacer };

constexpr Kind kWriteKinds[] = {Kind::kBuffer,    Kind::kLineBuffer,  Kind::kPrefix,
                                Kind::kRetryTest, Kind::kPassThrough, Kind::kPacer};
constexpr Kind kReadKinds[] = {Kind::kBuffer,    Kind::kLineBuffer,  Kind::kReadBuffer, Kind::kPrefix,
                               Kind::kRetryTest, Kind::kPassThrough, Kind::kPacer};

struct Member {
    Kind kind = Kind::kPassThrough;
    BIO *bio = nullptr;
    std::string prefix;  // prefix filters: the lead is prefix + indent spaces
    int indent = 0;
    int held_limit = 0;  // buffering members: the most bytes they may hold
};

struct Chain {
    std::vector<Member> members;  // head first
    std::vector<Pacer> pacers;    // their addresses stay put: reserved before use
    BIO_METHOD *pacer_method = nullptr;
    BIO *end = nullptr;  // the memory BIO
    BIO *head() const { return members.empty() ? end : members.front().bio; }
    ~Chain() {
        BIO_free_all(head());
        BIO_meth_free(pacer_method);
    }
};

BIO *new_filter(Chain &c, Member &m, Input &in) {
    switch (m.kind) {
    case Kind::kBuffer: {
        BIO *b = BIO_new(BIO_f_buffer());
        static constexpr long kSizes[] = {4096, 5000, 16384};
        const long in_size = kSizes[in.byte() % 3];
        const long out_size = kSizes[in.byte() % 3];
        FUZZ_CHECK(BIO_int_ctrl(b, BIO_C_SET_BUFFER_SIZE, in_size, 0) == 1);
        FUZZ_CHECK(BIO_int_ctrl(b, BIO_C_SET_BUFFER_SIZE, out_size, 1) == 1);
        m.held_limit = static_cast<int>(out_size);
        return b;
    }
    case Kind::kLineBuffer: {
        BIO *b = BIO_new(BIO_f_line_buffer());
        const long size = (in.byte() & 1) != 0 ? 12000 : 10240;
        FUZZ_CHECK(BIO_int_ctrl(b, BIO_C_SET_BUFFER_SIZE, size, 1) == 1);
        m.held_limit = static_cast<int>(size);
        return b;
    }
    case Kind::kReadBuffer:
        return BIO_new(BIO_f_readbuffer());
    case Kind::kPrefix: {
        BIO *b = BIO_new(BIO_f_prefix());
        m.prefix = in.take(in.byte() % 16);
        m.prefix = m.prefix.substr(0, m.prefix.find('\0'));
        m.indent = in.byte() % 32;
        FUZZ_CHECK(BIO_ctrl(b, BIO_C_SET_PREFIX, 0, m.prefix.empty() ? nullptr : m.prefix.data()) == 1);
        FUZZ_CHECK(BIO_ctrl(b, BIO_C_SET_INDENT, m.indent, nullptr) == 1);
        FUZZ_CHECK(BIO_ctrl(b, BIO_C_GET_INDENT, 0, nullptr) == m.indent);
        return b;
    }
    case Kind::kRetryTest:
        return BIO_new(BIO_f_retry_test());
    case Kind::kPassThrough:
        return BIO_new(BIO_f_pass_through());
    case Kind::kPacer: {
        if (c.pacer_method == nullptr) {
            c.pacer_method = new_pacer_method();
        }
        BIO *b = BIO_new(c.pacer_method);
        Pacer &p = c.pacers.emplace_back();
        for (uint8_t &s : p.steps) {
            s = in.byte() % 9;  // 0: refuse; 1 to 8 bytes otherwise
        }
        p.steps[7] |= 1;  // one piece in eight moves, so that the chain can drain
        BIO_set_data(b, &p);
        return b;
    }
    }
    return nullptr;
}

// Builds the filters in front of end, head first.
void build(Chain &c, Input &in, bool reading, int count) {
    c.pacers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const uint8_t k = in.byte();
        Member m;
        m.kind = reading ? kReadKinds[k % std::size(kReadKinds)] : kWriteKinds[k % std::size(kWriteKinds)];
        c.members.push_back(m);
    }
    // Made in chain order, which is the order of their settings in the
    // input, then linked from the back.
    for (Member &m : c.members) {
        m.bio = new_filter(c, m, in);
        FUZZ_CHECK(m.bio != nullptr);
    }
    BIO *behind = c.end;
    for (size_t i = c.members.size(); i-- > 0;) {
        behind = BIO_push(c.members[i].bio, behind);
    }
}

// What the prefix filters of the chain turn text written at the head into.
std::string expected_output(const Chain &c, const std::string &text) {
    std::string out = text;
    for (const Member &m : c.members) {
        if (m.kind != Kind::kPrefix || (m.prefix.empty() && m.indent == 0)) {
            continue;
        }
        const std::string lead = m.prefix + std::string(static_cast<size_t>(m.indent), ' ');
        std::string next;
        bool line_start = true;
        for (char ch : out) {
            if (line_start) {
                next += lead;
            }
            next += ch;
            line_start = ch == '\n';
        }
        out = std::move(next);
    }
    return out;
}

std::string memory_contents(BIO *mem) {
    char *p = nullptr;
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

bool should_retry(BIO *b) { return BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY) != 0; }

// The counts the filters report: never negative, never beyond their buffers.
void check_held(const Chain &c) {
    for (const Member &m : c.members) {
        if (m.kind == Kind::kBuffer || m.kind == Kind::kLineBuffer) {
            const long held = BIO_ctrl(m.bio, BIO_C_INFO, 0, nullptr);
            FUZZ_CHECK(held >= 0 && held <= m.held_limit);
        }
    }
}

// What the head reports as held for writing: the count of the first
// member holding any (the others pass the question on).
size_t first_held(const Chain &c) {
    for (const Member &m : c.members) {
        if (m.kind == Kind::kBuffer || m.kind == Kind::kLineBuffer) {
            if (const long held = BIO_ctrl(m.bio, BIO_C_INFO, 0, nullptr); held != 0) {
                return static_cast<size_t>(held);
            }
        }
    }
    return 0;
}

size_t op_size(uint8_t op, uint8_t arg) { return 1 + arg + static_cast<size_t>(op >> 4) * 600; }

// ---------------------------------------------------------------------------
// Writing through a chain.

struct Writer {
    Chain &c;
    const std::string &s;
    size_t base = 0;  // where the output starts in s (a reset starts it anew)
    size_t pos = 0;   // bytes of s accepted

    std::string expected() const { return expected_output(c, s.substr(base, pos - base)); }

    // The output so far is a prefix of what all of s becomes.  Output only
    // grows between resets, so a look before each reset and at the end
    // sees any byte out of order.
    void check_order(const std::string &all) const {
        const std::string out = memory_contents(c.end);
        FUZZ_CHECK(out.size() <= all.size() && all.compare(0, out.size(), out) == 0);
    }

    void accepted(int r, size_t asked) {
        FUZZ_CHECK(r <= static_cast<int>(asked));
        if (r > 0) {
            pos += static_cast<size_t>(r);
        } else {
            FUZZ_CHECK(should_retry(c.head()));  // nothing here refuses for good
        }
    }

    void write(size_t n) {
        n = std::min(n, s.size() - pos);
        if (n > 0) {
            accepted(BIO_write(c.head(), s.data() + pos, static_cast<int>(n)), n);
        }
    }

    void puts(size_t n) {
        std::string text = s.substr(pos, n);
        text = text.substr(0, text.find('\0'));
        if (!text.empty()) {
            accepted(BIO_puts(c.head(), text.c_str()), text.size());
        }
    }

    // Writes the rest of s and flushes until the chain holds nothing.
    void drain() {
        for (int tries = 0; pos < s.size() && tries < kPatience; ++tries) {
            const size_t before = pos;
            write(s.size() - pos);
            if (pos != before) {
                tries = 0;
            }
        }
        FUZZ_CHECK(pos == s.size());
        long r = 0;
        for (int tries = 0; r <= 0 && tries < kPatience; ++tries) {
            r = BIO_ctrl(c.head(), BIO_C_FLUSH, 0, nullptr);
            FUZZ_CHECK(r > 0 || should_retry(c.head()));
        }
        FUZZ_CHECK(r > 0);
        for (const Member &m : c.members) {
            if (m.kind == Kind::kBuffer || m.kind == Kind::kLineBuffer) {
                FUZZ_CHECK(BIO_ctrl(m.bio, BIO_C_INFO, 0, nullptr) == 0);
            }
        }
        FUZZ_CHECK(first_held(c) == 0 && BIO_wpending_bytes(c.head()) == 0);
        FUZZ_CHECK(memory_contents(c.end) == expected());
    }

    void run(Input &in) {
        std::string all = expected_output(c, s);
        for (size_t i = 0; i < kMaxOps && in.left() > 0; ++i) {
            const uint8_t op = in.byte();
            const uint8_t arg = in.byte();
            switch (op % 6) {
            case 0:
                write(op_size(op, arg));
                break;
            case 1:
                puts(op_size(op, arg));
                break;
            case 2: {
                const long r = BIO_ctrl(c.head(), BIO_C_FLUSH, 0, nullptr);
                FUZZ_CHECK(r > 0 || should_retry(c.head()));
                break;
            }
            case 3:
                FUZZ_CHECK(BIO_wpending_bytes(c.head()) == first_held(c));
                break;
            case 4:
                // Everything held goes; the output starts again, at a line start.
                check_order(all);
                BIO_ctrl(c.head(), BIO_C_RESET, 0, nullptr);
                FUZZ_CHECK(memory_contents(c.end).empty());
                base = pos;
                all = expected_output(c, s.substr(base));
                break;
            default:
                BIO_free_all(BIO_duplicate_chain(c.head()));
                break;
            }
            check_held(c);
        }
        check_order(all);
        drain();
    }
};

// ---------------------------------------------------------------------------
// Reading through a chain.

struct Reader {
    Chain &c;
    const std::string &s;
    size_t pos = 0;  // bytes of s handed out

    // Bytes handed out must be the next ones of s.
    void handed_out(const char *p, int r) {
        FUZZ_CHECK(static_cast<size_t>(r) <= s.size() - pos);
        FUZZ_CHECK(s.compare(pos, static_cast<size_t>(r), p, static_cast<size_t>(r)) == 0);
        pos += static_cast<size_t>(r);
    }

    // A read that gave nothing is the end of s or a retry.
    void nothing(int r) {
        if (r == 0) {
            FUZZ_CHECK(pos == s.size());
        } else {
            FUZZ_CHECK(should_retry(c.head()));
        }
    }

    void read(size_t n) {
        std::vector<char> buf(n);
        const int r = BIO_read(c.head(), buf.data(), static_cast<int>(n));
        FUZZ_CHECK(r <= static_cast<int>(n));
        if (r > 0) {
            handed_out(buf.data(), r);
        } else {
            nothing(r);
        }
    }

    void gets(size_t size) {
        std::vector<char> buf(size + 1, '\x55');
        const int r = BIO_gets(c.head(), buf.data(), static_cast<int>(size));
        if (r <= 0) {
            if (size > 1) {
                nothing(r);
            }
            return;
        }
        FUZZ_CHECK(static_cast<size_t>(r) <= size - 1 && buf[static_cast<size_t>(r)] == '\0');
        const char *nl = static_cast<const char *>(std::memchr(buf.data(), '\n', static_cast<size_t>(r)));
        FUZZ_CHECK(nl == nullptr || nl == buf.data() + r - 1);  // nothing past a newline
        handed_out(buf.data(), r);
        if (nl == nullptr && static_cast<size_t>(r) < size - 1) {
            FUZZ_CHECK(pos == s.size() || should_retry(c.head()));  // a short line ends s or waits
        }
    }

    // The buffering filter nearest the head shows what comes next, when no
    // read buffer in front of it holds any.
    void peek(size_t n) {
        for (const Member &m : c.members) {
            if (m.kind == Kind::kReadBuffer) {
                return;
            }
            if (m.kind == Kind::kBuffer) {
                std::vector<char> buf(n);
                const long r = BIO_ctrl(m.bio, BIO_C_PEEK, static_cast<long>(n), buf.data());
                FUZZ_CHECK(r >= 0 && static_cast<size_t>(r) <= std::min(n, s.size() - pos));
                FUZZ_CHECK(s.compare(pos, static_cast<size_t>(r), buf.data(), static_cast<size_t>(r)) == 0);
                return;
            }
        }
    }

    // A read buffer at the head can go back to any position it has passed.
    void seek(size_t to) {
        if (c.members.empty() || c.members.front().kind != Kind::kReadBuffer) {
            return;
        }
        BIO *rb = c.head();
        FUZZ_CHECK(BIO_ctrl(rb, BIO_C_TELL, 0, nullptr) == static_cast<long>(pos));
        to = std::min(to, pos);
        FUZZ_CHECK(BIO_ctrl(rb, BIO_C_SEEK, static_cast<long>(to), nullptr) == 1);
        pos = to;
    }

    void check_pending() {
        const size_t pending = BIO_pending_bytes(c.head());
        FUZZ_CHECK(pending <= s.size() - pos);
        if (BIO_eof(c.head()) == 1) {
            FUZZ_CHECK(pos == s.size());
        }
    }

    void drain() {
        for (int tries = 0; pos < s.size() && tries < kPatience; ++tries) {
            const size_t before = pos;
            read(s.size() - pos);
            if (pos != before) {
                tries = 0;
            }
        }
        FUZZ_CHECK(pos == s.size());
    }

    void run(Input &in) {
        for (size_t i = 0; i < kMaxOps && in.left() > 0; ++i) {
            const uint8_t op = in.byte();
            const uint8_t arg = in.byte();
            switch (op % 6) {
            case 0:
                read(op_size(op, arg));
                break;
            case 1:
                gets(op_size(op, arg));
                break;
            case 2:
                check_pending();
                break;
            case 3:
                peek(op_size(op, arg));
                break;
            case 4:
                seek(pos > 0 ? arg % (pos + 1) : 0);
                break;
            default:
                BIO_free_all(BIO_duplicate_chain(c.head()));
                break;
            }
        }
        drain();
    }
};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    Input in(data);
    const uint8_t shape = in.byte();
    const bool reading = (shape & 1) != 0;
    const int count = ((shape >> 1) & 3) + 1;

    Chain c;
    c.end = BIO_new(BIO_s_mem());
    FUZZ_CHECK(c.end != nullptr);
    build(c, in, reading, count);
    const size_t high = in.byte();
    const size_t len = high << 8 | in.byte();
    const std::string s = in.take(std::min(len, kMaxStream));
    if (reading) {
        // The memory BIO holds S and answers an empty read with the end of input.
        FUZZ_CHECK(s.empty() || BIO_write(c.end, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size()));
        BIO_ctrl(c.end, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
        Reader{c, s}.run(in);
    } else {
        Writer{c, s}.run(in);
    }
    ERR_clear_all();
}
