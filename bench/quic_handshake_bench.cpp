// Whole QUIC handshakes between our client channel and our server port,
// below the API, each on an engine of its own, over loopback UDP with
// datagram BIOs.  The client verifies the server's chain against its root.
// An iteration makes a client channel, ticks both engines until both ends
// completed the handshake, and frees both channels.  Certificates:
// test/vectors/tls_bench (certtool).
//
// QuicPortTick: one tick of a server port holding N established connections
// that are all idle (nothing received, nothing due): what a server pays per
// wake-up for the connections it merely keeps.
//
//   QuicHandshake/ours/<group>_<certificate>
//   QuicPortTick/idle/<N>
#include "bench/support.h"

#include "bench/quic_side.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/vossik.h>

#include <string>
#include <vector>

namespace {

// The path is built at run time from the vectors directory: "p256_leaf.pem" gives
// <vectors>/tls_bench/p256_leaf.pem.
std::string vector_of(const std::string &name) { return std::string(KOVREL_BENCH_VECTORS) + "/tls_bench/" + name; }

// One QuicHandshake row. The stem in cert expands to three files: "p256" loads p256_leaf.pem and
// p256_leaf.key into the server context and p256_root.pem into the client's.
struct Shape {
    const char *name;
    const char *cert;   // file stem in tls_bench
    const char *group;  // our group list
};
// Both rows use the same group, so the difference between their times comes from the certificate.
constexpr Shape kShapes[] = {
    {"x25519_p256", "p256", "X25519"},
    {"x25519_rsa2048", "rsa2048", "X25519"},
};

using kvrl_bench::choose_h3;
using kvrl_bench::free_channel;
using kvrl_bench::kAlpn;
using kvrl_bench::loopback;
using kvrl_bench::Side;

// Both contexts are built once, outside the timed loop; the loop then pays for a new SSL, two
// channels, the ticks that carry the handshake and the freeing of both channels.
void handshakes(benchmark::State &state, Shape shape) {
    if (!kvrl_bench::sockets_ready()) {
        state.SkipWithError("no socket library");
        return;
    }
    SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    const std::string stem = shape.cert;
    // The chain stops at the first failure, so a null context is never used. The ALPN call is the
    // odd one out: it reports success as 0, where the others return 1.
    bool ok = sctx != nullptr && cctx != nullptr &&
              SSL_CTX_use_certificate_file(sctx, vector_of(stem + "_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(sctx, vector_of(stem + "_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_load_verify_file_path(cctx, vector_of(stem + "_root.pem").c_str()) == 1 &&
              SSL_CTX_set_alpn_offer(cctx, kAlpn, sizeof kAlpn) == 0;
    // Client and server get the same group list, so the row's name holds for both ends.
    for (SSL_CTX *c : {sctx, cctx}) {
        ok = ok && SSL_CTX_control(c, 92, 0, const_cast<char *>(shape.group)) == 1;
    }
    if (ok) {
        SSL_CTX_set_alpn_choose_callback(sctx, choose_h3, nullptr);
        SSL_CTX_add_option_bits(sctx, SSL_OPTION_NO_TICKET);
        // With peer verification on, a chain that does not lead to the loaded root fails the
        // handshake, and the row ends with an error instead of a time.
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
    }
    {
        // The enclosing block destroys both sides before the contexts they were opened with are
        // released below.
        Side server, client;
        ok = ok && server.open(sctx, true) && client.open(cctx, false);
        // The address needs the server's UDP port, so it is made after open.
        BIO_ADDR *to = loopback(server.udp_port);
        for (auto _ : state) {
            // A failed set-up is reported from inside the loop, so that control still reaches the
            // clean-up after it.
            if (!ok) {
                state.SkipWithError("set-up failed");
                break;
            }
            SSL *tls = SSL_new(cctx);
            QUIC_CHANNEL *cch = tls != nullptr ? kvrl_quic_port_create_outgoing(client.port, tls) : nullptr;
            if (cch == nullptr || kvrl_quic_channel_set_peer_addr(cch, to) != 1 || kvrl_quic_channel_begin(cch) != 1) {
                state.SkipWithError("connect failed");
                break;
            }
            QUIC_CHANNEL *sch = nullptr;
            // One thread drives both ends in turn, the client first because it has the first
            // flight to send. The server's channel exists only once the port has taken in that
            // flight, hence the repeated pop until one appears. The bound turns a stalled
            // handshake into an error instead of a hang.
            for (int i = 0; i < 100000; ++i) {
                client.tick();
                server.tick();
                if (sch == nullptr) {
                    sch = kvrl_quic_port_pop_incoming(server.port);
                }
                if (sch != nullptr && kvrl_quic_channel_is_handshake_complete(cch) &&
                    kvrl_quic_channel_is_handshake_complete(sch)) {
                    break;
                }
            }
            // The loop above also ends when its rounds run out, so completion is tested again
            // before the channels are freed.
            const bool done = sch != nullptr && kvrl_quic_channel_is_handshake_complete(cch) &&
                              kvrl_quic_channel_is_handshake_complete(sch);
            free_channel(cch);
            if (sch != nullptr) {
                free_channel(sch);
            }
            if (!done) {
                state.SkipWithError("handshake did not complete");
                break;
            }
        }
        BIO_ADDR_free(to);
    }
    ERR_clear_all();
    SSL_CTX_release(sctx);
    SSL_CTX_release(cctx);
    // One item is one handshake, so the item rate reads as handshakes per second.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Sets up the contexts of a P-256 handshake; false when a step failed.
bool p256_contexts(SSL_CTX *sctx, SSL_CTX *cctx) {
    // Unlike the handshake rows, no root, verify mode or group list is set: these handshakes only
    // build up connections and are not timed.
    bool ok = sctx != nullptr && cctx != nullptr &&
              SSL_CTX_use_certificate_file(sctx, vector_of("p256_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(sctx, vector_of("p256_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_set_alpn_offer(cctx, kAlpn, sizeof kAlpn) == 0;
    if (ok) {
        SSL_CTX_set_alpn_choose_callback(sctx, choose_h3, nullptr);
        SSL_CTX_add_option_bits(sctx, SSL_OPTION_NO_TICKET);
    }
    return ok;
}

void idle_port_tick(benchmark::State &state) {
    if (!kvrl_bench::sockets_ready()) {
        state.SkipWithError("no socket library");
        return;
    }
    const auto n = size_t(state.range(0));
    SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    bool ok = p256_contexts(sctx, cctx);
    {
        Side server, client;
        ok = ok && server.open(sctx, true) && client.open(cctx, false);
        BIO_ADDR *to = loopback(server.udp_port);
        std::vector<QUIC_CHANNEL *> clients, servers;
        // Connections are made one after another through the same two ports, so each tick here
        // also serves those already established.
        while (ok && servers.size() < n) {
            SSL *tls = SSL_new(cctx);
            QUIC_CHANNEL *cch = tls != nullptr ? kvrl_quic_port_create_outgoing(client.port, tls) : nullptr;
            if (cch == nullptr || kvrl_quic_channel_set_peer_addr(cch, to) != 1 || kvrl_quic_channel_begin(cch) != 1) {
                ok = false;
                break;
            }
            // Recorded before the handshake runs, so the clean-up frees it even when no server
            // channel ever appears; clients can then be one longer than servers.
            clients.push_back(cch);
            QUIC_CHANNEL *sch = nullptr;
            for (int i = 0; i < 100000 && (sch == nullptr || !kvrl_quic_channel_is_handshake_complete(cch) ||
                                           !kvrl_quic_channel_is_handshake_complete(sch));
                 ++i) {
                client.tick();
                server.tick();
                if (sch == nullptr) {
                    sch = kvrl_quic_port_pop_incoming(server.port);
                }
            }
            if (sch == nullptr) {
                ok = false;
                break;
            }
            servers.push_back(sch);
        }
        // Past every ACK delay, so that both sides have nothing left to do.
        for (int round = 0; ok && round < 8; ++round) {
            KVRL_pause_ms(30);
            client.tick();
            server.tick();
        }
        for (auto _ : state) {
            if (!ok) {
                state.SkipWithError("set-up failed");
                break;
            }
            // Only the server is ticked: the clients stay silent, so no new datagrams reach its
            // port during the measurement.
            server.tick();
        }
        for (QUIC_CHANNEL *ch : clients) {
            free_channel(ch);
        }
        for (QUIC_CHANNEL *ch : servers) {
            free_channel(ch);
        }
        BIO_ADDR_free(to);
    }
    ERR_clear_all();
    SSL_CTX_release(sctx);
    SSL_CTX_release(cctx);
    // An item is one tick of the whole port, whatever N is; divide the time by N for the share of
    // one connection.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void register_all() {
    for (const Shape &s : kShapes) {
        benchmark::RegisterBenchmark((std::string("QuicHandshake/ours/") + s.name).c_str(), handshakes, s)
            ->Unit(benchmark::kMillisecond);
    }
    // Each argument becomes N and is appended to the name, as in QuicPortTick/idle/100. Comparing
    // the three rows shows how the cost of a tick grows with the connections held.
    benchmark::RegisterBenchmark("QuicPortTick/idle", idle_port_tick)
        ->Arg(1)
        ->Arg(100)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
