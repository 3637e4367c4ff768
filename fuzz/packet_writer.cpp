// The packet writers: one script of opens, closes, writes, flags, limits and
// a finish runs on a fixed writer, a growable one and a counting one (or, in
// backward mode, on a fixed backward writer and a counting one), beside a
// model of what the encoding must hold.
//
// Properties: no write lands outside the fixed buffer (guard bytes on both
// sides); the counting writer, which checks no length and no width, never
// refuses what the growable one accepts and, until it accepts something the
// growable one refuses, counts the same bytes (less the top-level prefix,
// which it does not count); the fixed writer agrees with the unbounded one (growable,
// or counting in backward mode) until its buffer or its limit makes it
// refuse what the other accepts, and never accepts what the other refuses;
// and a successful finish leaves exactly the bytes the model builds, every
// length where the model puts it.
#include "fuzz/fuzz.h"

#include <kovrel/buffer.h>

#include "internal/packet.h"

#include <cstring>
#include <vector>

namespace {

// The script's bytes; reads past the end give zeros.
class Script {
  public:
    explicit Script(std::span<const uint8_t> d) : d_(d) {}
    bool done() const { return at_ >= d_.size(); }
    uint8_t u8() { return at_ < d_.size() ? d_[at_++] : 0; }
    uint32_t u16() { return uint32_t(u8()) << 8 | u8(); }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = v << 8 | u8();
        }
        return v;
    }

  private:
    std::span<const uint8_t> d_;
    size_t at_ = 0;
};

// Bytes whose value the model cannot know (claimed, never written).
constexpr int kAny = -1;

// One open sub-packet of the model: its contents in their final order.
struct Node {
    size_t prefix = 0;  // prefix bytes; 0: none (a DER length in backward mode)
    size_t extra = 0;
    uint32_t flags = 0;
    std::vector<int> bytes;
};

class Model {
  public:
    Model(bool backward, size_t top_prefix) : backward_(backward) { stack_.push_back(Node{top_prefix, 0, 0, {}}); }
    size_t depth() const { return stack_.size(); }
    void open(size_t prefix, size_t extra, uint32_t flags) {
        stack_.push_back(Node{prefix, prefix > 0 ? extra : 0, flags, {}});
    }
    void set_flags(uint32_t flags) { stack_.back().flags = flags; }
    void put(const std::vector<int> &b) {
        std::vector<int> &to = stack_.back().bytes;
        if (backward_) {
            to.insert(to.begin(), b.begin(), b.end());  // each write lands in front
        } else {
            to.insert(to.end(), b.begin(), b.end());
        }
    }
    // Closes the innermost sub-packet as the writer did.
    void close() {
        Node n = std::move(stack_.back());
        stack_.pop_back();
        put(encode(n, stack_.empty()));
    }
    // The finished encoding.
    std::vector<int> finish() {
        Node top = std::move(stack_.back());
        stack_.clear();
        return encode(top, true);
    }

  private:
    static void store_be(std::vector<int> &out, uint64_t v, size_t n) {
        for (size_t i = n; i > 0; --i) {
            out.push_back(int((i > 8 ? 0 : v >> (8 * (i - 1))) & 0xFF));
        }
    }
    std::vector<int> encode(const Node &n, bool top) const {
        const size_t len = n.bytes.size();
        std::vector<int> out;
        if (len == 0 && (n.flags & KVRL_PKT_FLAG_DROP_EMPTY) != 0) {
            return out;  // an empty sub-packet flagged so vanishes whole
        }
        if (n.prefix > 0) {
            if ((n.flags & KVRL_PKT_FLAG_QUIC_VARINT) != 0) {
                uint8_t q[8];
                FUZZ_CHECK(kvrl_quic_varint_encode_n(q, len, n.prefix) == 1);
                out.assign(q, q + n.prefix);
            } else {
                store_be(out, len, n.prefix);
            }
            out.insert(out.end(), n.extra, kAny);
        } else if (backward_ && !top) {
            size_t k = 1;
            for (size_t v = len >> 8; v != 0; v >>= 8) {
                ++k;
            }
            if (len > 127) {
                out.push_back(int(0x80 | k));
            }
            store_be(out, len, k);
        }
        out.insert(out.end(), n.bytes.begin(), n.bytes.end());
        return out;
    }

    bool backward_;
    std::vector<Node> stack_;
};

