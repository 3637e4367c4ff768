// A receive stream's reassembly under a script of frame arrivals, reads,
// peeks and held records, checked against a plain byte model:
// - every byte comes out exactly once, in order, with the stream's value;
// - the stored runs and the readable count always match the model;
// - an insert is refused exactly when the final size or the run limit
//   forbids it, always with that protocol error raised on the channel, and
//   a refusal changes nothing.
//
// Input: the run limit (1 byte, 1 to 16 runs), then steps of an opcode
// byte and its arguments (see the switch).
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_rstream.h"

#include "test/support/quic_real_channel.h"

#include <cstring>
#include <vector>

namespace {

// Offsets stay below 4096 and lengths below 256, so a frame ends at 4350 at most and every index
// the model uses fits.
constexpr uint64_t kSpan = 4096 + 256;

// The low byte of i * 167 repeats every 256 positions; adding i >> 8 tells such positions apart:
// byte 0 is 0, byte 256 is 1.
unsigned char byte_at(uint64_t i) { return static_cast<unsigned char>(i * 167 + (i >> 8)); }

// Bytes stay marked in have after they are read; the read position alone separates consumed from
// stored, so each count below starts there.
struct Model {
    std::vector<bool> have = std::vector<bool>(kSpan, false);
    uint64_t read = 0;
    bool have_final = false;
    uint64_t final_size = 0;
    bool locked = false;
    SFRAME_RANGE lock{0, 0};

