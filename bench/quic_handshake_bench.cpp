// Whole QUIC handshakes between our client channel and our server port,
// below the API, each on an engine of its own, over loopback UDP with
// datagram BIOs.  The client verifies the server's chain against its root.
// An iteration makes a client channel, ticks both engines until both ends
// completed the handshake, and frees both channels.  Certificates:
// test/vectors/tls_bench (certtool).
//
//   QuicHandshake/ours/<group>_<certificate>
#include "bench/support.h"

#include "bench/quic_side.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/vossik.h>

#include <string>
#include <vector>

namespace {

std::string vector_of(const std::string &name) { return std::string(KOVREL_BENCH_VECTORS) + "/tls_bench/" + name; }

struct Shape {
    const char *name;
    const char *cert;   // file stem in tls_bench
    const char *group;  // our group list
};
constexpr Shape kShapes[] = {
    {"x25519_p256", "p256", "X25519"},
    {"x25519_rsa2048", "rsa2048", "X25519"},
};

using kvrl_bench::choose_h3;
using kvrl_bench::free_channel;
using kvrl_bench::kAlpn;
using kvrl_bench::loopback;
using kvrl_bench::Side;

void handshakes(benchmark::State &state, Shape shape) {
    if (!kvrl_bench::sockets_ready()) {
        state.SkipWithError("no socket library");
        return;
    }
    SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    const std::string stem = shape.cert;
    bool ok = sctx != nullptr && cctx != nullptr &&
              SSL_CTX_use_certificate_file(sctx, vector_of(stem + "_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(sctx, vector_of(stem + "_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_load_verify_file_path(cctx, vector_of(stem + "_root.pem").c_str()) == 1 &&
              SSL_CTX_set_alpn_offer(cctx, kAlpn, sizeof kAlpn) == 0;
    for (SSL_CTX *c : {sctx, cctx}) {
        ok = ok && SSL_CTX_control(c, 92, 0, const_cast<char *>(shape.group)) == 1;
    }
    if (ok) {
        SSL_CTX_set_alpn_choose_callback(sctx, choose_h3, nullptr);
        SSL_CTX_add_option_bits(sctx, SSL_OPTION_NO_TICKET);
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
    }
    {
        Side server, client;
        ok = ok && server.open(sctx, true) && client.open(cctx, false);
        BIO_ADDR *to = loopback(server.udp_port);
        for (auto _ : state) {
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
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void register_all() {
    for (const Shape &s : kShapes) {
        benchmark::RegisterBenchmark((std::string("QuicHandshake/ours/") + s.name).c_str(), handshakes, s)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
