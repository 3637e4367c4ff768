// Test support: a real QUIC channel, made but not started, for the tests
// of the transport machinery it owns (the stream map, reassembly, the
// depacketiser): the modules under test reach the channel as they do in
// the library (the depacketiser and the stream map by their calls, the
// reassembly limits through the channel's callback, which the tests give
// them), and the test reads what the channel made of it, such as the
// first protocol error raised on it with its code, frame type, reason and
// the function and file that raised it.  The channel has its own context,
// connection-ID manager and reset-token map; the limits it advertises, and
// so applies to what the peer sends, are those of Limits.
#pragma once

#include "ssl/quic/quic_channel_local.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <cstdint>
#include <string>

namespace quic_test {

struct ChannelLimits {
    uint64_t max_data = 1 << 20;         // connection receive window
    uint64_t max_stream_data = 1 << 16;  // each stream's receive window
    uint64_t max_streams_bidi = 100;     // peer-opened streams allowed
    uint64_t max_streams_uni = 100;
    uint64_t peer_max_stream_data = 1 << 16;   // what we may send (taken as the peer's)
    KVRL_TIME_VALUE (*now)(void *) = nullptr;  // the channel's clock; null: a fixed time
    QUIC_DEMUX *demux = nullptr;               // given: the channel makes its receive layer on it
};

class RealChannel {
  public:
    explicit RealChannel(bool server = false, const ChannelLimits &lim = {}) { make(server, lim); }
    ~RealChannel() { drop(); }
    RealChannel(const RealChannel &) = delete;
    RealChannel &operator=(const RealChannel &) = delete;

    bool ok() const { return ch_ != nullptr; }
    QUIC_CHANNEL *get() const { return ch_; }
    QUIC_CHANNEL *operator->() const { return ch_; }
    // A fresh channel in place of this one.
    void reset(bool server = false, const ChannelLimits &lim = {}) {
        drop();
        make(server, lim);
    }
    // Frees the channel now (before what it was given, such as a demux).
    void release() { drop(); }
    SSL_CTX *ctx() const { return ctx_; }
    // Marks the channel active, as after its start: the peer's frames that
    // only an active channel takes (a CONNECTION_CLOSE) are then taken.
    void activate() {
        ch_->state = QUIC_CHANNEL_STATE_ACTIVE;
        ch_->have_sent_any_pkt = 1;
    }

    // The first protocol error raised on the channel (later ones are not
    // kept): 1 when there was one.
    int raised() const { return ch_->protocol_error != 0 ? 1 : 0; }
    uint64_t error_code() const { return ch_->terminate_cause.error_code; }
    uint64_t frame_type() const { return ch_->terminate_cause.frame_type; }
    std::string reason() const {
        const QUIC_TERMINATE_CAUSE &c = ch_->terminate_cause;
        return c.reason != nullptr ? std::string(c.reason, c.reason_len) : std::string();
    }
    // The function and file the error was raised from, as the error the
    // channel saved names them.
    std::string src_func() const { return raised_at(false); }
    std::string src_file() const { return raised_at(true); }

  private:
    static KVRL_TIME_VALUE fixed_now(void *) { return 1000 * KVRL_TIME_MS; }

    void make(bool server, const ChannelLimits &lim) {
        ctx_ = SSL_CTX_create(server ? TLS_server_role_method() : TLS_client_role_method());
        lcidm_ = kvrl_quic_lcidm_create(nullptr, 8);
        srtm_ = kvrl_quic_srtm_create(nullptr, nullptr);
        if (ctx_ == nullptr || lcidm_ == nullptr || srtm_ == nullptr) {
            return;
        }
        QUIC_CHANNEL_ARGS a{};
        a.hooks.now = lim.now != nullptr ? lim.now : fixed_now;
        a.hooks.demux = lim.demux;
        a.hooks.tx_init_dcid_len = 8;
        a.hooks.rx_short_dcid_len = 8;
        a.lcidm = lcidm_;
        a.srtm = srtm_;
        a.is_server = server ? 1 : 0;
        a.tls = SSL_new(ctx_);
        a.max_idle_timeout = 30000;
        a.max_udp_payload_size = 1472;
        a.init_max_data = lim.max_data;
        a.init_max_stream_data_bidi_local = lim.max_stream_data;
        a.init_max_stream_data_bidi_remote = lim.max_stream_data;
        a.init_max_stream_data_uni = lim.max_stream_data;
        a.init_max_streams_bidi = lim.max_streams_bidi;
        a.init_max_streams_uni = lim.max_streams_uni;
        a.max_ack_delay = 25;
        a.active_conn_id_limit = 2;
        a.ack_delay_exp = 3;
        ch_ = a.tls != nullptr ? kvrl_quic_channel_create(&a) : nullptr;
        if (ch_ == nullptr) {
            SSL_release(a.tls);
            return;
        }
        if (kvrl_quic_channel_init(ch_) != 1) {
            SSL_release(ch_->tls);
            ch_->tls = nullptr;
            kvrl_quic_channel_free(ch_);
            ch_ = nullptr;
            return;
        }
        // What we may send on streams, as if the peer had said so.
        ch_->rx_init_max_stream_data_bidi_local = lim.peer_max_stream_data;
        ch_->rx_init_max_stream_data_bidi_remote = lim.peer_max_stream_data;
        ch_->rx_init_max_stream_data_uni = lim.peer_max_stream_data;
    }
    void drop() {
        if (ch_ != nullptr) {
            // The TLS connection goes first: its record layers belong to the
            // channel's glue.
            SSL_release(ch_->tls);
            ch_->tls = nullptr;
            kvrl_quic_channel_free(ch_);
            ch_ = nullptr;
        }
        kvrl_quic_srtm_free(srtm_);
        srtm_ = nullptr;
        kvrl_quic_lcidm_free(lcidm_);
        lcidm_ = nullptr;
        SSL_CTX_release(ctx_);
        ctx_ = nullptr;
    }
    std::string raised_at(bool file) const {
        if (ch_->err_state == nullptr) {
            return std::string();
        }
        ERR_QUEUE *mine = ERR_queue_create();
        ERR_queue_save(mine);
        ERR_clear_all();
        ERR_queue_replay(ch_->err_state);
        const char *f = nullptr, *fn = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        (void)ERR_take_oldest_full(&f, &line, &fn, &data, &flags);
        const char *what = file ? f : fn;
        std::string out = what != nullptr ? what : "";
        ERR_clear_all();
        ERR_queue_replay(mine);
        ERR_queue_destroy(mine);
        return out;
    }

    SSL_CTX *ctx_ = nullptr;
    QUIC_LCIDM *lcidm_ = nullptr;
    QUIC_SRTM *srtm_ = nullptr;
    QUIC_CHANNEL *ch_ = nullptr;
};

}  // namespace quic_test