size_t open_subs(const KVRL_PKT_WRITER &w) {
    size_t n = 0;
    for (const KVRL_PKT_WRITER_SUB *s = w.subs; s != nullptr; s = s->parent) {
        ++n;
    }
    return n;
}

constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA7;

struct Writers {
    bool backward;
    size_t top_prefix;
    std::vector<uint8_t> store;  // guard, the fixed buffer, guard
    size_t fixed_len;
    BUF_MEM *mem = nullptr;
    KVRL_PKT_WRITER fixed{}, grow{}, count{};
    // The fixed writer stays in step with the reference until one of them
    // refuses what the other accepts; so does the counting writer with the
    // growable one.
    bool fixed_in_step = true;
    bool count_in_step = true;

    // The unbounded writer whose results the fixed one is held to, and
    // whose bytes the model follows.
    KVRL_PKT_WRITER &ref() { return backward ? count : grow; }

    void check_guards() const {
        for (size_t i = 0; i < kGuard; ++i) {
            FUZZ_CHECK(store[i] == kGuardByte);
            FUZZ_CHECK(store[kGuard + fixed_len + i] == kGuardByte);
        }
    }
};

// Runs one step on every writer and holds them to each other; returns the
// reference writer's result.
template <class F>
int step(Writers &ws, F f) {
    const int rc = f(&ws.count, true);
    int rg = rc;
    if (!ws.backward) {
        rg = f(&ws.grow, false);
        if (ws.count_in_step) {
            // Counting refuses less, never more.  Its more generous limit
            // (the prefix is not counted) can also let a shorthand get
            // further before it fails: that too leaves the two apart.
            FUZZ_CHECK(rc == 1 || rg == 0);
            const bool same_depth = open_subs(ws.grow) == open_subs(ws.count);
            FUZZ_CHECK(same_depth || rc != rg || rc == 0);
            ws.count_in_step = rc == rg && same_depth;
            if (ws.count_in_step && ws.grow.subs != nullptr) {
                FUZZ_CHECK(ws.grow.written == ws.count.written + ws.top_prefix);
            }
        }
    }
    const int rf = f(&ws.fixed, false);
    ws.check_guards();
    FUZZ_CHECK(ws.fixed.written <= ws.fixed_len);
    if (ws.fixed_in_step) {
        // A bounded target refuses more, never less.
        FUZZ_CHECK(rf == 0 || rg == 1);
        ws.fixed_in_step = rf == rg && ws.fixed.written == ws.ref().written;
    }
    return rg;
}

// Content bytes that differ from write to write.
std::vector<uint8_t> pattern(size_t n, uint8_t &seed) {
    std::vector<uint8_t> b(n);
    for (auto &x : b) {
        x = seed;
        seed = static_cast<uint8_t>(seed * 5 + 1);
    }
    return b;
}

std::vector<int> as_model(const std::vector<uint8_t> &b) { return std::vector<int>(b.begin(), b.end()); }

constexpr uint64_t kQuicBounds[] = {0, 63, 64, 16383, 16384, (1u << 30) - 1, 1u << 30, ~uint64_t(0)};

