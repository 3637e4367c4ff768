// The channel's check of the peer's transport parameters, on a fresh
// client or server channel for each input.  The first byte picks the role
// (bit 0: server) and whether the client did a Retry (bit 1); the rest is
// the extension body.  A refusal must come with a transport-parameter or
// internal error that started termination; an acceptance leaves the peer's
// values within the limits RFC 9000 section 18.2 sets.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/quic/quic_channel_local.h"

namespace {

KVRL_TIME_VALUE fixed_now(void *) { return 1000 * KVRL_TIME_MS; }

QUIC_CONN_ID cid_of(uint8_t fill, uint8_t len) {
    QUIC_CONN_ID c{};
    c.id_length = len;
    for (uint8_t i = 0; i < len; ++i) {
        c.id_bytes[i] = fill;
    }
    return c;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const bool server = (data[0] & 1) != 0;
    const bool retry = (data[0] & 2) != 0;
    const std::span<const uint8_t> body = data.subspan(1);
    SSL_CTX *ctx = SSL_CTX_create(server ? TLS_server_role_method() : TLS_client_role_method());
    QUIC_LCIDM *lcidm = kvrl_quic_lcidm_create(nullptr, 8);
    QUIC_SRTM *srtm = kvrl_quic_srtm_create(nullptr, nullptr);
    FUZZ_CHECK(ctx != nullptr && lcidm != nullptr && srtm != nullptr);
    QUIC_CHANNEL_ARGS a{};
    a.hooks.now = fixed_now;
    a.hooks.tx_init_dcid_len = 8;
    a.lcidm = lcidm;
    a.srtm = srtm;
    a.is_server = server ? 1 : 0;
    a.tls = SSL_new(ctx);
    a.max_idle_timeout = 30000;
    a.max_udp_payload_size = 1472;
    a.init_max_data = 1 << 20;
    a.init_max_streams_bidi = 100;
    a.init_max_streams_uni = 100;
    a.max_ack_delay = 25;
    a.active_conn_id_limit = 2;
    a.ack_delay_exp = 3;
    QUIC_CHANNEL *ch = kvrl_quic_channel_create(&a);
    FUZZ_CHECK(a.tls != nullptr && ch != nullptr && kvrl_quic_channel_init(ch) == 1);
    // The IDs the seeds use: DCID 0x11 x 8, peer SCID 0x22 x 8, Retry
    // SCID 0x33 x 8.
    ch->init_dcid = cid_of(0x11, 8);
    ch->init_scid = cid_of(0x22, 8);
    ch->cur_remote_dcid = cid_of(0x22, 8);
    ch->cur_local_cid = cid_of(0x44, 8);
    if (retry && !server) {
        ch->doing_retry = 1;
        ch->retry_scid = cid_of(0x33, 8);
    }
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    ch->have_sent_any_pkt = 1;

    const int ok = ch_on_transport_params(body.data(), body.size(), ch);
    if (ok == 0) {
        const uint64_t code = ch->terminate_cause.error_code;
        FUZZ_CHECK(ch->protocol_error == 1 && ch->got_remote_transport_params == 0);
        FUZZ_CHECK(code == QUIC_ERR_TRANSPORT_PARAMETER_ERROR || code == QUIC_ERR_INTERNAL_ERROR);
        FUZZ_CHECK(ch->terminate_cause.reason != nullptr && kvrl_quic_channel_is_term_any(ch) == 1);
    } else {
        FUZZ_CHECK(ch->protocol_error == 0 && ch->got_remote_transport_params == 1);
        FUZZ_CHECK(ch->rx_max_udp_payload_size >= 1200 && ch->rx_max_udp_payload_size <= 65527);
        FUZZ_CHECK(ch->rx_ack_delay_exp <= 20 && ch->rx_max_ack_delay < 16384);
        FUZZ_CHECK(ch->rx_active_conn_id_limit >= 2);
        FUZZ_CHECK(ch->depack.max_local_streams_bidi <= (uint64_t(1) << 60) &&
                   ch->depack.max_local_streams_uni <= (uint64_t(1) << 60));
        FUZZ_CHECK(!server || ch->got_local_transport_params == 1);
    }
    SSL_release(ch->tls);
    ch->tls = nullptr;
    kvrl_quic_channel_free(ch);
    kvrl_quic_srtm_free(srtm);
    kvrl_quic_lcidm_free(lcidm);
    SSL_CTX_release(ctx);
    ERR_clear_all();
}
