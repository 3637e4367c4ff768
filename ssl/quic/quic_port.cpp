// The QUIC port: creation, settings, network BIOs, channels and the tick.
#include "quic_port.h"

#include "quic_channel.h"
#include "quic_channel_local.h"
#include "quic_obj_local.h"
#include "quic_record_rx.h"
#include "quic_record_tx.h"

#include <kovrel/rand.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "ssl_local.h"
#include "ssl_methods.h"

#include <cstring>

namespace {

// The largest time value. kvrl_quic_port_subtick starts from it as the deadline, so a port whose
// channels report nothing asks for no wake-up.
constexpr KVRL_TIME_VALUE kInfinite = ~KVRL_TIME_VALUE(0);
// Option bits that an incoming connection's TLS object may keep. make_incoming_tls clears every
// bit outside this mask.
constexpr uint64_t kQuicOptionsMask = 0x3DD6FFB85ull;
constexpr uint32_t kQuicFlagHandshake = 0x2000;
constexpr uint32_t kQuicFlagTransport = 0x4000;

KVRL_TIME_VALUE port_demux_time(void *arg) { return kvrl_quic_port_get_time(static_cast<QUIC_PORT *>(arg)); }

// Appends ch to a growable array of channels.
bool push(QUIC_CHANNEL **&arr, size_t &n, size_t &cap, QUIC_CHANNEL *ch) {
    if (n == cap) {
        // Capacity goes 0, 4, 8, 16 and so on, so appending n channels costs only a few
        // reallocations.
        const size_t ncap = cap == 0 ? 4 : cap * 2;
        // The result goes into p first. If the reallocation fails, arr, n and cap still describe
        // the old, valid array and the caller loses only the new entry.
        auto *p = static_cast<QUIC_CHANNEL **>(KVRL_REALLOC(arr, ncap * sizeof(QUIC_CHANNEL *)));
        if (p == nullptr) {
            return false;
        }
        arr = p;
        cap = ncap;
    }
    arr[n++] = ch;
    return true;
}

// Removes the first entry equal to ch and closes the gap, keeping the order of the rest. The
// incoming queue needs that order to stay first in, first out. False means ch was not there, which
// the callers here ignore.
bool remove_one(QUIC_CHANNEL **arr, size_t &n, const QUIC_CHANNEL *ch) {
    for (size_t i = 0; i < n; ++i) {
        if (arr[i] == ch) {
            // With n = 4 and i = 1 this moves the two pointers after the gap; for the last entry
            // the count is 0 and nothing moves. The capacity is not reduced.
            std::memmove(arr + i, arr + i + 1, (n - i - 1) * sizeof(QUIC_CHANNEL *));
            --n;
            return true;
        }
    }
    return false;
}

long dgram_caps(BIO *b) { return b != nullptr ? BIO_ctrl(b, BIO_DGRAM_C_GET_EFFECTIVE_CAPS, 0, nullptr) : 0; }

// Recomputes both address flags from the current BIOs, so it must run after net_rbio or net_wbio
// has been assigned. A missing BIO counts as having no capabilities, which clears its flag.
void update_addressing_mode(QUIC_PORT *port) {
    const long rcaps = dgram_caps(port->net_rbio);
    const long wcaps = dgram_caps(port->net_wbio);
    // The test for a positive value matters because a BIO control may answer with a negative
    // number. As a bit pattern, -1 has every bit set and would otherwise pass for a BIO that
    // reports source addresses.
    port->addressed_mode_r = rcaps > 0 && (rcaps & BIO_DGRAM_CAPS_REPORTS_SOURCE) != 0;
    port->addressed_mode_w = wcaps > 0 && (wcaps & BIO_DGRAM_CAPS_ACCEPTS_DESTINATION) != 0;
}

// Asks the BIO for its poll descriptor and passes it to the engine's reactor. With no BIO, or one
// that has no descriptor, the reactor is given the "none" kind, which replaces whatever was set
// before. The only refusal is a socket descriptor below zero.
int validate_poll_descriptor(QUIC_PORT *port, BIO *bio, bool for_write) {
    BIO_POLL_HANDLE d{};
    d.kind = BIO_POLL_DESCRIPTOR_TYPE_NONE;
    if (bio != nullptr) {
        // A BIO that cannot give a descriptor is acceptable here, so the mark lets any errors it
        // queued be dropped instead of reaching the caller.
        ERR_place_mark();
        const int ok = for_write ? BIO_get_wpoll_descriptor(bio, &d) : BIO_get_rpoll_descriptor(bio, &d);
        ERR_unwind_to_mark();
        if (!ok) {
            d.kind = BIO_POLL_DESCRIPTOR_TYPE_NONE;
            d.value.custom = nullptr;
        }
    }
    // This check comes before the reactor is touched, so on failure the reactor keeps its earlier
    // descriptor.
    if (d.kind == BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD && d.value.fd < 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    QUIC_REACTOR *rtor = kvrl_quic_engine_get0_reactor(port->engine);
    if (for_write) {
        kvrl_quic_reactor_set_poll_w(rtor, &d);
    } else {
        kvrl_quic_reactor_set_poll_r(rtor, &d);
    }
    return 1;
}

// Frees a channel the port made, after taking it off the port's lists.
void free_channel(QUIC_PORT *port, QUIC_CHANNEL *ch) {
    kvrl_quic_port_unlink_channel(port, ch);
    kvrl_quic_channel_free(ch);
}

// Hook through which a channel sees the port's saved errors. It yields null until the port has
// failed, because err_state exists from creation but holds nothing meaningful before
// kvrl_quic_port_raise_net_error fills it.
const ERR_QUEUE *port_error_state(void *arg) {
    const auto *port = static_cast<const QUIC_PORT *>(arg);
    return port->failed ? port->err_state : nullptr;
}

int port_tick_inhibited(void *arg) { return static_cast<QUIC_PORT *>(arg)->engine->inhibit_tick; }
void port_on_sent(void *arg) { kvrl_quic_port_note_sent_packet(static_cast<QUIC_PORT *>(arg)); }
void port_net_error(void *arg, QUIC_CHANNEL *ch) { kvrl_quic_port_raise_net_error(static_cast<QUIC_PORT *>(arg), ch); }

// Makes the TLS connection of an incoming channel for the object the
// application made for it, prepared as every QUIC connection's TLS
// connection is.  Null (with everything freed) when it is refused.
SSL *make_incoming_tls(QUIC_PORT *port, SSL *user) {
    SSL *tls = kvrl_ssl_connection_new_int(port->channel_ctx, user, TLS_generic_method());
    if (tls == nullptr) {
        return nullptr;
    }
    SSL_CTX *ctx = port->channel_ctx;
    // The application can turn the connection away here by returning 0. Only the new TLS object is
    // released on that path; user still belongs to port_new_channel, which releases it when it
    // sees null.
    if (ctx->pending_conn_cb != nullptr &&
        kvrl::call_app(ctx->pending_conn_cb, ctx, user, ctx->pending_conn_cb_arg) == 0) {
        SSL_release(tls);
        return nullptr;
    }
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(tls);
    if (sc == nullptr) {
        SSL_release(tls);
        return nullptr;
    }
    sc->options &= kQuicOptionsMask;
    // These steps work on the inner connection state, so they need connection_of to have
    // succeeded. Post-handshake authentication is turned off because QUIC forbids it.
    sc->tls_state.state_flags |= kQuicFlagHandshake | kQuicFlagTransport;
    sc->post_handshake_auth_enabled = 0;
    return tls;
}

// Common path for both directions. An outgoing channel comes with its tls and no qrx; an incoming
// one comes without tls and may get an application object and TLS connection made here. The order
// is create, link to the port, make the objects, initialise, attach, and each failure undoes just
// the steps already taken.
QUIC_CHANNEL *port_new_channel(QUIC_PORT *port, SSL *tls, KVRL_QRX *qrx, int is_server) {
    QUIC_CHANNEL_ARGS args{};
    args.port = port;
    // The channel reaches back to the port through these function pointers, with the port as the
    // argument for the clock.
    args.hooks.now = port_demux_time;
    args.hooks.now_arg = port;
    args.hooks.libctx = kvrl_quic_engine_get0_libctx(port->engine);
    args.hooks.demux = port->demux;
    args.hooks.rx_short_dcid_len = port->rx_short_dcid_len;
    args.hooks.tx_init_dcid_len = port->tx_init_dcid_len;
    args.hooks.port_error_state = port_error_state;
    args.hooks.tick_inhibited = port_tick_inhibited;
    args.hooks.on_sent = port_on_sent;
    args.hooks.raise_net_error = port_net_error;
    args.lcidm = port->lcidm;
    args.srtm = port->srtm;
    args.qrx = qrx;
    args.is_server = is_server;
    args.tls = tls;
    args.is_tserver_ch = 0;
    args.max_idle_timeout = port->max_idle_timeout;
    args.max_udp_payload_size = port->max_udp_payload_size;
    args.init_max_data = port->max_data;
    args.init_max_stream_data_bidi_local = port->max_stream_data_bidi_local;
    args.init_max_stream_data_bidi_remote = port->max_stream_data_bidi_remote;
    args.init_max_stream_data_uni = port->max_stream_data_uni;
    args.init_max_streams_bidi = port->max_streams_bidi;
    args.init_max_streams_uni = port->max_streams_uni;
    args.max_ack_delay = port->max_ack_delay;
    args.active_conn_id_limit = port->active_conn_id_limit;
    args.ack_delay_exp = port->ack_delay_exponent;
    args.disable_active_migration = port->disable_active_migration;
    QUIC_CHANNEL *ch = kvrl_quic_channel_create(&args);
    if (ch == nullptr) {
        // No channel exists to take qrx over, so it is destroyed here. The later failure paths
        // free only the channel.
        kvrl_qrx_destroy(qrx);
        return nullptr;
    }
    if (!kvrl_quic_port_link_channel(port, ch)) {
        // The channel did not get onto the port's list, so it is freed directly and not through
        // free_channel.
        kvrl_quic_channel_free(ch);
        return nullptr;
    }
    SSL *user = nullptr;
    // Only a channel without a TLS connection, on a port not in mode -1, gets an application
    // object. An undecided port (mode 0) is fixed to 1 by its first such channel, after which
    // kvrl_quic_port_set_incoming_mode refuses -1.
    if (tls == nullptr && port->incoming_mode != -1) {
        port->incoming_mode = 1;
        if (port->get_conn_user_ssl == nullptr) {
            free_channel(port, ch);
            return nullptr;
        }
        user = kvrl::call_app(port->get_conn_user_ssl, ch, port->user_ssl_arg);
        if (user == nullptr) {
            free_channel(port, ch);
            return nullptr;
        }
        // A connection object that already has a TLS connection would lose
        // it (and whatever channel it has) to the one made here.
        if (kvrl_quic_obj_get0_tls_connection(user) != nullptr) {
            free_channel(port, ch);
            SSL_release(user);
            return nullptr;
        }
        SSL *made = make_incoming_tls(port, user);
        if (made == nullptr) {
            free_channel(port, ch);
            SSL_release(user);
            return nullptr;
        }
        // The channel records it; its initialisation hands it to the glue.
        ch->tls = made;
    }
    if (!kvrl_quic_channel_init(ch)) {
        // The TLS pointer must be read before free_channel, since ch is gone afterwards. When user
        // is null, the TLS connection was not made here and stays with the caller, so it is not
        // released.
        SSL *made = user != nullptr ? ch->tls : nullptr;
        free_channel(port, ch);
        SSL_release(made);
        SSL_release(user);
        return nullptr;
    }
    // A QUIC connection object records its TLS connection and channel only
    // now: had it owned them earlier, the failures above would have freed
    // them twice.
    if (user != nullptr && user->type == kvrl::ssl::kind_quic_connection) {
        kvrl_quic_conn_attach_incoming(user, ch->tls, ch);
    }
    return ch;
}

}  // namespace

QUIC_PORT *kvrl_quic_port_create(const QUIC_PORT_ARGS *args) {
    QUIC_PORT *port = kvrl::create<QUIC_PORT>();
    if (port == nullptr) {
        return nullptr;
    }
    port->engine = args->engine;
    port->get_conn_user_ssl = args->get_conn_user_ssl;
    port->user_ssl_arg = args->user_ssl_arg;
    port->channel_ctx = args->channel_ctx;
    port->is_multi_conn = (args->is_multi_conn & 1) != 0;
    port->validate_addr = (args->do_addr_validation & 1) != 0;
    port->max_pending_channels = 256;
    // A port with several connections tells them apart by 8-byte local IDs; a single-connection
    // port uses empty ones. Short-header packets do not carry the ID length, so the demultiplexer,
    // the ID manager and rx_short_dcid_len must all use this same value.
    const uint8_t cid_len = port->is_multi_conn ? 8 : 0;
    // Every failure from here on goes through kvrl_quic_port_free, which therefore has to cope
    // with a partly built port. on_engine_list tells it whether the engine's list must be undone
    // as well.
    auto fail = [&] {
        kvrl_quic_port_free(port);
        return static_cast<QUIC_PORT *>(nullptr);
    };
    if (port->engine == nullptr || port->channel_ctx == nullptr) {
        return fail();
    }
    if ((port->err_state = ERR_queue_create()) == nullptr) {
        return fail();
    }
    if ((port->demux = kvrl_quic_demux_create(nullptr, cid_len, port_demux_time, port)) == nullptr) {
        return fail();
    }
    kvrl_quic_demux_set_default_handler(port->demux, kvrl::quic::port_on_datagram, port);
    KVRL_LIB_CTX *libctx = kvrl_quic_engine_get0_libctx(port->engine);
    if ((port->srtm = kvrl_quic_srtm_create(libctx, kvrl_quic_engine_get0_propq(port->engine))) == nullptr ||
        (port->lcidm = kvrl_quic_lcidm_create(libctx, cid_len)) == nullptr) {
        return fail();
    }
    // Starting values for the transport parameters, copied into each channel by port_new_channel.
    // The idle timeout is 30 seconds, 1200 is the smallest maximum UDP payload QUIC permits, and
    // 25 ms and 3 are the protocol's own defaults for ACK delay and its exponent. The connection
    // window of 768 KiB is one and a half times a stream window of 512 KiB, so two full streams
    // are held back by the connection limit.
    port->rx_short_dcid_len = cid_len;
    port->tx_init_dcid_len = 8;
    port->max_idle_timeout = 30000;
    port->max_udp_payload_size = 1200;
    port->max_data = 786432;
    port->max_stream_data_bidi_local = 524288;
    port->max_stream_data_bidi_remote = 524288;
    port->max_stream_data_uni = 524288;
    port->max_streams_bidi = 100;
    port->max_streams_uni = 100;
    port->max_ack_delay = 25;
    port->active_conn_id_limit = 2;
    port->ack_delay_exponent = 3;
    port->disable_active_migration = 1;
    QUIC_ENGINE *qeng = port->engine;
    // Appends the port at the tail of the engine's doubly linked list. An empty list has no last
    // port, so this one becomes the first too.
    port->prev = qeng->port_last;
    if (qeng->port_last != nullptr) {
        qeng->port_last->next = port;
    } else {
        qeng->port_first = port;
    }
    qeng->port_last = port;
    ++qeng->port_count;
    port->on_engine_list = 1;
    // Makes the first kvrl_quic_port_update_poll_descriptors call do its work even without force.
    port->bio_changed = 1;

    // The token key lives only inside the cipher context.
    if ((port->token_ctx = EVP_CIPHER_CTX_new()) == nullptr) {
        return fail();
    }
    EVP_CIPHER *gcm = EVP_CIPHER_fetch(libctx, "AES-256-GCM", nullptr);
    // The cipher is set without a key first, so that the context can report the key length needed.
    // The local cipher reference can then go, as the context keeps its own.
    bool ok = gcm != nullptr && EVP_EncryptInit_ex2(port->token_ctx, gcm, nullptr, nullptr, nullptr) == 1;
    EVP_CIPHER_free(gcm);
    const int key_len = ok ? EVP_CIPHER_CTX_get_key_length(port->token_ctx) : 0;
    // The upper bound is the size of the key buffer below. AES-256 needs 32 bytes, well within it.
    if (!ok || key_len <= 0 || key_len > 64) {
        return fail();
    }
    kvrl::Wiped<uint8_t[64]> key;
    // Passing no cipher keeps the one already chosen and sets only the key. The key is random for
    // each port, so tokens sealed by one port do not open on another.
    if (RAND_priv_bytes_ex(libctx, key.v, static_cast<size_t>(key_len), 0) != 1 ||
        EVP_EncryptInit_ex2(port->token_ctx, nullptr, key.v, nullptr, nullptr) != 1) {
        return fail();
    }
    return port;
}

// Releases what the port owns and takes it off the engine's list. The network BIOs and channel_ctx
// are not freed here, and for the two channel arrays only the pointer storage goes, not the
// channels.
void kvrl_quic_port_free(QUIC_PORT *port) {
    if (port == nullptr) {
        return;
    }
    kvrl_quic_demux_free(port->demux);
    kvrl_quic_srtm_free(port->srtm);
    kvrl_quic_lcidm_free(port->lcidm);
    ERR_queue_destroy(port->err_state);
    if (port->on_engine_list) {
        QUIC_ENGINE *qeng = port->engine;
        // A missing neighbour means this port was the first or last, so the engine's own pointer
        // moves instead. Removing the sole port leaves both engine pointers null.
        if (port->prev != nullptr) {
            port->prev->next = port->next;
        } else {
            qeng->port_first = port->next;
        }
        if (port->next != nullptr) {
            port->next->prev = port->prev;
        } else {
            qeng->port_last = port->prev;
        }
        --qeng->port_count;
        port->on_engine_list = 0;
    }
    EVP_CIPHER_CTX_free(port->token_ctx);
    KVRL_FREE(port->channels);
    KVRL_FREE(port->incoming);
    kvrl::destroy(port);
}

QUIC_ENGINE *kvrl_quic_port_get0_engine(QUIC_PORT *port) { return port->engine; }
QUIC_REACTOR *kvrl_quic_port_get0_reactor(QUIC_PORT *port) { return kvrl_quic_engine_get0_reactor(port->engine); }
QUIC_DEMUX *kvrl_quic_port_get0_demux(QUIC_PORT *port) { return port->demux; }
kvrl::sys::Mutex *kvrl_quic_port_get0_mutex(QUIC_PORT *port) { return kvrl_quic_engine_get0_mutex(port->engine); }
KVRL_TIME_VALUE kvrl_quic_port_get_time(QUIC_PORT *port) { return kvrl_quic_engine_get_time(port->engine); }
int kvrl_quic_port_get_rx_short_dcid_len(const QUIC_PORT *port) { return port->rx_short_dcid_len; }
int kvrl_quic_port_get_tx_init_dcid_len(const QUIC_PORT *port) { return port->tx_init_dcid_len; }
size_t kvrl_quic_port_get_num_incoming_channels(const QUIC_PORT *port) { return port->num_incoming; }
BIO *kvrl_quic_port_get_net_rbio(QUIC_PORT *port) { return port->net_rbio; }
BIO *kvrl_quic_port_get_net_wbio(QUIC_PORT *port) { return port->net_wbio; }
SSL_CTX *kvrl_quic_port_get_channel_ctx(QUIC_PORT *port) { return port->channel_ctx; }
int kvrl_quic_port_is_running(const QUIC_PORT *port) { return port->failed ? 0 : 1; }
int kvrl_quic_port_is_addressed_write(const QUIC_PORT *port) { return port->addressed_mode_w; }
int kvrl_quic_port_is_addressed_read(const QUIC_PORT *port) { return port->addressed_mode_r; }
int kvrl_quic_port_is_addressed(const QUIC_PORT *port) { return port->addressed_mode_r && port->addressed_mode_w; }
int kvrl_quic_port_have_incoming(const QUIC_PORT *port) { return port->num_incoming > 0 ? 1 : 0; }
// Shows the oldest waiting channel but leaves it queued; kvrl_quic_port_pop_incoming is what
// removes it.
QUIC_CHANNEL *kvrl_quic_port_peek_incoming(QUIC_PORT *port) {
    return port->num_incoming > 0 ? port->incoming[0] : nullptr;
}
QUIC_PORT *kvrl_quic_port_get_next(QUIC_PORT *port) { return port->next; }

void kvrl_quic_port_set_idle_timeout(QUIC_PORT *port, uint64_t ms) { port->max_idle_timeout = ms; }
uint64_t kvrl_quic_port_get_idle_timeout(const QUIC_PORT *port) { return port->max_idle_timeout; }
void kvrl_quic_port_set_max_udp_payload_size(QUIC_PORT *port, uint64_t v) { port->max_udp_payload_size = v; }
uint64_t kvrl_quic_port_get_max_udp_payload_size(const QUIC_PORT *port) { return port->max_udp_payload_size; }
void kvrl_quic_port_set_max_data(QUIC_PORT *port, uint64_t v) { port->max_data = v; }
uint64_t kvrl_quic_port_get_max_data(const QUIC_PORT *port) { return port->max_data; }

void kvrl_quic_port_set_max_stream_data(QUIC_PORT *port, uint64_t v, int is_uni, int is_remote) {
    (is_uni      ? port->max_stream_data_uni
     : is_remote ? port->max_stream_data_bidi_remote
                 : port->max_stream_data_bidi_local) = v;
}
// is_uni is looked at first, so is_remote makes no difference for unidirectional streams. The
// setter picks its field the same way.
uint64_t kvrl_quic_port_get_max_stream_data(const QUIC_PORT *port, int is_uni, int is_remote) {
    return is_uni      ? port->max_stream_data_uni
           : is_remote ? port->max_stream_data_bidi_remote
                       : port->max_stream_data_bidi_local;
}
void kvrl_quic_port_set_max_streams(QUIC_PORT *port, uint64_t v, int is_uni) {
    (is_uni ? port->max_streams_uni : port->max_streams_bidi) = v;
}
uint64_t kvrl_quic_port_get_max_streams(const QUIC_PORT *port, int is_uni) {
    return is_uni ? port->max_streams_uni : port->max_streams_bidi;
}
void kvrl_quic_port_set_ack_delay_exponent(QUIC_PORT *port, uint8_t v) { port->ack_delay_exponent = v; }
uint8_t kvrl_quic_port_get_ack_delay_exponent(const QUIC_PORT *port) { return port->ack_delay_exponent; }
void kvrl_quic_port_set_max_ack_delay(QUIC_PORT *port, uint64_t ms) { port->max_ack_delay = ms; }
uint64_t kvrl_quic_port_get_max_ack_delay(const QUIC_PORT *port) { return port->max_ack_delay; }
void kvrl_quic_port_set_active_conn_id_limit(QUIC_PORT *port, uint64_t v) { port->active_conn_id_limit = v; }
uint64_t kvrl_quic_port_get_active_conn_id_limit(const QUIC_PORT *port) { return port->active_conn_id_limit; }
void kvrl_quic_port_set_disable_active_migration(QUIC_PORT *port, uint8_t v) { port->disable_active_migration = v; }
uint8_t kvrl_quic_port_get_disable_active_migration(const QUIC_PORT *port) { return port->disable_active_migration; }
void kvrl_quic_port_set_max_pending_channels(QUIC_PORT *port, uint64_t v) { port->max_pending_channels = v; }
uint64_t kvrl_quic_port_get_max_pending_channels(const QUIC_PORT *port) { return port->max_pending_channels; }

int kvrl_quic_port_set_net_rbio(QUIC_PORT *port, BIO *net_rbio) {
    if (port->net_rbio == net_rbio) {
        return 1;
    }
    // Validation also hands the descriptor to the reactor. It comes before the demultiplexer and
    // the port are changed, so a refused BIO leaves the old one in use everywhere.
    if (!validate_poll_descriptor(port, net_rbio, false)) {
        return 0;
    }
    kvrl_quic_demux_set_bio(port->demux, net_rbio);
    port->net_rbio = net_rbio;
    update_addressing_mode(port);
    port->bio_changed = 1;
    return 1;
}

int kvrl_quic_port_set_net_wbio(QUIC_PORT *port, BIO *net_wbio) {
    if (port->net_wbio == net_wbio) {
        return 1;
    }
    if (!validate_poll_descriptor(port, net_wbio, true)) {
        return 0;
    }
    // Existing channels each hold the write BIO in their own packet writer and must be switched
    // one by one. Later channels receive it when they are created.
    for (size_t i = 0; i < port->num_channels; ++i) {
        kvrl_qtx_attach_bio(port->channels[i]->qtx, net_wbio);
    }
    port->net_wbio = net_wbio;
    update_addressing_mode(port);
    port->bio_changed = 1;
    return 1;
}

int kvrl_quic_port_update_poll_descriptors(QUIC_PORT *port, int force) {
    if (!force && !port->bio_changed) {
        return 0;
    }
    // Both directions are tried before the results are combined, so a bad read descriptor does not
    // keep the write descriptor from the reactor.
    const int r = validate_poll_descriptor(port, port->net_rbio, false);
    const int w = validate_poll_descriptor(port, port->net_wbio, true);
    port->bio_changed = 0;
    return r && w ? 1 : 0;
}

void kvrl_quic_port_set_allow_incoming(QUIC_PORT *port, int allow) { port->allow_incoming = (allow & 1) != 0; }

int kvrl_quic_port_set_incoming_mode(QUIC_PORT *port, int mode) {
    if (mode != 1 && mode != -1) {
        return 0;
    }
    // The mode can be chosen once. From 0, a call with 1 succeeds, a second call with 1 succeeds
    // again, and a call with -1 then returns 0 and changes nothing.
    if (port->incoming_mode != 0 && port->incoming_mode != mode) {
        return 0;
    }
    port->incoming_mode = mode;
    return 1;
}

// Takes the oldest waiting channel off the queue only. It stays in the port's channel list and
// goes on being ticked.
QUIC_CHANNEL *kvrl_quic_port_pop_incoming(QUIC_PORT *port) {
    if (port->num_incoming == 0) {
        return nullptr;
    }
    QUIC_CHANNEL *ch = port->incoming[0];
    remove_one(port->incoming, port->num_incoming, ch);
    return ch;
}

void kvrl_quic_port_drop_incoming(QUIC_PORT *port) {
    while (QUIC_CHANNEL *ch = kvrl_quic_port_pop_incoming(port)) {
        if (!kvrl::quic::port_free_incoming_channel(port, ch)) {
            break;
        }
    }
}

QUIC_CHANNEL *kvrl_quic_port_create_outgoing(QUIC_PORT *port, SSL *tls) {
    QUIC_CHANNEL *ch = port_new_channel(port, tls, nullptr, 0);
    if (ch != nullptr) {
        // port_new_channel does not set a write BIO, so it is attached here. Without this the
        // channel would have to wait for the next change of write BIO.
        kvrl_qtx_attach_bio(ch->qtx, port->net_wbio);
    }
    return ch;
}

namespace kvrl::quic {

QUIC_CHANNEL *port_new_incoming_channel(QUIC_PORT *port, KVRL_QRX *qrx) {
    QUIC_CHANNEL *ch = port_new_channel(port, nullptr, qrx, 1);
    if (ch != nullptr) {
        kvrl_qtx_attach_bio(ch->qtx, port->net_wbio);
    }
    return ch;
}

bool port_free_incoming_channel(QUIC_PORT *port, QUIC_CHANNEL *ch) {
    SSL *tls = kvrl_quic_channel_get0_tls(ch);
    // No TLS connection means no application object was made either, as happens in mode -1, so the
    // channel alone is freed.
    if (tls == nullptr) {
        free_channel(port, ch);
        return true;
    }
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(tls);
    if (sc == nullptr) {
        return false;
    }
    // The object made for the channel frees it with itself.
    SSL *owner = sc->user_object != nullptr ? sc->user_object : tls;
    if (owner == tls) {
        free_channel(port, ch);
    }
    SSL_release(owner);
    return true;
}

bool port_queue_incoming(QUIC_PORT *port, QUIC_CHANNEL *ch) {
    return push(port->incoming, port->num_incoming, port->cap_incoming, ch);
}

}  // namespace kvrl::quic

int kvrl_quic_port_link_channel(QUIC_PORT *port, QUIC_CHANNEL *ch) {
    if (!push(port->channels, port->num_channels, port->cap_channels, ch)) {
        return 0;
    }
    ch->on_port_list = 1;
    return 1;
}

void kvrl_quic_port_unlink_channel(QUIC_PORT *port, QUIC_CHANNEL *ch) {
    // A waiting channel is in both arrays, so both must drop it or a stale pointer would remain.
    // Being absent from either is fine: a channel already popped is no longer in the incoming
    // queue.
    remove_one(port->channels, port->num_channels, ch);
    remove_one(port->incoming, port->num_incoming, ch);
    ch->on_port_list = 0;
}

// On a port that does not allow incoming connections, this flag is what lets
// kvrl_quic_port_subtick start reading datagrams.
void kvrl_quic_port_note_sent_packet(QUIC_PORT *port) { port->have_sent_any_pkt = 1; }

void kvrl_quic_port_subtick(QUIC_PORT *port, QUIC_TICK_RESULT *res, uint32_t flags) {
    *res = QUIC_TICK_RESULT{kInfinite, static_cast<uint8_t>(kvrl_quic_port_is_running(port)), 0, 0};
    // The result has already been filled in, so an inhibited tick still reports a defined state
    // with no deadline.
    if (port->engine->inhibit_tick) {
        return;
    }
    // Reading starts once the port accepts connections or has sent something. Only -2 from the
    // pump is taken as a lasting network failure; other results are left alone. The pump runs
    // before the channels so that they step with the datagrams just received.
    if (!port->failed && (port->allow_incoming || port->have_sent_any_pkt) && kvrl_quic_demux_pump(port->demux) == -2) {
        kvrl_quic_port_raise_net_error(port, nullptr);
    }
    // A channel may leave the list while it ticks (when it is freed), so
    // the walk goes by index over a list that only shrinks behind it.  An
    // idle connection whose tick would do nothing yet only reports its next
    // deadline: the port's tick then costs little per idle connection.
    for (size_t i = 0; i < port->num_channels; ++i) {
        QUIC_CHANNEL *ch = port->channels[i];
        QUIC_TICK_RESULT sub{};
        if (kvrl_quic_channel_tick_would_idle(ch, &sub)) {
            kvrl_quic_tick_result_merge_into(res, &sub);
            continue;
        }
        kvrl_quic_channel_step(ch, &sub, flags);
        kvrl_quic_tick_result_merge_into(res, &sub);
        // If ch removed itself, the next channel has moved into slot i and must not be skipped.
        // With A, B, C and B gone at i = 1, i drops to 0 and the loop's increment brings it back
        // to 1, now C. At i = 0 the unsigned index wraps round and the increment returns it to 0.
        // ch may be freed by now, so it is only compared, not read.
        if (i < port->num_channels && port->channels[i] != ch) {
            --i;
        }
    }
}

void kvrl_quic_port_raise_net_error(QUIC_PORT *port, QUIC_CHANNEL *ch) {
    // The first failure wins, so the saved errors are not overwritten. It also ends the recursion
    // if a channel reports a network error back to the port while being told of this one.
    if (port->failed) {
        return;
    }
    KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_QUIC_NETWORK_ERROR, "port failed due to network BIO I/O error");
    // The errors are saved and failed is set before any channel is told, because port_error_state
    // returns null until failed is set.
    ERR_queue_save(port->err_state);
    port->failed = 1;
    if (ch != nullptr) {
        kvrl_quic_channel_raise_net_error(ch);
    }
    for (size_t i = 0; i < port->num_channels; ++i) {
        // ch was told above, so it is skipped to avoid telling it twice.
        if (port->channels[i] != ch) {
            kvrl_quic_channel_raise_net_error(port->channels[i]);
        }
    }
}

void kvrl_quic_port_restore_err_state(const QUIC_PORT *port) {
    ERR_clear_all();
    ERR_queue_replay(port->err_state);
}
