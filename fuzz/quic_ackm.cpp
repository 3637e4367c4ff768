// The ACK manager driven by a script: packets sent and received, ACK
// frames decoded from the input, timeouts, discarded spaces, confirmation
// and pseudo-loss.
// - every sent record gets at most one callback, and a record still in a
//   history has had none;
// - the bytes in flight always equal the in-flight records still held, in
//   the manager and in the controller that hears every change;
// - every ACK frame built has at most 32 ranges, highest first, disjoint;
// - an ACK frame refused for an unsent number changes nothing.
//
// Input: a sequence of steps, one opcode byte each followed by its
// arguments (see the switch).
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_ackm.h"
#include "ssl/quic/quic_wire.h"

#include "internal/packet.h"

#include <cstring>

namespace {

// Caps the packets one script can send. A slot is never handed out again once the manager has
// accepted it, so a later callback still finds its own counter.
constexpr size_t kRecords = 512;

// One sent packet with its callback count. `pkt.cb_arg` points back at the whole `Rec`, which is
// how `count_cb` and `check_held` get from a manager's record to its counter.
struct Rec {
    KVRL_ACKM_TX_PKT pkt;
    int callbacks;
};

// The test's own tally of bytes in flight, kept apart from the manager's so that `check_held` can
// compare the two. It travels as the opaque `KVRL_CC_DATA` pointer and `cc_of` casts it back.
struct Cc {
    uint64_t in_flight;
};

Cc *cc_of(KVRL_CC_DATA *d) { return reinterpret_cast<Cc *>(d); }

// The null entries are operations the manager must not call here, since such a call would go
// through a null pointer. The filled ones keep the tally in `Cc`.
const KVRL_CC_METHOD kCc = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](KVRL_CC_DATA *d, uint64_t n) {
        cc_of(d)->in_flight += n;
        return 1;
    },
    [](KVRL_CC_DATA *d, const KVRL_CC_ACK_INFO *i) {
        // Checked before subtracting because the tally is unsigned: taking 17 from 9 would wrap to
        // a huge number instead of going negative.
        FUZZ_CHECK(cc_of(d)->in_flight >= i->tx_size);
        cc_of(d)->in_flight -= i->tx_size;
        return 1;
    },
    [](KVRL_CC_DATA *d, const KVRL_CC_LOSS_INFO *i) {
        FUZZ_CHECK(cc_of(d)->in_flight >= i->tx_size);
        cc_of(d)->in_flight -= i->tx_size;
        return 1;
    },
    [](KVRL_CC_DATA *, uint32_t flags) {
        FUZZ_CHECK(flags == 0);
        return 1;
    },
    [](KVRL_CC_DATA *d, uint64_t n) {
        FUZZ_CHECK(cc_of(d)->in_flight >= n);
        cc_of(d)->in_flight -= n;
        return 1;
    },
    [](KVRL_CC_DATA *, const KVRL_CC_ECN_INFO *) { return 1; },
};

// Acked, lost and discarded all lead here, so a packet reported twice fails even when the two
// reports are of different kinds.
void count_cb(void *arg) {
    Rec *r = static_cast<Rec *>(arg);
    ++r->callbacks;
    FUZZ_CHECK(r->callbacks == 1);
}

struct Input {
    std::span<const uint8_t> d;
    size_t pos = 0;
    bool more() const { return pos < d.size(); }
    // Past the end this gives 0, so a step cut short still runs, with zero arguments, and the loop
    // in `fuzz` then stops at `more()`.
    uint8_t byte() { return pos < d.size() ? d[pos++] : 0; }
};