void run(Script &in) {
    const uint8_t mode = in.u8();
    Writers ws;
    ws.backward = (mode & 1) != 0;
    ws.top_prefix = ws.backward ? 0 : (mode >> 1) % 5;  // 4: no limit of its own
    ws.fixed_len = in.u16() % 3000 + 1;
    ws.store.assign(ws.fixed_len + 2 * kGuard, kGuardByte);
    uint8_t *const target = ws.store.data() + kGuard;
    std::memset(target, 0, ws.fixed_len);
    if (ws.backward) {
        FUZZ_CHECK(kvrl_pkt_writer_init_backward(&ws.fixed, target, ws.fixed_len) == 1);
        FUZZ_CHECK(kvrl_pkt_writer_init_counting_backward(&ws.count) == 1);
    } else {
        ws.mem = BUF_MEM_create();
        FUZZ_CHECK(ws.mem != nullptr);
        FUZZ_CHECK(kvrl_pkt_writer_init_buffer_len(&ws.grow, ws.mem, ws.top_prefix) == 1);
        FUZZ_CHECK(kvrl_pkt_writer_init_counting(&ws.count, ws.top_prefix) == 1);
        // A fixed buffer too small for the top-level prefix cannot start.
        const int started = kvrl_pkt_writer_init_fixed(&ws.fixed, target, ws.fixed_len, ws.top_prefix);
        FUZZ_CHECK(started == (ws.fixed_len >= ws.top_prefix ? 1 : 0));
        ws.fixed_in_step = started == 1;
    }
    Model model(ws.backward, ws.top_prefix);
    uint8_t seed = 1;
    bool finished = false;
    for (int ops = 0; ops < 256 && !in.done() && !finished; ++ops) {
        const size_t depth_before = open_subs(ws.ref());
        const uint32_t before = ws.ref().written;
        switch (in.u8() % 14) {
        case 0: {  // a sub-packet with a big-endian prefix and extra bytes
            const size_t p = in.u8() % 5, e = in.u8() % 12;
            const uint32_t flags = in.u8() % 8 & ~KVRL_PKT_FLAG_QUIC_VARINT;
            if (step(ws, [&](KVRL_PKT_WRITER *w, bool) {
                    return kvrl_pkt_writer_open_sub_ex(w, p, e) && kvrl_pkt_writer_set_sub_flags(w, flags);
                })) {
                model.open(p, e, flags);
            } else {
                FUZZ_CHECK(open_subs(ws.ref()) == depth_before && ws.ref().written == before);
            }
            break;
        }
        case 1: {  // a QUIC-prefixed sub-packet
            const uint64_t bound = kQuicBounds[in.u8() % 8];
            if (step(ws, [&](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_open_quic_sub_bound(w, bound); })) {
                size_t n = kvrl_quic_varint_len(bound);
                model.open(n == 0 ? 8 : n, 0, KVRL_PKT_FLAG_QUIC_VARINT);
            } else {
                FUZZ_CHECK(open_subs(ws.ref()) == depth_before && ws.ref().written == before);
            }
            break;
        }
        case 2:
            if (step(ws, [](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_close_sub(w); })) {
                model.close();
            } else {
                FUZZ_CHECK(open_subs(ws.ref()) == depth_before && ws.ref().written == before);
            }
            break;
        case 3: {
            const std::vector<uint8_t> b = pattern(in.u16() % 700, seed);
            if (step(ws, [&](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_put_data(w, b.data(), b.size()); })) {
                model.put(as_model(b));
            } else {
                FUZZ_CHECK(ws.ref().written == before);
            }
            break;
        }
        case 4: {
            const uint8_t ch = in.u8();
            const size_t n = in.u16() % 4000;
            if (step(ws, [&](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_fill(w, ch, n); })) {
                model.put(std::vector<int>(n, ch));
            } else {
                FUZZ_CHECK(ws.ref().written == before);
            }
            break;
        }
        case 5: {  // a value too wide still claims and writes its low bytes
            const uint64_t v = in.u64() >> (in.u8() % 64);
            const size_t size = in.u8() % 10;
            const int r = step(ws, [&](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_put_uint(w, v, size); });
            if (ws.ref().written == before + size && size > 0) {
                std::vector<int> b;
                for (size_t i = size; i > 0; --i) {
                    b.push_back(int(v >> (8 * (i - 1)) & 0xFF));
                }
                model.put(b);
                // The backward reference counts, and counting checks no width.
                FUZZ_CHECK(r == (ws.backward || size == 8 || (v >> (8 * size)) == 0 ? 1 : 0));
            } else {
                FUZZ_CHECK(r == 0 && ws.ref().written == before);
            }
            break;
        }
        case 6: {
            const uint64_t v = in.u64() >> (in.u8() % 64);
            if (step(ws, [&](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_put_quic_varint(w, v); })) {
                uint8_t q[8];
                const size_t n = kvrl_quic_varint_encode(q, v);
                FUZZ_CHECK(n != 0);
                model.put(as_model(std::vector<uint8_t>(q, q + n)));
            } else {
                FUZZ_CHECK(ws.ref().written == before);
            }
            break;
        }
        case 7: {  // the empty-sub-packet flags; the QUIC flag stays as it was
            const uint32_t pick = in.u8() % 4;
            const KVRL_PKT_WRITER_SUB *top = ws.ref().subs;
            if (top == nullptr) {
                step(ws, [&](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_set_sub_flags(w, pick); });
                break;
            }
            const uint32_t flags = pick | (top->flags & KVRL_PKT_FLAG_QUIC_VARINT);
            FUZZ_CHECK(step(ws, [&](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_set_sub_flags(w, flags); }));
            model.set_flags(flags);
            break;
        }
        case 8: {  // a limit near what was written, near the buffer's end, or anywhere
            const uint32_t pick = in.u8() % 4;
            const int64_t d = in.u8();
            int64_t limit = pick == 0   ? int64_t(before) + d % 64
                            : pick == 1 ? int64_t(ws.fixed_len) + d % 16 - 8
                            : pick == 2 ? int64_t(in.u16()) * 16
                                        : int64_t(0xFFFFFFFFu);
            limit = limit < int64_t(ws.top_prefix) ? int64_t(ws.top_prefix) : limit;
            // The counting writer's limit leaves out the prefix it does not
            // count (its own top level has no prefix and allows any size).
            step(ws, [&](KVRL_PKT_WRITER *w, bool counting) {
                return kvrl_pkt_writer_set_max_size(w, size_t(counting ? limit - ws.top_prefix : limit));
            });
            break;
        }
        case 9:  // lengths filled in early are written again on close
            step(ws, [](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_fill_lengths(w); });
            break;
        case 10: {  // claimed bytes that nobody writes
            const size_t n = in.u8();
            if (step(ws, [&](KVRL_PKT_WRITER *w, bool counting) {
                    unsigned char *p = nullptr;
                    const int r = kvrl_pkt_writer_claim(w, n, &p);
                    FUZZ_CHECK(r == 0 || (p == nullptr) == counting);
                    return r;
                })) {
                model.put(std::vector<int>(n, kAny));
            } else {
                FUZZ_CHECK(ws.ref().written == before);
            }
            break;
        }
        case 11: {  // reserving changes no count; the bytes lie inside the target
            const size_t n = in.u8(), p = in.u8() % 3;
            step(ws, [&](KVRL_PKT_WRITER *w, bool) {
                unsigned char *at = nullptr;
                const int r = kvrl_pkt_writer_sub_reserve(w, n, &at, p);
                if (r && w->fixed != nullptr) {
                    FUZZ_CHECK(at >= w->fixed && at + n <= w->fixed + w->fixed_len);
                }
                if (r && w->buf != nullptr) {
                    const auto *data = reinterpret_cast<unsigned char *>(w->buf->data);
                    FUZZ_CHECK(at >= data && at + n <= data + w->buf->length);
                }
                return r;
            });
            FUZZ_CHECK(ws.ref().written == before);
            break;
        }
        case 12: {  // open, write and close in one call
            const size_t p = in.u8() % 4;
            const std::vector<uint8_t> b = pattern(in.u8(), seed);
            const int r = step(
                ws, [&](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_put_prefixed(w, b.data(), b.size(), p); });
            // What went through: nothing, the open, the open and the data,
            // or all of it.
            if (open_subs(ws.ref()) > depth_before) {
                model.open(p, 0, 0);
                if (ws.ref().written == before + p + b.size()) {
                    model.put(as_model(b));
                }
            } else if (r) {
                model.open(p, 0, 0);
                model.put(as_model(b));
                model.close();
            }
            break;
        }
        default:
            if (step(ws, [](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_finish(w); })) {
                finished = true;
            }
            break;
        }
        if (ws.ref().subs != nullptr) {
            FUZZ_CHECK(open_subs(ws.ref()) == model.depth());
        }
    }
    if (!finished && step(ws, [](KVRL_PKT_WRITER *w, bool) { return kvrl_pkt_writer_finish(w); })) {
        finished = true;
    }
    if (finished) {
        // Everything written is what the model built, in both real writers.
        const std::vector<int> want = model.finish();
        FUZZ_CHECK(ws.ref().written == want.size());
        auto same = [&want](const uint8_t *got) {
            for (size_t i = 0; i < want.size(); ++i) {
                FUZZ_CHECK(want[i] == kAny || want[i] == got[i]);
            }
        };
        if (!ws.backward) {
            same(reinterpret_cast<const uint8_t *>(ws.mem->data));
        }
        if (ws.fixed_in_step) {
            same(ws.backward ? target + ws.fixed_len - want.size() : target);
        }
    }
    kvrl_pkt_writer_discard(&ws.fixed);
    kvrl_pkt_writer_discard(&ws.grow);
    kvrl_pkt_writer_discard(&ws.count);
    BUF_MEM_release(ws.mem);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    Script in(data);
    run(in);
}
