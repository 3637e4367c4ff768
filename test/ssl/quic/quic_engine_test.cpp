// The QUIC engine and its reactor: ports, the tick, time, blocking in
// select over real loopback sockets, and the wait context.
#include "ssl/quic/quic_engine.h"
#include "ssl/quic/quic_port.h"

#include "test/ssl/quic/quic_udp.h"

#include <kovrel/ssl.h>

#include "internal/platform.h"

#include "platform/host/exec.h"

#include <kovrel/vossik.h>

#include <chrono>
#include <thread>

namespace {

// Exercises the QUIC engine with its one port, then a reactor on its own whose tick is scripted.
// The engine fixture owns the mutex and the SSL_CTX that engines and ports are given, so a test
// frees its port first, then its engine, before tear-down. The reactor fixture swaps the real tick
// for one that copies a prepared answer and counts itself; predicates read that count, which lets
// a test tell how many ticks a wait took. Waits run with the mutex already held by the fixture.
// kInfinite, with all bits set, is the deadline that stands for none.
constexpr KVRL_TIME_VALUE kInfinite = ~KVRL_TIME_VALUE(0);

class QuicEngine : public quic_udp::UdpTest {
  protected:
    void SetUp() override {
        UdpTest::SetUp();
        mutex_ = kvrl::sys::mutex_create();
        ASSERT_NE(nullptr, mutex_);
        ctx_ = SSL_CTX_new_ex(nullptr, nullptr, TLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
    }
    // The context and the mutex go only after the test body has freed the engine and port that
    // were handed them. The base tear-down comes last, as it also counts the sockets left open.
    void TearDown() override {
        SSL_CTX_release(ctx_);
        kvrl::sys::mutex_free(mutex_);
        UdpTest::TearDown();
    }
    // Gives null when the engine cannot be made; otherwise the caller frees it. The argument
    // struct lives only for the call, while the mutex belongs to the fixture and must outlast the
    // engine.
    QUIC_ENGINE *engine(uint64_t flags = 0) {
        QUIC_ENGINE_ARGS a{nullptr, "provider=default", mutex_, flags};
        return kvrl_quic_engine_create(&a);
    }
    // The engine field stays null because creating the port fills it in and refuses a value set
    // beforehand. The 1 asks for several connections, which gives the port 8-byte short-header
    // IDs.
    QUIC_PORT_ARGS port_args() const { return QUIC_PORT_ARGS{nullptr, nullptr, nullptr, ctx_, 1, 0}; }

    kvrl::sys::Mutex *mutex_ = nullptr;
    SSL_CTX *ctx_ = nullptr;
};

TEST_F(QuicEngine, OnePortPerEngineWithItsDefaults) {
    QUIC_ENGINE *qeng = engine();
    ASSERT_NE(nullptr, qeng);
    EXPECT_EQ(mutex_, kvrl_quic_engine_get0_mutex(qeng));
    EXPECT_STREQ("provider=default", kvrl_quic_engine_get0_propq(qeng));
    EXPECT_EQ(nullptr, kvrl_quic_engine_get0_libctx(qeng));
    QUIC_PORT_ARGS a = port_args();
    QUIC_PORT_ARGS named = a;
    named.engine = qeng;
    EXPECT_EQ(nullptr, kvrl_quic_engine_create_port(qeng, &named));  // the engine is the engine's to fill
    QUIC_PORT *port = kvrl_quic_engine_create_port(qeng, &a);
    ASSERT_NE(nullptr, port);
    EXPECT_EQ(nullptr, kvrl_quic_engine_create_port(qeng, &a));  // at most one port
    // Both refusals above are reported by the null result alone and leave the error queue empty.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(qeng, kvrl_quic_port_get0_engine(port));
    // The port has no reactor or mutex of its own: it hands out the engine's, so ticking the
    // engine's reactor also serves the port.
    EXPECT_EQ(kvrl_quic_engine_get0_reactor(qeng), kvrl_quic_port_get0_reactor(port));
    EXPECT_EQ(mutex_, kvrl_quic_port_get0_mutex(port));
    EXPECT_EQ(8, kvrl_quic_port_get_rx_short_dcid_len(port));
    EXPECT_EQ(8, kvrl_quic_port_get_tx_init_dcid_len(port));
    EXPECT_EQ(30000u, kvrl_quic_port_get_idle_timeout(port));
    EXPECT_EQ(1200u, kvrl_quic_port_get_max_udp_payload_size(port));
    EXPECT_EQ(786432u, kvrl_quic_port_get_max_data(port));
    for (int uni : {0, 1}) {
        for (int remote : {0, 1}) {
            // The four combinations of direction and initiator start with the same limit, so the
            // changed value below stands out against the other three.
            EXPECT_EQ(524288u, kvrl_quic_port_get_max_stream_data(port, uni, remote));
        }
        EXPECT_EQ(100u, kvrl_quic_port_get_max_streams(port, uni));
    }
    EXPECT_EQ(25u, kvrl_quic_port_get_max_ack_delay(port));
    EXPECT_EQ(2u, kvrl_quic_port_get_active_conn_id_limit(port));
    EXPECT_EQ(3, kvrl_quic_port_get_ack_delay_exponent(port));
    EXPECT_EQ(1, kvrl_quic_port_get_disable_active_migration(port));
    EXPECT_EQ(256u, kvrl_quic_port_get_max_pending_channels(port));
    EXPECT_EQ(1, kvrl_quic_port_is_running(port));
    // Each setting reads back, and the others stay as they were.
    kvrl_quic_port_set_max_stream_data(port, 7, 0, 1);
    // Only the unidirectional count is changed here, as only the bidirectional, remote stream
    // window was changed just before. A setter that mixed up its selectors would show in the
    // read-backs of the untouched values.
    kvrl_quic_port_set_max_streams(port, 9, 1);
    kvrl_quic_port_set_idle_timeout(port, 5);
    kvrl_quic_port_set_max_udp_payload_size(port, 1500);
    kvrl_quic_port_set_max_data(port, 11);
    kvrl_quic_port_set_ack_delay_exponent(port, 4);
    kvrl_quic_port_set_max_ack_delay(port, 30);
    kvrl_quic_port_set_active_conn_id_limit(port, 6);
    kvrl_quic_port_set_disable_active_migration(port, 0);
    // Zero is kept as a real setting and does not bring back the default of 256.
    kvrl_quic_port_set_max_pending_channels(port, 0);
    EXPECT_EQ(7u, kvrl_quic_port_get_max_stream_data(port, 0, 1));
    EXPECT_EQ(524288u, kvrl_quic_port_get_max_stream_data(port, 0, 0));
    EXPECT_EQ(524288u, kvrl_quic_port_get_max_stream_data(port, 1, 0));
    EXPECT_EQ(9u, kvrl_quic_port_get_max_streams(port, 1));
    EXPECT_EQ(100u, kvrl_quic_port_get_max_streams(port, 0));
    EXPECT_EQ(5u, kvrl_quic_port_get_idle_timeout(port));
    EXPECT_EQ(1500u, kvrl_quic_port_get_max_udp_payload_size(port));
    EXPECT_EQ(11u, kvrl_quic_port_get_max_data(port));
    EXPECT_EQ(4, kvrl_quic_port_get_ack_delay_exponent(port));
    EXPECT_EQ(30u, kvrl_quic_port_get_max_ack_delay(port));
    EXPECT_EQ(6u, kvrl_quic_port_get_active_conn_id_limit(port));
    EXPECT_EQ(0, kvrl_quic_port_get_disable_active_migration(port));
    EXPECT_EQ(0u, kvrl_quic_port_get_max_pending_channels(port));
    // Freeing the port must take it off the engine's list, or the limit of one port would refuse
    // the next create call.
    kvrl_quic_port_free(port);
    // The engine's list is empty again: a new port can be made.
    port = kvrl_quic_engine_create_port(qeng, &a);
    EXPECT_NE(nullptr, port);
    kvrl_quic_port_free(port);
    kvrl_quic_engine_free(qeng);
    // Freeing a null engine does nothing.
    kvrl_quic_engine_free(nullptr);
}

TEST_F(QuicEngine, PortNeedsAChannelContextAndSingleConnectionHasNoShortIds) {
    QUIC_ENGINE *qeng = engine();
    QUIC_PORT_ARGS a = port_args();
    a.channel_ctx = nullptr;
    EXPECT_EQ(nullptr, kvrl_quic_engine_create_port(qeng, &a));
    a = port_args();
    a.is_multi_conn = 2;  // only bit 0 counts
    QUIC_PORT *port = kvrl_quic_engine_create_port(qeng, &a);
    ASSERT_NE(nullptr, port);
    // The value 2 has bit 0 clear, so this is a single-connection port, and its short headers are
    // expected to carry an ID of length 0.
    EXPECT_EQ(0, kvrl_quic_port_get_rx_short_dcid_len(port));
    kvrl_quic_port_free(port);
    kvrl_quic_engine_free(qeng);
}

TEST_F(QuicEngine, NoNotifierOnThisPlatform) {
    // Blocking from several threads needs a condition variable, which this
    // platform does not have: such an engine cannot be made, and the
    // notifier's sockets are closed again (the tear-down counts them).
    EXPECT_EQ(nullptr, engine(QUIC_REACTOR_FLAG_USE_NOTIFIER));
}

// Reads the time through the pointer, so the engine's clock stands still until the test changes
// the variable.
KVRL_TIME_VALUE fixed_time(void *arg) { return *static_cast<KVRL_TIME_VALUE *>(arg); }

TEST_F(QuicEngine, TimeCallbackAndRealTime) {
    QUIC_ENGINE *qeng = engine();
    const KVRL_TIME_VALUE before = kvrl_time_now();
    // Without a callback the engine uses the system clock, so its time cannot be earlier than a
    // reading taken just before.
    EXPECT_GE(kvrl_quic_engine_get_time(qeng), before);
    EXPECT_EQ(12345u, kvrl_quic_engine_make_real_time(qeng, 12345));  // no callback: already real
    KVRL_TIME_VALUE t = 1000 * KVRL_TIME_MS;
    kvrl_quic_engine_set_time_cb(qeng, fixed_time, &t);
    EXPECT_EQ(t, kvrl_quic_engine_get_time(qeng));
    // Zero and infinity are special values, not points on the engine's clock: they pass through
    // unshifted even with a callback set.
    EXPECT_EQ(0u, kvrl_quic_engine_make_real_time(qeng, 0));
    EXPECT_EQ(kInfinite, kvrl_quic_engine_make_real_time(qeng, kInfinite));
    const KVRL_TIME_VALUE now = kvrl_time_now();
    // 5 s ahead on the engine's clock is about 5 s ahead on the system's.
    const KVRL_TIME_VALUE real = kvrl_quic_engine_make_real_time(qeng, t + 5000 * KVRL_TIME_MS);
    // The lower bound is exact because now was read before the conversion. The upper bound leaves
    // a second of slack for a slow machine.
    EXPECT_GE(real, now + 5000 * KVRL_TIME_MS);
    EXPECT_LT(real, now + 6000 * KVRL_TIME_MS);
    // A time before the engine's now is now.
    const KVRL_TIME_VALUE past = kvrl_quic_engine_make_real_time(qeng, t - 1);
    EXPECT_GE(past, now);
    EXPECT_LT(past, now + 1000 * KVRL_TIME_MS);
    // Far ahead saturates.
    EXPECT_EQ(kInfinite, kvrl_quic_engine_make_real_time(qeng, kInfinite - 1));
    kvrl_quic_engine_free(qeng);
}

TEST_F(QuicEngine, InhibitedTickChangesNothing) {
    QUIC_ENGINE *qeng = engine();
    QUIC_PORT_ARGS a = port_args();
    QUIC_PORT *port = kvrl_quic_engine_create_port(qeng, &a);
    QUIC_REACTOR *rtor = kvrl_quic_engine_get0_reactor(qeng);
    // A running port wants to read.
    ASSERT_EQ(1, kvrl_quic_reactor_tick(rtor, 0));
    // An idle port has nothing to send and no timer running, hence no write wish and an infinite
    // deadline.
    EXPECT_EQ(1, kvrl_quic_reactor_net_read_desired(rtor));
    EXPECT_EQ(0, kvrl_quic_reactor_net_write_desired(rtor));
    EXPECT_EQ(kInfinite, kvrl_quic_reactor_get_tick_deadline(rtor));
    kvrl_quic_engine_set_inhibit_tick(qeng, 1);
    ASSERT_EQ(1, kvrl_quic_reactor_tick(rtor, 0));
    // The inhibited tick still succeeds, but the read wish of the tick before is replaced by an
    // empty result, so a waiter would find nothing to poll for.
    EXPECT_EQ(0, kvrl_quic_reactor_net_read_desired(rtor));
    EXPECT_EQ(kInfinite, kvrl_quic_reactor_get_tick_deadline(rtor));
    kvrl_quic_engine_set_inhibit_tick(qeng, 0);
    kvrl_quic_port_free(port);
    kvrl_quic_engine_free(qeng);
}

// A reactor over a scripted tick: each tick answers the fixture's wishes
// and counts itself.
struct Script {
    int ticks = 0;
    // The default answer has no deadline and no wishes, so a wait has nothing that could end it.
    QUIC_TICK_RESULT answer{kInfinite, 0, 0, 0};
    int pred_value = 0;
    int pred_after_ticks = -1;  // the predicate holds from this many ticks on
};

void script_tick(QUIC_TICK_RESULT *res, void *arg, uint32_t) {
    auto *s = static_cast<Script *>(arg);
    ++s->ticks;
    *res = s->answer;
}

// Returns pred_value and not just 1, so a test can see that the wait hands back the predicate's
// own result. With pred_after_ticks at 0 it holds before the first tick; at -1 it never holds.
int script_pred(void *arg) {
    auto *s = static_cast<Script *>(arg);
    return s->pred_after_ticks >= 0 && s->ticks >= s->pred_after_ticks ? s->pred_value : 0;
}

class QuicReactor : public QuicEngine {
  protected:
    // Builds the reactor directly, without an engine or notifier. The mutex is taken last and
    // stays held through the test body, since the blocking call expects to be entered with it held
    // and releases it only around the wait.
    void SetUp() override {
        QuicEngine::SetUp();
        ASSERT_EQ(1, kvrl_quic_reactor_setup(&rtor_, script_tick, &script_, mutex_, 0, 0));
        kvrl::sys::mutex_obtain(mutex_);
    }
    // Undoes the set-up in reverse: the mutex is released first and must still exist during the
    // clean-up, as the base tear-down frees it.
    void TearDown() override {
        kvrl::sys::mutex_release(mutex_);
        kvrl_quic_reactor_cleanup(&rtor_);
        QuicEngine::TearDown();
    }
    // Wraps the number without checking it, so tests can also build handles for descriptors that
    // cannot be used.
    static BIO_POLL_HANDLE sock(int fd) {
        BIO_POLL_HANDLE d{};
        d.kind = BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD;
        d.value.fd = fd;
        return d;
    }
    QUIC_REACTOR rtor_{};
    Script script_;
};

TEST_F(QuicReactor, PredicateAlreadyTrueAfterOneTick) {
    script_.pred_value = 7;
    script_.pred_after_ticks = 0;
    // The predicate would hold at 0 ticks already, yet the wait ticks once before asking it. That
    // is why the count is 1 here and stays 1 with SKIP_FIRST_TICK.
    EXPECT_EQ(7, kvrl_quic_reactor_block_until_pred(&rtor_, script_pred, &script_, 0));
    EXPECT_EQ(1, script_.ticks);
    // Skipping the first tick: the predicate is asked at once.
    EXPECT_EQ(7, kvrl_quic_reactor_block_until_pred(&rtor_, script_pred, &script_, SKIP_FIRST_TICK));
    EXPECT_EQ(1, script_.ticks);
}

TEST_F(QuicReactor, NothingToWaitForEndsAtOnce) {
    // With no deadline and no wish the wait could never end, so it gives up with 0 after one tick
    // instead of blocking for good.
    EXPECT_EQ(0, kvrl_quic_reactor_block_until_pred(&rtor_, script_pred, &script_, 0));
    EXPECT_EQ(1, script_.ticks);
    // A wish without any descriptor to poll has nothing to wait on either.
    script_.answer.net_read_desired = 1;
    EXPECT_EQ(0, kvrl_quic_reactor_block_until_pred(&rtor_, script_pred, &script_, 0));
}

TEST_F(QuicReactor, DeadlineWakesTheWait) {
    // A deadline just passed waits for nothing and ticks again; the
    // predicate holds on the third tick.
    script_.answer.tick_deadline = kvrl_time_now();
    script_.pred_value = 1;
    script_.pred_after_ticks = 3;
    // Ticks 1 and 2 leave the predicate false, and each is followed by a wait of zero length
    // because the deadline has passed; after tick 3 it holds.
    EXPECT_EQ(1, kvrl_quic_reactor_block_until_pred(&rtor_, script_pred, &script_, 0));
    EXPECT_EQ(3, script_.ticks);
    // A deadline 30 ms ahead is waited for.
    script_.ticks = 0;
    script_.pred_after_ticks = 2;
    const KVRL_TIME_VALUE start = kvrl_time_now();
    script_.answer.tick_deadline = start + 30 * KVRL_TIME_MS;
    // After tick 1 the predicate is false, so the reactor sleeps until the deadline; tick 2 then
    // satisfies it. Only the lower bound on the time is checked, as a late wake-up is no error.
    EXPECT_EQ(1, kvrl_quic_reactor_block_until_pred(&rtor_, script_pred, &script_, 0));
    EXPECT_GE(kvrl_time_now(), start + 30 * KVRL_TIME_MS);
}

TEST_F(QuicReactor, TimeoutRoundsUpToMicroseconds) {
    struct Case {
        KVRL_TIME_VALUE deadline, now;
        uint32_t sec, usec;
    } cases[] = {
        {100, 200, 0, 0},         // passed
        {200, 200, 0, 0},         // now
        {201, 200, 0, 1},         // 1 ns ahead waits 1 us
        {200 + 1000, 200, 0, 1},  // exactly 1 us
        {200 + 1001, 200, 0, 2},  // just over
        {200 + 2500000000ull, 200, 2, 500000},
        {kInfinite - 1, 0, UINT32_MAX, 0},  // saturates
    };
    // Rounding up keeps a wait from ending before its deadline and spinning. 1001 ns gives 2 us,
    // and 2500000000 ns gives 2 s and 500000 us. The last case is about 18.4 billion seconds, more
    // than 32 bits hold, so the seconds are clamped.
    for (const Case &c : cases) {
        // Started at 99 so that an output the function leaves unset does not pass as a zero.
        uint32_t s = 99, us = 99;
        kvrl::quic::reactor_timeout(c.deadline, c.now, &s, &us);
        EXPECT_EQ(c.sec, s) << c.deadline << " " << c.now;
        // For the saturated case only the seconds are checked; the microseconds are left open.
        if (c.sec != UINT32_MAX) {
            EXPECT_EQ(c.usec, us) << c.deadline << " " << c.now;
        }
    }
}

TEST_F(QuicReactor, UnusableDescriptorsFailTheWait) {
    script_.answer.net_read_desired = 1;
    // The read wish and a future deadline make this a wait that would otherwise go ahead, so the 0
    // below comes from the descriptor.
    script_.answer.tick_deadline = kvrl_time_now() + 1000 * KVRL_TIME_MS;
    for (int fd : {-1, 256}) {
        const BIO_POLL_HANDLE d = sock(fd);
        kvrl_quic_reactor_set_poll_r(&rtor_, &d);
        // Only the kind of the handle is looked at here: a bad number still counts as pollable and
        // is refused when the wait starts.
        EXPECT_EQ(1, kvrl_quic_reactor_can_poll_r(&rtor_));
        EXPECT_EQ(0, kvrl_quic_reactor_block_until_pred(&rtor_, script_pred, &script_, 0)) << fd;
    }
    BIO_POLL_HANDLE custom{};
    custom.kind = 2;
    custom.value.custom = &script_;
    // A handle of a kind the reactor cannot wait on is turned down by its kind, so unlike the bad
    // numbers above it never counts as pollable.
    EXPECT_EQ(0, kvrl_quic_reactor_can_support_poll_descriptor(&rtor_, &custom));
    kvrl_quic_reactor_set_poll_r(&rtor_, &custom);
    EXPECT_EQ(0, kvrl_quic_reactor_can_poll_r(&rtor_));
    EXPECT_EQ(0, kvrl_quic_reactor_block_until_pred(&rtor_, script_pred, &script_, 0));
    // Setting null clears the read handle back to the kind NONE.
    kvrl_quic_reactor_set_poll_r(&rtor_, nullptr);
    EXPECT_EQ(BIO_POLL_DESCRIPTOR_TYPE_NONE, kvrl_quic_reactor_get_poll_r(&rtor_)->kind);
    EXPECT_EQ(nullptr, kvrl_quic_reactor_get0_notifier(&rtor_));
}

struct Readable {
    int fd;
    int *ticks;
};

// False after the first tick even if the datagram is already there, which forces the reactor
// through a wait and a second tick.
int socket_readable(void *arg) {
    const auto *r = static_cast<Readable *>(arg);
    return *r->ticks > 1 && BIO_socket_poll_now(r->fd, 1) == 1 ? 1 : 0;
}

TEST_F(QuicReactor, WaitsOnTheReadSocketWithTheMutexReleased) {
    uint16_t port = 0, other_port = 0;
    const int s = udp_socket(&port);
    const int other = udp_socket(&other_port);
    const BIO_POLL_HANDLE r = sock(s), w = sock(other);
    kvrl_quic_reactor_set_poll_r(&rtor_, &r);
    // The write socket is set but no write is wished for. It must stay out of the wait: an idle
    // UDP socket is normally writable and would end it at once.
    kvrl_quic_reactor_set_poll_w(&rtor_, &w);
    EXPECT_EQ(s, kvrl_quic_reactor_get_poll_r(&rtor_)->value.fd);
    EXPECT_EQ(1, kvrl_quic_reactor_can_poll_w(&rtor_));
    script_.answer.net_read_desired = 1;  // no deadline: only the socket can end the wait
    // The sender needs the mutex, so it can only send while the reactor
    // has released it around select.
    std::thread sender([&] {
        // A task of its own with the socket library, as a second
        // application thread would have.
        kvrl_test::Opener::Install in(opener_);
        // The socket library stores error numbers through this pointer, so the variable has to
        // live as long as the thread makes socket calls.
        int32_t err = 0;
        kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)},
                                      {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&err)},
                                      {KVRL_TAG_END, 0}};
        EXPECT_EQ(0u, opener_.iface()->vossik_init_task(opener_.iface(), tags));
        // Gives the main thread time to reach the wait. The result does not depend on it: the
        // mutex alone holds the send back until the reactor lets go.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kvrl::sys::mutex_obtain(mutex_);
        send_to(other, port, quic_udp::Bytes{1, 2, 3});
        kvrl::sys::mutex_release(mutex_);
    });
    Readable pred{s, &script_.ticks};
    // If the mutex were kept during the wait, the sender could never get it and, with no deadline
    // set, this call would not return.
    EXPECT_EQ(1, kvrl_quic_reactor_block_until_pred(&rtor_, socket_readable, &pred, 0));
    sender.join();
    // One tick before the wait and one after the datagram ended it; more would mean the wait was
    // ended by something else.
    EXPECT_EQ(2, script_.ticks);
}