// Recounts the state from the manager's own lists. With a 9-byte packet in flight and a 17-byte
// one that is not, both totals must be 9. Numbers must rise strictly along a list, and its stored
// count must match its length.
void check_held(KVRL_ACKM *a, const Cc &cc) {
    uint64_t in_flight = 0;
    for (uint32_t s = 0; s < QUIC_SPACE_COUNT; ++s) {
        if (a->discarded[s]) {
            continue;
        }
        size_t n = 0;
        for (const KVRL_ACKM_TX_PKT *p = a->tx[s].head; p != nullptr; p = p->next) {
            FUZZ_CHECK(static_cast<const Rec *>(p->cb_arg)->callbacks == 0);
            FUZZ_CHECK(p->next == nullptr || p->next->pkt_num > p->pkt_num);
            in_flight += p->is_inflight ? p->num_bytes : 0;
            ++n;
        }
        FUZZ_CHECK(n == a->tx[s].count);
    }
    FUZZ_CHECK(in_flight == a->bytes_in_flight);
    FUZZ_CHECK(cc.in_flight == a->bytes_in_flight);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    static_assert(kRecords <= 0xFFFF);
    Rec *recs = new Rec[kRecords];
    // `new Rec[]` leaves these plain structs uninitialised, so the links and counters are zeroed
    // before the first send.
    std::memset(recs, 0, sizeof(Rec) * kRecords);
    size_t used = 0;
    KVRL_TIME_VALUE now = 1000000;
    KVRL_STATM statm;
    kvrl_statm_setup(&statm);
    Cc cc{0};
    Input in{data.first(data.size() < kFuzzMaxInput ? data.size() : kFuzzMaxInput)};
    // The clock callback reads `now` through the pointer, so advancing the variable in the loop is
    // what moves the manager's time.
    KVRL_ACKM *a = kvrl_ackm_create([](void *arg) { return *static_cast<KVRL_TIME_VALUE *>(arg); }, &now, &statm, &kCc,
                                    reinterpret_cast<KVRL_CC_DATA *>(&cc), in.byte() & 1);
    FUZZ_CHECK(a != nullptr);
    uint64_t next_pn[QUIC_SPACE_COUNT] = {0, 0, 0};

    while (in.more()) {
        const uint8_t op = in.byte();
        // The high nibble picks the space and the low nibble the step: 0x52 gives 5 % 3 = 2, an
        // ACK frame for space 2.
        const uint32_t space = (op >> 4) % QUIC_SPACE_COUNT;
        // Every step spends a byte on time, even one that needs none. The addend is never
        // negative, so the clock does not run backwards.
        now += uint64_t(in.byte()) * 100000;
        switch (op & 0x0F) {
        case 0: {  // send: flags, size
            const uint8_t flags = in.byte();
            // Sizes run from 1 to 255 * 8 + 1 = 2041, so no packet is empty. Both arguments are
            // read before the full check, which keeps the script aligned when the send is skipped.
            const uint32_t size = uint32_t(in.byte()) * 8 + 1;
            if (used == kRecords) {
                break;
            }
            Rec &r = recs[used];
            // The top two flag bits skip up to three numbers. With 5 next and flags 0x80 the
            // packet is 7, and 5 and 6 stay unsent for a later ACK frame to name.
            r.pkt.pkt_num = next_pn[space] + (flags >> 6);
            r.pkt.num_bytes = size;
            r.pkt.time = now;
            r.pkt.largest_acked = flags & 4 ? next_pn[space] / 2 : ~uint64_t(0);
            r.pkt.pkt_space = space;
            r.pkt.is_inflight = (flags & 1) != 0;
            // Needs both low bits, so an ack-eliciting packet is also in flight; flags of 2 alone
            // give neither.
            r.pkt.is_ack_eliciting = (flags & 3) == 3;
            r.pkt.on_acked = r.pkt.on_lost = r.pkt.on_discarded = count_cb;
            r.pkt.cb_arg = &r;
            if (kvrl_ackm_on_tx_packet(a, &r.pkt)) {
                // Only an accepted packet uses up its number and slot, as the manager now holds a
                // pointer into it. A refused one is cleared and the slot serves the next send.
                next_pn[space] = r.pkt.pkt_num + 1;
                ++used;
            } else {
                r = Rec{};
            }
            break;
        }
        case 1: {  // receive: number, flags
            KVRL_ACKM_RX_PKT p{};
            // One byte of number makes repeats and gaps common. A repeat must still be accepted,
            // and afterwards the number must not be processable.
            p.pkt_num = in.byte();
            const uint8_t flags = in.byte();
            p.time = now;
            p.pkt_space = space;
            p.is_ack_eliciting = flags & 1;
            p.ecn = (flags >> 1) & 3;
            FUZZ_CHECK(kvrl_ackm_on_rx_packet(a, &p) == 1);
            FUZZ_CHECK(!kvrl_ackm_is_rx_pn_processable(a, p.pkt_num, space));
            break;
        }
        case 2: {  // an ACK frame: length, then the frame's bytes
            const size_t len = in.byte();
            // Cut to what is left: a length of 50 with 10 bytes remaining takes 10. The bytes are
            // consumed even if the frame does not decode.
            const size_t take = len < in.d.size() - in.pos ? len : in.d.size() - in.pos;
            kvrl::PacketReader r(in.d.subspan(in.pos, take));
            in.pos += take;
            QUIC_ACK_RANGE ranges[40];
            QUIC_FRAME_ACK f{ranges, 40, 0, 0, 0, 0, 0};
            if (!kvrl_quic_wire_read_frame_ack(r.raw(), 3, &f, nullptr)) {
                break;
            }
            // Taken before the call so that a refusal can be shown to have left both values alone.
            const uint64_t largest_before = a->largest_acked_pkt[space];
            const uint64_t in_flight_before = a->bytes_in_flight;
            if (!kvrl_ackm_on_rx_ack_frame(a, &f, space)) {
                FUZZ_CHECK(a->largest_acked_pkt[space] == largest_before);
                FUZZ_CHECK(a->bytes_in_flight == in_flight_before);
            }
            break;
        }
        case 3:
            kvrl_ackm_on_timeout(a);
            break;
        case 4: {
            const QUIC_FRAME_ACK *f = kvrl_ackm_get_ack_frame(a, space);
            FUZZ_CHECK(f->range_count <= KVRL_ACKM_MAX_RX_RANGES);
            for (size_t i = 0; i < f->range_count; ++i) {
                FUZZ_CHECK(f->ranges[i].start_pn <= f->ranges[i].end_pn);
                // Neighbouring ranges need a missing number between them. After 8-10, a range
                // ending at 6 passes (7 < 8), but one ending at 7 fails, as the two should have
                // been one range.
                FUZZ_CHECK(i == 0 || f->ranges[i].end_pn + 1 < f->ranges[i - 1].start_pn);
            }
            break;
        }
        case 5:
            // `check_held` skips the space from now on, so its bytes must already have left both
            // totals.
            kvrl_ackm_on_pkt_space_discarded(a, space);
            break;
        case 6:
            kvrl_ackm_on_handshake_confirmed(a);
            break;
        case 7: {
            uint64_t pn;
            if (kvrl_ackm_get_largest_unacked(a, space, &pn)) {
                // The number was just reported as unacknowledged, so marking it must succeed; `pn`
                // is only set when the query does.
                FUZZ_CHECK(kvrl_ackm_mark_packet_pseudo_lost(a, space, pn) == 1);
            }
            break;
        }
        default:
            // The answers are ignored: these queries only have to run in whatever state the script
            // has reached, and leave the totals intact.
            kvrl_ackm_is_ack_desired(a, space);
            kvrl_ackm_get_ack_deadline(a, space);
            kvrl_ackm_get_pto_duration(a);
            break;
        }
        check_held(a, cc);
    }
    // Freed before the records, because its histories still link to packets inside `recs`.
    kvrl_ackm_free(a);
    delete[] recs;
}