    // End of the highest stored byte, or the read position when nothing is stored beyond it. A
    // first FIN may not end below this.
    uint64_t top() const {
        uint64_t t = read;
        for (uint64_t i = read; i < kSpan; ++i) {
            if (have[i]) {
                t = i + 1;
            }
        }
        return t;
    }
    uint64_t runs() const {
        uint64_t n = 0;
        for (uint64_t i = read; i < kSpan; ++i) {
            // The byte before the read position is consumed but still marked, so a run starting
            // exactly there is counted by the i == read test, which also keeps i - 1 from wrapping
            // at 0. With read at 10 and bytes 10, 11 and 20 stored, the count is 2.
            n += have[i] && (i == read || !have[i - 1]);
        }
        return n;
    }
    uint64_t readable() const {
        uint64_t n = 0;
        while (read + n < kSpan && have[read + n]) {
            ++n;
        }
        return n;
    }
};

struct Input {
    std::span<const uint8_t> d;
    size_t pos = 0;
    bool more() const { return pos < d.size(); }
    // Big-endian. Past the end of the input it supplies zeros, so a truncated last step still runs
    // with defined arguments.
    uint64_t take(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = v << 8 | (pos < d.size() ? d[pos++] : 0);
        }
        return v;
    }
};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    Input in{data};
    quic_test::RealChannel ch;  // the refusals are raised on it
    SFRAME_LIMITS *limits = ch.ok() ? kvrl_sframe_limits_create(ch.get()) : nullptr;
    if (limits == nullptr) {
        return;
    }
    limits->max_overhead = 0;  // no reference-counted packets here: copy
    limits->max_ranges = uint32_t(in.take(1) % 16 + 1);
    QUIC_RSTREAM *rs = kvrl_quic_rstream_create(nullptr, nullptr, limits);
    if (rs == nullptr) {
        kvrl_sframe_limits_free(limits);
        return;
    }
    QUIC_RX_PACKET pkt{};
    pkt.datagram_len = 1200;
    Model m;
    std::vector<unsigned char> buf(512);
    // These outlive the step that takes a record: later steps compare the held bytes through them
    // until the release.
    const unsigned char *rec = nullptr;
    size_t rec_len = 0;

    while (in.more()) {
        switch (in.take(1) % 6) {
        case 0: {  // frame: offset (2), length (1), FIN (1)
            const uint64_t s = in.take(2) % 4096;
            const uint64_t e = s + in.take(1);
            const int fin = int(in.take(1) & 1);
            // An empty frame without FIN carries nothing to model; an empty one with FIN can still
            // set the final size.
            if (e == s && !fin) {
                break;
            }
            std::vector<unsigned char> b(size_t(e - s));
            for (uint64_t i = s; i < e; ++i) {
                b[size_t(i - s)] = byte_at(i);
            }
            // What the model expects.
            uint64_t want_type = 0, want_code = 0;
            bool sets_final = false;
            // Final-size rules come first, and the run limit is only looked at when they pass.
            // With bytes stored up to 100, a first FIN ending at 80 is refused; a repeated FIN at
            // the known final size passes.
            if (fin && m.have_final && e != m.final_size) {
                want_type = 0x09;
            } else if (fin && !m.have_final && e < m.top()) {
                want_type = 0x09;
            } else if (fin && !m.have_final) {
                sets_final = true;
            } else if (m.have_final && e > m.final_size) {
                want_type = 0x08;
            }
            want_code = want_type != 0 ? 0x06 : 0;
            // Only bytes from ns on are new. Those already read are cut off, and so are those
            // under a held record, which starts at the read position and must not be replaced.
            uint64_t ns = s < m.read ? m.read : s;
            if (m.locked && m.lock.start < e && ns < m.lock.end) {
                ns = m.lock.end < e ? m.lock.end : e;
            }
            if (want_type == 0 && ns < e) {
                // A frame that overlaps or touches a stored run adds no run, so the limit cannot
                // refuse it; hence the look at ns - 1 and, with i <= e, at the byte just after the
                // frame. With a limit of 1 and bytes 0 to 9 stored unread, a frame at 10 joins,
                // while one at 11 needs a second run and is refused.
                bool joins = ns > m.read && m.have[ns - 1];
                for (uint64_t i = ns; i <= e && i < kSpan && !joins; ++i) {
                    joins = m.have[i];
                }
                if (!joins && m.runs() >= limits->max_ranges) {
                    want_type = 0x08;
                    want_code = 0x03;
                }
            }
            const uint32_t frames = kvrl_sframe_set_frame_count(&rs->frames);
            const int rc = kvrl_quic_rstream_queue_data(rs, &pkt, s, b.data(), e - s, fin);
            if (want_type != 0) {
                FUZZ_CHECK(rc == 0);
                FUZZ_CHECK(ch.raised() == 1 && ch.error_code() == want_code && ch.frame_type() == want_type);
                FUZZ_CHECK(kvrl_sframe_set_frame_count(&rs->frames) == frames);
                // The channel keeps its first error: the next refusal is
                // checked on a fresh one.
                ch.reset();
                FUZZ_CHECK(ch.ok());
                // Refusals are raised through this pointer, so it has to follow the channel just
                // replaced.
                limits->channel = ch.get();
                break;
            }
            FUZZ_CHECK(rc == 1 && ch.raised() == 0);
            // Recorded only after acceptance: a FIN frame refused for the run limit must not fix
            // the final size.
            if (sets_final) {
                m.have_final = true;
                m.final_size = e;
            }
            for (uint64_t i = ns; i < e; ++i) {
                m.have[i] = true;
            }
            break;
        }
        case 1: {  // read: size (2)
            const size_t n = size_t(in.take(2) % buf.size());
            size_t got = 0;
            int fin = 0;
            const int rc = kvrl_quic_rstream_read(rs, buf.data(), n, &got, &fin);
            // A held record blocks reads, so the read position cannot move under the lock.
            if (m.locked) {
                FUZZ_CHECK(rc == 0);
                break;
            }
            FUZZ_CHECK(rc == 1);
            const uint64_t avail = m.readable();
            FUZZ_CHECK(got == (avail < n ? avail : n));
            for (size_t i = 0; i < got; ++i) {
                FUZZ_CHECK(buf[i] == byte_at(m.read + i));
            }
            m.read += got;
            // FIN is also due on a read that returns nothing, when the read position already
            // stands at the final size, as on an empty stream.
            FUZZ_CHECK(fin == (m.have_final && m.read == m.final_size && (got != 0 || avail == 0)));
            break;
        }
        case 2: {  // peek
            size_t got = 0;
            int fin = 0;
            // Unlike a read, a peek works while a record is held, and it leaves the model's
            // position alone.
            FUZZ_CHECK(kvrl_quic_rstream_peek(rs, buf.data(), buf.size(), &got, &fin) == 1);
            const uint64_t avail = m.readable();
            FUZZ_CHECK(got == (avail < buf.size() ? avail : buf.size()));
            for (size_t i = 0; i < got; ++i) {
                FUZZ_CHECK(buf[i] == byte_at(m.read + i));
            }
            break;
        }
        case 3: {  // take a record
            int fin = 0;
            const int rc = kvrl_quic_rstream_get_record(rs, &rec, &rec_len, &fin);
            // Only one record can be held. The later checks rely on this refused call leaving rec
            // and rec_len as they were.
            if (m.locked) {
                FUZZ_CHECK(rc == 0);
                break;
            }
            FUZZ_CHECK(rc == 1);
            FUZZ_CHECK(rec_len <= m.readable());
            for (size_t i = 0; i < rec_len; ++i) {
                FUZZ_CHECK(rec[i] == byte_at(m.read + i));
            }
            // A record may be shorter than the readable bytes, but an empty one takes no lock, so
            // a release after it is refused.
            if (rec_len != 0) {
                m.locked = true;
                m.lock = {m.read, m.read + rec_len};
            }
            break;
        }
        case 4: {  // release: length (1), 255 for all
            const uint64_t k = in.take(1);
            const size_t len = k == 255 ? SIZE_MAX : size_t(k);
            if (m.locked) {
                // The held bytes are still in place.
                for (size_t i = 0; i < rec_len; ++i) {
                    FUZZ_CHECK(rec[i] == byte_at(m.read + i));
                }
            }
            const int rc = kvrl_quic_rstream_release_record(rs, len);
            if (!m.locked) {
                FUZZ_CHECK(rc == 0);
                break;
            }
            // Releasing more than was taken fails and keeps the record held.
            if (len != SIZE_MAX && len > rec_len) {
                FUZZ_CHECK(rc == 0);
                break;
            }
            FUZZ_CHECK(rc == 1);
            // A partial release consumes only its part and still ends the lock: after 30 of 100
            // bytes, the other 70 are readable again.
            m.read += len == SIZE_MAX ? rec_len : len;
            m.locked = false;
            break;
        }
        // The model has no counterpart for this setting, so switching it at any point must not
        // change what the checks see.
        default:
            kvrl_quic_rstream_set_secure(rs, int(in.take(1) & 1));
            break;
        }
        // Checked after every step, refused ones included, so a refusal that altered the stored
        // runs shows here at once.
        FUZZ_CHECK(kvrl_sframe_set_range_count(&rs->frames) == m.runs());
        size_t avail = 0;
        int fin = 0;
        kvrl_quic_rstream_readable_bytes(rs, &avail, &fin);
        FUZZ_CHECK(avail == m.readable());
        // Here FIN is due as soon as the readable bytes reach the final size, before they are
        // read.
        FUZZ_CHECK(fin == (m.have_final && m.read + avail == m.final_size));
    }
    // The stream was created with limits, so it is destroyed before them.
    kvrl_quic_rstream_destroy(rs);
    kvrl_sframe_limits_free(limits);
}