TEST_F(QuicReactor, WaitContextEntersEachReactorOnce) {
    QUIC_REACTOR other{};
    ASSERT_EQ(1, kvrl_quic_reactor_setup(&other, script_tick, &script_, mutex_, 0, 0));
    QUIC_REACTOR_WAIT_CTX ctx;
    kvrl_quic_reactor_wait_ctx_init(&ctx);
    // Entering the same reactor again only deepens its entry in the context. The count of 2 below
    // is therefore the two reactors, not the three calls, and rtor_ still has one blocking waiter.
    ASSERT_EQ(1, kvrl_quic_reactor_wait_ctx_enter(&ctx, &rtor_));
    ASSERT_EQ(1, kvrl_quic_reactor_wait_ctx_enter(&ctx, &rtor_));
    ASSERT_EQ(1, kvrl_quic_reactor_wait_ctx_enter(&ctx, &other));
    EXPECT_EQ(2u, ctx.count);
    EXPECT_EQ(1u, rtor_.cur_blocking_waiters);
    EXPECT_EQ(1u, other.cur_blocking_waiters);
    // Entries nest: rtor_ was entered twice, so the first leave keeps its waiter and only the
    // second one removes it.
    kvrl_quic_reactor_wait_ctx_leave(&ctx, &rtor_);
    EXPECT_EQ(1u, rtor_.cur_blocking_waiters);
    kvrl_quic_reactor_wait_ctx_leave(&ctx, &rtor_);
    kvrl_quic_reactor_wait_ctx_leave(&ctx, &other);
    EXPECT_EQ(0u, rtor_.cur_blocking_waiters);
    EXPECT_EQ(0u, other.cur_blocking_waiters);
    kvrl_quic_reactor_wait_ctx_leave(&ctx, &other);  // more leaves than entries change nothing
    EXPECT_EQ(0u, other.cur_blocking_waiters);
    kvrl_quic_reactor_wait_ctx_wait_pending(&ctx);  // no notifier: nothing pending
    kvrl_quic_reactor_wait_ctx_cleanup(&ctx);
    EXPECT_EQ(0u, ctx.count);
    kvrl_quic_reactor_cleanup(&other);
}

}  // namespace
